#include "engine/ssh/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "crypto/nist.h"
#include "ssh/signature.h"

namespace qo::engine::sshcerts {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// 2026-12-29 10:00:00 UTC plus `ms`.
Time At(int64_t ms) {
  return Time(sys_days(year(2026) / December / 29) + hours(10) +
              milliseconds(ms));
}

TEST(SshCertRulesTest, Windows) {
  struct Case {
    Duration duration;
    Time after;
    Time before;
  };
  const Case cases[] = {
      {hours(8), At(-60'000), At(-60'000) + hours(8)},
      {seconds(90), At(-45'000), At(45'000)},
      {seconds(1), At(0), At(1'000)},
      {milliseconds(1500), At(0), At(1'500)},
  };
  for (const Case& c : cases) {
    Result<Window> w = CertWindow(At(700), c.duration);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->valid_after, c.after);
    EXPECT_EQ(w->valid_before, c.before);
  }
  for (Duration bad : {Duration::zero(), Duration(-minutes(5))}) {
    Result<Window> w = CertWindow(At(700), bad);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().OwnCode(), Code::kInvalidArgument);
    EXPECT_THAT(w.error().Text(), HasSubstr("a certificate needs a duration"));
  }
}

class CheckCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = *ssh::NewPkeySigner(
        *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
    other_ = *ssh::NewPkeySigner(
        *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
  }
  ssh::Certificate Cert(ssh::Signer& key) {
    ssh::Certificate cert;
    cert.type = ssh::CertTypeFor(ssh::BlobType(key.PublicBlob()));
    cert.key = *ssh::ParsePublicKey(key.PublicBlob());
    cert.principals = {"dev@example.test"};
    cert.valid_after = Seconds(At(-60'000));
    cert.valid_before = Seconds(At(8 * 3600'000));
    cert.signature_key = other_->PublicBlob();
    cert.signature = *other_->Sign(ssh::CertSignedPart(cert), 0);
    ssh::EncodeCertificate(cert);
    return cert;
  }
  static uint64_t Seconds(Time t) {
    return static_cast<uint64_t>(floor<seconds>(t.time_since_epoch()).count());
  }
  std::shared_ptr<ssh::Signer> account_, other_;
};

TEST_F(CheckCertTest, RefusedReleases) {
  const std::string& key = account_->PublicBlob();
  struct Case {
    std::string name;
    std::function<void(ssh::Certificate&)> change;
    std::string error;  // "" : accepted
  };
  const Case cases[] = {
      {"good", [](ssh::Certificate&) {}, ""},
      {"host", [](ssh::Certificate& c) { c.cert_type = ssh::kHostCert; },
       "the server returned a host certificate, not a user certificate"},
      {"other-key",
       [this](ssh::Certificate& c) { c.key = *ssh::ParsePublicKey(other_->PublicBlob()); },
       "the server returned a certificate for key " +
           ssh::Fingerprint(other_->PublicBlob()) + ", not for this account's key " +
           ssh::Fingerprint(account_->PublicBlob())},
      {"no-principal", [](ssh::Certificate& c) { c.principals.clear(); },
       "the server returned a certificate that names no principal"},
      {"forever", [](ssh::Certificate& c) { c.valid_before = ssh::kCertForever; },
       "the server returned a certificate with no end"},
      {"far",
       [](ssh::Certificate& c) {
         c.valid_before = Seconds(At(0)) + (uint64_t{1} << 32);
       },
       "the server returned a certificate with no end"},
      {"just under far",
       [](ssh::Certificate& c) {
         c.valid_before = Seconds(At(0)) + (uint64_t{1} << 32) - 1;
       },
       ""},
      {"expired", [](ssh::Certificate& c) { c.valid_before = Seconds(At(-1000)); },
       "the approval came after the certificate's window ended. Request a new "
       "one with qo ssh-agent cert"},
      {"ends now", [](ssh::Certificate& c) { c.valid_before = Seconds(At(0)); },
       "the approval came after the certificate's window ended"},
  };
  for (const Case& c : cases) {
    ssh::Certificate cert = Cert(*account_);
    c.change(cert);
    Status checked = CheckCert(cert, key, At(0));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().Text();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_THAT(checked.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
}

TEST_F(CheckCertTest, ParsingLines) {
  ssh::Certificate cert = Cert(*account_);
  Result<ssh::Certificate> parsed =
      ParseCert(ssh::AuthorizedKeyLine(cert.blob, "") + "\n");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->blob, cert.blob);
  Result<ssh::Certificate> plain =
      ParseCert(ssh::AuthorizedKeyLine(account_->PublicBlob()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(),
            "the server returned a plain key, not a certificate");
  Result<ssh::Certificate> garbage = ParseCert("garbage");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().Text(), ::testing::StartsWith("reading the certificate: "));
}

TEST(SshCertRulesTest, LifetimesAndEnds) {
  auto end = [](int64_t ms) { return floor<seconds>(At(ms)); };
  EXPECT_EQ(ServeLifetime(end(8 * 3600'000), At(0)), 8u * 3600);
  EXPECT_EQ(ServeLifetime(end(2'000), At(0)), 2u);
  EXPECT_EQ(ServeLifetime(end(2'000), At(600)), 1u);
  // Under a second left: ended, never served without a lifetime.
  EXPECT_EQ(ServeLifetime(end(1'000), At(600)), std::nullopt);
  EXPECT_EQ(ServeLifetime(end(0), At(0)), std::nullopt);
  EXPECT_EQ(ServeLifetime(end(-5'000), At(0)), std::nullopt);
  EXPECT_EQ(ServeLifetime(FarFuture(), At(0)), std::numeric_limits<uint32_t>::max());

  ssh::Certificate cert;
  cert.valid_before = ssh::kCertForever;
  EXPECT_EQ(ValidBefore(cert), FarFuture());
  cert.valid_before = uint64_t{1} << 62;
  EXPECT_EQ(ValidBefore(cert), FarFuture());
  cert.valid_before = 1'800'000'000;
  EXPECT_EQ(ValidBefore(cert), CertTime(seconds(1'800'000'000)));
  EXPECT_EQ(FarFuture(), CertTime(seconds(253402214400)));
}

TEST(SshCertRulesTest, CommentsAreSafeForTerminals) {
  EXPECT_EQ(AgentComment("v/demo/dev"), "qo v/demo/dev");
  std::string hostile = AgentComment("v/demo/\x1b]0;owned\x07" "dev\n");
  EXPECT_THAT(hostile, ::testing::StartsWith("qo v/demo/"));
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile.find('\n'), std::string::npos);
  EXPECT_EQ(hostile.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace qo::engine::sshcerts

#include "base/clock.h"
#include "engine/ssh/key_signer.h"
#include "signin/hwkey/software.h"
#include "ssh/keyring.h"

namespace qo::engine::sshcerts {
namespace {

TEST(SshKeySignerTest, AStoreKeySignsThroughTheKeyring) {
  hwkey::software::Adapter store;
  Result<std::shared_ptr<hwkey::Key>> key = store.Generate();
  ASSERT_TRUE(key) << key.error().Text();
  Result<std::shared_ptr<ssh::Signer>> signer = KeySigner(*key);
  ASSERT_TRUE(signer) << signer.error().Text();
  Result<ssh::PublicKey> pub = ssh::ParsePublicKey((*signer)->PublicBlob());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(pub->point.size(), 65u);

  // A certificate of the key, served by the keyring, signs with it.
  std::shared_ptr<ssh::Signer> ca = *ssh::NewPkeySigner(
      *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
  ssh::Certificate cert;
  cert.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
  cert.key = *pub;
  cert.principals = {"dev@example.test"};
  cert.signature_key = ca->PublicBlob();
  cert.signature = *ca->Sign(ssh::CertSignedPart(cert), 0);
  ssh::EncodeCertificate(cert);
  FakeClock clock(Time(seconds(1'800'000'000)));
  ssh::Keyring ring(clock);
  ASSERT_TRUE(ring.AddSigner(*signer, cert.blob, AgentComment("v/demo/dev"), 60));
  Result<std::string> sig = ring.Sign(cert.blob, "session data", 0);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(ssh::Verify(*pub, "session data", *sig));
  EXPECT_EQ(ring.List()->front().comment, "qo v/demo/dev");
}

}  // namespace
}  // namespace qo::engine::sshcerts
