// qo apple codesign and productsign on the signature-file road, run as a
// user would, against files laid out by the build-side scripts, a local
// time-stamp authority answered by openssl ts, and checked with llvm-otool,
// llvm-lipo, openssl cms, openssl dgst and bsdtar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/qo_run.h"

namespace qo::testing {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = std::string(QO_SOURCE_DIR) + "/tests/applesign/";
const std::string kPython = "/usr/bin/python3";
const std::string kLlvm = "/usr/lib/llvm-14/bin/";

std::string Shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The local time-stamp authority, stopped with the object.
class Tsa {
 public:
  explicit Tsa(const std::string& pki) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(kPython.c_str(), kPython.c_str(), (kScripts + "tsa_server.py").c_str(), pki.c_str(),
            nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = line;
  }
  ~Tsa() {
    close(stdin_);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::string Url() const { return "http://127.0.0.1:" + port_ + "/tsa"; }
  std::string Host() const { return "127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

class AppleSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("sh " + kScripts + "make_pki.sh " + Pki());
    // qo reads the chain as the test account.
    Shell("chmod 0755 " + Pki() + " && chmod 0644 " + Pki() + "/*.pem");
    tsa_ = std::make_unique<Tsa>(Pki());
    env_ = {{"HOME", dir_.path()}, {"TMPDIR", dir_.path()}};
  }
  std::string Pki() const { return dir_.Join("pki"); }
  std::string Chain() const { return Pki() + "/chain.pem"; }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  std::string Slice(const std::string& arch, const std::string& switches = "") {
    std::string c = Path("m.c");
    if (!fs::exists(c)) Write(c, "static const char big[40000] = {1};\nint main(void) { return big[0] - 1; }\n");
    std::string linked = Path("m-" + arch + ".linked");
    if (!fs::exists(linked)) {
      Shell("clang-16 --target=" + arch + "-apple-macos11 -c " + c + " -o " + linked + ".o");
      Shell(kLlvm + "ld64.lld -arch " + arch + " -platform_version macos 11.0 11.0 -e _main " +
            "-adhoc_codesign -o " + linked + " " + linked + ".o");
    }
    std::string out = Path(arch + std::to_string(++count_));
    Shell(kPython + " " + kScripts + "layout_macho.py " + switches + " " + linked + " " + out);
    return out;
  }
  // A laid-out universal file and its digest file.
  std::string Universal(const std::string& name, const std::string& arm_switches = "") {
    std::string u = Path(name);
    slices_ = {Slice("x86_64"), Slice("arm64", arm_switches)};
    Shell(kLlvm + "llvm-lipo -create " + slices_[0] + " " + slices_[1] + " -output " + u);
    Manifest(u);
    return u;
  }
  void Manifest(const std::string& file, const std::string& switches = "") {
    Shell(kPython + " " + kScripts + "manifest.py " + switches + " " + file + " > " + file +
          ".digests");
  }
  // The digests of a digest file: per slice its digest, for a pkg the RSA
  // and CMS digests.
  std::vector<std::string> Digests(const std::string& file) {
    auto j = nlohmann::json::parse(Read(file + ".digests"));
    std::vector<std::string> out;
    if (j.contains("installer")) {
      out.push_back(Unhex(j["installer"]["rsa_digest"]));
      out.push_back(Unhex(j["installer"]["cms_digest"]));
    } else {
      for (auto& s : j["code"]) out.push_back(Unhex(s["digest"]));
    }
    return out;
  }
  // The raw signature of a digest by a PKI key.
  std::string Sign(const std::string& digest, const std::string& key = "leaf.key") {
    Write(Path("d.bin"), digest);
    Shell("openssl pkeyutl -sign -inkey " + Pki() + "/" + key +
          " -pkeyopt digest:sha256 -in " + Path("d.bin") + " -out " + Path("s.bin"));
    return Read(Path("s.bin"));
  }
  QoResult Qo(std::vector<std::string> args) {
    return RunQoDevelop(args, env_);
  }
  std::vector<std::string> Codesign(const std::string& file, std::vector<std::string> sigs) {
    std::vector<std::string> args = {"apple", "codesign", "--cert", Chain(), "--file", file,
                                     "--timestamp-url", tsa_->Url()};
    for (auto& s : sigs) {
      args.push_back("--signature");
      args.push_back(s);
    }
    return args;
  }
  int TsaCalls() {
    std::string log = Read(Pki() + "/tsa.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  TempDir dir_;
  std::unique_ptr<Tsa> tsa_;
  std::map<std::string, std::string> env_;
  int count_ = 0;
  std::vector<std::string> slices_;  // the laid-out slices of the last Universal
};

TEST_F(AppleSignTest, AUniversalBinaryIsSignedFromSignatureFiles) {
  std::string u = Universal("u");
  auto digests = Digests(u);
  Write(Path("x.sig"), Sign(digests[0]));
  Write(Path("a.sig"), Sign(digests[1]));
  auto manifest = nlohmann::json::parse(Read(u + ".digests"));
  std::string before = Read(u);

  QoResult r = Qo(Codesign(u, {Path("x.sig"), Path("a.sig")}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "x86_64 cdhash " + manifest["code"][0]["cdhash"].get<std::string>() +
                       " matches CI.\narm64 cdhash " +
                       manifest["code"][1]["cdhash"].get<std::string>() +
                       " matches CI.\n2 signatures match the certificate's key.\nAdded the "
                       "timestamp from " +
                       tsa_->Host() + ".\nSigned " + u + ".\n");
  EXPECT_EQ(TsaCalls(), 2);
  EXPECT_NE(Read(Pki() + "/tsa.log").find("/tsa application/timestamp-query qo/"),
            std::string::npos);

  std::string otool = Shell(kLlvm + "llvm-otool -f " + u);
  EXPECT_NE(otool.find("offset 16384\n"), std::string::npos) << otool;
  // The second slice starts at the first multiple of 16384 after the first.
  size_t x86_size = std::stoul(otool.substr(otool.find("size ", otool.find("offset 16384")) + 5));
  size_t second = (16384 + x86_size + 16383) / 16384 * 16384;
  EXPECT_NE(otool.find("offset " + std::to_string(second) + "\n"), std::string::npos) << otool;
  EXPECT_EQ(std::count(otool.begin(), otool.end(), '^'), 2) << otool;
  EXPECT_NE(otool.find("capabilities 0x80"), std::string::npos) << otool;
  EXPECT_EQ(otool.find("align 2^12"), std::string::npos) << otool;
  // Each slice: the bytes before the signature are the laid-out ones, and
  // its CMS verifies over the CodeDirectory with the token inside.
  for (std::string arch : {"x86_64", "arm64"}) {
    std::string thin = Path("thin-" + arch);
    Shell(kLlvm + "llvm-lipo -thin " + arch + " " + u + " -output " + thin);
    // The outside reader's view: blobs at 36 and 36 + CD, then the wrapper,
    // then zeros; the signed attributes as the manifest computed them.
    auto parts = nlohmann::json::parse(
        Shell(kPython + " " + kScripts + "inspect_slice.py " + thin + " " + dir_.path()));
    const auto& slice = manifest["code"][arch == "x86_64" ? 0 : 1];
    EXPECT_EQ(parts["offsets"][0], 36);
    EXPECT_EQ(parts["offsets"][1], 36 + static_cast<int>(Read(Path("cd.bin")).size()));
    EXPECT_TRUE(parts["zeros_after"].get<bool>());
    EXPECT_EQ(parts["signed_attrs_sha256"], slice["digest"]);
    EXPECT_EQ(parts["message_digest"], slice["cdhash"]);
    EXPECT_EQ(parts["cdhashes2"][1], slice["cdhash"]);
    EXPECT_EQ(parts["signing_time"], "2026-01-05T10:00:00+00:00");
    EXPECT_TRUE(parts["token"].get<bool>());
    std::string leaf_issuer = Shell(kPython + " -c 'import sys; from asn1crypto import x509, pem; "
                                    "print(x509.Certificate.load(pem.unarmor(open(sys.argv[1],\"rb\").read())[2])"
                                    "[\"tbs_certificate\"][\"issuer\"].dump().hex())' " + Pki() + "/leaf.pem");
    EXPECT_EQ(parts["sid_issuer"].get<std::string>() + "\n", leaf_issuer);
    std::string ts = Shell("openssl ts -verify -in " + Path("token.der") + " -token_in -data " +
                           Path("sig.bin") + " -CAfile " + Pki() + "/root.pem");
    EXPECT_NE(ts.find("Verification: OK"), std::string::npos) << ts;
    // The bytes before the signature are the laid-out ones.
    std::string laid = Read(arch == "x86_64" ? slices_[0] : slices_[1]);
    size_t dataoff = parts["dataoff"].get<size_t>();
    EXPECT_TRUE(Read(thin).substr(0, dataoff) == laid.substr(0, dataoff)) << arch;
    std::string verify = Shell("openssl cms -verify -inform DER -in " + Path("cms.der") +
                               " -binary -content " + Path("cd.bin") + " -CAfile " + Pki() +
                               "/root.pem -purpose any -out /dev/null");
    EXPECT_NE(verify.find("CMS Verification successful"), std::string::npos) << verify;
    std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + Path("cms.der"));
    EXPECT_NE(printed.find("Jan  5 10:00:00 2026 GMT"), std::string::npos);
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
  }
  EXPECT_EQ(Read(u).size() >= before.size(), true);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("qo-apple-sign-") || name.starts_with(".u.signing-") ||
                 name.ends_with(".tmp") || name.ends_with(".qo-signatures"))
        << name;
  }
}

TEST_F(AppleSignTest, SignatureFilesInAnyFormLandOnTheirDigest) {
  std::string u = Universal("u");
  auto digests = Digests(u);
  std::string x = Sign(digests[0]);
  std::string a = Sign(digests[1]);
  Write(Path("x.raw"), x);
  Write(Path("a.raw"), a);
  Shell("xxd -p " + Path("a.raw") + " > " + Path("a.hex"));
  Shell("xxd -p " + Path("x.raw") + " | tr a-f A-F > " + Path("x.HEX"));
  Shell("basenc --base64url " + Path("a.raw") + " | tr -d = > " + Path("a.b64u"));
  Shell("base64 " + Path("x.raw") + " > " + Path("x.b64"));
  for (auto pair : std::vector<std::pair<std::string, std::string>>{
           {"a.hex", "x.HEX"}, {"x.b64", "a.b64u"}, {"a.raw", "x.raw"}}) {
    std::string copy = Path("u" + std::to_string(++count_));
    fs::copy_file(u, copy);
    fs::copy_file(u + ".digests", copy + ".digests");
    QoResult r = Qo(Codesign(copy, {Path(pair.first), Path(pair.second)}));
    EXPECT_EQ(r.code, 0) << pair.first << " " << pair.second << "\n" << r.err;
  }

  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  Write(Path("o.sig"), Sign(digests[1], "other.key"));
  Write(Path("empty.sig"), "");
  std::string arm_hex = nlohmann::json::parse(Read(u + ".digests"))["code"][1]["digest"];
  std::string b64 = Shell(kPython +
                          " -c 'import base64,sys; sys.stdout.write(base64.b64encode("
                          "bytes.fromhex(sys.argv[1])).decode())' " +
                          arm_hex);
  const Case cases[] = {
      {{Path("a.raw"), Path("a.raw")},
       "qo: " + Path("a.raw") + " signs the arm64 digest, and " + Path("a.raw") + " signs it too\n"},
      {{Path("o.sig")},
       "qo: " + Path("o.sig") + " is not the certificate key's signature of any digest of this file\n"},
      {{Path("empty.sig")},
       "qo: " + Path("empty.sig") +
           " is not the certificate key's signature of any digest of this file\n"},
      {{Path("x.raw")}, "qo: no --signature file signs the arm64 digest: hex " + arm_hex +
                            ", base64 " + b64 + "\n"},
  };
  for (const Case& c : cases) {
    QoResult r = Qo(Codesign(u, c.files));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err << "\nwant: " << c.want;
  }
  EXPECT_EQ(TsaCalls(), 6);  // only the three signed copies
}

TEST_F(AppleSignTest, NothingIsWrittenOnFailure) {
  std::string u = Universal("u", "--flip-page 2");
  std::string before = Read(u);
  Write(Path("s.sig"), "x");
  QoResult r = Qo(Codesign(u, {Path("s.sig")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qo: the arm64 slice: page 2 of the code does not match the CodeDirectory\n");
  EXPECT_TRUE(Read(u) == before);

  // The manifest of another build, whose arm64 slice left other room.
  std::string v = Universal("v");
  std::string other = Universal("other", "--room 8000");
  fs::copy_file(other + ".digests", v + ".digests", fs::copy_options::overwrite_existing);
  r = Qo(Codesign(v, {Path("s.sig")}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("qo: " + v + " does not match CI's digest file " + v +
                                ".digests: the arm64 slice's cdhash is "))
      << r.err;

  // --out: the input stays as it was.
  std::string w = Universal("w");
  std::string w_before = Read(w);
  auto digests = Digests(w);
  Write(Path("wx.sig"), Sign(digests[0]));
  Write(Path("wa.sig"), Sign(digests[1]));
  auto args = Codesign(w, {Path("wx.sig"), Path("wa.sig")});
  args.push_back("--out");
  args.push_back(Path("o"));
  args.push_back("--output");
  args.push_back("json");
  r = Qo(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"file\": \"" + Path("o") + "\",\n  \"signed\": true\n}\n");
  EXPECT_TRUE(Read(w) == w_before);
  EXPECT_TRUE(fs::exists(Path("o")));
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("qo-apple-sign-") || name.find(".signing-") != std::string::npos ||
                 name.ends_with(".tmp"))
        << name;
  }
}

TEST_F(AppleSignTest, OptionsAndInputsAreCheckedFirst) {
  std::string u = Universal("u");
  std::string m = Slice("arm64");
  Manifest(m);
  Shell(kPython + " " + kScripts + "layout_pkg.py " + Chain() + " " + Path("p.pkg"));
  Manifest(Path("p.pkg"));
  Write(Path("short"), "abc");
  Write(Path("s.sig"), "x");
  // A byte-swapped thin magic is a Mach-O file to the kind check.
  Write(Path("swapped"), std::string("\xfe\xed\xfa\xcf", 4) + std::string(60, '\0'));
  Shell("cat " + Pki() + "/leaf.pem " + Pki() + "/root.pem > " + Path("keyed.pem") + " && cat " +
        Pki() + "/leaf.key >> " + Path("keyed.pem"));
  Shell("cat " + Pki() + "/root.pem > " + Path("one.pem"));
  Shell("cat " + Pki() + "/leaf.pem " + Pki() + "/ca.pem > " + Path("noroot.pem"));
  Shell("cat " + Pki() + "/ec.pem " + Pki() + "/root.pem > " + Path("ec.pem"));
  Shell("chmod 0644 " + Path("*.pem"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  auto cs = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"apple", "codesign"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto ps = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"apple", "productsign"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::string sig = Path("s.sig");
  const Case cases[] = {
      {cs({"--key", "x", "--signature", sig}),
       "qo: --key and --signature exclude each other: --key asks the key's approvers, and "
       "--signature takes signatures that you already have"},
      {cs({"--cert", Chain(), "--file", u}),
       "qo: qo needs the signatures: name the signing key with --key, or give the signature "
       "files with --signature"},
      {cs({"--signature", sig, "--file", u}),
       "qo: --cert is required: the PEM file of the key's Developer ID certificate and its "
       "issuers"},
      {cs({"--signature", sig, "--cert", Chain()}),
       "qo: --file is required: the Mach-O binary to sign"},
      {ps({"--signature", sig, "--cert", Chain()}), "qo: --file is required: the flat pkg to sign"},
      {cs({"--signature", sig, "--cert", Chain(), "--file", Path("p.pkg")}),
       "qo: " + Path("p.pkg") + " is a flat pkg: sign it with qo apple productsign"},
      {ps({"--signature", sig, "--cert", Chain(), "--file", u}),
       "qo: " + u + " is a Mach-O file: sign it with qo apple codesign"},
      {ps({"--signature", sig, "--cert", Chain(), "--file", m}),
       "qo: " + m + " is a Mach-O file: sign it with qo apple codesign"},
      {cs({"--signature", sig, "--cert", Chain(), "--file", Path("short")}),
       "qo: " + Path("short") + " is not a Mach-O file"},
      {ps({"--signature", sig, "--cert", Chain(), "--file", Path("short")}),
       "qo: " + Path("short") + " is not a flat pkg"},
      {cs({"--signature", sig, "--cert", Chain(), "--file", Path("swapped")}),
       "qo: qo needs CI's digest file for " + Path("swapped") + ", and " + Path("swapped") +
           ".digests is missing: CI ships it next to the file, or name it with --digest-file"},
      {cs({"--signature", sig, "--cert", Path("one.pem"), "--file", u}),
       "qo: " + Path("one.pem") +
           " must hold the signing certificate, then its issuers up to the root"},
      {cs({"--signature", sig, "--cert", Path("noroot.pem"), "--file", u}),
       "qo: " + Path("noroot.pem") + " does not end with its root certificate"},
      {cs({"--signature", sig, "--cert", Path("ec.pem"), "--file", u}),
       "qo: the signing certificate in " + Path("ec.pem") + " has no RSA key"},
      {cs({"--signature", sig, "--cert", Chain(), "--file", u, "--digest-file",
           Path("p.pkg.digests")}),
       "qo: " + Path("p.pkg.digests") + " is a pkg's digest file, and " + u + " is a binary"},
      {ps({"--signature", sig, "--cert", Chain(), "--file", Path("p.pkg"), "--digest-file",
           u + ".digests"}),
       "qo: " + u + ".digests is a binary's digest file, and " + Path("p.pkg") + " is a pkg"},
  };
  for (const Case& c : cases) {
    QoResult r = Qo(c.args);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_EQ(r.err, c.want + "\n");
  }
  // A private key between the certificates is skipped.
  QoResult r = Qo(cs({"--signature", sig, "--cert", Path("keyed.pem"), "--file", u}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("is not the certificate key's signature of any digest of this file\n"))
      << r.err;
  Write(Path("both.digests"), "{\"signing_time\":\"2026-01-05T10:00:00Z\"}");
  r = Qo(cs({"--signature", sig, "--cert", Chain(), "--file", u, "--digest-file",
             Path("both.digests")}));
  EXPECT_EQ(r.err, "qo: " + Path("both.digests") + " lists neither code nor a pkg, or both\n");
  EXPECT_EQ(TsaCalls(), 0);
}

TEST_F(AppleSignTest, AFlatPackageIsSignedFromSignatureFiles) {
  std::string p = Path("p.pkg");
  Shell(kPython + " " + kScripts + "layout_pkg.py " + Chain() + " " + p + " && chmod 0644 " + p);
  Manifest(p);
  auto digests = Digests(p);
  std::string rsa = Sign(digests[0]);
  Write(Path("rsa.sig"), rsa);
  Write(Path("cms.sig"), Sign(digests[1]));
  auto checksum = nlohmann::json::parse(Read(p + ".digests"))["installer"]["checksum"].get<std::string>();
  QoResult r = Qo({"apple", "productsign", "--cert", Chain(), "--file", p, "--timestamp-url",
                   tsa_->Url(), "--signature", Path("cms.sig"), "--signature", Path("rsa.sig")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "The pkg's table checksum " + checksum +
                       " matches CI.\n2 signatures match the certificate's key.\nAdded the "
                       "timestamp from " +
                       tsa_->Host() + ".\nSigned " + p + ".\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(Shell("bsdtar -tf " + p).find("payload"), std::string::npos);
  EXPECT_EQ(Shell("bsdtar -xOf " + p + " payload"), "hello from the payload\n");
  Write(Path("checksum.bin"), Unhex(checksum));
  Write(Path("rsa.bin"), rsa);
  EXPECT_NE(Shell("openssl dgst -sha256 -verify " + Pki() + "/leafpub.pem -signature " +
                  Path("rsa.bin") + " " + Path("checksum.bin"))
                .find("Verified OK"),
            std::string::npos);
  EXPECT_EQ(TsaCalls(), 1);
}

TEST_F(AppleSignTest, TheDefaultServerIsNamedAsApple) {
  std::string m = Slice("arm64");
  Manifest(m);
  Write(Path("a.sig"), Sign(Digests(m)[0]));
  // The default URL, reached through a proxy that is the local authority.
  env_["http_proxy"] = "http://" + tsa_->Host();
  QoResult r = Qo({"apple", "codesign", "--cert", Chain(), "--file", m, "--signature",
                   Path("a.sig")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 signature match the certificate's key.\nAdded Apple's timestamp.\nSigned " +
                       m + ".\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Read(Pki() + "/tsa.log").starts_with("/ts01 application/timestamp-query qo/"));
}

}  // namespace
}  // namespace qo::testing
