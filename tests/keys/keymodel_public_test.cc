// Public keys: round trips of every family, the byte lengths of the fixed
// forms, the refusals, and keys read by the openssl tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/eddsa.h"
#include "keys/model/public_key.h"
#include "keys/support/keymodel_support.h"

namespace qo::keys {
namespace {

using ::testing::HasSubstr;
using namespace ::qo::keys::testing;
using crypto::NistCurve;

// One row of the round-trip table: the spec to write the key under, the public key itself and the
// serialized size expected for that pair. The spec matters as much as the key, since the same kind
// of point gets a different encoding under ECDH and ECDSA.
struct PublicCase {
  std::string name;
  keysv1::Spec spec;
  RuntimeKey key;
  size_t length;  // 0: variable (DER)
};

// Derives the public half and throws when that fails. The ASSERT macros can't be used here because
// they need a function that returns void, whereas an exception works inside the table's
// initializer expressions and googletest reports it as a failure.
RuntimeKey PublicOf(const RuntimeKey& key) {
  auto pub = PublicKeyOf(key);
  if (!pub) throw std::runtime_error(pub.error().Text());
  return *pub;
}

// Builds fresh keys at each call. The sizes follow from the encodings. An ECDH key is an
// uncompressed point of 1 + 2 * 32 = 65 bytes on P-256, and 1 + 2 * 66 = 133 on P-521, whose
// 521-bit coordinates need 66 bytes each. An ECDSA key on a NIST curve adds the DER wrapping
// around that point, so P-256 takes 26 + 65 = 91. Under secp256k1 the point is compressed to a
// prefix byte and x, which makes 33.
std::vector<PublicCase> AllPublicCases() {
  std::vector<PublicCase> cases;
  cases.push_back({"X25519", SpecX25519(), PublicOf(MakeX25519()), 32});
  cases.push_back({"X448", SpecX448(), PublicOf(MakeX448()), 56});
  cases.push_back({"ECDH P-256", SpecEcdh(NistCurve::kP256),
                   PublicOf(MakeEcdh(NistCurve::kP256)), 65});
  cases.push_back({"ECDH P-384", SpecEcdh(NistCurve::kP384),
                   PublicOf(MakeEcdh(NistCurve::kP384)), 97});
  cases.push_back({"ECDH P-521", SpecEcdh(NistCurve::kP521),
                   PublicOf(MakeEcdh(NistCurve::kP521)), 133});
  cases.push_back({"Ed25519", SpecEd25519(), PublicOf(MakeEd25519()), 32});
  cases.push_back({"Ed448", SpecEd448(), PublicOf(MakeEd448()), 57});
  cases.push_back({"ECDSA P-256", SpecEcdsa(keysv1::ECDSA_NIST_P256),
                   PublicOf(MakeEcdsa(NistCurve::kP256)), 91});
  cases.push_back({"ECDSA P-384", SpecEcdsa(keysv1::ECDSA_NIST_P384),
                   PublicOf(MakeEcdsa(NistCurve::kP384)), 120});
  cases.push_back({"ECDSA P-521", SpecEcdsa(keysv1::ECDSA_NIST_P521),
                   PublicOf(MakeEcdsa(NistCurve::kP521)), 158});
  cases.push_back({"secp256k1", SpecEcdsa(keysv1::ECDSA_SEC_P256K1),
                   PublicOf(MakeSecp256k1()), 33});
  // The length stays 0 for RSA because the DER size depends on the modulus and exponent. The same
  // test key goes in twice, once for each of the two RSA specs.
  cases.push_back({"RSA signature", SpecRsaSignature(), PublicOf(TestRsa()), 0});
  cases.push_back(
      {"RSA encryption", SpecRsaEncryption(), PublicOf(TestRsa()), 0});
  cases.push_back({"ML-DSA-44", SpecMlDsa(crypto::mldsa::Params::kMlDsa44),
                   PublicOf(MakeMlDsa(crypto::mldsa::Params::kMlDsa44)), 1312});
  cases.push_back({"ML-DSA-65", SpecMlDsa(crypto::mldsa::Params::kMlDsa65),
                   PublicOf(MakeMlDsa(crypto::mldsa::Params::kMlDsa65)), 1952});
  cases.push_back({"ML-DSA-87", SpecMlDsa(crypto::mldsa::Params::kMlDsa87),
                   PublicOf(MakeMlDsa(crypto::mldsa::Params::kMlDsa87)), 2592});
  cases.push_back(
      {"ML-KEM-512", SpecMlKem(crypto::mlkem::ParameterSet::k512),
       PublicOf(MakeMlKem(crypto::mlkem::ParameterSet::k512)), 800});
  cases.push_back(
      {"ML-KEM-768", SpecMlKem(crypto::mlkem::ParameterSet::k768),
       PublicOf(MakeMlKem(crypto::mlkem::ParameterSet::k768)), 1184});
  cases.push_back(
      {"ML-KEM-1024", SpecMlKem(crypto::mlkem::ParameterSet::k1024),
       PublicOf(MakeMlKem(crypto::mlkem::ParameterSet::k1024)), 1568});
  // The SLH-DSA numbers run from 1 to 12, and the result is dereferenced unchecked because each of
  // them must name a set; the refusal tests use 0 and 13, the values just outside. The expected
  // size is taken from the crypto library instead of a literal, so these rows check that the two
  // agree.
  for (int v = 1; v <= 12; ++v) {
    auto params = *crypto::SlhDsaParamsFromNumber(v);
    cases.push_back({std::string(crypto::SlhDsaName(params)), SpecSlhDsa(v),
                     PublicOf(MakeSlhDsa(params)),
                     crypto::SlhDsaPublicKeySize(params)});
  }
  return cases;
}

// Writes each key under its spec, then reads the result back with nothing but the serialized
// message, so the spec stored there must be enough to choose the parser. A failed ASSERT leaves
// the whole test, and the trace then names the row it stopped at.
TEST(KeyModelPublic, EveryFamilyRoundTripsWithItsLength) {
  for (const PublicCase& c : AllPublicCases()) {
    SCOPED_TRACE(c.name);
    auto written = PublicRuntimeToSerializedKey(c.spec, c.key);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_TRUE(written->is_public());
    // Generated protobuf messages have no operator==, so the specs are compared through their
    // encoded bytes.
    EXPECT_EQ(written->spec().SerializeAsString(), c.spec.SerializeAsString());
    if (c.length != 0) {
      EXPECT_EQ(written->data().size(), c.length);
    }
    auto read = PublicSerializedKeyToRuntime(*written);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_TRUE(KeysEqual(*read, c.key))
        << KindName(*read) << " vs " << KindName(c.key);
  }
}

// Writing gives one form, the compressed point, while reading takes the compressed, uncompressed
// and hybrid forms of SEC 1. The round-trip test above covers reading the compressed one.
TEST(KeyModelPublic, Secp256k1IsCompressedAndReadInEveryForm) {
  Secp256k1PrivateKey k = MakeSecp256k1();
  auto written = PublicRuntimeToSerializedKey(
      SpecEcdsa(keysv1::ECDSA_SEC_P256K1), k.Public());
  ASSERT_TRUE(written);
  // The last byte of big-endian y holds its lowest bit. A y that ends in 0x5b is odd, so parity is
  // 1 and the prefix is 0x03; one that ends in 0x5a is even and gives 0x02.
  uint8_t parity = k.Public().y().back() & 1;
  EXPECT_EQ(static_cast<uint8_t>(written->data()[0]), parity ? 0x03 : 0x02);

  // The uncompressed form is 65 bytes: 0x04, x and y. It must give a key equal to the original, so
  // the form a key arrived in leaves no trace in the comparison.
  Bytes uncompressed = k.Public().UncompressedPoint();
  auto read = PublicSerializedKeyToRuntime(Serialized(
      SpecEcdsa(keysv1::ECDSA_SEC_P256K1), uncompressed, true));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(KeysEqual(*read, RuntimeKey(k.Public())));

  // A hybrid point also carries both coordinates, so changing the first byte of the uncompressed
  // form is enough. Its prefix is 0x06 for an even y and 0x07 for an odd one.
  Bytes hybrid = uncompressed;
  hybrid[0] = parity ? 0x07 : 0x06;
  EXPECT_TRUE(PublicSerializedKeyToRuntime(Serialized(
      SpecEcdsa(keysv1::ECDSA_SEC_P256K1), hybrid, true)));
  // The coordinates still lie on the curve here. The refusal therefore shows that the parity bit
  // in the prefix is compared with y and not ignored.
  hybrid[0] = parity ? 0x06 : 0x07;  // the wrong parity
  auto bad = PublicSerializedKeyToRuntime(
      Serialized(SpecEcdsa(keysv1::ECDSA_SEC_P256K1), hybrid, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parsing secp256k1 compressed public key: secp256k1: invalid "
            "public key");
}

// A table of refusals: what is written or read and the whole error text.
TEST(KeyModelPublic, WritingRefusals) {
  // These keys are valid in themselves and are shared by the rows below. A row fails because of
  // how its key and spec are paired, or because of the spec alone; the short Ed25519 key is the
  // exception and is built in its row.
  RuntimeKey p384 = MakeEcdsa(NistCurve::kP384).Public();
  RuntimeKey p256 = MakeEcdsa(NistCurve::kP256).Public();
  RuntimeKey k1 = MakeSecp256k1().Public();
  RuntimeKey ecdh384 = PublicOf(MakeEcdh(NistCurve::kP384));
  // This set and the SHAKE-128s set that spec number 2 declares both have 32-byte public keys. A
  // length check could not tell them apart, so the writer has to compare the parameter sets.
  RuntimeKey slh = PublicOf(MakeSlhDsa(crypto::SlhDsaParams::kSha2_128s));
  RuntimeKey ed = PublicOf(MakeEd25519());
  RuntimeKey mldsa44 = PublicOf(MakeMlDsa(crypto::mldsa::Params::kMlDsa44));
  // Calling a mutable_ accessor selects that branch of the spec even though nothing is filled in
  // below it. These specs therefore differ from an unset one, and the errors show how deep the
  // choice got: an empty eddsa is reported as Spec.signature, an empty signature as a nil
  // signature spec.
  keysv1::Spec eddsa_empty;
  eddsa_empty.mutable_signature()->mutable_eddsa();
  keysv1::Spec dh_empty;
  dh_empty.mutable_diffie_hellman();
  keysv1::Spec sig_empty;
  sig_empty.mutable_signature();
  keysv1::Spec kem_empty;
  kem_empty.mutable_key_encapsulation();
  keysv1::Spec asym_empty;
  asym_empty.mutable_asymmetric_encryption();
  struct Case {
    std::string name;
    keysv1::Spec spec;
    RuntimeKey key;
    std::string error;
  };
  // The texts show two stages. Where the spec leads to a known family, the error starts with
  // "failed to serialize key: " and concerns the curve, set, kind or length. Where no family can
  // be picked, it has no such prefix and names the spec. P-224 is reported by its enum name, while
  // 19 has no name and appears as a number.
  std::vector<Case> cases = {
      {"P-384 under P-256", SpecEcdsa(keysv1::ECDSA_NIST_P256), p384,
       "failed to serialize key: ECDSA public key is on P-384, spec declares "
       "P-256"},
      {"secp256k1 under P-256", SpecEcdsa(keysv1::ECDSA_NIST_P256), k1,
       "failed to serialize key: ECDSA public key is on secp256k1, spec "
       "declares P-256"},
      {"P-256 under secp256k1", SpecEcdsa(keysv1::ECDSA_SEC_P256K1), p256,
       "failed to serialize key: ECDSA public key is on P-256, spec declares "
       "secp256k1"},
      {"P-224", SpecEcdsa(keysv1::ECDSA_NIST_P224), p256,
       "failed to serialize key: unknown ECDSA curve: ECDSA_NIST_P224"},
      {"unnamed curve", SpecEcdsa(static_cast<keysv1::ECDSA>(19)), p256,
       "failed to serialize key: unknown ECDSA curve: 19"},
      {"ECDH P-384 under p256", SpecEcdh(NistCurve::kP256), ecdh384,
       "failed to serialize key: ECDH public key is on P-384, spec declares "
       "P-256"},
      {"SLH-DSA of another set", SpecSlhDsa(2), slh,
       "failed to serialize key: SLH-DSA public key is SLH-DSA-SHA2-128s, "
       "spec declares SLH-DSA-SHAKE-128s"},
      {"SLH-DSA value 0", SpecSlhDsa(0), slh,
       "failed to serialize key: slh-dsa parameter set is unspecified"},
      {"SLH-DSA value 13", SpecSlhDsa(13), slh,
       "failed to serialize key: unknown slh-dsa parameter set: 13"},
      {"wrong kind", SpecX25519(), ed,
       "failed to serialize key: expected X25519 key but got: Ed25519 public "
       "key"},
      {"ECDSA wrong kind", SpecEcdsa(keysv1::ECDSA_NIST_P256), ed,
       "failed to serialize key: expected ECDSA public key but got: Ed25519 "
       "public key"},
      {"ML-DSA other set", SpecMlDsa(crypto::mldsa::Params::kMlDsa65), mldsa44,
       "failed to serialize key: expected ML-DSA-65 public key but got: "
       "ML-DSA-44 public key"},
      {"short Ed25519", SpecEd25519(), Ed25519PublicKey{Bytes(31)},
       "failed to serialize key: key must be of 32 bytes"},
      {"no spec", keysv1::Spec(), ed, "unsupported spec <nil>"},
      {"symmetric", SpecAes(true), ed,
       "unsupported spec Spec.symmetric_encryption"},
      {"eddsa empty", eddsa_empty, ed, "unsupported spec Spec.signature"},
      {"dh empty", dh_empty, ed, "unsupported diffie hellman spec <nil>"},
      {"signature empty", sig_empty, ed, "unsupported signature spec <nil>"},
      {"kem empty", kem_empty, ed, "unsupported key encapsulation spec <nil>"},
      {"asym empty", asym_empty, ed,
       "unsupported asymmetric encryption spec <nil>"},
  };
  // A row that is written successfully has no error to read, so ASSERT_FALSE must come before the
  // text comparison. A wrong text is recorded and the loop goes on to the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = PublicRuntimeToSerializedKey(c.spec, c.key);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text(), c.error);
  }
}

TEST(KeyModelPublic, ReadingRefusals) {
  // A well-formed point on the wrong curve, 97 bytes where P-256 takes 65. It is later read under
  // a P-256 spec.
  Bytes p384_point = MakeEcdh(NistCurve::kP384).Public()->point();
  auto p384_pkix =
      crypto::MarshalPkix(MakeEcdsa(NistCurve::kP384).Public().pkey());
  auto rsa_pkix = crypto::MarshalPkix(TestRsa().pkey);
  // Both results are dereferenced in the table below, so the test has to stop here if either
  // encoding failed.
  ASSERT_TRUE(p384_pkix && rsa_pkix);
  Bytes p256_pkix = *crypto::MarshalPkix(MakeEcdsa(NistCurve::kP256).Public().pkey());
  // Dropping one byte leaves the outer DER length pointing past the end. Of the 91 bytes, two are
  // the header that announces 89 more, and only 88 of those remain.
  Bytes truncated(p256_pkix.begin(), p256_pkix.end() - 1);
  keysv1::Spec eddsa_empty;
  eddsa_empty.mutable_signature()->mutable_eddsa();
  keysv1::Spec dh_empty;
  dh_empty.mutable_diffie_hellman();
  struct Case {
    std::string name;
    keysv1::SerializedKey key;
    std::string error;  // the whole text, or its beginning when it ends in *
  };
  // Each input is meant to fail for one reason. The key marked private has the right 32 bytes, so
  // the flag alone refuses it. The 32-byte secp256k1 input starts with a good prefix but is one
  // byte short. The ML-KEM-512 key has its proper 800 bytes, but 0xff throughout decodes to
  // coefficients of 4095, above the modulus 3329.
  std::vector<Case> cases = {
      {"marked private", Serialized(SpecEd25519(), Bytes(32), false),
       "not a public key"},
      {"Ed25519 31", Serialized(SpecEd25519(), Bytes(31), true),
       "public key must be of 32 bytes"},
      {"Ed25519 33", Serialized(SpecEd25519(), Bytes(33), true),
       "public key must be of 32 bytes"},
      {"Ed448 56", Serialized(SpecEd448(), Bytes(56), true),
       "public key must be of 57 bytes"},
      {"X25519 31", Serialized(SpecX25519(), Bytes(31), true),
       "key must be of 32 bytes"},
      {"X448 57", Serialized(SpecX448(), Bytes(57), true),
       "key must be of 56 bytes"},
      {"P-384 point under p256",
       Serialized(SpecEcdh(NistCurve::kP256), p384_point, true),
       "parsing P256 ECDH public key: *"},
      {"empty P-521 point", Serialized(SpecEcdh(NistCurve::kP521), {}, true),
       "parsing P521 ECDH public key: *"},
      {"P-384 PKIX under P-256",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), *p384_pkix, true),
       "ECDSA public key is on P-384, spec declares P-256"},
      {"RSA PKIX under P-256",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), *rsa_pkix, true),
       "expected ECDSA public key but got: RSA public key"},
      {"truncated PKIX",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), truncated, true),
       "parsing ECDSA public key: *"},
      {"P-224", Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P224), {}, true),
       "unsupported ECDSA curve: ECDSA_NIST_P224"},
      {"secp256k1 short",
       Serialized(SpecEcdsa(keysv1::ECDSA_SEC_P256K1), Bytes(32, 2), true),
       "parsing secp256k1 compressed public key: secp256k1: invalid public "
       "key"},
      {"SLH-DSA 0", Serialized(SpecSlhDsa(0), Bytes(32), true),
       "slh-dsa parameter set is unspecified"},
      {"SLH-DSA 13", Serialized(SpecSlhDsa(13), Bytes(32), true),
       "unknown slh-dsa parameter set: 13"},
      {"SLH-DSA short", Serialized(SpecSlhDsa(1), Bytes(31), true), "*"},
      {"ML-DSA short",
       Serialized(SpecMlDsa(crypto::mldsa::Params::kMlDsa65), Bytes(1951),
                  true),
       "*"},
      {"ML-KEM unreduced",
       Serialized(SpecMlKem(crypto::mlkem::ParameterSet::k512),
                  Bytes(800, 0xff), true),
       "*"},
      {"eddsa empty", Serialized(eddsa_empty, Bytes(32), true),
       "unsupported spec Spec.signature"},
      {"dh empty", Serialized(dh_empty, Bytes(32), true),
       "unsupported diffie hellman spec <nil>"},
      {"no spec", Serialized(keysv1::Spec(), Bytes(32), true),
       "unsupported spec <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = PublicSerializedKeyToRuntime(c.key);
    ASSERT_FALSE(read);
    // The star is cut off and the rest must open the error text. A row that holds just "*" leaves
    // an empty prefix, which matches whatever text comes back, so such a row checks the refusal
    // and not its wording. An empty string is not allowed in the table, as back() needs a
    // character.
    if (c.error.back() == '*') {
      EXPECT_THAT(read.error().Text(),
                  ::testing::StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(read.error().Text(), c.error);
    }
  }
}

// Reading an Ed25519 key checks the length and keeps the bytes as they came. A successful read is
// thus no proof that the bytes decode to a point.
TEST(KeyModelPublic, AnyThirtyTwoBytesReadAsEd25519) {
  Bytes bytes(32, 0xff);  // not a valid point
  auto read =
      PublicSerializedKeyToRuntime(Serialized(SpecEd25519(), bytes, true));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<Ed25519PublicKey>(*read).bytes, bytes);
}

// Under an RSA spec the key kind comes from the DER structure, so an ECDSA structure yields an
// ECDSA key. Callers that need RSA must look at the variant they get back. The ECDSA specs behave
// differently: they refuse an RSA structure, as the reading refusals show.
TEST(KeyModelPublic, RsaSpecReturnsTheKindTheStructureHolds) {
  auto pkix = crypto::MarshalPkix(MakeEcdsa(NistCurve::kP256).Public().pkey());
  auto read = PublicSerializedKeyToRuntime(
      Serialized(SpecRsaSignature(), *pkix, true));
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::holds_alternative<EcdsaPublicKey>(*read));
}

// The DER form is what outside tools read: the same curve and point.
TEST(KeyModelPublic, OpensslReadsTheSubjectPublicKeyInfo) {
  TempDir dir;
  // The curve is named three ways: for the spec, for key generation and as openssl prints it. The
  // last differs from the usual name, for example prime256v1 for P-256.
  struct Curve {
    keysv1::ECDSA spec;
    NistCurve curve;
    std::string openssl_name;
  };
  for (const Curve& c : {Curve{keysv1::ECDSA_NIST_P256, NistCurve::kP256, "prime256v1"},
                         Curve{keysv1::ECDSA_NIST_P384, NistCurve::kP384, "secp384r1"},
                         Curve{keysv1::ECDSA_NIST_P521, NistCurve::kP521, "secp521r1"}}) {
    SCOPED_TRACE(c.openssl_name);
    EcdsaPrivateKey key = MakeEcdsa(c.curve);
    auto written = PublicRuntimeToSerializedKey(SpecEcdsa(c.spec), key.Public());
    ASSERT_TRUE(written);
    std::string file = dir.Write("pub.der", DataOf(*written));
    ShellResult r = RunShell("openssl pkey -pubin -inform DER -in " + file +
                             " -noout -text");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("ASN1 OID: " + c.openssl_name));
    // The point openssl prints, as hex without separators.
    std::string hex;
    // The search starts four characters on, past "pub:", because the b in that word is itself a
    // hex digit and would end up in the result. It stops before "ASN1 OID" for the same reason, as
    // A and 1 would count too.
    size_t pub = r.output.find("pub:");
    size_t end = r.output.find("ASN1 OID");
    ASSERT_NE(pub, std::string::npos);
    for (size_t i = pub + 4; i < end; ++i) {
      // The cast is needed because isxdigit is undefined for a negative char. Skipping other
      // characters removes the colons, spaces and line breaks that openssl puts between bytes.
      if (isxdigit(static_cast<unsigned char>(r.output[i]))) hex += r.output[i];
    }
    std::string want;
    // Two digits per byte keep leading zeros, so the first byte 0x04 becomes "04". Without the
    // padding the strings would differ in length.
    for (uint8_t b : key.Public().UncompressedPoint()) {
      want += fmt::format("{:02x}", b);
    }
    EXPECT_EQ(hex, want);
  }
}

}  // namespace
}  // namespace qo::keys
