// qo vault openpgp against the local fake of the service, with gpg on the
// other side: export for gpg --import, encrypt for gpg -d, verify of gpg's
// signatures, sign and decrypt through released outputs, and create's
// request and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/message.h"
#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/shell_files.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

std::string Sh(const std::string& command, int* status = nullptr) {
  return ShellAll(command, status);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Protobuf wire bytes of one length-delimited field.
std::string BytesField(int number, std::string_view value) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  size_t n = value.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(value);
  return out;
}

class OpenPGPTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    gpg_dir_ = fs::path(tmp_.path()) / "gnupg";
    fs::create_directories(gpg_dir_);
    fs::permissions(gpg_dir_, fs::perms::owner_all);
    Gpg("--passphrase '' --quick-gen-key 'Ana Lima <ana@example.com>' ed25519 sign,cert never");
    fpr_ = Field("fpr", 0);
    Gpg("--passphrase '' --quick-add-key " + fpr_ + " cv25519 encr never");
    sub_ = Field("fpr", 1);
    armored_ = Gpg("--armor --export " + fpr_);
    // The stored armor carries a header line, as some writers add.
    std::string stored = armored_;
    stored.insert(stored.find('\n') + 1, "Comment: made by gpg\n");
    Seed("open/k", stored);
  }
  void TearDown() override {
    Sh("gpgconf --homedir '" + gpg_dir_.string() + "' --kill all");
    SignedInTest::TearDown();
  }

  std::string Gpg(const std::string& args, int* status = nullptr) {
    int rc = 0;
    std::string out = Sh("gpg --batch --no-tty --quiet --trust-model always --homedir '" +
                             gpg_dir_.string() + "' " + args,
                         &rc);
    if (status) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << args << "\n" << out;
    }
    return out;
  }
  // Field 10 of the n-th line of a kind in gpg's listing.
  std::string Field(const std::string& kind, size_t nth) {
    std::string listing = Gpg("--with-colons --with-subkey-fingerprints --list-keys");
    std::regex line("^" + kind + ":(?:[^:]*:){8}([^:]*):", std::regex::multiline);
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
         it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1]);
    }
    return nth < found.size() ? found[nth] : "";
  }
  void Seed(const std::string& path, const std::string& public_key) {
    fake_.Control("POST", "/records",
                  {{"path", V + "/" + path},
                   {"kind", "openpgp-key"},
                   {"params", {{"transferablePublicKey", public_key}}}});
  }
  // A file in the person's home that the account running qo can read.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = home_.Join(name);
    std::ofstream(path, std::ios::binary).write(content.data(), content.size());
    chmod(path.c_str(), 0644);
    return path;
  }
  void Output(const std::string& method, const std::string& bytes) {
    fake_.Control("POST", "/output",
                  {{"procedure", kUse + method}, {"output", Base64Encode(bytes)}});
  }

  TempDir tmp_;
  fs::path gpg_dir_;
  std::string fpr_, sub_, armored_;
};

TEST_F(OpenPGPTest, ExportForGpgImport) {
  QoResult plain = Dev({"vault", "openpgp", "export", V + "/open/k"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Comment"), std::string::npos);
  EXPECT_THAT(plain.out, StartsWith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_TRUE(plain.out.ends_with("-----END PGP PUBLIC KEY BLOCK-----\n"));
  // The body lines are 64 columns and the checksum is gpg's.
  int status = 0;
  std::string dearmored = Sh("printf %s '" + plain.out + "' | gpg --dearmor | wc -c", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dearmored.find("CRC error"), std::string::npos);
  QoResult json = Dev({"vault", "openpgp", "export", V + "/open/k", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["fingerprint"], fpr_);
  EXPECT_TRUE(doc["expires"].is_null());
  ASSERT_EQ(doc["subkeys"].size(), 1u);
  EXPECT_EQ(doc["subkeys"][0]["fingerprint"], sub_);
  EXPECT_FALSE(doc["subkeys"][0].contains("expires"));
  EXPECT_EQ(doc["user_ids"][0]["user_id"], "Ana Lima <ana@example.com>");
  EXPECT_EQ(doc["user_ids"][0]["primary"], true);
  EXPECT_THAT(doc["public_key"].get<std::string>(), HasSubstr("Comment: made by gpg"));
  EXPECT_EQ(doc["ref"], V + "/open/k");
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expires", "fingerprint", "public_key", "ref",
                                            "subkeys", "user_ids"}));
}

TEST_F(OpenPGPTest, KeysThatAreNotOnePublicKey) {
  Seed("open/e", "");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"vault", "openpgp", "export", V + "/open/e"},
        {"vault", "openpgp", "encrypt", File("f", "x"), "--to", V + "/open/e"},
        {"vault", "openpgp", "verify", File("s", "x"), File("d", "x"), "--key", V + "/open/e"},
        {"vault", "openpgp", "decrypt", File("m", "x"), "--key", V + "/open/e"}}) {
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qo: " + V + "/open/e holds no public key\n") << args[2];
  }
  std::string secret = Gpg("--armor --pinentry-mode loopback --passphrase '' "
                           "--export-secret-keys " + fpr_);
  Seed("open/x", secret);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"vault", "openpgp", "export", V + "/open/x"},
        {"vault", "openpgp", "export", V + "/open/x", "--output", "json"}}) {
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("qo: reading the public key of " + V + "/open/x: "));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OpenPGPTest, EncryptForGpgAndVerifyGpgSignatures) {
  std::string content = "a file\r\nwith\x01 bytes\n";
  std::string file = File("doc", content);
  QoResult enc = Dev({"vault", "openpgp", "encrypt", file, "--to", V + "/open/k"});
  ASSERT_EQ(enc.code, 0) << enc.err;
  EXPECT_THAT(enc.out, StartsWith("-----BEGIN PGP MESSAGE-----\n\n"));
  EXPECT_TRUE(enc.out.ends_with("-----END PGP MESSAGE-----\n"));
  fs::path msg = fs::path(tmp_.path()) / "msg.asc";
  std::ofstream(msg) << enc.out;
  EXPECT_EQ(Gpg("-d '" + msg.string() + "'"), content);

  for (const char* options : {"", "--textmode", "--digest-algo SHA512"}) {
    fs::path sig = fs::path(tmp_.path()) / "doc.sig";
    fs::remove(sig);
    Gpg(std::string(options) + " -o '" + sig.string() + "' --detach-sign '" + file + "'");
    std::string sig_file = File("doc.sig", Slurp(sig.string()));
    QoResult good = Dev({"vault", "openpgp", "verify", sig_file, file, "--key", V + "/open/k"});
    ASSERT_EQ(good.code, 0) << options << good.err;
    EXPECT_THAT(good.out, StartsWith("Good signature from Ana Lima <ana@example.com>, made "));
    EXPECT_THAT(good.out, HasSubstr("\nKey fingerprint " + fpr_ + "\n"));
    QoResult json = Dev({"vault", "openpgp", "verify", sig_file, file, "--key", V + "/open/k",
                         "--output", "json"});
    ASSERT_EQ(json.code, 0);
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["fingerprint"], fpr_);
    EXPECT_EQ(doc["good"], true);
    EXPECT_EQ(doc["user_id"], "Ana Lima <ana@example.com>");
  }
  fs::path sig = fs::path(tmp_.path()) / "sha1.sig";
  Gpg("--digest-algo SHA1 -o '" + sig.string() + "' --detach-sign '" + file + "'");
  std::string sha1 = File("sha1.sig", Slurp(sig.string()));
  QoResult refused = Dev({"vault", "openpgp", "verify", sha1, file, "--key", V + "/open/k"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "qo: " + sha1 + " is not a good signature of " + file + " by " + V +
                             "/open/k: the signature uses SHA-1, which qo does not accept\n");
}

TEST_F(OpenPGPTest, SignThroughTheReleasedSignature) {
  std::string doc = File("doc", "signed through the service\n");
  fs::path sig = fs::path(tmp_.path()) / "made.sig";
  Gpg("-o '" + sig.string() + "' --detach-sign '" + doc + "'");
  Output("SignOpenPGP", BytesField(1, Slurp(sig.string())));
  QoResult made = Dev({"vault", "openpgp", "sign", V + "/open/k", doc});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_THAT(made.out, StartsWith("-----BEGIN PGP SIGNATURE-----\n\n"));
  nlohmann::json call = fake_.Calls(kUse + "SignOpenPGP").back()["request"]["base"];
  EXPECT_EQ(call["vaultId"], V);
  EXPECT_FALSE(call.contains("sigType"));
  fs::path armored = fs::path(tmp_.path()) / "out.asc";
  std::ofstream(armored) << made.out;
  std::string verified = Gpg("--status-fd 1 --verify '" + armored.string() + "' '" + doc + "'");
  EXPECT_THAT(verified, HasSubstr("[GNUPG:] VALIDSIG " + fpr_));

  QoResult text = Dev({"vault", "openpgp", "sign", V + "/open/k", doc, "--text", "--out",
                       home_.Join("s.asc")});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Wrote the signature to " + home_.Join("s.asc") + ".\n");
  EXPECT_EQ(fake_.Calls(kUse + "SignOpenPGP").back()["request"]["base"]["sigType"], 1);
  struct stat st;
  ASSERT_EQ(stat(home_.Join("s.asc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  size_t before = fake_.Calls(kUse + "SignOpenPGP").size();
  std::string at_limit = File("limit", std::string(262144, 'a'));
  EXPECT_EQ(Dev({"vault", "openpgp", "sign", V + "/open/k", at_limit}).code, 0);
  std::string big = File("big", std::string(262145, 'a'));
  QoResult refused = Dev({"vault", "openpgp", "sign", V + "/open/k", big});
  EXPECT_EQ(refused.err,
            "qo: " + big + " holds 262145 bytes: an OpenPGP signature covers at most 262144\n");
  EXPECT_EQ(fake_.Calls(kUse + "SignOpenPGP").size(), before + 1);

  Output("SignOpenPGP", "");
  QoResult empty = Dev({"vault", "openpgp", "sign", V + "/open/k", doc});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "qo: the server released no signature\n");
  EXPECT_EQ(empty.out, "");
}

TEST_F(OpenPGPTest, DecryptWithTheReleasedSessionKey) {
  std::string content = "the message\r\nsecond line\n";
  std::string plain = File("plain", content);
  fs::path msg = fs::path(tmp_.path()) / "m.gpg";
  Gpg("-r " + sub_ + "! -o '" + msg.string() + "' -e '" + plain + "'");
  std::string shown = Gpg("--show-session-key -o /dev/null -d '" + msg.string() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("session key: '(\\d+):([0-9A-F]+)'")));
  std::string result = BytesField(1, *HexDecode(m[2].str())) +
                       std::string(1, 0x10) + static_cast<char>(std::stoi(m[1].str()));
  Output("DecryptOpenPGP", result);
  std::string message = File("m", Slurp(msg.string()));
  QoResult out = Dev({"vault", "openpgp", "decrypt", message, "--key", V + "/open/k"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, content);
  std::string pkesk = fake_.Calls(kUse + "DecryptOpenPGP").back()["request"]["base"]["pkesk"];
  auto packet = Base64Decode(pkesk);
  ASSERT_TRUE(packet);
  EXPECT_EQ(static_cast<uint8_t>((*packet)[0]), 0x84);
  EXPECT_EQ(Slurp(msg.string()).find(*packet), 0u);

  QoResult json = Dev({"vault", "openpgp", "decrypt", message, "--key", V + "/open/k",
                       "--output", "json"});
  ASSERT_EQ(json.code, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)["message"], Base64Encode(content));

  QoResult no_key = Dev({"vault", "openpgp", "decrypt", message});
  EXPECT_EQ(no_key.err,
            "qo: --key is required: the OpenPGP key the message is encrypted to\n");
  QoResult missing = Dev({"vault", "openpgp", "decrypt", home_.Join("nope"), "--key",
                          V + "/open/nope"});
  EXPECT_THAT(missing.err, StartsWith("qo: reading the message: "));

  std::string changed = Slurp(msg.string());
  changed.back() ^= 1;
  QoResult bad = Dev({"vault", "openpgp", "decrypt", File("c", changed), "--key", V + "/open/k"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("qo: decrypting " + home_.Join("c") +
                                  ": body integrity check failed: "));
  EXPECT_EQ(bad.out, "");

  // A message to another key only.
  Gpg("--passphrase '' --quick-gen-key 'Bo <bo@example.com>' ed25519 sign,cert never");
  Gpg("--passphrase '' --quick-add-key " + Field("fpr", 2) + " cv25519 encr never");
  fs::path other = fs::path(tmp_.path()) / "o.gpg";
  Gpg("-r bo@example.com -o '" + other.string() + "' -e '" + plain + "'");
  QoResult elsewhere =
      Dev({"vault", "openpgp", "decrypt", File("o", Slurp(other.string())), "--key", V + "/open/k"});
  EXPECT_THAT(elsewhere.err, ::testing::MatchesRegex("qo: .*/o: it is encrypted to key "
                                                     "[0-9A-F]{16}, not to " + V + "/open/k\n"));
  QoResult none = Dev({"vault", "openpgp", "decrypt", File("n", "not a message"), "--key",
                       V + "/open/k"});
  EXPECT_EQ(none.err, "qo: " + home_.Join("n") + ": it holds no session key that qo can decrypt\n");
}

TEST_F(OpenPGPTest, KeptSessionKeysThroughTickets) {
  Seed("demo/gk", armored_);
  std::string plain = File("plain", "kept through a ticket\n");
  fs::path msg = fs::path(tmp_.path()) / "m.gpg";
  Gpg("-r " + sub_ + "! -o '" + msg.string() + "' -e '" + plain + "'");
  std::string shown = Gpg("--show-session-key -o /dev/null -d '" + msg.string() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("session key: '(\\d+):([0-9A-F]+)'")));
  Output("DecryptOpenPGP", BytesField(1, *HexDecode(m[2].str())) + std::string(1, 0x10) +
                               static_cast<char>(std::stoi(m[1].str())));
  std::string message = File("m", Slurp(msg.string()));
  auto submit = [&](std::vector<std::string> args) {
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 75) << r.err;
    std::string id = r.out.substr(0, r.out.find('\n'));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fake_.Control("GET", "/tickets/" + id)["open_long_polls"].get<int>() < 1) {
      EXPECT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return id;
  };
  std::string id = submit({"vault", "openpgp", "decrypt", message, "--key", V + "/demo/gk",
                           "--no-wait"});
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult kept = Dev({"vault", "openpgp", "decrypt", message, "--key", V + "/demo/gk",
                       "--ticket", id, "--out", home_.Join("out")});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(Slurp(home_.Join("out")), "kept through a ticket\n");
  EXPECT_EQ(fake_.Calls(kUse + "DecryptOpenPGP").size(), 1u);
  QoResult again = Dev({"vault", "openpgp", "decrypt", message, "--key", V + "/demo/gk",
                        "--ticket", id});
  EXPECT_NE(again.code, 0);

  // The session key printed by ticket watch, for gpg.
  std::string second = submit({"vault", "openpgp", "decrypt", message, "--key", V + "/demo/gk",
                               "--no-wait"});
  fake_.Control("POST", "/tickets/" + second + "/approve");
  QoResult watched = Dev({"vault", "ticket", "watch", "--", second});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(watched.out, m[1].str() + ":" + m[2].str() + "\n");
  EXPECT_EQ(watched.err,
            "This is the message's session key. gpg --override-session-key-fd decrypts the "
            "message with it.\n");

  // A pending ticket of another function is refused at once.
  std::string other = submit({"vault", "secret", "get", V + "/demo/db", "--no-wait"});
  QoResult refused = Dev({"vault", "openpgp", "decrypt", message, "--key", V + "/demo/gk",
                          "--ticket", other});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "qo: request " + other + " is not an OpenPGP decryption\n");
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + other)["state"], "pending");
}

TEST_F(OpenPGPTest, CreateSendsTheRequestAndRefusesWithoutACall) {
  QoResult made = Dev({"vault", "openpgp", "create", V + "/open/n", "--uid",
                       "Ana Lima <ana@example.com>"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + V + "/open/n.\n");
  nlohmann::json base = fake_.Calls(kUse + "CreateOpenPGPKey").back()["request"]["base"];
  EXPECT_EQ(base["primaryAlgorithm"], "PRIMARY_ALGORITHM_ED25519");
  EXPECT_EQ(base["subkeyAlgorithms"], nlohmann::json::array({"SUBKEY_ALGORITHM_CV25519"}));
  EXPECT_EQ(base["userIds"], nlohmann::json::array({"Ana Lima <ana@example.com>"}));
  EXPECT_FALSE(base.contains("expiryTime"));

  QoResult expiring = Dev({"vault", "openpgp", "create", V + "/open/n2", "--uid", "A",
                           "--alg", "ecdsa-p384", "--subkey-alg", "ecdh-p384", "--subkey-alg",
                           "rsa-3072", "--expires", "2028-01-31"});
  ASSERT_EQ(expiring.code, 0) << expiring.err;
  base = fake_.Calls(kUse + "CreateOpenPGPKey").back()["request"]["base"];
  EXPECT_EQ(base["expiryTime"], 1832889600);
  EXPECT_EQ(base["subkeyAlgorithms"],
            nlohmann::json::array({"SUBKEY_ALGORITHM_ECDH_P384", "SUBKEY_ALGORITHM_RSA_3072"}));

  size_t before = fake_.Calls(kUse + "CreateOpenPGPKey").size();
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--alg", "nope"},
       "qo: --uid is required, such as --uid \"Ana Lima <ana@example.com>\"\n"},
      {{"--uid", "A", "--alg", "unspecified"},
       "qo: --alg \"unspecified\": want ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, rsa-2048, "
       "rsa-3072 or rsa-4096\n"},
      {{"--uid", "A", "--sign-only", "--subkey-alg", "cv25519"},
       "qo: a key is either --sign-only or has --subkey-alg, not both\n"},
      {{"--uid", "A", "--subkey-alg", "none"},
       "qo: --subkey-alg \"none\": want cv25519, ecdh-p256, ecdh-p384, ecdh-p521, rsa-2048, "
       "rsa-3072, rsa-4096 or mlkem768-x25519\n"},
      {{"--uid", "A", "--expires", "Never"},
       "qo: --expires \"Never\": want never, a duration such as 17520h, or a date such as "
       "2028-01-31\n"},
      {{"--uid", "A", "--expires", ""},
       "qo: --expires is required: want never, a duration such as 17520h, or a date such as "
       "2028-01-31\n"},
      {{"--uid", "A", "--expires", "2106-02-08"},
       "qo: --expires \"2106-02-08\": want a time after now and before 2106\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vault", "openpgp", "create", V + "/open/r"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(fake_.Calls(kUse + "CreateOpenPGPKey").size(), before);
}

}  // namespace
}  // namespace qo::testing
