// The shared pieces of the OpenPGP commands: algorithm and expiry words, the
// re-armoring of a stored public key, the writer of results and the printers
// of released signatures and session keys.
#include "commands/openpgp_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/io.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "openpgpkit/armor.h"
#include "base/base64.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/packets.h"
#include "quellora/enclaveservices/openpgp/v1/decrypt.pb.h"
#include "quellora/enclaveservices/openpgp/v1/sign.pb.h"

namespace qo::commands {
namespace {

using ::testing::HasSubstr;

class OpenPGPCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    sys_.now = [this] { return now_; };
    inv_.sys = &sys_;
    for (const char* name : {"expires", "out"}) {
      cli::Flag f;
      f.name = name;
      cmd_.AddFlag(f, false);
    }
    for (const char* name : {"subkey-alg", "uid"}) {
      cli::Flag f;
      f.name = name;
      f.kind = cli::Flag::kStringArray;
      cmd_.AddFlag(f, false);
    }
    cli::Flag b;
    b.name = "sign-only";
    b.kind = cli::Flag::kBool;
    cmd_.AddFlag(b, false);
    inv_.cmd = &cmd_;
  }
  void Set(const char* name, std::string value) {
    cli::Flag* f = cmd_.LookupFlag(name);
    f->value = std::move(value);
    f->changed = true;
  }
  void SetArray(const char* name, std::vector<std::string> values) {
    cli::Flag* f = cmd_.LookupFlag(name);
    f->values = std::move(values);
    f->changed = true;
  }

  Time now_ = Time(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
};

TEST(OpenPGPWords, AlgorithmWords) {
  EXPECT_EQ(*ParsePrimaryAlgorithm("ED25519"), pgpv1::PRIMARY_ALGORITHM_ED25519);
  EXPECT_EQ(*ParsePrimaryAlgorithm("ecdsa_p256"), pgpv1::PRIMARY_ALGORITHM_ECDSA_P256);
  EXPECT_EQ(*ParseSubkeyAlgorithm("subkey-alg", "MLKEM768-X25519"),
            pgpv1::SUBKEY_ALGORITHM_MLKEM768_X25519);
  for (const char* word : {"unspecified", "nope", "cv25519", ""}) {
    EXPECT_EQ(ParsePrimaryAlgorithm(word).error().Text(),
              fmt::format("--alg \"{}\": want ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, "
                          "rsa-2048, rsa-3072 or rsa-4096",
                          word));
  }
  for (const char* word : {"none", "unspecified", "ed25519"}) {
    EXPECT_EQ(ParseSubkeyAlgorithm("subkey-alg", word).error().Text(),
              fmt::format("--subkey-alg \"{}\": want cv25519, ecdh-p256, ecdh-p384, ecdh-p521, "
                          "rsa-2048, rsa-3072, rsa-4096 or mlkem768-x25519",
                          word));
  }
}

TEST_F(OpenPGPCommand, SubkeyAlgorithms) {
  EXPECT_EQ(*SubkeyAlgorithms(inv_),
            std::vector<pgpv1::SubkeyAlgorithm>{pgpv1::SUBKEY_ALGORITHM_CV25519});
  SetArray("subkey-alg", {"rsa-4096", "cv25519"});
  EXPECT_EQ(*SubkeyAlgorithms(inv_),
            (std::vector<pgpv1::SubkeyAlgorithm>{pgpv1::SUBKEY_ALGORITHM_RSA_4096,
                                                 pgpv1::SUBKEY_ALGORITHM_CV25519}));
  Set("sign-only", "true");
  EXPECT_EQ(SubkeyAlgorithms(inv_).error().Text(),
            "a key is either --sign-only or has --subkey-alg, not both");
  SetArray("subkey-alg", {});
  EXPECT_TRUE(SubkeyAlgorithms(inv_)->empty());
}

TEST_F(OpenPGPCommand, ExpiryWords) {
  const std::string want =
      "want never, a duration such as 17520h, or a date such as 2028-01-31";
  struct Case {
    std::string value;
    std::optional<uint32_t> expiry;
    std::string error;
  } cases[] = {
      {"never", 0, ""},
      {"2028-01-31", 1832889600, ""},
      {"2106-01-01", 4291747200u, ""},
      {"17520h", 1767225600 + 17520 * 3600, ""},
      {"1h30m", 1767225600 + 5400, ""},
      {"", std::nullopt, "--expires is required: " + want},
      {"Never", std::nullopt, "--expires \"Never\": " + want},
      {"0", std::nullopt, "--expires \"0\": " + want},
      {"0s", std::nullopt, "--expires \"0s\": " + want},
      {"-5h", std::nullopt, "--expires \"-5h\": " + want},
      {"2106-02-08", std::nullopt, "--expires \"2106-02-08\": want a time after now and before 2106"},
      {"2026-01-01", std::nullopt, "--expires \"2026-01-01\": want a time after now and before 2106"},
      {"2027-02-30", std::nullopt, "--expires \"2027-02-30\": " + want},
  };
  for (const Case& c : cases) {
    Set("expires", c.value);
    auto got = ExpiryTime(inv_);
    if (c.expiry) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.expiry) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// A key gpg made: an Ed25519 primary key and its user ID.
constexpr std::string_view kGpgKey =
    "mDMEazN/dRYJKwYBBAHaRw8BAQdA7ZR5XC+VWQeU3p64ujMIzYOkEA4zInrxgVwdDrm4CAS0GFRlc3QgS2V5IDx0QGV4YW1wbGUuY29tPoiQBBMWCAA4FiEE9v4XjwYSiwKwhJr1A/D7msGXA8QFAmszf3UCGwMFCwkIBwIGFQoJCAsCBBYCAwECHgECF4AACgkQA/D7msGXA8RxJQEAonDhcCoobw4N2cpyQcaWyF6+njLUqolufrW1yxe7IHMA/1ElXWKLmyLwfu9ljAt53nFSrm6oekIgnmsMcvkJSnwH";

TEST(OpenPGPArmor, OneCleanPublicKeyBlock) {
  std::string packets = *Base64Decode(kGpgKey);
  std::string stored = *openpgpkit::ArmorBlock("PGP PUBLIC KEY BLOCK", packets);
  stored.insert(stored.find('\n') + 1, "Comment: kept\nVersion: 1\n");
  auto armored = ArmorPublicKey(stored);
  ASSERT_TRUE(armored) << armored.error().Text();
  EXPECT_EQ(armored->find("Comment"), std::string::npos);
  EXPECT_EQ(*armored, *openpgpkit::ArmorBlock("PGP PUBLIC KEY BLOCK", packets));
  // Secret-key packets and two keys are never printed as a public key.
  auto key = openpgpkit::pgp::PacketReader(packets).Next();
  std::string secret = openpgpkit::pgp::EncodeNewFormatPacket(5, std::string(key->body) + '\0');
  EXPECT_EQ(ArmorPublicKey(*openpgpkit::ArmorBlock("PGP PUBLIC KEY BLOCK", secret))
                .error()
                .Text(),
            "the key holds secret key material");
  EXPECT_EQ(ArmorPublicKey(*openpgpkit::ArmorBlock("PGP PUBLIC KEY BLOCK", packets + packets))
                .error()
                .Text(),
            "keyring has 2 keys, want 1");
}

TEST_F(OpenPGPCommand, WriteOutputAndPrinters) {
  ::quellora::enclaveservices::openpgp::v1::SignResult sign;
  sign.set_signature_packet(std::string(48, '\x88'));
  ASSERT_TRUE(PrintOpenPGPSignature(inv_, "", sign.SerializeAsString()));
  EXPECT_THAT(out_->str(), ::testing::StartsWith("-----BEGIN PGP SIGNATURE-----\n\n"));
  EXPECT_TRUE(out_->str().ends_with("-----END PGP SIGNATURE-----\n"));
  EXPECT_EQ(PrintOpenPGPSignature(inv_, "", "").error().Text(),
            "the server released no signature");

  out_->clear();
  ::quellora::enclaveservices::openpgp::v1::DecryptSessionKeyResult key;
  key.set_session_key(std::string(32, '\xab'));
  key.set_sym_algo(9);
  ASSERT_TRUE(PrintSessionKey(inv_, "", key.SerializeAsString()));
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "AB";
  EXPECT_EQ(out_->str(), "9:" + hex + "\n");
  EXPECT_EQ(err_->str(),
            "This is the message's session key. gpg --override-session-key-fd decrypts the "
            "message with it.\n");
  key.set_sym_algo(256);
  EXPECT_EQ(PrintSessionKey(inv_, "", key.SerializeAsString()).error().Text(),
            "the server released no usable session key");

  // --out: mode 0600 and the line on standard error only, also under JSON.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qo-openpgp-out";
  std::filesystem::create_directories(dir);
  std::string file = (dir / "s").string();
  std::filesystem::remove(file);
  Set("out", file);
  inv_.json = true;
  out_->clear();
  err_->clear();
  ASSERT_TRUE(WriteOutput(inv_, "signature", "data", "data"));
  EXPECT_EQ(out_->str(), "");
  EXPECT_EQ(err_->str(), "Wrote the signature to " + file + ".\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Set("out", "");
  ASSERT_TRUE(WriteOutput(inv_, "message", "x", "eA=="));
  EXPECT_THAT(out_->str(), HasSubstr("\"message\": \"eA==\""));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qo::commands
