// Building and identifying hybrid key sets: key hash widths, golden header
// bytes, key set sums and the attached-key check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/sha3.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/support/hybrid_support.h"
#include "keys/support/keymodel_support.h"

namespace qo::hybridkeyset {
namespace {

namespace kt = ::qo::keys::testing;
using keys::HashId;
using ::testing::HasSubstr;
using testing::Hex;
using ::testing::StartsWith;
using testing::ViewOf;

// Takes the enum number rather than a name, so the tests can also pass curves that get no key
// hash, such as 5, which prints as ECDSA_NIST_B233.
keysv1::Spec EcdsaSpec(int curve) {
  return kt::SpecEcdsa(static_cast<keysv1::ECDSA>(curve));
}

// Runs a table of specs through RequiredKeyHashAlgoFromSpec. A row that wants kNone is a spec with
// no key hash; KeysWithoutAKeyHashAreRefused shows New turning such specs into errors.
TEST(KeyHashTest, WidthsByAlgorithm) {
  using P = crypto::mldsa::Params;
  using K = crypto::mlkem::ParameterSet;
  using C = crypto::NistCurve;
  keysv1::Spec eddsa_unset;
  // Calling the mutable accessor is enough to select EdDSA as the signature kind while its curve
  // stays at the default. That state must give kNone and not fall through to the Ed25519 width.
  eddsa_unset.mutable_signature()->mutable_eddsa();
  keysv1::Spec rsa_encryption = kt::SpecRsaEncryption();
  // The slhdsa rows sit on the edges of the ranges: 1 and 4 want SHA3-256, 5 and 8 SHA3-384, 9 and
  // 12 SHA3-512, with 0 and 13 just outside. Widths do not line up across families: mldsa44 wants
  // SHA3-256 but mlkem512 wants SHA3-224, so a change to one family says nothing about another.
  struct Case {
    const char* name;
    keysv1::Spec spec;
    HashId want;
  } cases[] = {
      {"x25519", kt::SpecX25519(), HashId::kSha3_256},
      {"x448", kt::SpecX448(), HashId::kSha3_512},
      {"ecdh p256", kt::SpecEcdh(C::kP256), HashId::kSha3_256},
      {"ecdh p384", kt::SpecEcdh(C::kP384), HashId::kSha3_384},
      {"ecdh p521", kt::SpecEcdh(C::kP521), HashId::kSha3_512},
      {"ed25519", kt::SpecEd25519(), HashId::kSha3_256},
      {"ed448", kt::SpecEd448(), HashId::kSha3_512},
      {"eddsa unset", eddsa_unset, HashId::kNone},
      {"p224", EcdsaSpec(1), HashId::kSha3_224},
      {"p256", EcdsaSpec(2), HashId::kSha3_256},
      {"p384", EcdsaSpec(3), HashId::kSha3_384},
      {"p521", EcdsaSpec(4), HashId::kSha3_512},
      {"secp256k1", EcdsaSpec(15), HashId::kSha3_256},
      {"ecdsa unspecified", EcdsaSpec(0), HashId::kNone},
      {"b233", EcdsaSpec(5), HashId::kNone},
      {"p192k1", EcdsaSpec(13), HashId::kNone},
      {"brainpool512", EcdsaSpec(18), HashId::kNone},
      {"mldsa44", kt::SpecMlDsa(P::kMlDsa44), HashId::kSha3_256},
      {"mldsa65", kt::SpecMlDsa(P::kMlDsa65), HashId::kSha3_384},
      {"mldsa87", kt::SpecMlDsa(P::kMlDsa87), HashId::kSha3_512},
      {"slhdsa 0", kt::SpecSlhDsa(0), HashId::kNone},
      {"slhdsa 1", kt::SpecSlhDsa(1), HashId::kSha3_256},
      {"slhdsa 4", kt::SpecSlhDsa(4), HashId::kSha3_256},
      {"slhdsa 5", kt::SpecSlhDsa(5), HashId::kSha3_384},
      {"slhdsa 8", kt::SpecSlhDsa(8), HashId::kSha3_384},
      {"slhdsa 9", kt::SpecSlhDsa(9), HashId::kSha3_512},
      {"slhdsa 12", kt::SpecSlhDsa(12), HashId::kSha3_512},
      {"slhdsa 13", kt::SpecSlhDsa(13), HashId::kNone},
      {"rsa signature", kt::SpecRsaSignature(), HashId::kSha3_512},
      {"rsa encryption", rsa_encryption, HashId::kSha3_512},
      {"mlkem512", kt::SpecMlKem(K::k512), HashId::kSha3_224},
      {"mlkem768", kt::SpecMlKem(K::k768), HashId::kSha3_384},
      {"mlkem1024", kt::SpecMlKem(K::k1024), HashId::kSha3_512},
      {"aes", kt::SpecAes(true), HashId::kNone},
      {"empty", keysv1::Spec(), HashId::kNone},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names every row
  // that is off.
  for (const Case& c : cases) {
    EXPECT_EQ(RequiredKeyHashAlgoFromSpec(c.spec), c.want) << c.name;
  }
  // The pointer form has to accept null and answer as it does for an empty spec.
  EXPECT_EQ(RequiredKeyHashAlgoFromSpec(nullptr), HashId::kNone);
}

// An empty key list is valid input and not an error. The sum is taken over the header bytes, so
// with none of them it is a fixed 64-byte digest that can be pinned here.
TEST(NewTest, EmptySetIsTheEmptyHeaderAndItsSum) {
  auto made = New({});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(made->keyset.hybrid_key_set().empty());
  EXPECT_EQ(made->keyset.keys_size(), 0);
  EXPECT_EQ(Hex(made->sum),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  // A set with no keys encodes to nothing but the (empty) header field.
  EXPECT_EQ(made->keyset.SerializeAsString(), "");
}

// Ties the header encoding to an outside implementation: openssl must be able to read the key
// data, and the hash that New stores must equal the digest openssl computes over the same file.
// The test needs the openssl command on the machine.
TEST(NewTest, P256KeyInfoGoldenBytesAgainstOpenssl) {
  auto key = kt::MakeEcdsa(crypto::NistCurve::kP256);
  keysv1::SerializedKey pub =
      testing::PublicKey(kt::SpecEcdsa(keysv1::ECDSA_NIST_P256), key);
  kt::TempDir dir;
  std::string path = dir.Write("spki.der", ViewOf(pub.data()));
  // The data is the SubjectPublicKeyInfo that openssl reads, and its digest
  // is taken by openssl too.
  auto check =
      kt::RunShell("openssl pkey -pubin -inform DER -in " + path + " -noout");
  ASSERT_EQ(check.status, 0) << check.output;
  auto digest = kt::RunShell("openssl dgst -sha3-256 -r " + path);
  ASSERT_EQ(digest.status, 0) << digest.output;
  // With -r the digest comes first on the line, before the file name. SHA3-256 gives 32 bytes,
  // hence 64 hex digits.
  std::string want_hash = digest.output.substr(0, 64);

  auto made = New(std::vector<keysv1::SerializedKey>{pub});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::string key_info = made->header.keys(0).SerializeAsString();
  // 0a20 is field 1 with 32 bytes, the hash. 1204 is field 2 with 4 bytes, the spec, in which 1202
  // opens the signature message and 0802 sets its ECDSA curve to 2, P-256. That makes 2 + 32 + 6 =
  // 40 bytes, the 0x28 in the header check below.
  EXPECT_EQ(Hex(ViewOf(key_info)), "0a20" + want_hash + "120412020802");
  // The header is the one KeyInfo as field 1; the set carries those bytes.
  EXPECT_EQ(made->keyset.hybrid_key_set(), "\x0a\x28" + key_info);
  EXPECT_EQ(made->sum, KeySetSum(ViewOf(made->keyset.hybrid_key_set())));
  ASSERT_EQ(made->keyset.keys_size(), 1);
  EXPECT_EQ(made->keyset.keys(0).index(), 0u);
  // The attached key is the serialized data byte for byte; wrapping or re-encoding it would break
  // the match with the hash in the header.
  EXPECT_EQ(made->keyset.keys(0).key(), pub.data());
  // Zero is the unset value, and the golden bytes above accordingly stop after the spec.
  EXPECT_EQ(made->header.keys(0).default_digest_algorithm(), 0u);
}

// The parameter set is chosen by which empty message is present: 1204 opens the signature, 1a02
// the ML-DSA message, and 1a00 is a field 3 of length zero. Dropping that empty field would lose
// the choice, and these bytes are part of what the key set sum covers.
TEST(NewTest, MlDsa87SpecEncoding) {
  EXPECT_EQ(
      Hex(ViewOf(
          kt::SpecMlDsa(crypto::mldsa::Params::kMlDsa87).SerializeAsString())),
      "12041a021a00");
}

// Mixes KEM and signature keys in one set to show that the width is picked per key: 224, 384, 256
// and 256 bits give 28, 48, 32 and 32 bytes. Header entries keep the order of the input.
TEST(NewTest, HashLengthsFollowTheAlgorithm) {
  using K = crypto::mlkem::ParameterSet;
  std::vector<keysv1::SerializedKey> keys = {
      testing::PublicKey(kt::SpecMlKem(K::k512), kt::MakeMlKem(K::k512)),
      testing::PublicKey(kt::SpecMlKem(K::k768), kt::MakeMlKem(K::k768)),
      testing::PublicKey(kt::SpecEd25519(), kt::MakeEd25519()),
      testing::PublicKey(kt::SpecEcdsa(keysv1::ECDSA_SEC_P256K1),
                         kt::MakeSecp256k1()),
  };
  auto made = New(keys);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_EQ(made->header.keys_size(), 4);
  EXPECT_EQ(made->header.keys(0).hash().size(), 28u);
  EXPECT_EQ(made->header.keys(1).hash().size(), 48u);
  EXPECT_EQ(made->header.keys(2).hash().size(), 32u);
  EXPECT_EQ(made->header.keys(3).hash().size(), 32u);
  // The hash covers only the key data. The spec stands beside it in the KeyInfo and is not hashed
  // in.
  auto sha3_224 = crypto::Sha3_224(ViewOf(keys[0].data()));
  EXPECT_EQ(made->header.keys(0).hash(),
            std::string(sha3_224.begin(), sha3_224.end()));
  EXPECT_TRUE(CheckAttachedKeys(made->keyset).has_value());
}

// The refusal comes from the spec, so random bytes will do as key data. The message carries the
// spec in one-line text form, which makes the wording part of the contract.
TEST(NewTest, KeysWithoutAKeyHashAreRefused) {
  auto aes = New(std::vector<keysv1::SerializedKey>{
      kt::Serialized(kt::SpecAes(true), kt::RandomBytes(32), false)});
  ASSERT_FALSE(aes.has_value());
  EXPECT_EQ(aes.error().Text(),
            "no hash function for public key spec: \"symmetric_encryption { "
            "aes { block_mode { gcm { } } } }\"");
  auto b233 = New(std::vector<keysv1::SerializedKey>{
      kt::Serialized(EcdsaSpec(5), kt::RandomBytes(40), true)});
  ASSERT_FALSE(b233.has_value());
  EXPECT_EQ(b233.error().Text(),
            "no hash function for public key spec: \"signature { ecdsa: "
            "ECDSA_NIST_B233 }\"");
  // Calls the hash step directly: an empty spec is refused there too, and its text form is an
  // empty pair of quotes.
  auto empty = ComputeKeyHash(keysv1::Spec(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "no hash function for public key spec: \"\"");
}

// Holds a valid two-key public set. Tests alter copies of it, so the original stays usable as the
// good case.
class AttachedKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyset_ = testing::PublicSet(testing::DeviceMembers());
  }
  hksv1::HybridKeySetWithDetachedKeys keyset_;
};

TEST_F(AttachedKeysTest, MismatchesWrapTheSentinel) {
  // The unchanged set must pass first, or the failures below would prove nothing about the
  // changes.
  ASSERT_TRUE(CheckAttachedKeys(keyset_).has_value());

  auto dropped = keyset_;
  dropped.mutable_keys()->RemoveLast();
  auto swapped = keyset_;
  // Whole entries move, index fields included, so the entry with index 1 now stands at position 0.
  // The fault is reported by index, although the hash would not match either.
  swapped.mutable_keys()->SwapElements(0, 1);
  auto changed = keyset_;
  (*changed.mutable_keys(0)->mutable_key())[10] ^= 1;
  auto truncated = keyset_;
  // Count and indexes still agree, so only the hash can catch the short key. It is reported like a
  // flipped bit, without a message of its own about length.
  truncated.mutable_keys(1)->mutable_key()->resize(7);
  struct Case {
    const char* name;
    const hksv1::HybridKeySetWithDetachedKeys* keyset;
    const char* text;
  } cases[] = {
      {"dropped", &dropped, ": 2 keys declared, 1 attached"},
      {"swapped", &swapped, ": key 1 is attached at index 0"},
      {"changed", &changed, ": key 0"},
      {"truncated", &truncated, ": key 1"},
  };
  for (const Case& c : cases) {
    Status status = CheckAttachedKeys(*c.keyset);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().Text(),
              std::string(kErrAttachedKeyMismatch.text()) + c.text)
        << c.name;
    // The text alone would not show that the error wraps the sentinel; callers that test with Is
    // depend on it.
    EXPECT_TRUE(Is(status.error(), kErrAttachedKeyMismatch)) << c.name;
  }
}

TEST_F(AttachedKeysTest, UndecodableHeader) {
  auto broken = keyset_;
  // Field 1 announces five bytes but only one follows, so decoding fails before any key can be
  // compared. Hence the error must not match the mismatch sentinel.
  broken.set_hybrid_key_set("\x0a\x05\x01");
  Status status = CheckAttachedKeys(broken);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(),
              StartsWith("unmarshalling hybrid key set: "));
  EXPECT_FALSE(Is(status.error(), kErrAttachedKeyMismatch));
}

// The limit on the number of keys belongs to the verifier. New and CheckAttachedKeys accept 33
// keys, and PrepareVerifier then refuses the last one, whose index is 32 because indexes start at
// zero.
TEST(NewTest, MoreThanThirtyTwoKeysBuildButDoNotVerify) {
  std::vector<keysv1::SerializedKey> keys;
  for (int i = 0; i < 33; ++i) {
    keys.push_back(
        kt::Serialized(kt::SpecEd25519(), kt::RandomBytes(32), true));
  }
  auto made = New(keys);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(made->header.keys_size(), 33);
  EXPECT_EQ(made->keyset.keys(32).index(), 32u);
  EXPECT_TRUE(CheckAttachedKeys(made->keyset).has_value());
  auto verifier = PrepareVerifier(made->keyset);
  ASSERT_FALSE(verifier.has_value());
  EXPECT_EQ(verifier.error().Text(), "detached key index 32 is too large");
}

TEST(DecodeTest, OutsideBytes) {
  // Truncated and malformed encodings are refused, never over-read.
  for (const char* bytes : {"\x0a", "\x0a\x7f", "\x12\x03\x08", "\xff"}) {
    // This constructor stops at a zero byte, so a new case containing one would need an explicit
    // length. The present cases are a tag without a length, two lengths that run past the end, and
    // an unfinished varint.
    std::string s(bytes);
    EXPECT_FALSE(ParseKeySet(ViewOf(s)).has_value()) << Hex(ViewOf(s));
    EXPECT_FALSE(ParseSignature(ViewOf(s)).has_value()) << Hex(ViewOf(s));
  }
  // An empty header decodes to no keys.
  auto header = ParseHeader({});
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->keys_size(), 0);
}

}  // namespace
}  // namespace qo::hybridkeyset
