// qo vault key against the local fake of the service: signing keys made by
// the fake, their public keys and signatures checked with openssl, python3
// cryptography and noble, the choice of a key, the refusals before any call,
// and a signature collected from a ticket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kSignRaw = "/quellora.vaultuse.v1.VaultUseService/SignRaw";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0644);
}

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

class KeyTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    msg_ = home_.Join("msg");
    WriteText(msg_, std::string(1024, 'm') + "the message\n");
  }
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  std::string File(const std::string& name) { return home_.Join(name); }

  // Creates an at-once record of the algorithm; its public key in JSON.
  nlohmann::ordered_json Create(const std::string& name, const std::string& alg) {
    QoResult made = Dev({"vault", "key", "create", Ref("open/" + name), "--alg", alg});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, "Created " + Ref("open/" + name) + ".\n");
    QoResult pub = Dev({"vault", "key", "pub", Ref("open/" + name), "--output", "json"});
    EXPECT_EQ(pub.code, 0) << pub.err;
    nlohmann::ordered_json keys = nlohmann::ordered_json::parse(pub.out);
    EXPECT_EQ(keys.size(), 1u);
    return keys[0];
  }
  // `openssl ...` run as the test, its output.
  QoResult OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return RunArgv(args, {});
  }
  // A checker of tests/interop fed JSON on standard input: "valid" or not.
  std::string Check(const std::vector<std::string>& argv, const nlohmann::json& input) {
    std::string in = File("check.json");
    WriteText(in, input.dump());
    std::string line;
    for (const std::string& a : argv) line += "'" + a + "' ";
    QoResult r = RunArgv({"/bin/sh", "-c", line + "< '" + in + "'"}, {});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string Noble(const std::string& alg, const std::string& sig_b64,
                    const std::string& pub_b64) {
    return Check({"/usr/bin/env", "NODE_PATH=" + std::string(QO_INTEROP) + "/node_modules",
                  "node", std::string(QO_INTEROP) + "/pq_verify.mjs"},
                 {{"alg", alg}, {"sig", sig_b64}, {"msg", Base64(ReadFile(msg_))},
                  {"pub", pub_b64}});
  }
  std::string Python(const std::string& alg, const std::string& sig_b64,
                     const std::string& pub_b64) {
    return Check({"/usr/bin/python3", std::string(QO_INTEROP) + "/py_verify.py"},
                 {{"alg", alg}, {"sig", sig_b64}, {"msg", Base64(ReadFile(msg_))},
                  {"pub", pub_b64}});
  }

  std::string msg_;
};

TEST_F(KeyTest, AnEd25519SignatureVerifiesWithOpenSSL) {
  QoResult made = Dev({"vault", "key", "create", Ref("open/k1")});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + Ref("open/k1") + ".\n");
  nlohmann::json create =
      fake_.Calls("/quellora.vaultuse.v1.VaultUseService/CreateSigningKey")[0]["request"];
  EXPECT_EQ(create["base"]["algorithms"], nlohmann::json::array({"SIGNING_KEY_ALGORITHM_ED25519"}));

  QoResult pub = Dev({"vault", "key", "pub", Ref("open/k1")});
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_THAT(pub.out, MatchesRegex("# key [0-9a-f]{32}, signature/eddsa/ed25519\n"
                                    "-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=]{60}\n"
                                    "-----END PUBLIC KEY-----\n"));
  WriteText(File("pub.pem"), pub.out.substr(pub.out.find('\n') + 1));

  for (bool json : {false, true}) {
    std::vector<std::string> args = {"vault", "key", "sign", Ref("open/k1"), msg_, "--out",
                                     File("sig")};
    if (json) args.insert(args.end(), {"--output", "json"});
    QoResult sign = Dev(args);
    ASSERT_EQ(sign.code, 0) << sign.err;
    EXPECT_EQ(sign.out, "");
    EXPECT_EQ(sign.err, "Wrote the signature to " + File("sig") + ".\n");
    struct stat st{};
    ASSERT_EQ(::stat(File("sig").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QoResult verified = OpenSSL({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                                 File("pub.pem"), "-in", msg_, "-sigfile", File("sig")});
    EXPECT_THAT(verified.out, HasSubstr("Signature Verified Successfully")) << verified.err;
  }
  // Without --out: the base64 of the signature, or {"signature"}.
  QoResult text = Dev({"vault", "key", "sign", Ref("open/k1"), msg_});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, MatchesRegex("[A-Za-z0-9+/]{86}==\n"));
  QoResult json = Dev({"vault", "key", "sign", Ref("open/k1"), msg_, "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out).size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(json.out).contains("signature"));
}

TEST_F(KeyTest, ECDSAP384WithAndWithoutAPrehash) {
  nlohmann::ordered_json key = Create("p384", "ECDSA_P384");
  EXPECT_EQ(key["algorithm"], "signature/ecdsa/ecdsa_nist_p384");
  WriteText(File("pub.pem"), key["pem"]);
  for (bool prehash : {false, true}) {
    std::vector<std::string> args = {"vault", "key", "sign", Ref("open/p384"), msg_,
                                     "--out", File("sig")};
    if (prehash) args.insert(args.end(), {"--prehash", "sha384"});
    QoResult sign = Dev(args);
    ASSERT_EQ(sign.code, 0) << sign.err;
    QoResult ok = OpenSSL({"dgst", "-sha384", "-verify", File("pub.pem"), "-signature",
                           File("sig"), msg_});
    EXPECT_EQ(ok.out, "Verified OK\n") << ok.err;
    nlohmann::json base = fake_.Calls(kSignRaw).back()["request"]["base"];
    if (prehash) {
      QoResult digest = OpenSSL({"dgst", "-sha384", "-binary", msg_});
      EXPECT_EQ(base["data"], Base64(digest.out));
      EXPECT_EQ(base["hash"], "HASH_SHA384");
      EXPECT_EQ(base["isPrehashed"], true);
    } else {
      EXPECT_EQ(base["data"], Base64(ReadFile(msg_)));
      EXPECT_FALSE(base.contains("hash"));
      EXPECT_FALSE(base.contains("isPrehashed"));
    }
    EXPECT_EQ(base["payloadFormat"], "PAYLOAD_FORMAT_RAW");
  }
  QoResult cose = Dev({"vault", "key", "sign", Ref("open/p384"), msg_, "--format", "cose"});
  ASSERT_EQ(cose.code, 0) << cose.err;
  nlohmann::json base = fake_.Calls(kSignRaw).back()["request"]["base"];
  EXPECT_EQ(base["payloadFormat"], "PAYLOAD_FORMAT_COSE_SIG_STRUCTURE");
  EXPECT_EQ(base["data"], Base64(ReadFile(msg_)));
}

TEST_F(KeyTest, EveryKindOfKeyPrintsAndSignsAsItsToolsExpect) {
  struct Case {
    std::string alg;
    std::string name;  // the algorithm the record names
    std::string check;  // "sha256"/"sha512" for openssl dgst, else a checker's word
    std::string prehash;
  } cases[] = {
      {"ecdsa-p256", "signature/ecdsa/ecdsa_nist_p256", "sha256", ""},
      {"ecdsa-p521", "signature/ecdsa/ecdsa_nist_p521", "sha512", ""},
      {"rsa-2048", "signature/rsa/bits", "sha256", ""},
      {"rsa-2048", "signature/rsa/bits", "sha256", "sha256"},
      {"ed448", "signature/eddsa/ed448", "ed448", ""},
      {"mldsa-65", "signature/mldsa/v65", "mldsa-65", ""},
      {"slhdsa-shake-128f", "signature/slhdsa/slhdsa_shake_128f", "slhdsa-shake-128f", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg + " " + c.prehash);
    std::string name = "k" + std::to_string(n++);
    nlohmann::ordered_json key = Create(name, c.alg);
    EXPECT_EQ(key["algorithm"], c.name);
    std::vector<std::string> members;
    for (auto it = key.begin(); it != key.end(); ++it) members.push_back(it.key());
    bool pem = c.check == "sha256" || c.check == "sha512";
    if (pem) {
      EXPECT_EQ(members, (std::vector<std::string>{"key_id", "algorithm", "public_key", "pem"}));
    } else {
      EXPECT_EQ(members, (std::vector<std::string>{"key_id", "algorithm", "public_key"}));
      QoResult text = Dev({"vault", "key", "pub", Ref("open/" + name)});
      EXPECT_EQ(text.out, "# key " + key["key_id"].get<std::string>() + ", " + c.name + "\n" +
                              key["public_key"].get<std::string>() + "\n");
    }
    std::vector<std::string> args = {"vault", "key", "sign", Ref("open/" + name), msg_};
    if (!c.prehash.empty()) args.insert(args.end(), {"--prehash", c.prehash});
    QoResult sign = Dev(args);
    ASSERT_EQ(sign.code, 0) << sign.err;
    std::string sig = sign.out.substr(0, sign.out.size() - 1);
    if (pem) {
      WriteText(File("pub.pem"), key["pem"]);
      QoResult decoded = RunArgv({"/bin/sh", "-c", "printf %s '" + sig + "' | base64 -d > '" +
                                                   File("sig") + "'"}, {});
      ASSERT_EQ(decoded.code, 0) << decoded.err;
      QoResult ok = OpenSSL({"dgst", "-" + c.check, "-verify", File("pub.pem"), "-signature",
                             File("sig"), msg_});
      EXPECT_EQ(ok.out, "Verified OK\n") << ok.err;
    } else if (c.check == "ed448") {
      EXPECT_EQ(Python("ed448", sig, key["public_key"]), "valid\n");
    } else {
      EXPECT_EQ(Noble(c.check, sig, key["public_key"]), "valid\n");
    }
  }

  // A secp256k1 key, which the create command does not offer.
  nlohmann::json made = fake_.Control(
      "POST", "/keys/record", {{"path", Ref("open/kk")}, {"algorithms", {"secp256k1"}}});
  QoResult text = Dev({"vault", "key", "pub", Ref("open/kk")});
  ASSERT_EQ(text.code, 0) << text.err;
  std::string pub = made["keys"][0]["public_key"];
  EXPECT_EQ(text.out, "# key " + made["keys"][0]["key_id"].get<std::string>() +
                          ", signature/ecdsa/ecdsa_sec_p256k1\n" + pub + "\n");
  QoResult sign = Dev({"vault", "key", "sign", Ref("open/kk"), msg_});
  ASSERT_EQ(sign.code, 0) << sign.err;
  EXPECT_EQ(Python("secp256k1", sign.out.substr(0, sign.out.size() - 1), pub), "valid\n");
}

TEST_F(KeyTest, ARecordOfSeveralKeysNeedsTheChoiceOfOne) {
  nlohmann::json made = fake_.Control(
      "POST", "/keys/record", {{"path", Ref("open/k2")}, {"algorithms", {"ed25519", "ecdsa-p256"}}});
  const std::string id1 = made["keys"][0]["key_id"], id2 = made["keys"][1]["key_id"];
  QoResult none = Dev({"vault", "key", "sign", Ref("open/k2"), msg_});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "qo: " + Ref("open/k2") + " holds 2 keys: pick one with --key (" + id1 +
                          ", " + id2 + ")\n");
  std::string upper = id1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  QoResult wrong = Dev({"vault", "key", "sign", Ref("open/k2"), msg_, "--key", upper});
  EXPECT_EQ(wrong.err, "qo: " + Ref("open/k2") + " holds no key " + upper + ". Its keys: " + id1 +
                           ", " + id2 + "\n");
  EXPECT_TRUE(fake_.Calls(kSignRaw).empty());

  WriteText(File("p256.pem"), made["keys"][1]["pem"]);
  WriteText(File("ed.pem"), made["keys"][0]["pem"]);
  QoResult chosen = Dev({"vault", "key", "sign", Ref("open/k2"), msg_, "--key", id2, "--out",
                         File("sig")});
  ASSERT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(OpenSSL({"dgst", "-sha256", "-verify", File("p256.pem"), "-signature", File("sig"),
                     msg_}).out,
            "Verified OK\n");

  QoResult multi = Dev({"vault", "key", "sign-multi", Ref("open/k2"), msg_});
  ASSERT_EQ(multi.code, 0) << multi.err;
  EXPECT_THAT(multi.out, MatchesRegex(id1 + "  [A-Za-z0-9+/=]+\n" + id2 + "  [A-Za-z0-9+/=]+\n"));
  QoResult multi_json = Dev({"vault", "key", "sign-multi", Ref("open/k2"), msg_, "--output", "json"});
  ASSERT_EQ(multi_json.code, 0) << multi_json.err;
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(multi_json.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].begin().key(), "key_id");
  EXPECT_EQ(list[0]["key_id"], id1);
  EXPECT_EQ(list[1]["key_id"], id2);
  for (int i = 0; i < 2; ++i) {
    std::string sig = list[i]["signature"];
    RunArgv({"/bin/sh", "-c", "printf %s '" + sig + "' | base64 -d > '" + File("sig") + "'"}, {});
    QoResult ok = i == 0 ? OpenSSL({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", File("ed.pem"),
                                    "-in", msg_, "-sigfile", File("sig")})
                         : OpenSSL({"dgst", "-sha256", "-verify", File("p256.pem"), "-signature",
                                    File("sig"), msg_});
    EXPECT_THAT(ok.out, HasSubstr("Verified")) << i << ok.err;
  }
  QoResult one = Dev({"vault", "key", "sign-multi", Ref("open/k2"), msg_, "--key", "nope",
                      "--key", id1});
  ASSERT_EQ(one.code, 0) << one.err;
  nlohmann::json ops =
      fake_.Calls("/quellora.vaultuse.v1.VaultUseService/SignRawMulti").back()["request"]["base"]["ops"];
  EXPECT_EQ(ops.size(), 1u);
  QoResult nope = Dev({"vault", "key", "sign-multi", Ref("open/k2"), msg_, "--key", "nope"});
  EXPECT_EQ(nope.err, "qo: " + Ref("open/k2") + " holds none of the keys --key names\n");

  // No keys: null under JSON, a refusal in text.
  fake_.Control("POST", "/keys/record", {{"path", Ref("open/k0")}, {"algorithms", nlohmann::json::array()}});
  QoResult null_json = Dev({"vault", "key", "pub", Ref("open/k0"), "--output", "json"});
  EXPECT_EQ(null_json.code, 0) << null_json.err;
  EXPECT_EQ(null_json.out, "null\n");
  QoResult null_text = Dev({"vault", "key", "pub", Ref("open/k0")});
  EXPECT_EQ(null_text.code, 1);
  EXPECT_EQ(null_text.err, "qo: " + Ref("open/k0") + " holds no public key\n");
}

TEST_F(KeyTest, BadFlagsAndTargetsAreRefusedBeforeAnySigning) {
  const std::string all =
      "ed25519, ecdsa-p256, rsa-4096, ed448, ecdsa-p384, ecdsa-p521, rsa-2048, rsa-3072, "
      "mldsa-44, mldsa-65, mldsa-87, slhdsa-sha2-128s, slhdsa-shake-128s, slhdsa-sha2-128f, "
      "slhdsa-shake-128f, slhdsa-sha2-192s, slhdsa-shake-192s, slhdsa-sha2-192f, "
      "slhdsa-shake-192f, slhdsa-sha2-256s, slhdsa-shake-256s, slhdsa-sha2-256f, "
      "slhdsa-shake-256f";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool no_call_at_all;
  } cases[] = {
      {{"sign", Ref("open/x"), msg_, "--format", ""}, "qo: --format \"\": want raw or cose\n", true},
      {{"sign", Ref("open/x"), msg_, "--prehash", "md5"},
       "qo: --prehash \"md5\": want sha256, sha384 or sha512\n", true},
      {{"create", Ref("open/x"), "--alg", "dsa"}, "qo: --alg \"dsa\": want " + all + "\n", true},
      {{"create", Ref("open/x"), "--alg", "unspecified"},
       "qo: --alg \"unspecified\": want " + all + "\n", true},
      {{"sign", Ref("demo"), msg_}, "qo: " + Ref("demo") + " is a folder, not a signing-key\n", false},
      {{"sign", kVault, msg_}, "qo: " + std::string(kVault) + " is a folder, not a signing-key\n",
       false},
      {{"pub", Ref("demo/db")}, "qo: " + Ref("demo/db") + " is a generic-secret record, not a signing-key\n",
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vault", "key"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t before = fake_.Calls("/quellora.*").size();
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    if (c.no_call_at_all) {
      EXPECT_EQ(fake_.Calls("/quellora.*").size(), before) << c.err;
    }
    EXPECT_TRUE(fake_.Calls(kSignRaw).empty());
  }
  QoResult missing = Dev({"vault", "key", "sign", Ref("open/x"), File("missing")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("qo: reading the file to sign: "));
}

TEST_F(KeyTest, ASignatureCollectedFromItsTicketPrintsAsTheCommandDoes) {
  fake_.Control("POST", "/keys/record", {{"path", Ref("demo/k")}, {"algorithms", {"ed25519"}}});
  QoResult pub = Dev({"vault", "key", "pub", Ref("demo/k"), "--output", "json"});
  ASSERT_EQ(pub.code, 0) << pub.err;
  WriteText(File("pub.pem"), nlohmann::json::parse(pub.out)[0]["pem"]);
  QoResult pending = Dev({"vault", "key", "sign", Ref("demo/k"), msg_, "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Dev({"vault", "ticket", "watch", "--out", File("sig"), "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.err, "Wrote the signature to " + File("sig") + ".\n");
  QoResult ok = OpenSSL({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", File("pub.pem"),
                         "-in", msg_, "-sigfile", File("sig")});
  EXPECT_THAT(ok.out, HasSubstr("Signature Verified Successfully")) << ok.err;

  QoResult again = Dev({"vault", "key", "sign", Ref("demo/k"), msg_, "--no-wait"});
  ASSERT_EQ(again.code, 75) << again.err;
  const std::string id2 = again.out.substr(0, again.out.size() - 1);
  fake_.Control("POST", "/tickets/" + id2 + "/approve");
  QoResult text = Dev({"vault", "ticket", "watch", "--", id2});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, MatchesRegex("[A-Za-z0-9+/]{86}==\n"));
}

}  // namespace
}  // namespace qo::testing
