// Subkey bodies, fingerprints, key ids and the 32-bit time check.
#include "openpgpkit/keybody.h"

#include <gtest/gtest.h>

#include <chrono>

#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using std::chrono::seconds;

Time At(int64_t secs) { return Time(seconds(secs)); }

TEST(UnixUint32, Range) {
  EXPECT_EQ(*UnixUint32(At(0), "creation time"), 0u);
  EXPECT_EQ(*UnixUint32(At(4294967295LL), "creation time"), 4294967295u);
  EXPECT_EQ(UnixUint32(At(4294967296LL), "creation time").error().Text(),
            "creation time 2106-02-07 06:28:16 +0000 UTC outside the v4 32-bit timestamp range");
  EXPECT_EQ(UnixUint32(At(-1), "creation time").error().Text(),
            "creation time 1969-12-31 23:59:59 +0000 UTC outside the v4 32-bit timestamp range");
  EXPECT_EQ(UnixUint32(At(-1) + std::chrono::milliseconds(500), "creation time")
                .error()
                .Text(),
            "creation time 1969-12-31 23:59:59.5 +0000 UTC outside the v4 32-bit timestamp "
            "range");
}

TEST(SubkeyFingerprint, RefusalsInOrder) {
  std::string x(32, '\x09');
  // The time check comes first, whatever the algorithm.
  EXPECT_TRUE(SubkeyFingerprint(kSubkeyAlgorithmNone, x, At(-5))
                  .error()
                  .Text()
                  .ends_with("outside the v4 32-bit timestamp range"));
  for (int code : {0, 2, 19, 22, 240, 244}) {
    EXPECT_EQ(SubkeyFingerprint(static_cast<SubkeyAlgorithm>(code), x, At(1)).error().Text(),
              fmt::format("unsupported subkey algorithm {}", code));
  }
  for (size_t n : {31, 33}) {
    EXPECT_EQ(SubkeyFingerprint(kSubkeyAlgorithmCv25519, std::string(n, 'a'), At(1))
                  .error()
                  .Text(),
              fmt::format("encryption public key must be 32 bytes, got {}", n));
  }
  EXPECT_EQ(SubkeyFingerprint(kSubkeyAlgorithmMLKEM768X25519, x, At(1)).error().Text(),
            "ML-KEM-768+X25519 key material is 32 bytes, want 1216");
  // A key that does not pass the modulus check (all 0xFF coefficients).
  auto bad_mlkem =
      SubkeyFingerprint(kSubkeyAlgorithmMLKEM768X25519, std::string(1216, '\xff'), At(1));
  ASSERT_FALSE(bad_mlkem);
  EXPECT_TRUE(bad_mlkem.error().Text().starts_with("ML-KEM-768 encapsulation key: "));
  EXPECT_TRUE(SubkeyFingerprint(kSubkeyAlgorithmRSA, "junk", At(1))
                  .error()
                  .Text()
                  .starts_with("parsing RSA encryption public key: "));
  EXPECT_EQ(MLKEM768X25519KeyMaterial("abc", std::string(1184, 0)).error().Text(),
            "X25519 public key is 3 bytes, want 32");
}

TEST(KeyBodies, SizesAndPrefixes) {
  std::string body = ECDHPublicKeyBody(1, std::string(32, '\x07'));
  EXPECT_EQ(body.size(), 56u);
  EXPECT_EQ(HashablePublicKey(body).substr(0, 3), std::string("\x99\x00\x38", 3));
  EXPECT_EQ(body.substr(body.size() - 4), std::string("\x03\x01\x08\x07", 4));
  // A point with leading zero octets loses them in its MPI; a malformed one
  // is written as given.
  auto nist = NISTECDHPublicKeyBody(1, kECDHCurveNISTP256, std::string("\x00\x00\x04\x01", 4));
  ASSERT_TRUE(nist);
  EXPECT_NE(nist->find(std::string("\x00\x0b\x04\x01", 4)), std::string::npos);
  EXPECT_EQ(ECDHParamsForCurve(static_cast<ECDHCurve>(9)).error().Text(),
            "unsupported ECDH curve 9");
  EXPECT_EQ(ECDHCurves().at(kECDHCurveNISTP384).kdf.hash_id, 9);
  EXPECT_EQ(ECDHCurves().at(kECDHCurveNISTP521).kdf.cipher_id, 9);
  EXPECT_EQ(NistPointSizes().at(kECDHCurveNISTP521), 133u);
  EXPECT_FALSE(ECDHCurveOfSubkeyAlgorithm(kSubkeyAlgorithmCv25519));
  EXPECT_EQ(*ECDHCurveOfSubkeyAlgorithm(kSubkeyAlgorithmECDHP384), kECDHCurveNISTP384);
}

TEST(KeyIDFromFingerprint, LastEightOctets) {
  std::string fpr(12, '\0');
  fpr += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  EXPECT_EQ(*KeyIDFromFingerprint(fpr), 0x0102030405060708u);
  EXPECT_EQ(KeyIDFromFingerprint(std::string(32, 'a')).error().Text(),
            "fingerprint is 32 bytes, want 20");
}

TEST(SubkeyFingerprint, MatchesTheKeysPacket) {
  // Each builder gives the fingerprint of the packet a key holds.
  using testing::MakeECDH;
  using testing::MakeRSA;
  for (const char* curve : {"X25519", "P-256", "P-384", "P-521"}) {
    testing::TestKey key = MakeECDH(curve, 1700000000);
    SubkeyAlgorithm algo = std::string_view(curve) == "X25519" ? kSubkeyAlgorithmCv25519
                           : std::string_view(curve) == "P-256" ? kSubkeyAlgorithmECDHP256
                           : std::string_view(curve) == "P-384" ? kSubkeyAlgorithmECDHP384
                                                                : kSubkeyAlgorithmECDHP521;
    std::string material = algo == kSubkeyAlgorithmCv25519 ? key.pub.point.substr(1) : key.pub.point;
    EXPECT_EQ(*SubkeyFingerprint(algo, material, At(1700000000)), key.pub.fingerprint) << curve;
  }
  testing::TestKey rsa = MakeRSA(2048, 1700000000);
  auto der = crypto::MarshalPkix(rsa.secret);
  ASSERT_TRUE(der);
  std::string pkix(der->begin(), der->end());
  EXPECT_EQ(*SubkeyFingerprint(kSubkeyAlgorithmRSA, pkix, At(1700000000)), rsa.pub.fingerprint);
  testing::TestKey ec = testing::MakeECDSA("P-256", 1);
  auto ec_der = crypto::MarshalPkix(ec.secret);
  EXPECT_EQ(SubkeyFingerprint(kSubkeyAlgorithmRSA, std::string(ec_der->begin(), ec_der->end()),
                              At(1))
                .error()
                .Text(),
            "parsed encryption public key is EC, want *rsa.PublicKey");
}

}  // namespace
}  // namespace qo::openpgpkit
