// Single-key signature checks and the pre-sign digests of key-set members.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/eddsa.h"
#include "crypto/sha3.h"
#include "keys/model/public_key.h"
#include "keys/model/verify.h"
#include "keys/support/keymodel_support.h"

namespace qo::keys {
namespace {

using namespace ::qo::keys::testing;
using crypto::NistCurve;

// Goes from a private key to the serialized public key that Verify takes. The spec must fit the
// key's family, or the writer refuses it and this throws, which ends the test with the writer's
// own error text.
keysv1::SerializedKey PublicFor(const keysv1::Spec& spec,
                                const RuntimeKey& private_key) {
  auto pub = PublicKeyOf(private_key);
  if (!pub) throw std::runtime_error(pub.error().Text());
  auto ser = PublicRuntimeToSerializedKey(spec, *pub);
  if (!ser) throw std::runtime_error(ser.error().Text());
  return *ser;
}

// Turns a status into text so that one EXPECT_EQ covers success and failure alike, and a mismatch
// prints the actual error. The error is read only when the status has failed.
std::string ErrorOf(const Status& status) {
  return status ? "ok" : status.error().Text();
}

const Bytes kMessage = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

// For ECDSA the third argument of Verify is the digest, which is not hashed again. Handing over
// the message makes its seven raw bytes stand in for the digest, and the check fails.
TEST(KeyModelVerify, EcdsaTakesTheDigest) {
  EcdsaPrivateKey key = MakeEcdsa(NistCurve::kP256);
  auto digest = crypto::Sha3_256(kMessage);
  auto sig = crypto::EcdsaSignDigest(key.pkey(), digest);
  ASSERT_TRUE(sig);
  auto pub = PublicFor(SpecEcdsa(keysv1::ECDSA_NIST_P256), key);
  EXPECT_EQ(ErrorOf(Verify(pub, *sig, digest, nullptr, {})), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub, *sig, kMessage, nullptr, {})),
            "invalid ecdsa signature");
}

// The options select the Edwards variant, and a signature made under one variant must not pass as
// another. Each refusal returns the plain "invalid signature" text of the algorithm, so a wrong
// option can't be told from a wrong signature by the error.
TEST(KeyModelVerify, EdwardsVariantsFollowTheOptions) {
  Ed25519PrivateKey ed = MakeEd25519();
  auto pub = PublicFor(SpecEd25519(), ed);
  Bytes ctx = {'c', 't', 'x'};
  auto plain = crypto::Ed25519Sign(ed.bytes, kMessage);
  auto with_ctx = crypto::Ed25519ctxSign(ed.bytes, kMessage, ctx);
  // The Ed25519 pre-hash variant takes the SHA-512 digest from the caller, so both the signer and
  // Verify are given the digest. The Ed448 pre-hash calls further down take the message itself.
  auto prehash_digest = crypto::Sha512Sum(kMessage);
  auto prehash = crypto::Ed25519phSign(ed.bytes, prehash_digest, ctx);
  ASSERT_TRUE(plain && with_ctx && prehash);

  SignerOptions none;
  SignerOptions sha3{HashId::kSha3_256, std::nullopt};
  // The context here is set on purpose although the scheme is plain. Ed25519 ignores it and
  // accepts the plain signature, while Ed448 applies it and accepts the signature made with the
  // context.
  SignerOptions ed_plain{HashId::kNone, EdOptions{EdScheme::kPlain, ctx}};
  SignerOptions ed_ctx{HashId::kNone, EdOptions{EdScheme::kContext, ctx}};
  SignerOptions ed_ctx_empty{HashId::kNone, EdOptions{EdScheme::kContext, {}}};
  SignerOptions ed_ph{HashId::kSha512, EdOptions{EdScheme::kPreHash, ctx}};
  SignerOptions ed_ph_nohash{HashId::kNone, EdOptions{EdScheme::kPreHash, ctx}};
  Bytes digest(prehash_digest.begin(), prehash_digest.end());

  EXPECT_EQ(ErrorOf(Verify(pub, *plain, kMessage, nullptr, {})), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub, *plain, kMessage, &none, {})), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub, *plain, kMessage, &ed_plain, {})), "ok");
  // A hash without Edwards options is refused even though the signature is good for this message.
  EXPECT_EQ(ErrorOf(Verify(pub, *plain, kMessage, &sha3, {})),
            "invalid ed25519 signature");
  EXPECT_EQ(ErrorOf(Verify(pub, *with_ctx, kMessage, &ed_ctx, {})), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub, *with_ctx, kMessage, &ed_ctx_empty, {})),
            "invalid ed25519 signature");
  EXPECT_EQ(ErrorOf(Verify(pub, *prehash, digest, &ed_ph, {})), "ok");
  // The signature and digest are the ones just accepted. Only the hash identifier has changed, so
  // Ed25519 pre-hash needs SHA-512 to be named.
  EXPECT_EQ(ErrorOf(Verify(pub, *prehash, digest, &ed_ph_nohash, {})),
            "invalid ed25519 signature");
  EXPECT_EQ(ErrorOf(Verify(pub, *with_ctx, kMessage, nullptr, {})),
            "invalid ed25519 signature");

  Ed448PrivateKey ed448 = MakeEd448();
  auto pub448 = PublicFor(SpecEd448(), ed448);
  auto s448 = crypto::Ed448Sign(ed448.bytes, kMessage);
  auto s448ctx = crypto::Ed448Sign(ed448.bytes, kMessage, ctx);
  auto s448ph = crypto::Ed448phSign(ed448.bytes, kMessage, ctx);
  ASSERT_TRUE(s448 && s448ctx && s448ph);
  EXPECT_EQ(ErrorOf(Verify(pub448, *s448, kMessage, nullptr, {})), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub448, *s448ctx, kMessage, &ed_plain, {})), "ok");
  // Ed448 accepts its pre-hash signature with no hash named, unlike Ed25519.
  EXPECT_EQ(ErrorOf(Verify(pub448, *s448ph, kMessage, &ed_ph_nohash, {})),
            "ok");
  // Ed448 has no separate context scheme. Asking for one fails even with the right context, which
  // has to be passed with the plain scheme.
  EXPECT_EQ(ErrorOf(Verify(pub448, *s448ctx, kMessage, &ed_ctx, {})),
            "invalid ed448 signature");
  EXPECT_EQ(ErrorOf(Verify(pub448, *s448ctx, kMessage, nullptr, {})),
            "invalid ed448 signature");
}

// The context goes in the last argument and not in the signer options. ML-DSA stores its length in
// one byte, which makes 255 the longest.
TEST(KeyModelVerify, MlDsaContextUpTo255Bytes) {
  MlDsaWithSeed key = MakeMlDsa(crypto::mldsa::Params::kMlDsa65);
  auto pub = PublicFor(SpecMlDsa(crypto::mldsa::Params::kMlDsa65), key);
  Bytes ctx255(255, 'c');
  auto sig = key.key.Sign(kMessage, ctx255);
  ASSERT_TRUE(sig);
  EXPECT_EQ(ErrorOf(Verify(pub, *sig, kMessage, nullptr, ctx255)), "ok");
  EXPECT_EQ(ErrorOf(Verify(pub, *sig, kMessage, nullptr, {})),
            "invalid mldsa65 signature");
  // A context that is too long gives the same text as a bad signature and no error of its own.
  Bytes ctx256(256, 'c');
  EXPECT_EQ(ErrorOf(Verify(pub, *sig, kMessage, nullptr, ctx256)),
            "invalid mldsa65 signature");
}

// The ten zero bytes would not verify under these algorithms either, but the expected text names
// the key kind, so it is the kind that is refused.
TEST(KeyModelVerify, OtherKindsAndPrivateKeysAreRefused) {
  auto slh = PublicFor(SpecSlhDsa(3), MakeSlhDsa(crypto::SlhDsaParams::kSha2_128f));
  EXPECT_EQ(ErrorOf(Verify(slh, Bytes(10), kMessage, nullptr, {})),
            "unsupported signature algorithm SLH-DSA public key");
  auto rsa = PublicFor(SpecRsaSignature(), TestRsa());
  EXPECT_EQ(ErrorOf(Verify(rsa, Bytes(10), kMessage, nullptr, {})),
            "unsupported signature algorithm RSA public key");
  auto x = PublicFor(SpecX25519(), MakeX25519());
  EXPECT_EQ(ErrorOf(Verify(x, Bytes(10), kMessage, nullptr, {})),
            "unsupported signature algorithm X25519 key");
  // The key is an SLH-DSA one, which gave the "unsupported" error above. Getting "not a public
  // key" instead shows that the flag is checked before the algorithm.
  keysv1::SerializedKey marked_private = slh;
  marked_private.set_is_public(false);
  EXPECT_EQ(ErrorOf(Verify(marked_private, Bytes(10), kMessage, nullptr, {})),
            "not a public key");
}

TEST(KeyModelVerify, PreSignDigests) {
  // The return type is deduced as a value, so the signature part is copied out before the
  // parameter is destroyed.
  auto sig = [](keysv1::Spec spec) { return spec.signature(); };
  keysv1::SignatureSpec eddsa_empty;
  eddsa_empty.mutable_eddsa();
  keysv1::SignatureSpec mldsa_empty;
  mldsa_empty.mutable_mldsa();
  struct Case {
    std::string name;
    keysv1::SignatureSpec spec;
    std::optional<HashId> want;  // nullopt: refused
  };
  // Signature schemes that take the whole message map to no hash, and the SLH-DSA number is not
  // checked on the way, as 0 and 99 show. The NIST curves get a SHA-3 digest that grows with the
  // curve. P-224 has one here although the public key code refuses that curve, and secp256k1 has
  // none although its keys are supported.
  std::vector<Case> cases = {
      {"Ed25519", sig(SpecEd25519()), HashId::kNone},
      {"Ed448", sig(SpecEd448()), HashId::kNone},
      {"SLH-DSA 0", sig(SpecSlhDsa(0)), HashId::kNone},
      {"SLH-DSA 99", sig(SpecSlhDsa(99)), HashId::kNone},
      {"ML-DSA-87", sig(SpecMlDsa(crypto::mldsa::Params::kMlDsa87)),
       HashId::kNone},
      {"RSA", sig(SpecRsaSignature()), HashId::kSha3_256},
      {"P-224", sig(SpecEcdsa(keysv1::ECDSA_NIST_P224)), HashId::kSha3_224},
      {"P-256", sig(SpecEcdsa(keysv1::ECDSA_NIST_P256)), HashId::kSha3_256},
      {"P-384", sig(SpecEcdsa(keysv1::ECDSA_NIST_P384)), HashId::kSha3_384},
      {"P-521", sig(SpecEcdsa(keysv1::ECDSA_NIST_P521)), HashId::kSha3_512},
      {"secp256k1", sig(SpecEcdsa(keysv1::ECDSA_SEC_P256K1)), std::nullopt},
      {"ECDSA 0", sig(SpecEcdsa(keysv1::ECDSA_UNSPECIFIED)), std::nullopt},
      {"ECDSA 19", sig(SpecEcdsa(static_cast<keysv1::ECDSA>(19))),
       std::nullopt},
      {"nothing", keysv1::SignatureSpec(), std::nullopt},
      {"eddsa empty", eddsa_empty, std::nullopt},
      {"mldsa empty", mldsa_empty, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HybridKeySetHashFromSpec(c.spec);
    // "No hash" is a successful answer and must stay distinct from a refusal. That is why the
    // expected value is an optional around the identifier.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
      // Pins the "no hash" identifier to the number 0.
      EXPECT_EQ(static_cast<int>(*got),
                *c.want == HashId::kNone ? 0 : static_cast<int>(*c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "no default hash alg for spec");
    }
  }
  // The identifiers are fixed numbers.
  EXPECT_EQ(static_cast<int>(HashId::kSha3_224), 10);
  EXPECT_EQ(static_cast<int>(HashId::kSha3_512), 13);
  // Sizes are the bit lengths divided by eight: 224 / 8 = 28 and, for SHA3-384 below, 384 / 8 =
  // 48.
  EXPECT_EQ(HashSize(HashId::kSha3_224), 28u);
  EXPECT_EQ(HashBytes(HashId::kSha3_384, kMessage).size(), 48u);
}

}  // namespace
}  // namespace qo::keys
