// The readers and printers of the key-bearing record commands: subjects, CA
// key words, certificate validity, --tx files, wallet operations, and the
// printers of released signatures, codes and certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "commands/record_printers.h"
#include "commands/results.h"
#include "commands/wallet_cmd.h"
#include "commands/x509_cmd.h"
#include "crypto/pem.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/rawsign/v1/sign.pb.h"
#include "quellora/enclaveservices/rawsign/v1/sign_multi.pb.h"
#include "quellora/enclaveservices/x509/v1/sign_certificate.pb.h"
#include "quellora/totp/v1/mint_totp_code_result.pb.h"

namespace qo::commands {
namespace {

namespace x509 = ::quellora::x509::v1;

TEST(ParseSubjectTest, PairsAndTheirRefusals) {
  x509::NameParams name = ParseSubject("cn=Root, o=Acme ,C=CA").value();
  EXPECT_EQ(name.common_name(), "Root");
  EXPECT_THAT(name.organization(), ::testing::ElementsAre("Acme"));
  EXPECT_THAT(name.country(), ::testing::ElementsAre("CA"));
  name = ParseSubject("CN=a,CN=b,O=x,O=y,OU=u,L=l,ST=s,CN= c").value();
  EXPECT_EQ(name.common_name(), " c");
  EXPECT_THAT(name.organization(), ::testing::ElementsAre("x", "y"));
  EXPECT_THAT(name.organizational_unit(), ::testing::ElementsAre("u"));
  EXPECT_THAT(name.locality(), ::testing::ElementsAre("l"));
  EXPECT_THAT(name.province(), ::testing::ElementsAre("s"));

  struct Case {
    std::string text, err;
  } cases[] = {
      {"CN =Root", "--subject: CN  is not CN, O, OU, C, L or ST"},
      {"", "--subject \"\": want KEY=VALUE pairs such as CN=Root,O=Acme"},
      {"CN=Root,", "--subject \"CN=Root,\": want KEY=VALUE pairs such as CN=Root,O=Acme"},
      {"CN=", "--subject \"CN=\": want KEY=VALUE pairs such as CN=Root,O=Acme"},
      {"O=Acme", "--subject needs a CN"},
      {"X=1,CN=a", "--subject: X is not CN, O, OU, C, L or ST"},
  };
  for (const Case& c : cases) {
    auto got = ParseSubject(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(ParseCAKeyAlgorithmTest, Words) {
  EXPECT_EQ(ParseCAKeyAlgorithm("ECDSA-P384").value(), x509::CA_KEY_ALGORITHM_ECDSA_P384);
  EXPECT_EQ(ParseCAKeyAlgorithm("ecdsa_p384").value(), x509::CA_KEY_ALGORITHM_ECDSA_P384);
  EXPECT_EQ(ParseCAKeyAlgorithm("rsa-4096").value(), x509::CA_KEY_ALGORITHM_RSA_4096);
  for (std::string w : {"unspecified", "", "ed25519"}) {
    EXPECT_EQ(ParseCAKeyAlgorithm(w).error().Text(),
              "--alg \"" + w + "\": want ecdsa-p256, ecdsa-p384 or rsa-4096");
  }
}

TEST(ValidityTest, SpansPastWhatATimeHoldsLandAfterNow) {
  Time now = TimeOfUnix(1'767'225'600, 250'000'000).value();  // 2026-01-01
  auto [before, after] = ValidityFrom(now, Duration(9'223'372'036'854'775'807));
  EXPECT_EQ(before.seconds(), 1'767'225'600);
  EXPECT_EQ(before.nanos(), 250'000'000);
  // 9223372036.854775807 s later, with the carry of the nanoseconds.
  EXPECT_EQ(after.seconds(), 1'767'225'600 + 9'223'372'036 + 1);
  EXPECT_EQ(after.nanos(), 104'775'807);
  auto [b2, a2] = ValidityFrom(now, std::chrono::hours(87600));
  EXPECT_EQ(a2.seconds() - b2.seconds(), 315'360'000);
  EXPECT_EQ(a2.nanos(), b2.nanos());
}

TEST(DecodeTransactionTest, HexThenBase64ThenRaw) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"0x0102\n", "\x01\x02"},
      {"AQI=", "\x01\x02"},
      {"  AQ\nI=\n", "\x01\x02"},
      // Not hex, so tried as base64, then taken as it is.
      {"0xzz", "\xd3\x1c\xf3"},
      {"0xz\n", "0xz\n"},
      {"0X0102", "0X0102"},
      {"", ""},
      {" \n", " \n"},
      {std::string("psbt\xff\x01\x00", 7), std::string("psbt\xff\x01\x00", 7)},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeTransaction(c.file), c.want) << c.file;
  // "0x" + hex that is also base64 is read as hex.
  EXPECT_EQ(DecodeTransaction("0xabcd"), "\xab\xcd");
}

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    sys_.now = [this] { return now_; };
    inv_.sys = &sys_;
    for (const char* name : {"out", "tx", "hash", "message"}) {
      cli::Flag flag;
      flag.name = name;
      cmd_.AddFlag(flag, false);
    }
    inv_.cmd = &cmd_;
  }
  void Set(const std::string& name, std::string value) {
    cli::Flag* flag = cmd_.LookupFlag(name);
    flag->value = std::move(value);
    flag->changed = true;
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
  Time now_ = TimeOfUnix(1'767'607'245, 0).value();  // 2026-01-05T10:00:45Z
};

TEST_F(PrinterTest, AResultWithoutAValueIsRefused) {
  for (bool json : {false, true}) {
    inv_.json = json;
    EXPECT_EQ(PrintOutput(inv_, "quellora.rawsign/sign", "").error().Text(),
              "the server released no signature");
    EXPECT_EQ(PrintOutput(inv_, "quellora.rawsign/sign-multi", "").error().Text(),
              "the server released no signature");
    EXPECT_EQ(PrintOutput(inv_, "quellora.totp/mint-code", "").error().Text(),
              "the server released no code");
    for (const char* f : {"quellora.bitcoin/sign", "quellora.ethereum/sign", "quellora.solana/sign"}) {
      EXPECT_EQ(PrintOutput(inv_, f, "").error().Text(), "the server released no signature") << f;
    }
    EXPECT_EQ(PrintOutput(inv_, "quellora.x509/sign-cert", "").error().Text(),
              "the server returned no certificate");
  }
  EXPECT_EQ(out_->str(), "");
  EXPECT_THAT(PrintOutput(inv_, "quellora.rawsign/sign", "\xff").error().Text(),
              ::testing::StartsWith("decoding the signature: "));
}

TEST_F(PrinterTest, TOTPCodesByTheClock) {
  ::quellora::totp::v1::MintTOTPCodeResult result;
  for (int i = 0; i < 3; ++i) {
    auto* code = result.add_codes();
    code->set_code("00000" + std::to_string(i));
    code->mutable_valid_from()->set_seconds(1'767'607'200 + 30 * i);
    code->mutable_valid_until()->set_seconds(1'767'607'230 + 30 * i);
  }
  result.mutable_codes(2)->mutable_valid_until()->set_nanos(500'000'000);
  std::string output = result.SerializeAsString();
  ASSERT_TRUE(PrintTOTPCodes(inv_, output));
  EXPECT_EQ(out_->str(), "000001\n");
  EXPECT_THAT(err_->str(), ::testing::StartsWith("The code works until "));
  // valid_from is inside the window, valid_until outside it.
  now_ = TimeOfUnix(1'767'607'260, 0).value();
  out_->clear();
  ASSERT_TRUE(PrintTOTPCodes(inv_, output));
  EXPECT_EQ(out_->str(), "000002\n");
  now_ = TimeOfUnix(1'767'607'400, 0).value();
  EXPECT_EQ(PrintTOTPCodes(inv_, output).error().Text(),
            "none of the minted codes is valid now: the approval came after they expired");
  inv_.json = true;
  out_->clear();
  ASSERT_TRUE(PrintTOTPCodes(inv_, output));
  Json list = Json::parse(out_->str());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["valid_from"], "2026-01-05T10:00:00Z");
  EXPECT_EQ(list[2]["valid_until"], "2026-01-05T10:01:30.5Z");
  EXPECT_EQ(FormatJSONInline(list[0]),
            R"({"code": "000000", "valid_from": "2026-01-05T10:00:00Z", "valid_until": "2026-01-05T10:00:30Z"})");
}

TEST_F(PrinterTest, CertificatesLeafFirst) {
  ::quellora::enclaveservices::x509::v1::SignCertificateResult result;
  result.set_certificate_der("leaf");
  result.add_chain_der("sub");
  result.add_chain_der("root");
  ASSERT_TRUE(PrintOutput(inv_, "quellora.x509/sign-cert", result.SerializeAsString()));
  EXPECT_EQ(out_->str(), crypto::PEMBlock("CERTIFICATE", "leaf") +
                             crypto::PEMBlock("CERTIFICATE", "sub") +
                             crypto::PEMBlock("CERTIFICATE", "root"));
  ::quellora::enclaveservices::x509::v1::SignCertificateResult bundle;
  bundle.set_pem_bundle(crypto::PEMBlock("CERTIFICATE", "a") + crypto::PEMBlock("PRIVATE KEY", "k") +
                        crypto::PEMBlock("CERTIFICATE", "b"));
  bundle.add_chain_der("ignored");
  out_->clear();
  ASSERT_TRUE(PrintOutput(inv_, "quellora.x509/sign-cert", bundle.SerializeAsString()));
  EXPECT_EQ(out_->str(), crypto::PEMBlock("CERTIFICATE", "a") + crypto::PEMBlock("CERTIFICATE", "b"));
  ::quellora::enclaveservices::x509::v1::SignCertificateResult chain_only;
  chain_only.add_chain_der("x");
  EXPECT_EQ(PrintOutput(inv_, "quellora.x509/sign-cert", chain_only.SerializeAsString()).error().Text(),
            "the server returned no certificate");
}

TEST_F(PrinterTest, WalletOperations) {
  EXPECT_EQ(ReadWalletOperation(inv_).error().Text(),
            "name one of --tx <file>, --hash <hex> or --message <text>");
  Set("message", "hello");
  EXPECT_EQ(*ReadWalletOperation(inv_).value().message, "hello");
  Set("hash", std::string(64, 'a'));
  EXPECT_EQ(ReadWalletOperation(inv_).error().Text(),
            "name one of --tx <file>, --hash <hex> or --message <text>");
  Set("message", "");
  EXPECT_EQ(ReadWalletOperation(inv_).value().hash->size(), 32u);
  Set("hash", "0x" + std::string(64, 'a'));
  EXPECT_EQ(*ReadWalletOperation(inv_).value().hash, std::string(32, '\xaa'));
  for (std::string bad : {"0X" + std::string(64, 'a'), std::string(62, 'a'), std::string(66, 'a'),
                          std::string(64, 'z')}) {
    Set("hash", bad);
    EXPECT_EQ(ReadWalletOperation(inv_).error().Text(),
              "--hash \"" + bad + "\": want 32 bytes in hex");
  }
}

}  // namespace
}  // namespace qo::commands
