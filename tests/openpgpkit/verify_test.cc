// Detached signatures checked against a key: what makes one good, on built
// keys, and gpg's own signatures.
#include "openpgpkit/verify.h"

#include <gtest/gtest.h>

#include "openpgpkit/armor.h"
#include "openpgpkit/message.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using namespace testing;

constexpr uint32_t kT = 1700000000;
const Time kNow = Time(std::chrono::seconds(kT + 100000));

std::string Armored(std::string_view packets) {
  return *ArmorBlock("PGP PUBLIC KEY BLOCK", packets);
}

class Verify : public ::testing::Test {
 protected:
  std::string DocSig(const TestKey& by, uint8_t type = pgp::kSigBinary,
                     uint8_t hash = pgp::kHashSHA256, uint32_t at = kT + 10,
                     std::string_view extra = {}) {
    std::string covered = type == pgp::kSigText ? pgp::CanonicalText(doc_) : doc_;
    return SignPacket(by, type, hash, covered, TimeSubpacket(2, at) + std::string(extra));
  }
  std::string KeyText(std::string_view extra_uid = {}, std::string_view more = {}) {
    return Armored(PublicKeyPacket(primary_) +
                   CertifiedUserID(primary_, "Ana Lima <ana@example.com>", kT, extra_uid) +
                   BoundSubkey(primary_, signer_, kT + 1, pgp::kKeyFlagSign) +
                   std::string(more));
  }

  TestKey primary_ = MakeEd25519(kT);
  TestKey signer_ = MakeECDSA("P-256", kT);
  std::string doc_ = "line\nline two\r\n";
};

TEST_F(Verify, GoodByThePrimaryOrASigningSubkey) {
  for (const TestKey* by : {&primary_, &signer_}) {
    for (uint8_t type : {pgp::kSigBinary, pgp::kSigText}) {
      auto good = VerifyDetached(KeyText(), DocSig(*by, type), doc_, kNow);
      ASSERT_TRUE(good) << good.error().Text();
      EXPECT_EQ(good->primary_fingerprint, primary_.pub.fingerprint);
      EXPECT_EQ(good->user_id, "Ana Lima <ana@example.com>");
      EXPECT_EQ(good->signed_at, Time(std::chrono::seconds(kT + 10)));
    }
  }
  // A text signature covers the file with CRLF line endings, so the same
  // text with LF endings verifies too.
  std::string sig = DocSig(primary_, pgp::kSigText);
  EXPECT_TRUE(VerifyDetached(KeyText(), sig, "line\r\nline two\n", kNow));
}

TEST_F(Verify, Refusals) {
  struct Case {
    std::string key, sig, doc, want;
  } cases[] = {
      {KeyText(), DocSig(primary_), doc_ + "x", "signature does not verify"},
      {KeyText(), DocSig(primary_, 0, pgp::kHashSHA1), doc_,
       "the signature uses SHA-1, which qo does not accept"},
      {KeyText(), DocSig(MakeEd25519(kT)), doc_, ""},
      {KeyText(TimeSubpacket(9, 3600)), DocSig(primary_), doc_,
       "the key expired on 2023-11-14T23:13:20Z"},
      {KeyText({}, SignPacket(primary_, pgp::kSigKeyRevocation, pgp::kHashSHA256,
                              pgp::HashablePublicKey(primary_.pub.body),
                              TimeSubpacket(2, kT + 5))),
       DocSig(primary_), doc_, "the key is revoked"},
      {KeyText(), DocSig(primary_, 0, pgp::kHashSHA256, kT - 5), doc_,
       "the signature is older than its key"},
      {KeyText(), DocSig(primary_, 0, pgp::kHashSHA256, kT + 200000), doc_,
       "the signature was made after now"},
      {KeyText(), DocSig(primary_, 0, pgp::kHashSHA256, kT + 10, TimeSubpacket(3, 60)), doc_,
       "the signature expired on 2023-11-14T22:14:30Z"},
  };
  for (const Case& c : cases) {
    auto refused = VerifyDetached(c.key, c.sig, c.doc, kNow);
    ASSERT_FALSE(refused) << c.want;
    if (c.want.empty()) {
      EXPECT_TRUE(refused.error().Text().starts_with("the signature was made by key "))
          << refused.error().Text();
    } else {
      EXPECT_EQ(refused.error().Text(), c.want);
    }
  }
  // A subkey bound for encryption only does not sign.
  TestKey enc = MakeECDSA("P-256", kT);
  std::string key = Armored(PublicKeyPacket(primary_) +
                            CertifiedUserID(primary_, "A", kT) +
                            BoundSubkey(primary_, enc, kT + 1, 0x0C));
  EXPECT_FALSE(VerifyDetached(key, DocSig(enc), doc_, kNow));
  EXPECT_EQ(VerifyDetached(KeyText(), "", doc_, kNow).error().Text(),
            "no signature packet found");
}

TEST(VerifyGpg, GpgSignaturesOfEveryForm) {
  GpgHome home;
  std::string fpr = home.QuickKey("Gee <g@example.com>", "nistp384", {});
  std::string key = Shell(home.Gpg() + " --armor --export " + fpr);
  std::string doc = "signed by gpg\nsecond line\n";
  WriteFile(home.Path("doc"), doc);
  for (const char* options : {"", "--textmode", "--digest-algo SHA512", "--armor"}) {
    std::filesystem::remove(home.Path("sig"));
    Shell(home.Gpg() + " " + options + " -o '" + home.Path("sig").string() +
          "' --detach-sign '" + home.Path("doc").string() + "'", true);
    auto sig = DearmorMessage(ReadFile(home.Path("sig")));
    auto good = VerifyDetached(key, *sig, doc, Time(std::chrono::seconds(4000000000)));
    ASSERT_TRUE(good) << options << ": " << good.error().Text();
    EXPECT_EQ(good->user_id, "Gee <g@example.com>");
  }
}

}  // namespace
}  // namespace qo::openpgpkit
