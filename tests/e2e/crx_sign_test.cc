// qo vault crx create and qo vault crx sign against the local fake of the
// service: archives made by zip and python's zipfile, packages read by
// tests/e2e/tools/crx_verify.py (python cryptography), and every refusal
// that must come before the vault is contacted or before a file is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/protoc_decode.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";
const std::string kVerify = QO_SOURCE_DIR "/tests/e2e/tools/crx_verify.py";

class CRXSignTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    ASSERT_EQ(Sh("mkdir -p ext/sub && cd ext && "
                 "printf '%s' '{\"name\":\"Demo\",\"version\":\"1.2.3\",\"manifest_version\":3}' "
                 "> manifest.json && printf '{\"name\":\"Sub\"}' > sub/manifest.json && "
                 "zip -q -r ../ext.zip manifest.json sub && chmod -R a+rX .. && chmod a+rwx ..")
                  .code,
              0);
  }
  QoResult Sh(const std::string& command) {
    return RunArgv({"/bin/sh", "-c", "cd '" + home_.path() + "' && " + command}, {});
  }
  void MakeSigner(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"vault", "crx", "create", path};
    args.insert(args.end(), extra.begin(), extra.end());
    QoResult made = Dev(args);
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(made.out, "Created " + path + ".\n");
  }
  nlohmann::json Verify(const std::string& name) {
    QoResult v = Sh("/usr/bin/python3 " + kVerify + " " + name);
    EXPECT_EQ(v.code, 0) << v.err;
    return nlohmann::json::parse(v.out.empty() ? "{}" : v.out);
  }
  // Signs the archive and checks the package as outside tools read it.
  void ExpectPackage(const std::string& signer, const std::string& zip, const std::string& crx,
                     const std::string& proof_kind) {
    std::vector<std::string> args{"vault", "crx", "sign", signer, home_.Join(zip)};
    if (crx != zip.substr(0, zip.rfind('.')) + ".crx") {
      args.push_back("--out");
      args.push_back(home_.Join(crx));
    }
    QoResult r = Dev(args);
    ASSERT_EQ(r.code, 0) << zip << ": " << r.err;
    nlohmann::json v = Verify(crx);
    EXPECT_EQ(r.out, "Wrote " + home_.Join(crx) + ", extension " + v["id"].get<std::string>() +
                         ".\n");
    EXPECT_EQ(v["magic"], "Cr24");
    EXPECT_EQ(v["version"], 3);
    ASSERT_FALSE(v["proofs"].empty());
    for (const auto& proof : v["proofs"]) {
      EXPECT_TRUE(proof["ok"]) << zip;
      EXPECT_EQ(proof["kind"], proof_kind);
    }
    EXPECT_EQ(v["signed_header_data"].get<std::string>().substr(0, 4), "0a10");
    EXPECT_EQ(v["id"].get<std::string>().size(), 32u);
    // The archive follows the prefix unchanged.
    EXPECT_EQ(Sh("tail -c $(stat -c %s " + zip + ") " + crx + " | cmp - " + zip).code, 0);
    struct stat st {};
    ASSERT_EQ(stat(home_.Join(crx).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    nlohmann::json call = fake_.Calls(kUse + "SignChromeExtension").back()["request"]["base"];
    QoResult digest = Sh("/usr/bin/python3 -c 'import base64,sys; "
                         "print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' " +
                         v["signed_data_sha256"].get<std::string>());
    EXPECT_EQ(call["signedDataDigest"].get<std::string>() + "\n", digest.out);
    EXPECT_EQ(call["declaredName"], "Demo");
    EXPECT_EQ(call["declaredVersion"], "1.2.3");
    QoResult manifest = Sh("/usr/bin/python3 -c 'import zipfile,sys; "
                           "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(\"manifest.json\")"
                           ".decode())' " + crx);
    EXPECT_EQ(manifest.out, R"({"name":"Demo","version":"1.2.3","manifest_version":3})");
  }
};

TEST_F(CRXSignTest, CreatesSigners) {
  MakeSigner(V + "/open/ext");
  nlohmann::json base = fake_.Calls(kUse + "CreateChromeExtensionSigner").back()["request"]["base"];
  EXPECT_EQ(base["vaultId"], V);
  EXPECT_EQ(base["common"], nlohmann::json({{"name", "ext"}, {"requestedParentNodeId", "n-open"}}));
  EXPECT_EQ(base["algorithm"], "SIGNING_KEY_ALGORITHM_RSA_2048");
  MakeSigner(V + "/open/ec", {"--alg", "ECDSA_P256"});
  EXPECT_EQ(fake_.Calls(kUse + "CreateChromeExtensionSigner").back()["request"]["base"]["algorithm"],
            "SIGNING_KEY_ALGORITHM_ECDSA_P256");
  const size_t before = fake_.Calls().size();
  QoResult bad = Dev({"vault", "crx", "create", V + "/open/x", "--alg", "unspecified"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("qo: --alg \"unspecified\": want ed25519, ecdsa-p256, "));
  EXPECT_EQ(fake_.Calls().size(), before);
}

TEST_F(CRXSignTest, PackagesOutsideToolsAccept) {
  MakeSigner(V + "/open/ext");
  ExpectPackage(V + "/open/ext", "ext.zip", "ext.crx", "rsa");
  nlohmann::json call = fake_.Calls(kUse + "SignChromeExtension").back()["request"]["base"];
  EXPECT_EQ(call["vaultId"], V);
  EXPECT_FALSE(call["keyId"].get<std::string>().empty());

  QoResult json = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join("ext.zip"), "--output",
                       "json", "--out", home_.Join("j.crx")});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "extension_id");
  EXPECT_EQ(doc["file"], home_.Join("j.crx"));
  EXPECT_EQ(doc["extension_id"], Verify("j.crx")["id"]);

  // Stored, written to a pipe (a data descriptor), and ZIP64 archives.
  ASSERT_EQ(Sh("cd ext && zip -q -0 -r ../stored.zip manifest.json sub && "
               "zip -q - manifest.json | cat > ../piped.zip && "
               "zip -q -fz -r ../zip64.zip manifest.json sub && chmod a+r ../*.zip")
                .code,
            0);
  for (const char* name : {"stored", "piped", "zip64"}) {
    ExpectPackage(V + "/open/ext", std::string(name) + ".zip", std::string(name) + ".crx", "rsa");
  }

  MakeSigner(V + "/open/ec", {"--alg", "ecdsa-p256"});
  ExpectPackage(V + "/open/ec", "ext.zip", "ec.crx", "ecdsa");
}

TEST_F(CRXSignTest, RefusalsBeforeTheVault) {
  ASSERT_EQ(Sh("echo text > text.zip && cd ext && zip -q ../subonly.zip sub/manifest.json && "
               "printf 'not json' > manifest.json && zip -q ../notjson.zip manifest.json && "
               "printf '{\"name\": 5}' > manifest.json && zip -q ../five.zip manifest.json && "
               "printf '[]' > manifest.json && zip -q ../array.zip manifest.json && "
               "printf '{\"name\":\"A\"} tail' > manifest.json && zip -q ../tail.zip manifest.json && "
               "zip -q -P pw ../pw.zip manifest.json && "
               "/usr/bin/python3 -c 'import zipfile,warnings\n"
               "warnings.simplefilter(\"ignore\")\n"
               "z=zipfile.ZipFile(\"../two.zip\",\"w\")\n"
               "z.writestr(\"manifest.json\",\"{}\")\n"
               "z.writestr(\"manifest.json\",\"{}\")\n"
               "z=zipfile.ZipFile(\"../bzip2.zip\",\"w\",compression=zipfile.ZIP_BZIP2)\n"
               "z.writestr(\"manifest.json\",\"{}\")\n' && chmod a+r ../*.zip")
                .code,
            0);
  struct Case {
    std::string file, err;
  } cases[] = {
      {"missing.zip", "qo: reading the extension: "},
      {"text.zip", "qo: reading the ZIP: "},
      {"subonly.zip", "qo: the ZIP has no manifest.json at its root\n"},
      {"notjson.zip", "qo: reading manifest.json: "},
      {"five.zip", "qo: reading manifest.json: "},
      {"array.zip", "qo: reading manifest.json: "},
      {"two.zip", "qo: reading the ZIP: the archive holds manifest.json twice at its root\n"},
      {"pw.zip", "qo: reading manifest.json: "},
      {"bzip2.zip", "qo: reading manifest.json: "},
  };
  const size_t before = fake_.Calls().size();
  for (const Case& c : cases) {
    QoResult r = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join(c.file)});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.file;
  }
  EXPECT_EQ(fake_.Calls().size(), before);

  QoResult folder = Dev({"vault", "crx", "sign", V + "/demo", home_.Join("ext.zip")});
  EXPECT_EQ(folder.err, "qo: " + V + "/demo is a folder, not a chrome-extension-signer\n");
  QoResult kind = Dev({"vault", "crx", "sign", V + "/demo/db", home_.Join("ext.zip")});
  EXPECT_EQ(kind.err, "qo: " + V + "/demo/db is a generic-secret record, not a "
                                   "chrome-extension-signer\n");
  fake_.Control("POST", "/records", {{"path", V + "/open/x"}, {"kind", "chrome-extension-signer"}});
  QoResult nokey = Dev({"vault", "crx", "sign", V + "/open/x", home_.Join("ext.zip")});
  EXPECT_EQ(nokey.code, 1);
  EXPECT_EQ(nokey.err, "qo: " + V + "/open/x holds no single key that qo can encode\n");
  EXPECT_TRUE(fake_.Calls(kUse + "SignChromeExtension").empty());

  // Only the first JSON value counts, and a missing version is sent empty.
  MakeSigner(V + "/open/ext");
  QoResult tail = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join("tail.zip")});
  ASSERT_EQ(tail.code, 0) << tail.err;
  nlohmann::json call = fake_.Calls(kUse + "SignChromeExtension").back()["request"]["base"];
  EXPECT_EQ(call["declaredName"], "A");
  EXPECT_EQ(call.value("declaredVersion", ""), "");
}

TEST_F(CRXSignTest, ResultsRefused) {
  MakeSigner(V + "/open/ext");
  const std::string refused =
      "qo: the server's CRX header does not sign this archive with the key of " + V +
      "/open/ext: ";
  struct Case {
    const char* mode;
    std::string reason;
  } cases[] = {
      {"magic", "the prefix does not begin with Cr24"},
      {"version", "the prefix is not of CRX version 3"},
      {"length", "the header length is not the rest of the prefix"},
      {"other-key", "the header names another CRX id"},
      {"bad-signature", "no proof by the signer's key verifies over the signed data"},
      {"extra-bad-proof", "a proof in the header does not verify over the signed data"},
      {"other-id", "the result names the extension \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", not "},
  };
  for (const Case& c : cases) {
    fake_.Control("POST", "/signers/crx", {{"mode", c.mode}});
    QoResult r = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join("ext.zip")});
    EXPECT_EQ(r.code, 1) << c.mode;
    EXPECT_THAT(r.err, StartsWith(refused + c.reason)) << c.mode;
    struct stat st {};
    EXPECT_NE(stat(home_.Join("ext.crx").c_str(), &st), 0) << c.mode;
  }
}

TEST_F(CRXSignTest, KeysAndOutputsThatCannotMakeAPackage) {
  // Signers whose records hold no key, two keys, or a key with no PEM form.
  const std::string p256_spki =
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQ7x4EBh3Mz2O8zI+4oO9bxAqLGr9ftNaX4JZOqWGF4mJgOg5dYeF"
      "JeJeC3w1wJH6n3Ygc2hU6K/+h0jR9fHZ3g==";
  nlohmann::json p256 = {{"keyId", "AQ=="},
                         {"form", {{"privateKey", {{"spec", {{"signature", {{"ecdsa", "ECDSA_NIST_P256"}}}}},
                                                   {"publicKey", p256_spki}}}}}};
  nlohmann::json ed448 = {{"keyId", "Ag=="},
                          {"form", {{"privateKey", {{"spec", {{"signature", {{"eddsa", {{"ed448", nlohmann::json::object()}}}}}}},
                                                    {"publicKey", std::string(76, 'A')}}}}}};
  struct Case {
    const char* name;
    nlohmann::json materials;
  } cases[] = {
      {"none", nlohmann::json::array()},
      {"two", {p256, p256}},
      {"ed448", {ed448}},
  };
  for (const Case& c : cases) {
    const std::string path = V + "/open/" + c.name;
    fake_.Control("POST", "/records",
                  {{"path", path}, {"kind", "chrome-extension-signer"}, {"materials", c.materials}});
    QoResult r = Dev({"vault", "crx", "sign", path, home_.Join("ext.zip")});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, "qo: " + path + " holds no single key that qo can encode\n") << c.name;
  }
  EXPECT_TRUE(fake_.Calls(kUse + "SignChromeExtension").empty());

  // Outputs set for the procedure: empty bytes meet the checks, others do
  // not decode.
  MakeSigner(V + "/open/ext");
  fake_.Control("POST", "/output", {{"procedure", "SignChromeExtension"}, {"output", ""}});
  QoResult empty = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join("ext.zip")});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "qo: the server's CRX header does not sign this archive with the key of " +
                           V + "/open/ext: the prefix does not begin with Cr24\n");
  fake_.Control("POST", "/output", {{"procedure", "SignChromeExtension"}, {"output", "/w=="}});
  QoResult garbage = Dev({"vault", "crx", "sign", V + "/open/ext", home_.Join("ext.zip")});
  EXPECT_EQ(garbage.code, 1);
  EXPECT_THAT(garbage.err, StartsWith("qo: decoding the signature: "));
  struct stat st {};
  EXPECT_NE(stat(home_.Join("ext.crx").c_str(), &st), 0);
}

TEST_F(CRXSignTest, GatedSigners) {
  QoResult pending = Dev({"vault", "crx", "create", V + "/demo/ext", "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  std::string id = pending.out.substr(0, pending.out.find('\n'));
  fake_.Control("POST", "/tickets/" + id + "/approve", nlohmann::json::object());
  QoResult watched = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watched.code, 0) << watched.err;

  QoResult no_wait = Dev({"vault", "crx", "sign", V + "/demo/ext", home_.Join("ext.zip"), "--no-wait"});
  EXPECT_EQ(no_wait.code, 75) << no_wait.err;
  std::string sign_id = no_wait.out.substr(0, no_wait.out.find('\n'));
  struct stat st {};
  EXPECT_NE(stat(home_.Join("ext.crx").c_str(), &st), 0);
  // Another request, approved: the watched ticket prints the result as one
  // Base64 line.
  QoResult second = Dev({"vault", "crx", "sign", V + "/demo/ext", home_.Join("ext.zip"), "--no-wait"});
  ASSERT_EQ(second.code, 75) << second.err;
  std::string second_id = second.out.substr(0, second.out.find('\n'));
  fake_.Control("POST", "/tickets/" + second_id + "/approve", nlohmann::json::object());
  QoResult line = Dev({"vault", "ticket", "watch", "--", second_id});
  ASSERT_EQ(line.code, 0) << line.err;
  ASSERT_EQ(line.out.find('\n'), line.out.size() - 1);
  EXPECT_THAT(ProtocDecode("quellora.enclaveservices.crx3.v1.SignResult",
                           line.out.substr(0, line.out.size() - 1)),
              HasSubstr("crx_file_prefix: \"Cr24"));
  fake_.Control("POST", "/tickets/" + sign_id + "/deny", {{"reason", "no"}});
  QoResult denied = Dev({"vault", "ticket", "watch", "--", sign_id});
  EXPECT_EQ(denied.code, 77) << denied.err;
  EXPECT_THAT(denied.err, HasSubstr("was denied: no"));
  EXPECT_NE(stat(home_.Join("ext.crx").c_str(), &st), 0);
}

}  // namespace
}  // namespace qo::testing
