// Key inspection and the key ring rules under it, on keys built with chosen
// user IDs, times, flags and signatures.
#include "openpgpkit/inspect.h"

#include <gtest/gtest.h>

#include "base/reason.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using namespace testing;

constexpr uint32_t kT = 1700000000;

std::string Armored(std::string_view packets) {
  return *ArmorBlock("PGP PUBLIC KEY BLOCK", packets);
}

std::string Revocation(const TestKey& primary, std::string_view uid, uint32_t at) {
  return SignPacket(primary, pgp::kSigCertRevocation, pgp::kHashSHA256,
                    pgp::UserIDPrefix(primary.pub, uid), TimeSubpacket(2, at));
}

const std::string kPrimaryFlag = Subpacket(25, std::string(1, '\x01'));

class Inspect : public ::testing::Test {
 protected:
  TestKey key_ = MakeEd25519(kT);
  std::string head_ = PublicKeyPacket(key_);
};

TEST_F(Inspect, FlaggedUserIDIsPrimaryOverANewerOne) {
  std::string k = head_ + CertifiedUserID(key_, "A", kT + 1, kPrimaryFlag) +
                  CertifiedUserID(key_, "B", kT + 5);
  auto info = InspectTransferableKey(Armored(k));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "A");
  ASSERT_EQ(info->identities.size(), 2u);
  EXPECT_TRUE(info->identities[0].primary && info->identities[0].flagged);
  // Without flags the newer one wins; a full tie keeps the first stored.
  k = head_ + CertifiedUserID(key_, "A", kT + 1) + CertifiedUserID(key_, "B", kT + 5);
  EXPECT_EQ(InspectTransferableKey(Armored(k))->user_id, "B");
  k = head_ + CertifiedUserID(key_, "Z", kT + 1) + CertifiedUserID(key_, "A", kT + 1);
  EXPECT_EQ(InspectTransferableKey(Armored(k))->user_id, "Z");
  // Sorted by self-signature time, then by octets.
  EXPECT_EQ(InspectTransferableKey(Armored(k))->identities[0].name, "A");
}

TEST_F(Inspect, ExpiryFromTheSelfSignature) {
  std::string k = head_ + CertifiedUserID(key_, "A", kT + 1, TimeSubpacket(9, 86400));
  auto info = InspectTransferableKey(Armored(k));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->primary_expiry, Time(std::chrono::seconds(kT + 86400)));
  EXPECT_EQ(info->key_expiry_seconds, 86400u);
  k = head_ + CertifiedUserID(key_, "A", kT + 1, TimeSubpacket(9, 0));
  info = InspectTransferableKey(Armored(k));
  EXPECT_FALSE(info->primary_expiry);
  EXPECT_FALSE(info->key_expiry_seconds);
}

TEST_F(Inspect, RevokeUserIDPlans) {
  // The last valid user ID, beside a revoked one.
  std::string k = head_ + CertifiedUserID(key_, "A", kT + 1) +
                  CertifiedUserID(key_, "Old", kT + 1) + Revocation(key_, "Old", kT + 2);
  auto last = PlanRevokeUserID(Armored(k), "A");
  ASSERT_FALSE(last);
  EXPECT_TRUE(reason::Is(last.error(), kReasonUserIDLastValid));
  EXPECT_EQ(last.error().Text(), "cannot revoke the last valid user ID");
  EXPECT_TRUE(reason::Is(PlanRevokeUserID(Armored(k), "Old").error(),
                         kReasonUserIDAlreadyRevoked));
  EXPECT_TRUE(reason::Is(PlanRevokeUserID(Armored(k), "a").error(), kReasonUserIDNotOnKey));

  // Revoking the primary: the next is the first stored of two equally new.
  k = head_ + CertifiedUserID(key_, "P", kT + 9, kPrimaryFlag) +
      CertifiedUserID(key_, "Second", kT + 3) + CertifiedUserID(key_, "First", kT + 3);
  auto plan = PlanRevokeUserID(Armored(k), "P");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->next_primary, "Second");

  // Not the primary: no next primary, the newest remaining lifetime.
  k = head_ + CertifiedUserID(key_, "P", kT + 1, kPrimaryFlag + TimeSubpacket(9, 500)) +
      CertifiedUserID(key_, "Q", kT + 4, TimeSubpacket(9, 700)) +
      CertifiedUserID(key_, "R", kT + 2);
  plan = PlanRevokeUserID(Armored(k), "R");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->next_primary, "");
  EXPECT_EQ(plan->expiry_seconds, 700u);
}

TEST_F(Inspect, SetPrimaryChecks) {
  std::string k = head_ + CertifiedUserID(key_, "A", kT + 1) + CertifiedUserID(key_, "B", kT + 2);
  // B is primary only by being chosen: it can be made primary.
  EXPECT_TRUE(CheckSetPrimaryUserID(Armored(k), "B"));
  k = head_ + CertifiedUserID(key_, "A", kT + 1) +
      CertifiedUserID(key_, "B", kT + 2, kPrimaryFlag) + CertifiedUserID(key_, "C", kT + 1) +
      Revocation(key_, "C", kT + 3);
  auto already = CheckSetPrimaryUserID(Armored(k), "B");
  ASSERT_FALSE(already);
  EXPECT_TRUE(reason::Is(already.error(), kReasonUserIDAlreadyPrimary));
  EXPECT_EQ(already.error().Text(), "the user ID is already the primary");
  EXPECT_TRUE(reason::Is(CheckSetPrimaryUserID(Armored(k), "C").error(),
                         kReasonUserIDRevoked));
  EXPECT_TRUE(reason::Is(CheckSetPrimaryUserID(Armored(k), "b").error(),
                         kReasonUserIDNotOnKey));
  auto unreadable = CheckSetPrimaryUserID("junk", "A");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(reason::Is(unreadable.error(), kReasonKeyUnreadable));
  EXPECT_TRUE(unreadable.error().Text().starts_with("inspecting transferable key: "));
}

TEST_F(Inspect, OnlyThePrimarysVerifiedSignaturesCount) {
  TestKey other = MakeEd25519(kT);
  TestKey sub = MakeECDH("X25519", kT + 1);
  TestKey unbound = MakeECDH("P-256", kT + 1);
  std::string third_party = SignPacket(other, pgp::kSigGenericCert, pgp::kHashSHA256,
                                       pgp::UserIDPrefix(key_.pub, "A"), TimeSubpacket(2, kT + 50));
  std::string forged_revocation = SignPacket(other, pgp::kSigCertRevocation, pgp::kHashSHA256,
                                             pgp::UserIDPrefix(key_.pub, "A"),
                                             TimeSubpacket(2, kT + 60));
  // A self-signature with an unknown critical subpacket counts for nothing.
  std::string critical = CertifiedUserID(key_, "Crit", kT + 70, Subpacket(99, "x", true));
  std::string k = head_ + CertifiedUserID(key_, "A", kT + 1) + third_party + forged_revocation +
                  critical + BoundSubkey(key_, sub, kT + 2, 0x0C) +
                  PublicSubkeyPacket(unbound);
  auto ring = pgp::ReadArmoredKeyRing(Armored(k));
  ASSERT_TRUE(ring) << ring.error().Text();
  const pgp::Entity& e = ring->front();
  ASSERT_EQ(e.identities.size(), 2u);
  EXPECT_TRUE(e.identities[0].revocations.empty());
  EXPECT_EQ(e.identities[0].self_signature->created, kT + 1);
  EXPECT_FALSE(e.identities[1].self_signature);
  // The unbound subkey is left out, as gpg's import drops it.
  ASSERT_EQ(e.subkeys.size(), 1u);
  EXPECT_EQ(e.subkeys[0].key.fingerprint, sub.pub.fingerprint);
  auto info = InspectTransferableKey(Armored(k));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_id, "A");
  EXPECT_EQ(info->subkeys.size(), 1u);
  EXPECT_EQ(info->subkeys[0].algorithm, 18);

  // A signing subkey needs its back-signature.
  TestKey signer = MakeEd25519(kT + 3);
  std::string no_back = PublicSubkeyPacket(signer) +
                        SignPacket(key_, pgp::kSigSubkeyBinding, pgp::kHashSHA256,
                                   pgp::SubkeyPrefix(key_.pub, signer.pub),
                                   TimeSubpacket(2, kT + 4) + Subpacket(27, "\x02"));
  auto without = pgp::ReadArmoredKeyRing(Armored(head_ + CertifiedUserID(key_, "A", kT) + no_back));
  EXPECT_TRUE(without->front().subkeys.empty());
  auto with = pgp::ReadArmoredKeyRing(
      Armored(head_ + CertifiedUserID(key_, "A", kT) + BoundSubkey(key_, signer, kT + 4, 0x02)));
  EXPECT_EQ(with->front().subkeys.size(), 1u);
}

TEST_F(Inspect, RingRefusals) {
  EXPECT_EQ(InspectTransferableKey(Armored(head_)).error().Text(), "key has no user ID");
  TestKey ecdh = MakeECDH("X25519", kT);
  EXPECT_EQ(InspectTransferableKey(Armored(PublicKeyPacket(ecdh))).error().Text(),
            "reading armored key: unsupported primary key algorithm 18");
  std::string v3 = pgp::EncodeNewFormatPacket(6, std::string("\x03\x00\x00\x00\x01", 5));
  EXPECT_EQ(InspectTransferableKey(Armored(v3)).error().Text(),
            "reading armored key: unsupported key version 3");
  std::string two = head_ + CertifiedUserID(key_, "A", kT) + PublicKeyPacket(MakeEd25519(kT));
  EXPECT_EQ(InspectTransferableKey(Armored(two)).error().Text(), "keyring has 2 keys, want 1");
  std::string secret = pgp::EncodeNewFormatPacket(5, key_.pub.body + std::string(1, '\0'));
  EXPECT_EQ(InspectTransferableKey(Armored(secret)).error().Text(),
            "reading armored key: the key holds secret key material");
}

TEST_F(Inspect, SubkeyRevocationAndExpiry) {
  TestKey sub = MakeECDH("P-384", kT + 1);
  std::string revocation = SignPacket(key_, pgp::kSigSubkeyRevocation, pgp::kHashSHA256,
                                      pgp::SubkeyPrefix(key_.pub, sub.pub),
                                      TimeSubpacket(2, kT + 9) + Subpacket(29, "\x02gone"));
  std::string k = head_ + CertifiedUserID(key_, "A", kT) +
                  BoundSubkey(key_, sub, kT + 2, 0x0C, TimeSubpacket(9, 3600)) + revocation;
  auto info = InspectTransferableKey(Armored(k));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->subkeys.size(), 1u);
  EXPECT_TRUE(info->subkeys[0].revoked);
  EXPECT_EQ(info->subkeys[0].expiry, Time(std::chrono::seconds(kT + 1 + 3600)));
  auto ring = pgp::ReadArmoredKeyRing(Armored(k));
  EXPECT_EQ(ring->front().subkeys[0].revocations[0].revocation_code, 2);
  EXPECT_EQ(ring->front().subkeys[0].revocations[0].revocation_text, "gone");
}

}  // namespace
}  // namespace qo::openpgpkit
