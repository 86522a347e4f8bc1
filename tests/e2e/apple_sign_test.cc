// qo apple codesign and productsign run as a user would, on both roads (the
// signature files, and the approvals of a vault signing key through the
// daemon or --standalone), against files laid out by the build-side scripts
// and the fake's Developer ID authority and time-stamp server, and checked
// with llvm-otool, llvm-lipo, openssl cms, openssl ts, openssl dgst and
// bsdtar.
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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "e2e/support/background_run.h"
#include "e2e/support/qo_run.h"
#include "e2e/support/signed_in.h"
#include "fakeservice/support/fake_service.h"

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

std::string Base64(const std::string& bytes) { return Base64Encode(bytes); }
std::string Hex(const std::string& bytes) { return HexEncode(bytes); }
// Standard base64 (as the call log writes bytes) to lower-case hex.
std::string Base64Hex(const std::string& text) {
  return HexEncode(Base64Decode(text).value_or(""));
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The files of one test and the outside checks on them: a local RSA key
// whose leaf the fake's Developer ID authority issues, laid-out slices and
// packages, CI's digest files and signatures made with openssl.
class AppleWork {
 public:
  AppleWork(FakeService& fake, const std::string& dir) : fake_(fake), dir_(dir) {
    Shell("sh " + kScripts + "make_pki.sh " + Pki());
    nlohmann::json leaf =
        fake_.Control("POST", "/apple/leaf", {{"spki_pem", Read(Pki() + "/leafpub.pem")}});
    Write(Chain(), leaf["chain_pem"]);
    Write(Pki() + "/leaf.pem", leaf["leaf_pem"]);
    Write(Pki() + "/root.pem", leaf["root_pem"]);
    // qo reads the chain as the test account.
    Shell("chmod 0755 " + Pki() + " && chmod 0644 " + Pki() + "/*.pem");
  }
  std::string TsaUrl() const { return fake_.plain_url() + "/tsa"; }
  std::string TsaHost() const { return fake_.plain_url().substr(std::string("http://").size()); }
  int TsaCalls() { return static_cast<int>(fake_.Calls("/tsa").size() + fake_.Calls("/ts01").size()); }
  std::string Pki() const { return Path("pki"); }
  std::string Chain() const { return Pki() + "/chain.pem"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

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
  std::vector<std::string> Codesign(const std::string& file, std::vector<std::string> sigs) {
    std::vector<std::string> args = {"apple", "codesign", "--cert", Chain(), "--file", file,
                                     "--timestamp-url", TsaUrl()};
    for (auto& s : sigs) {
      args.push_back("--signature");
      args.push_back(s);
    }
    return args;
  }
  // The names left in the folder that a run must not leave.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("qo-apple-sign-") || name.find(".signing-") != std::string::npos ||
          name.ends_with(".tmp") || name.ends_with(".qo-signatures")) {
        out.push_back(name);
      }
    }
    return out;
  }

  FakeService& fake_;
  std::string dir_;
  int count_ = 0;
  std::vector<std::string> slices_;  // the laid-out slices of the last Universal
};

// The signature-file road needs no account: a HOME with nothing in it.
// The fake and the folder, made before the work that uses them.
struct AppleHolders {
  FakeService holder_fake;
  TempDir holder_dir;
};

class AppleSignTest : public ::testing::Test, protected AppleHolders, public AppleWork {
 protected:
  AppleSignTest() : AppleWork(holder_fake, holder_dir.path()) {}
  void SetUp() override { env_ = {{"HOME", dir_}, {"TMPDIR", dir_}}; }
  QoResult Qo(std::vector<std::string> args) { return RunQoDevelop(args, env_); }

  std::map<std::string, std::string> env_;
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
                       TsaHost() + ".\nSigned " + u + ".\n");
  nlohmann::json stamps = fake_.Calls("/tsa");
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(TsaCalls(), 2);
  for (const auto& call : stamps) {
    const auto& tsa = call["tsa"];
    EXPECT_EQ(tsa["content_type"], "application/timestamp-query");
    EXPECT_TRUE(tsa["user_agent"].get<std::string>().starts_with("qo/")) << tsa;
    EXPECT_TRUE(tsa["params"].is_null()) << tsa;
    EXPECT_TRUE(tsa["cert_req"].get<bool>());
    // A minimal positive INTEGER: a leading zero only before a high bit.
    std::string nonce = tsa["nonce_hex"];
    EXPECT_LE(nonce.size(), 34u);
    if (nonce.starts_with("00")) {
      EXPECT_GE(nonce.substr(2, 1), "8") << nonce;
    }
  }
  // Only the two time stamps: no call of the service.
  EXPECT_EQ(fake_.Calls().size(), 2u);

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
        Shell(kPython + " " + kScripts + "inspect_slice.py " + thin + " " + dir_));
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
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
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
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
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
                   TsaUrl(), "--signature", Path("cms.sig"), "--signature", Path("rsa.sig")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "The pkg's table checksum " + checksum +
                       " matches CI.\n2 signatures match the certificate's key.\nAdded the "
                       "timestamp from " +
                       TsaHost() + ".\nSigned " + p + ".\n");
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

TEST_F(AppleSignTest, TimeStampsAreCheckedBeforeTheyAreKept) {
  std::string m = Slice("arm64");
  Manifest(m);
  Write(Path("a.sig"), Sign(Digests(m)[0]));
  const std::string url = TsaUrl();
  struct Case {
    nlohmann::json mode;
    std::string want;  // after "qo: time-stamping the arm64 slice: "; empty: signed
  };
  const Case cases[] = {
      {{{"mode", "status"}, {"status", 2}, {"status_string", "bad request"},
        {"fail_info", {"badRequest"}}},
       "the time-stamp server refused: Bad TimeStampResp: Status(2) StatusString(bad request) "
       "FailInfo(0b001)"},
      {{{"mode", "status"}, {"status", 1}}, "the time-stamp server refused: Bad TimeStampResp: Status(1)"},
      {{{"mode", "content_type"}, {"content_type", "application/timestamp-reply; charset=binary"}},
       "the time-stamp server " + url +
           " answered with \"application/timestamp-reply; charset=binary\", not a time-stamp reply"},
      {{{"mode", "http"}, {"http_status", 503}},
       "the time-stamp server " + url + " answered 503 Service Unavailable"},
      {{{"mode", "size"}, {"size", 1048577}}, "the time-stamp reply is over 1048576 bytes"},
      {{{"mode", "size"}, {"size", 1048576}}, ""},
      {{{"mode", "ber"}}, ""},
      {{{"mode", "nonce"}}, "the time-stamp token covers another signature or another request"},
      {{{"mode", "imprint"}}, "the time-stamp token covers another signature or another request"},
      {{{"mode", "two-signers"}}, "the time-stamp token has 2 signers, want 1"},
      {{{"mode", "other-root"}},
       "the time-stamp token's signature: x509: unable to get local issuer certificate"},
      {{{"mode", "eku"}}, "the time-stamp token's signature: x509: unsuitable certificate purpose"},
      {{{"mode", "expired"}, {"gen_time", "2020-06-01T00:00:00Z"}}, ""},
      {{{"mode", "expired"}}, "the time-stamp token's signature: x509: certificate has expired"},
      {{{"mode", "not-signed-data"}}, "the time-stamp server refused: "},
      {{{"mode", "wrong-content"}}, "the time-stamp server refused: "},
  };
  for (const Case& c : cases) {
    std::string copy = Path("m" + std::to_string(++count_));
    fs::copy_file(m, copy);
    fs::copy_file(m + ".digests", copy + ".digests");
    std::string before = Read(copy);
    fake_.Control("POST", "/apple/tsa", c.mode);
    QoResult r = Qo({"apple", "codesign", "--cert", Chain(), "--file", copy, "--signature",
                     Path("a.sig"), "--timestamp-url", url});
    if (c.want.empty()) {
      EXPECT_EQ(r.code, 0) << c.mode << "\n" << r.err;
      EXPECT_FALSE(Read(copy) == before) << c.mode;
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.mode;
    std::string prefix = "qo: time-stamping the arm64 slice: " + c.want;
    EXPECT_NE(r.err.find(prefix), std::string::npos) << c.mode << "\n" << r.err;
    EXPECT_TRUE(Read(copy) == before) << c.mode;
  }
  // The token of a BER reply is kept in DER.
  fake_.Control("POST", "/apple/tsa", {{"mode", "ber"}});
  std::string copy = Path("ber");
  fs::copy_file(m, copy);
  fs::copy_file(m + ".digests", copy + ".digests");
  ASSERT_EQ(Qo({"apple", "codesign", "--cert", Chain(), "--file", copy, "--signature",
                Path("a.sig"), "--timestamp-url", url}).code, 0);
  Shell(kPython + " " + kScripts + "inspect_slice.py " + copy + " " + dir_);
  std::string token = Read(Path("token.der"));
  ASSERT_GE(token.size(), 2u);
  EXPECT_NE(static_cast<unsigned char>(token[1]), 0x80u);

  // Nobody there.
  QoResult r = Qo({"apple", "codesign", "--cert", Chain(), "--file", m, "--signature",
                   Path("a.sig"), "--timestamp-url", "http://127.0.0.1:1/tsa"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qo: time-stamping the arm64 slice: asking http://127.0.0.1:1/tsa for a "
                       "time-stamp: "),
            std::string::npos)
      << r.err;
}

TEST_F(AppleSignTest, TheDefaultServerIsNamedAsApple) {
  std::string m = Slice("arm64");
  Manifest(m);
  Write(Path("a.sig"), Sign(Digests(m)[0]));
  // The default URL, reached through a proxy that is the local authority.
  env_["http_proxy"] = "http://" + TsaHost();
  QoResult r = Qo({"apple", "codesign", "--cert", Chain(), "--file", m, "--signature",
                   Path("a.sig")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("1 signature match the certificate's key.\nAdded Apple's timestamp.\nSigned " +
                       m + ".\n"),
            std::string::npos)
      << r.err;
  nlohmann::json stamps = fake_.Calls("/ts01");
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0]["tsa"]["content_type"], "application/timestamp-query");
}

// --key: the approvers of a vault signing key sign each digest, through the
// daemon (resumable across runs) or in this process with --standalone.
const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kSignRaw = "/quellora.vaultuse.v1.VaultUseService/SignRaw";
const std::string kWaiting =
    "Waiting for approval. Ctrl-C stops waiting, and the same command picks the requests up "
    "again.\n";

class AppleApprovalTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    work_ = std::make_unique<AppleWork>(fake_, home_.path());
  }
  // A signing-key record with these keys, and the chain of a leaf for its
  // RSA key.
  std::string Record(const std::string& path, std::vector<std::string> algorithms,
                     const std::string& kind = "application") {
    fake_.Control("POST", "/keys/record", {{"path", V + "/" + path}, {"algorithms", algorithms}});
    nlohmann::json leaf =
        fake_.Control("POST", "/apple/leaf", {{"path", V + "/" + path}, {"kind", kind}});
    std::string chain = work_->Path(kind + "-chain.pem");
    Write(chain, leaf["chain_pem"]);
    Write(work_->Path(kind + "-leaf.pem"), leaf["leaf_pem"]);
    chmod(chain.c_str(), 0644);
    return chain;
  }
  std::map<std::string, std::string> Env() const {
    return {{"TMPDIR", home_.path()}};
  }
  QoResult Sign(std::vector<std::string> args) { return Dev(args, Env()); }
  std::vector<std::string> Productsign(const std::string& key, const std::string& chain,
                                       const std::string& pkg) {
    return {"apple", "productsign", "--key", V + "/" + key, "--cert", chain, "--file", pkg,
            "--timestamp-url", work_->TsaUrl()};
  }
  std::vector<std::string> Codesign(const std::string& key, const std::string& chain,
                                    const std::string& file) {
    return {"apple", "codesign", "--key", V + "/" + key, "--cert", chain, "--file", file,
            "--timestamp-url", work_->TsaUrl()};
  }
  // A laid-out pkg (0644) holding the chain's certificates, and its digests.
  std::string Pkg(const std::string& chain, const std::string& name = "p.pkg") {
    std::string p = work_->Path(name);
    Shell(kPython + " " + kScripts + "layout_pkg.py " + chain + " " + p + " && chmod 0644 " + p);
    work_->Manifest(p);
    return p;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t SignRaws() { return fake_.Calls(kSignRaw).size(); }

  std::unique_ptr<AppleWork> work_;
};

TEST_F(AppleApprovalTest, TheDaemonRoadSignsAtOnceAndStandaloneToo) {
  std::string chain = Record("open/apple", {"ed25519", "rsa-2048"});
  nlohmann::json material = fake_.Control("GET", "/material?path=" + QueryEscape(V + "/open/apple"));
  std::string m = work_->Slice("arm64");
  work_->Manifest(m);
  auto manifest = nlohmann::json::parse(Read(m + ".digests"));
  std::string cdhash = manifest["code"][0]["cdhash"];
  std::string digest = manifest["code"][0]["digest"];
  auto args = Codesign("open/apple", chain, m);
  args.insert(args.end(), {"--reason", "ship 1.2.3.. "});
  QoResult r = Sign(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "arm64 cdhash " + cdhash + " matches CI.\n" + kWaiting +
                       "Approved.\nAdded the timestamp from " + work_->TsaHost() +
                       ".\nSigned " + m + ".\n");
  nlohmann::json calls = fake_.Calls(kSignRaw);
  ASSERT_EQ(calls.size(), 1u);
  const auto& base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], V);
  EXPECT_FALSE(base["keyId"].get<std::string>().empty());
  EXPECT_EQ(Base64Hex(base["data"]), digest);
  EXPECT_EQ(base["hash"], "HASH_SHA256");
  EXPECT_EQ(base["isPrehashed"], true);
  EXPECT_EQ(base["payloadFormat"], "PAYLOAD_FORMAT_RAW");
  EXPECT_EQ(Base64Hex(base["bindingKeyId"]), material["keys"][1]["key_id"]);
  EXPECT_FALSE(base.contains("signerOptions"));
  EXPECT_FALSE(calls[0]["request"].contains("envelope"));
  EXPECT_EQ(base["options"]["justification"],
            "ship 1.2.3. Apple signature 1 of 1, arm64, for version 1.2.3 (tag v1.2.3, commit "
            "abc1234). Digest " + digest + ". cdhash " + cdhash +
                ". Compare it with CI run https://ci.example.test/runs/7.");
  EXPECT_EQ(work_->Leftovers(), std::vector<std::string>{});

  // In this process, with no daemon.
  (void)Dev({"daemon", "stop"});
  std::string m2 = work_->Slice("arm64");
  work_->Manifest(m2);
  auto standalone = Codesign("open/apple", chain, m2);
  standalone.push_back("--standalone");
  r = Sign(standalone);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with("Approved.\nAdded the timestamp from " + work_->TsaHost() +
                              ".\nSigned " + m2 + ".\n"))
      << r.err;
  EXPECT_EQ(SignRaws(), 2u);
  EXPECT_EQ(work_->Leftovers(), std::vector<std::string>{});
}

TEST_F(AppleApprovalTest, AProductsignResumesAcrossRuns) {
  std::string chain = Record("demo/inst", {"rsa-2048"}, "installer");
  std::string p = Pkg(chain);
  auto manifest = nlohmann::json::parse(Read(p + ".digests"));
  std::string checksum = manifest["installer"]["checksum"];
  std::string d1 = manifest["installer"]["rsa_digest"], d2 = manifest["installer"]["cms_digest"];
  auto args = Productsign("demo/inst", chain, p);
  auto no_wait = args;
  no_wait.push_back("--no-wait");

  QoResult first = Sign(no_wait);
  ASSERT_EQ(first.code, 75) << first.err;
  EXPECT_EQ(first.err, "The pkg's table checksum " + checksum + " matches CI.\nSent 2 requests "
                       "to the approvers of " + V + "/demo/inst.\nRun the same command again "
                       "once they are approved.\n");
  std::vector<std::string> ids = Lines(first.out);
  ASSERT_EQ(ids.size(), 2u) << first.out;
  std::string state = p + ".qo-signatures";
  // The entries in name order, whichever digest comes first.
  std::map<std::string, std::string> by_digest = {{d1, ids[0]}, {d2, ids[1]}};
  std::string want = "{\n  \"digests\": {";
  bool comma = false;
  for (const auto& [d, id] : by_digest) {
    want += std::string(comma ? "," : "") + "\n    \"" + d + "\": {\n      \"ticket\": \"" + id +
            "\"\n    }";
    comma = true;
  }
  want += "\n  }\n}";
  EXPECT_EQ(Read(state), want);
  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Again: nothing sent, the same tickets printed.
  QoResult again = Sign(no_wait);
  EXPECT_EQ(again.code, 75) << again.err;
  EXPECT_NE(again.err.find("Picked up 2 pending requests that an earlier run sent.\n"),
            std::string::npos) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(SignRaws(), 2u);
  auto json = no_wait;
  json.insert(json.end(), {"--output", "json"});
  QoResult as_json = Sign(json);
  EXPECT_EQ(as_json.code, 75);
  EXPECT_EQ(nlohmann::json::parse(as_json.out),
            (nlohmann::json{{"file", p}, {"requests", ids}}));

  // A stop while waiting keeps the tickets.
  std::map<std::string, std::string> env = {{"HOME", home_.path()}, {"USER", "dev"},
                                            {"QO_STATE_DIR", state_.path()},
                                            {"TMPDIR", home_.path()}};
  auto waiting = BackgroundRun::Develop(args, env);
  ASSERT_TRUE(waiting->WaitForErr(kWaiting)) << waiting->Err();
  // The catcher is armed once the daemon names the first watched ticket,
  // just after the note; a person's Ctrl-C comes later than that too.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  waiting->Signal(SIGINT);
  QoResult stopped = waiting->Result();
  EXPECT_EQ(stopped.code, 75) << stopped.err;
  EXPECT_NE(stopped.err.find("Picked up 2 pending requests that an earlier run sent.\n"),
            std::string::npos);
  EXPECT_NE(stopped.err.find("qo stopped waiting: qo got the signal interrupt.\n"),
            std::string::npos) << stopped.err;
  EXPECT_EQ(Read(state), want);

  for (const std::string& id : ids) fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult done = Sign(args);
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(done.err.ends_with(kWaiting + "Approved.\nAdded the timestamp from " +
                                 work_->TsaHost() + ".\nSigned " + p + ".\n"))
      << done.err;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(SignRaws(), 2u);
  EXPECT_EQ(Shell("bsdtar -xOf " + p + " payload"), "hello from the payload\n");
  EXPECT_EQ(work_->Leftovers(), std::vector<std::string>{});
}

TEST_F(AppleApprovalTest, EndedAndUnknownTicketsAreAskedAgain) {
  std::string chain = Record("demo/inst", {"rsa-2048"}, "installer");
  std::string p = Pkg(chain);
  auto args = Productsign("demo/inst", chain, p);
  auto no_wait = args;
  no_wait.push_back("--no-wait");
  QoResult first = Sign(no_wait);
  ASSERT_EQ(first.code, 75) << first.err;
  std::vector<std::string> ids = Lines(first.out);
  ASSERT_EQ(ids.size(), 2u);
  std::string state = p + ".qo-signatures";

  // The daemon hands an approved request's signature to qo vault ticket
  // watch too, in a form that --signature takes: it lands on its digest.
  fake_.Control("POST", "/tickets/" + ids[1] + "/approve");
  QoResult watched = Dev({"vault", "ticket", "watch", "--", ids[1]});
  ASSERT_EQ(watched.code, 0) << watched.err;
  Write(work_->Path("w.sig"), watched.out);
  QoResult by_file = Sign({"apple", "productsign", "--signature", work_->Path("w.sig"), "--cert",
                           chain, "--file", p, "--timestamp-url", work_->TsaUrl()});
  EXPECT_EQ(by_file.code, 1);
  EXPECT_NE(by_file.err.find("qo: no --signature file signs the pkg RSA signature digest: hex "),
            std::string::npos)
      << by_file.err;
  EXPECT_EQ(by_file.err.find("pkg CMS signature"), std::string::npos) << by_file.err;

  // A denied request ends the run and leaves its digest without a ticket.
  fake_.Control("POST", "/tickets/" + ids[0] + "/deny", {{"reason", "not now"}});
  QoResult denied = Sign(args);
  EXPECT_EQ(denied.code, 77) << denied.err;
  EXPECT_TRUE(denied.err.ends_with("qo: request " + ids[0] + " was denied: not now\n"))
      << denied.err;
  std::string text = Read(state);
  EXPECT_EQ(text.find(ids[0]), std::string::npos) << text;
  EXPECT_NE(text.find("{}"), std::string::npos) << text;
  EXPECT_NE(text.find(ids[1]), std::string::npos) << text;
  QoResult resent = Sign(no_wait);
  EXPECT_EQ(resent.code, 75);
  EXPECT_NE(resent.err.find("Sent 1 request to the approvers of " + V + "/demo/inst.\nPicked up 1 "
                            "pending request that an earlier run sent.\n"),
            std::string::npos)
      << resent.err;
  EXPECT_EQ(SignRaws(), 3u);

  // Tickets the daemon does not know, or refuses as no ticket id: cleared,
  // and the run fails with the daemon's answer.
  struct Case {
    std::string ticket;
    std::string want;
  };
  const std::string unknown = "AAAAAAAAAAAAAAAAAAAAAA";
  const Case cases[] = {
      {unknown, "qo: qo holds no ticket " + unknown +
                    ": it ended and was collected, or another device submitted it\n"},
      {"not a ticket!", "qo: \"not a ticket!\" is not a ticket id\n"},
  };
  for (const Case& c : cases) {
    // The first digest's ticket, which the run watches first.
    std::string stored = Read(state);
    const std::string id = Lines(resent.out).at(0);
    size_t at = stored.find(id);
    ASSERT_NE(at, std::string::npos) << stored;
    stored.replace(at, id.size(), c.ticket);
    Write(state, stored);
    QoResult r = Sign(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
    EXPECT_EQ(Read(state).find(c.ticket), std::string::npos) << c.ticket;
    resent = Sign(no_wait);  // asks again for the cleared digest
    EXPECT_EQ(resent.code, 75) << resent.err;
    EXPECT_NE(resent.err.find("Sent 1 request"), std::string::npos) << resent.err;
  }

  // --standalone keeps no tickets: --no-wait ends at the first request that
  // waits, and nothing is written beside the pkg.
  std::string q = Pkg(chain, "q.pkg");
  auto alone = Productsign("demo/inst", chain, q);
  alone.insert(alone.end(), {"--standalone", "--no-wait"});
  (void)Dev({"daemon", "stop"});
  QoResult r = Sign(alone);
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_FALSE(fs::exists(q + ".qo-signatures"));
}

TEST_F(AppleApprovalTest, SignaturesKeptByAnEarlierRunAreNotAskedAgain) {
  std::string chain = Record("open/apple", {"rsa-2048"});
  std::string m = work_->Slice("arm64");
  work_->Manifest(m);
  // The time stamp fails after the approval: out stays, the signature stays.
  fake_.Control("POST", "/apple/tsa", {{"mode", "http"}, {"http_status", 503}});
  std::string before = Read(m);
  QoResult r = Sign(Codesign("open/apple", chain, m));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("answered 503 Service Unavailable\n")) << r.err;
  EXPECT_TRUE(Read(m) == before);
  EXPECT_NE(Read(m + ".qo-signatures").find("\"signature\""), std::string::npos);
  fake_.Control("POST", "/apple/tsa", {{"mode", "ok"}});
  r = Sign(Codesign("open/apple", chain, m));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("The signatures were approved in an earlier run.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(SignRaws(), 1u);

  // A signature made for another certificate is asked again; invalid JSON is
  // an empty state.
  std::string m2 = work_->Slice("arm64");
  work_->Manifest(m2);
  auto digests = work_->Digests(m2);
  std::string other = work_->Sign(digests[0], "other.key");
  Write(m2 + ".qo-signatures",
        "{\"digests\": {\"" + Hex(digests[0]) + "\": {\"signature\": \"" + Base64(other) + "\"}}}");
  r = Sign(Codesign("open/apple", chain, m2));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SignRaws(), 2u);
  std::string m3 = work_->Slice("arm64");
  work_->Manifest(m3);
  Write(m3 + ".qo-signatures", "{not json");
  r = Sign(Codesign("open/apple", chain, m3));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SignRaws(), 3u);
}

TEST_F(AppleApprovalTest, TheKeyIsCheckedBeforeAnyRequest) {
  std::string chain = Record("open/apple", {"rsa-2048"});
  fake_.Control("POST", "/keys/record", {{"path", V + "/open/other"}, {"algorithms", {"rsa-2048"}}});
  std::string m = work_->Slice("arm64");
  work_->Manifest(m);
  const std::pair<std::string, std::string> cases[] = {
      {"demo", "qo: " + V + "/demo is a folder, not a signing-key\n"},
      {"demo/db", "qo: " + V + "/demo/db is a generic-secret record, not a signing-key\n"},
      {"open/other", "qo: the certificate's key is not a key of " + V + "/open/other\n"},
  };
  for (const auto& [key, want] : cases) {
    QoResult r = Sign(Codesign(key, chain, m));
    EXPECT_EQ(r.code, 1) << key;
    EXPECT_TRUE(r.err.ends_with(want)) << r.err;
  }
  EXPECT_EQ(SignRaws(), 0u);

  // What the approvers return is checked before it is kept.
  fake_.Control("POST", "/output", {{"procedure", "SignRaw"}, {"output", "/w=="}});
  QoResult r = Sign(Codesign("open/apple", chain, m));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qo: decoding the signature: "), std::string::npos) << r.err;
  // A SignResult holding another key's signature.
  std::string other = work_->Sign(work_->Digests(m)[0], "other.key");
  ASSERT_EQ(other.size(), 256u);
  fake_.Control("POST", "/output",
                {{"procedure", "SignRaw"}, {"output", Base64(std::string("\x0a\x80\x02", 3) + other)}});
  r = Sign(Codesign("open/apple", chain, m));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(
      "qo: the arm64 signature: the signature does not match the signing certificate\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(m + ".qo-signatures") &&
               Read(m + ".qo-signatures").find("signature\"") != std::string::npos);
}

}  // namespace
}  // namespace qo::testing
