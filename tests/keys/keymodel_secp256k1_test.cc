// secp256k1 keys in the key model: scalars, deterministic signatures, the
// ECDSA check, and a key and signature read by the openssl tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/sha3.h"
#include "keys/model/public_key.h"
#include "keys/model/secp256k1_key.h"
#include "keys/model/verify.h"
#include "keys/secp256k1/ecdsa.h"
#include "keys/support/keymodel_support.h"

namespace qo::keys {
namespace {

using ::testing::HasSubstr;
using namespace ::qo::keys::testing;

// The group order n as 32 big-endian bytes. Private scalars run from 1 to n - 1, so n is the first
// value too large. The signature test also uses it, as an r that is out of range.
const Bytes kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                      0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B,
                      0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// Tries both ends of the range: 0 and n are refused, n - 1 is accepted. Values are not reduced
// modulo n, which would turn n into 0.
TEST(KeyModelSecp256k1, ScalarRange) {
  auto zero = Secp256k1PrivateKey::New(Bytes(32));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(),
            "invalid secp256k1 private scalar: secp256k1: invalid secret key");
  // The error matches two sentinels, the key model's own and the cause from the curve code, so
  // callers can test for either.
  EXPECT_TRUE(Is(zero.error(), kErrInvalidSecp256k1Scalar));
  EXPECT_TRUE(Is(zero.error(), secp256k1::kErrInvalidSecretKey));

  auto order = Secp256k1PrivateKey::New(kOrder);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().Text(), zero.error().Text());

  Bytes below = kOrder;
  // The last byte of n is 0x41, so taking one away gives 0x40 with no borrow from the bytes before
  // it.
  below.back() -= 1;
  auto max = Secp256k1PrivateKey::New(below);
  ASSERT_TRUE(max);

  // The length has its own message with both sizes, but it still matches the same sentinel as a
  // scalar out of range.
  auto short_key = Secp256k1PrivateKey::New(Bytes(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(),
            "invalid secp256k1 private scalar: got 31 bytes, want 32");
  EXPECT_TRUE(Is(short_key.error(), kErrInvalidSecp256k1Scalar));
}

// Flipping a byte in the returned buffer must not reach the key. The second copy is taken before
// the change, since afterwards there would be no unchanged value to compare with.
TEST(KeyModelSecp256k1, BytesIsACopy) {
  Secp256k1PrivateKey key = MakeSecp256k1();
  SecureBytes copy = key.Bytes();
  SecureBytes original = copy;
  copy[0] ^= 0xff;
  EXPECT_EQ(key.Bytes(), original);
}

// A short digest is padded with zeros on the left, a long one is cut to its first 32 bytes.
// Comparing signatures can show this only because signing is deterministic; with random nonces,
// equal digests would give different signatures.
TEST(KeyModelSecp256k1, DigestsAreFittedTo32Bytes) {
  Secp256k1PrivateKey key = MakeSecp256k1();
  Bytes short_digest(20, 0xab);
  // Twelve zeros and the 20 digest bytes make 32, and as a big-endian number the value is
  // unchanged.
  Bytes padded(12, 0);
  padded.insert(padded.end(), short_digest.begin(), short_digest.end());
  auto a = key.Sign(nullptr, short_digest);
  auto b = key.Sign(nullptr, padded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  Bytes long_digest = RandomBytes(64);
  auto c = key.Sign(nullptr, long_digest);
  auto d = key.Sign(nullptr, ByteView(long_digest).first(32));
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c, *d);
  EXPECT_EQ(*key.Sign(nullptr, long_digest), *c);  // deterministic
  // The DER bound is 2 bytes of sequence header plus two integers of at most 2 + 33 bytes each,
  // which makes 72.
  EXPECT_LE(c->size(), 72u);

  // An empty digest is an error and is not padded to 32 zero bytes.
  auto empty = key.Sign(nullptr, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "secp256k1: empty digest");
}

TEST(KeyModelSecp256k1, VerifyAcceptsHighSAndRefusesBadDer) {
  Secp256k1PrivateKey key = MakeSecp256k1();
  auto digest = crypto::Sha3_256(Bytes{'m'});
  auto der = key.Sign(nullptr, digest);
  ASSERT_TRUE(der);
  EXPECT_TRUE(VerifyASN1(key.Public(), digest, *der));

  auto sig = secp256k1::ecdsa::ParseDER(*der);
  ASSERT_TRUE(sig);
  secp256k1::ecdsa::Signature high = *sig;
  // With s replaced by n - s, the check arrives at the negated point, which has the same x, so the
  // signature still holds. That the result is high also shows that the signer produced the low
  // form.
  high.s.Negate(sig->s);
  ASSERT_TRUE(high.s.IsHigh());
  EXPECT_TRUE(VerifyASN1(key.Public(), digest,
                         secp256k1::ecdsa::SerializeDER(high)));

  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(VerifyASN1(key.Public(), digest, trailing));
  // r replaced by the group order: not below n.
  Bytes big_r = {0x30, 0x26, 0x02, 0x21, 0x00};
  // The encoding is well formed, so the refusal has to come from the range of r. The integer takes
  // 33 bytes because n has its top bit set and needs a leading zero. The sequence length 0x26 is
  // 38: 35 bytes for r and 3 for an s of 1.
  big_r.insert(big_r.end(), kOrder.begin(), kOrder.end());
  big_r.insert(big_r.end(), {0x02, 0x01, 0x01});
  EXPECT_FALSE(VerifyASN1(key.Public(), digest, big_r));
  EXPECT_FALSE(VerifyASN1(key.Public(), {}, *der));
  EXPECT_FALSE(VerifyASN1(key.Public(), Bytes(32), *der));

  // Through the serialized public key as well.
  auto pub = PublicRuntimeToSerializedKey(SpecEcdsa(keysv1::ECDSA_SEC_P256K1),
                                          key.Public());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(Verify(*pub, *der, digest, nullptr, {}));
  auto wrong = Verify(*pub, *der, Bytes(32, 1), nullptr, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "invalid ecdsa signature");
}

// The serialized private key is the bare scalar, without DER around it. Equal public halves then
// show that the key read back holds the same scalar.
TEST(KeyModelSecp256k1, PrivateRoundTripAndPublicKey) {
  Secp256k1PrivateKey key = MakeSecp256k1();
  auto written =
      PrivateRuntimeToSerializedKey(SpecEcdsa(keysv1::ECDSA_SEC_P256K1), key);
  ASSERT_TRUE(written);
  SecureBytes scalar = key.Bytes();
  EXPECT_EQ(Bytes(DataOf(*written).begin(), DataOf(*written).end()),
            Bytes(scalar.begin(), scalar.end()));
  auto read = PrivateSerializedKeyToRuntime(*written);
  ASSERT_TRUE(read);
  const auto& k = std::get<Secp256k1PrivateKey>(*read);
  EXPECT_TRUE(KeysEqual(RuntimeKey(k.Public()), RuntimeKey(key.Public())));
}

// The public key as SubjectPublicKeyInfo PEM (id-ecPublicKey, secp256k1) and
// a DER signature over a digest, checked by openssl.
TEST(KeyModelSecp256k1, OpensslVerifiesTheSignature) {
  Secp256k1PrivateKey key = MakeSecp256k1();
  const Bytes spki_prefix = {0x30, 0x56, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86,
                             0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x05, 0x2b,
                             0x81, 0x04, 0x00, 0x0a, 0x03, 0x42, 0x00};
  Bytes spki = spki_prefix;
  Bytes point = key.Public().UncompressedPoint();
  spki.insert(spki.end(), point.begin(), point.end());
  std::string b64 = Base64Encode(
      std::string_view(reinterpret_cast<const char*>(spki.data()), spki.size()));
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // PEM lines hold 64 characters. The 23 prefix bytes and the 65-byte point make 88 bytes, or 120
  // characters of base64, so the loop writes lines of 64 and 56.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PUBLIC KEY-----\n";

  // The pkeyutl command takes its input as the digest and does not hash it here, so the file holds
  // the same 32 bytes that were signed.
  auto digest = crypto::Sha3_256(Bytes{'t', 'x'});
  auto der = key.Sign(nullptr, digest);
  ASSERT_TRUE(der);
  TempDir dir;
  std::string pub = dir.Write(
      "pub.pem", ByteView(reinterpret_cast<const uint8_t*>(pem.data()),
                          pem.size()));
  std::string in = dir.Write("digest.bin", digest);
  std::string sig = dir.Write("sig.der", *der);
  ShellResult r = RunShell("openssl pkeyutl -verify -pubin -inkey " + pub +
                           " -in " + in + " -sigfile " + sig);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Signature Verified Successfully"));

  // The same key and signature with another digest must fail. Without this step, a command that
  // succeeded on whatever it was given would pass the test.
  Bytes other = RandomBytes(32);
  std::string in2 = dir.Write("other.bin", other);
  r = RunShell("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " + in2 +
               " -sigfile " + sig);
  EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace qo::keys
