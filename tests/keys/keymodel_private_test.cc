// Private keys: round trips of every family, the forms written, the
// refusals, SEC 1 keys checked by the openssl tool, and openssl's NIST keys
// edited into invalid ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "crypto/eddsa.h"
#include "keys/model/private_key.h"
#include "keys/support/keymodel_support.h"

namespace qo::keys {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace ::qo::keys::testing;
using crypto::NistCurve;

// One key family for the round trip: the spec to write under, a matching key, and the expected
// length of the encoding.
struct PrivateCase {
  std::string name;
  keysv1::Spec spec;
  RuntimeKey key;
  size_t length;  // 0: variable (DER)
};

// The fixed lengths pin the raw encodings. ECDH scalars are padded to the full field size, so
// P-521 takes 66 bytes (521 bits rounded up). NIST ECDSA and RSA keys are written as DER, whose
// length is not checked.
std::vector<PrivateCase> AllPrivateCases() {
  std::vector<PrivateCase> cases;
  cases.push_back({"X25519", SpecX25519(), MakeX25519(), 32});
  cases.push_back({"X448", SpecX448(), MakeX448(), 56});
  cases.push_back({"ECDH P-256", SpecEcdh(NistCurve::kP256),
                   MakeEcdh(NistCurve::kP256), 32});
  cases.push_back({"ECDH P-384", SpecEcdh(NistCurve::kP384),
                   MakeEcdh(NistCurve::kP384), 48});
  cases.push_back({"ECDH P-521", SpecEcdh(NistCurve::kP521),
                   MakeEcdh(NistCurve::kP521), 66});
  cases.push_back({"Ed25519", SpecEd25519(), MakeEd25519(), 32});
  cases.push_back({"Ed448", SpecEd448(), MakeEd448(), 57});
  cases.push_back({"ECDSA P-256", SpecEcdsa(keysv1::ECDSA_NIST_P256),
                   MakeEcdsa(NistCurve::kP256), 0});
  cases.push_back({"ECDSA P-384", SpecEcdsa(keysv1::ECDSA_NIST_P384),
                   MakeEcdsa(NistCurve::kP384), 0});
  cases.push_back({"ECDSA P-521", SpecEcdsa(keysv1::ECDSA_NIST_P521),
                   MakeEcdsa(NistCurve::kP521), 0});
  // Unlike the NIST ECDSA keys, a secp256k1 key is written as its bare 32-byte scalar.
  cases.push_back({"secp256k1", SpecEcdsa(keysv1::ECDSA_SEC_P256K1),
                   MakeSecp256k1(), 32});
  // The same RSA key goes under both the signature and the encryption spec, since the key itself
  // does not record its purpose.
  cases.push_back({"RSA signature", SpecRsaSignature(), TestRsa(), 0});
  cases.push_back({"RSA encryption", SpecRsaEncryption(), TestRsa(), 0});
  for (auto p : {crypto::mldsa::Params::kMlDsa44, crypto::mldsa::Params::kMlDsa65,
                 crypto::mldsa::Params::kMlDsa87}) {
    // What is written is the 32-byte seed and not the expanded key, so the length is the same for
    // all three parameter sets.
    cases.push_back({std::string(crypto::mldsa::Name(p)), SpecMlDsa(p),
                     MakeMlDsa(p), 32});
  }
  for (auto s : {crypto::mlkem::ParameterSet::k512,
                 crypto::mlkem::ParameterSet::k768,
                 crypto::mlkem::ParameterSet::k1024}) {
    // The seed form again: 64 bytes whatever the parameter set.
    cases.push_back({std::string(crypto::mlkem::Name(s)), SpecMlKem(s),
                     MakeMlKem(s), 64});
  }
  // The numbers 1 to 12 are the twelve SLH-DSA parameter sets. The lookup is dereferenced without
  // a check, so the loop must stay in that range. Key sizes vary with the set, so the expected
  // length is computed.
  for (int v = 1; v <= 12; ++v) {
    auto params = *crypto::SlhDsaParamsFromNumber(v);
    cases.push_back({std::string(crypto::SlhDsaName(params)), SpecSlhDsa(v),
                     MakeSlhDsa(params), crypto::SlhDsaPrivateKeySize(params)});
  }
  return cases;
}

// Writes each key, reads the result back and compares it with the start. The read sees just the
// serialized message, so whatever the short forms leave out has to be derived again.
TEST(KeyModelPrivate, EveryFamilyRoundTrips) {
  for (const PrivateCase& c : AllPrivateCases()) {
    SCOPED_TRACE(c.name);
    auto written = PrivateRuntimeToSerializedKey(c.spec, c.key);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_FALSE(written->is_public());
    // Zero marks the DER encodings, where just the round trip is checked.
    if (c.length != 0) {
      EXPECT_EQ(written->data().size(), c.length);
    }
    auto read = PrivateSerializedKeyToRuntime(*written);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_TRUE(KeysEqual(*read, c.key))
        << KindName(*read) << " vs " << KindName(c.key);
  }
}

TEST(KeyModelPrivate, Ed25519IsWrittenAsItsSeed) {
  Ed25519PrivateKey key = MakeEd25519();
  auto written = PrivateRuntimeToSerializedKey(SpecEd25519(), key);
  ASSERT_TRUE(written);
  // The key in memory begins with the seed, and those first 32 bytes are the whole encoding.
  EXPECT_EQ(Bytes(DataOf(*written).begin(), DataOf(*written).end()),
            Bytes(key.bytes.begin(), key.bytes.begin() + 32));
  auto read = PrivateSerializedKeyToRuntime(*written);
  ASSERT_TRUE(read);
  // Compares the full key in memory, so reading must rebuild it exactly from the 32 bytes that
  // were written.
  EXPECT_EQ(std::get<Ed25519PrivateKey>(*read).bytes, key.bytes);
}

// The stored form is the seed, and a seed cannot be computed back from an expanded key. Writing
// such a key must therefore fail instead of falling back to another encoding.
TEST(KeyModelPrivate, SeedlessPostQuantumKeysCannotBeWritten) {
  MlDsaWithSeed with_seed = MakeMlDsa(crypto::mldsa::Params::kMlDsa65);
  // Parses the expanded bytes of a key that has a seed, which gives the same key with the seed
  // dropped.
  auto seedless = crypto::mldsa::PrivateKey::Parse(
      crypto::mldsa::Params::kMlDsa65, with_seed.key.bytes());
  ASSERT_TRUE(seedless);
  auto written = PrivateRuntimeToSerializedKey(
      SpecMlDsa(crypto::mldsa::Params::kMlDsa65), MlDsaPrivateKey{*seedless});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(),
            "failed to serialize key: expected MLDSA65WithSeed but got: "
            "ML-DSA-65 private key");

  MlKemWithSeed kem = MakeMlKem(crypto::mlkem::ParameterSet::k768);
  // Takes the set and both expanded keys from the seeded value but leaves out its seed, the ML-KEM
  // counterpart of the case above.
  written = PrivateRuntimeToSerializedKey(
      SpecMlKem(crypto::mlkem::ParameterSet::k768),
      MlKemPrivateKey{kem.set, kem.decapsulation_key, kem.encapsulation_key});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(),
            "failed to serialize key: expected MLKEM768WithSeed but got: "
            "ML-KEM-768 private key");
}

// A key is written only under a spec that fits it in kind and also in curve or parameter set. The
// error texts are compared in full, so they pin both what the spec wanted and what was given.
TEST(KeyModelPrivate, WritingRefusals) {
  // A valid Ed25519 key, used wherever a case needs a key of the wrong kind.
  RuntimeKey ed = MakeEd25519();
  struct Case {
    std::string name;
    keysv1::Spec spec;
    RuntimeKey key;
    std::string error;
  };
  // The refusals come in several forms: right kind but wrong curve or set, wrong kind, a public
  // key, a key of the wrong length, and a spec with no written form. The last two entries lack the
  // "failed to serialize key" prefix, because there the spec itself is refused whatever the key
  // is.
  std::vector<Case> cases = {
      {"P-384 under P-256", SpecEcdsa(keysv1::ECDSA_NIST_P256),
       MakeEcdsa(NistCurve::kP384),
       "failed to serialize key: ECDSA private key is on P-384, spec "
       "declares P-256"},
      {"P-256 under secp256k1", SpecEcdsa(keysv1::ECDSA_SEC_P256K1),
       MakeEcdsa(NistCurve::kP256),
       "failed to serialize key: ECDSA private key is on P-256, spec "
       "declares secp256k1"},
      {"Ed25519 under secp256k1", SpecEcdsa(keysv1::ECDSA_SEC_P256K1), ed,
       "failed to serialize key: expected Secp256k1PrivateKey but got: "
       "Ed25519 private key"},
      {"P-224", SpecEcdsa(keysv1::ECDSA_NIST_P224), MakeEcdsa(NistCurve::kP256),
       "failed to serialize key: unsupported ecdsa curve: ECDSA_NIST_P224"},
      {"ECDH P-521 under p384", SpecEcdh(NistCurve::kP384),
       MakeEcdh(NistCurve::kP521),
       "failed to serialize key: ECDH private key is on P-521, spec declares "
       "P-384"},
      {"SLH-DSA of another set", SpecSlhDsa(12),
       MakeSlhDsa(crypto::SlhDsaParams::kShake128s),
       "failed to serialize key: SLH-DSA private key is SLH-DSA-SHAKE-128s, "
       "spec declares SLH-DSA-SHAKE-256f"},
      {"SLH-DSA value 40", SpecSlhDsa(40),
       MakeSlhDsa(crypto::SlhDsaParams::kShake128s),
       "failed to serialize key: unknown slh-dsa parameter set: 40"},
      {"RSA wrong kind", SpecRsaEncryption(), ed,
       "failed to serialize key: expected RSA private key but got: Ed25519 "
       "private key"},
      {"ML-DSA other set", SpecMlDsa(crypto::mldsa::Params::kMlDsa87),
       MakeMlDsa(crypto::mldsa::Params::kMlDsa44),
       "failed to serialize key: expected MLDSA87WithSeed but got: "
       "MLDSA44WithSeed"},
      {"public key", SpecEd25519(), MakeEd25519().Public(),
       "failed to serialize key: expected Ed25519 private key but got: "
       "Ed25519 public key"},
      {"short X448", SpecX448(), X448Key{crypto::ToSecure(Bytes(55))},
       "failed to serialize key: key must be of 56 bytes"},
      {"AES", SpecAes(true), ed, "unsupported spec Spec.symmetric_encryption"},
      {"no spec", keysv1::Spec(), ed, "unsupported spec <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = PrivateRuntimeToSerializedKey(c.spec, c.key);
    // Fatal, since error() below is meaningful only for a failed result; SCOPED_TRACE names the
    // case in the report.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Text(), c.error);
  }
}

TEST(KeyModelPrivate, ReadingRefusals) {
  // Well-formed keys that are wrong only for the P-256 spec they are read under: one on another
  // curve, one of another kind. They show that a successful parse is not enough.
  auto p384_sec1 =
      crypto::MarshalEcPrivateKey(MakeEcdsa(NistCurve::kP384).pkey());
  auto rsa_pkcs8 = crypto::MarshalPkcs8(TestRsa().pkey);
  ASSERT_TRUE(p384_sec1 && rsa_pkcs8);
  auto p256_sec1 =
      *crypto::MarshalEcPrivateKey(MakeEcdsa(NistCurve::kP256).pkey());
  // Keeps the first 20 bytes, so the outer DER length promises more data than follows.
  Bytes truncated(p256_sec1.begin(), p256_sec1.begin() + 20);
  // Selects ML-KEM without naming a parameter set. The seed length is checked before the set: 63
  // bytes gives the length error, while 64 bytes gets past it and fails on the spec.
  keysv1::Spec kem_empty;
  kem_empty.mutable_key_encapsulation()->mutable_mlkem();
  // AES with no block mode chosen, in contrast to sym_empty below, where not even AES is chosen;
  // the two give different errors.
  keysv1::Spec aes_only;
  aes_only.mutable_symmetric_encryption()->mutable_aes();
  keysv1::Spec sym_empty;
  sym_empty.mutable_symmetric_encryption();
  // This value has the right length of 32 bytes, so it passes the length check that stops the
  // 31-byte case and is refused for its value.
  Bytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B,
                 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  struct Case {
    std::string name;
    keysv1::SerializedKey key;
    std::string error;  // the whole text, or its beginning when it ends in *
  };
  // Some cases pin the order of the checks. A key marked public is refused before its spec is
  // looked at, so both such entries give the same text. Under the CBC spec a 20-byte key fails on
  // its size, and only a valid 16-byte key gets as far as the unsupported mode.
  std::vector<Case> cases = {
      {"marked public", Serialized(SpecEd25519(), Bytes(32), true),
       "not a private key"},
      {"marked public without spec", Serialized(keysv1::Spec(), Bytes(3), true),
       "not a private key"},
      {"Ed25519 seed 31", Serialized(SpecEd25519(), Bytes(31), false),
       "private key must be of 32 bytes"},
      {"Ed448 seed 58", Serialized(SpecEd448(), Bytes(58), false),
       "private key must be of 57 bytes"},
      {"ML-DSA-65 seed 31",
       Serialized(SpecMlDsa(crypto::mldsa::Params::kMlDsa65), Bytes(31), false),
       "ML-DSA-65 seed is 31 bytes, want 32"},
      {"ML-KEM 63 with no set", Serialized(kem_empty, Bytes(63), false),
       "expected seed len to be 64 was 63"},
      {"ML-KEM 64 with no set", Serialized(kem_empty, Bytes(64), false),
       "unsupported spec Spec.key_encapsulation"},
      {"P-384 SEC 1 under P-256",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), *p384_sec1, false),
       "ECDSA private key is on P-384, spec declares P-256"},
      {"RSA PKCS #8 under P-256",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), *rsa_pkcs8, false),
       "expected ECDSA private key but got: RSA private key"},
      {"truncated SEC 1",
       Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), truncated, false),
       "parsing ECDSA private key: *"},
      {"P-224", Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P224), {}, false),
       "unsupported ecdsa curve: ECDSA_NIST_P224"},
      {"secp256k1 31",
       Serialized(SpecEcdsa(keysv1::ECDSA_SEC_P256K1), Bytes(31, 1), false),
       "parsing secp256k1 private key: invalid secp256k1 private scalar: got "
       "31 bytes, want 32"},
      {"secp256k1 order",
       Serialized(SpecEcdsa(keysv1::ECDSA_SEC_P256K1), order, false),
       "parsing secp256k1 private key: invalid secp256k1 private scalar: "
       "secp256k1: invalid secret key"},
      {"ECDH zero scalar",
       Serialized(SpecEcdh(NistCurve::kP256), Bytes(32), false),
       "parsing P256 ECDH private key: *"},
      {"ECDH short scalar",
       Serialized(SpecEcdh(NistCurve::kP521), Bytes(65, 1), false),
       "parsing P521 ECDH private key: *"},
      {"X25519 33", Serialized(SpecX25519(), Bytes(33), false),
       "key must be of 32 bytes"},
      {"SLH-DSA short", Serialized(SpecSlhDsa(5), Bytes(95), false), "*"},
      {"SLH-DSA 0", Serialized(SpecSlhDsa(0), Bytes(64), false),
       "slh-dsa parameter set is unspecified"},
      {"AES 20 bytes with cbc", Serialized(SpecAes(false), Bytes(20), false),
       "aes: invalid key size 20"},
      {"AES cbc", Serialized(SpecAes(false), Bytes(16), false),
       "unsupported spec Spec.symmetric_encryption"},
      {"AES without block mode", Serialized(aes_only, Bytes(16), false),
       "unsupported spec Spec.symmetric_encryption"},
      {"symmetric without aes", Serialized(sym_empty, Bytes(16), false),
       "unsupported symmetric encryption spec <nil>"},
      {"RSA truncated", Serialized(SpecRsaSignature(), Bytes(5, 0x30), false),
       "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = PrivateSerializedKeyToRuntime(c.key);
    ASSERT_FALSE(read);
    // A trailing star leaves the rest of the text open, for errors whose ending comes from a
    // library. A star alone leaves an empty prefix, which matches any text, so such a case checks
    // just that the key is refused. The expected text must not be empty, as back() needs a
    // character.
    if (c.error.back() == '*') {
      EXPECT_THAT(read.error().Text(),
                  StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(read.error().Text(), c.error);
    }
  }
}

// Without an algorithm in the spec the bytes come back unchanged as a SecretValue, of any length;
// three bytes are enough here. With an AES-GCM spec they become a ready cipher.
TEST(KeyModelPrivate, SecretsAndCiphers) {
  Bytes secret = {1, 2, 3};
  auto read = PrivateSerializedKeyToRuntime(
      Serialized(keysv1::Spec(), secret, false));
  ASSERT_TRUE(read);
  EXPECT_EQ(Bytes(std::get<SecretValue>(*read).bytes.begin(),
                  std::get<SecretValue>(*read).bytes.end()),
            secret);
  // Here the spec is never set, where the case above passes an empty one. The public flag is left
  // at its default of false, so the data counts as private.
  keysv1::SerializedKey no_spec;
  no_spec.set_data("abc");
  EXPECT_TRUE(std::holds_alternative<SecretValue>(
      *PrivateSerializedKeyToRuntime(no_spec)));

  // 24 bytes make an AES-192 key, so the reader is not limited to the 16 and 32 byte sizes.
  auto cipher = PrivateSerializedKeyToRuntime(
      Serialized(SpecAes(true), Bytes(24, 7), false));
  ASSERT_TRUE(cipher) << cipher.error().Text();
  EXPECT_EQ(std::get<AesGcmCipher>(*cipher).cipher.KeySize(), 24u);
}

// Private keys for the NIST curves are written as SEC 1, so the round trip never reaches the
// reader's PKCS #8 path; this test feeds it directly.
TEST(KeyModelPrivate, Pkcs8IsReadUnderTheNistSpecs) {
  EcdsaPrivateKey key = MakeEcdsa(NistCurve::kP256);
  auto pkcs8 = crypto::MarshalPkcs8(key.pkey());
  ASSERT_TRUE(pkcs8);
  auto read = PrivateSerializedKeyToRuntime(
      Serialized(SpecEcdsa(keysv1::ECDSA_NIST_P256), *pkcs8, false));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(KeysEqual(*read, key));
}

// The round trip would miss a mistake shared by writer and reader, so here openssl parses the
// written DER and checks the key.
TEST(KeyModelPrivate, OpensslChecksTheSec1Keys) {
  TempDir dir;
  for (auto [spec, curve] :
       {std::pair{keysv1::ECDSA_NIST_P256, NistCurve::kP256},
        std::pair{keysv1::ECDSA_NIST_P384, NistCurve::kP384},
        std::pair{keysv1::ECDSA_NIST_P521, NistCurve::kP521}}) {
    SCOPED_TRACE(crypto::CurveName(curve));
    auto written =
        PrivateRuntimeToSerializedKey(SpecEcdsa(spec), MakeEcdsa(curve));
    ASSERT_TRUE(written);
    // Each curve overwrites the same file, which is fine because openssl has finished with it
    // before the next turn.
    std::string file = dir.Write("key.der", DataOf(*written));
    // The -check option tests the consistency of the key, and -noout keeps the key itself from
    // being printed into the test output.
    ShellResult r = RunShell("openssl ec -inform DER -in " + file +
                             " -check -noout");
    EXPECT_EQ(r.status, 0) << r.output;
    // Asks for the verdict in words as well as for exit status 0.
    EXPECT_THAT(r.output, HasSubstr("EC Key valid."));
  }
}

// Keys made by openssl and edited by Python (tests/keys/testdata): the valid
// ones read, with the public key openssl derives; a scalar outside 1..n-1, a
// SEC 1 version other than 1 and a public point of another scalar are
// refused, in both encodings.
TEST(KeyModelPrivate, NistKeysFromOpensslAreValidated) {
  // The name serves twice: as the curve argument for openssl and the Python script, and as the
  // start of the expected error texts.
  struct Curve {
    keysv1::ECDSA spec;
    std::string name;
  };
  struct Case {
    // The variant is also the part of the file name after the encoding, so it must match what the
    // script writes.
    std::string variant;
    std::string error;  // empty: the key reads
  };
  // A text that begins with a space is completed with the curve name in front; the version errors
  // do not mention the curve and are used as they stand. In no-public the key lacks its optional
  // public point, which is allowed.
  const std::vector<Case> cases = {
      {"valid", ""},
      {"no-public", ""},
      {"d-zero", " private key is out of range (the scalar must be 1 to n-1)"},
      {"d-n", " private key is out of range (the scalar must be 1 to n-1)"},
      {"d-n-plus-5",
       " private key is out of range (the scalar must be 1 to n-1)"},
      {"version-0", "SEC 1 version 0, want 1"},
      {"version-2", "SEC 1 version 2, want 1"},
      {"other-public",
       " private key carries a public key that does not belong to it"},
  };
  for (const Curve& curve : {Curve{keysv1::ECDSA_NIST_P256, "P-256"},
                             Curve{keysv1::ECDSA_NIST_P384, "P-384"},
                             Curve{keysv1::ECDSA_NIST_P521, "P-521"}}) {
    TempDir dir;
    const std::string d = dir.path() + "/";
    // Creates one key as PKCS #8, converts it to SEC 1, and lets the script derive the variants
    // from that file. The steps are joined with &&, so a failure in any of them shows in the
    // status, and the assertion below stops the test before it looks for files that were never
    // made.
    ShellResult made = RunShell(
        "cd " + d + " && openssl genpkey -algorithm EC -pkeyopt "
        "ec_paramgen_curve:" + curve.name + " -outform DER -out pkcs8-valid.der"
        " && openssl ec -inform DER -in pkcs8-valid.der -outform DER"
        " -out sec1-valid.der && python3 " QO_SOURCE_DIR
        "/tests/keys/testdata/ec_private_variants.py " + curve.name +
        " sec1-valid.der .");
    ASSERT_EQ(made.status, 0) << made.output;
    // The reference value: the public key as openssl derives it from the valid key, in DER.
    ShellResult pub = RunShell("openssl pkey -inform DER -in " + d +
                               "pkcs8-valid.der -pubout -outform DER -out " +
                               d + "public.der");
    ASSERT_EQ(pub.status, 0) << pub.output;
    auto openssl_public = ReadFile(d + "public.der");
    ASSERT_TRUE(openssl_public);
    // Runs every variant through both encodings, so the checks on the scalar, the version and the
    // public point have to hold on the SEC 1 and the PKCS #8 path alike.
    for (const std::string encoding : {"sec1", "pkcs8"}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(curve.name + " " + encoding + " " + c.variant);
        // For example sec1-d-zero.der or pkcs8-other-public.der.
        auto data = ReadFile(d + encoding + "-" + c.variant + ".der");
        ASSERT_TRUE(data) << data.error().Text();
        auto read = PrivateSerializedKeyToRuntime(
            Serialized(SpecEcdsa(curve.spec),
                       ByteView(reinterpret_cast<const uint8_t*>(data->data()),
                                data->size()),
                       false));
        if (!c.error.empty()) {
          if (read) {
            // Recorded without leaving the test, so the remaining variants and curves still run.
            // The continue is needed because a successful read has no error text to compare.
            ADD_FAILURE() << "accepted";
            continue;
          }
          // For P-256 the scalar cases become "P-256 private key is out of range ...", while "SEC
          // 1 version 0, want 1" stays as it is. The match is on a substring, so text around it is
          // allowed.
          std::string want =
              c.error[0] == ' ' ? curve.name + c.error : c.error;
          EXPECT_THAT(read.error().Text(), HasSubstr(want));
          continue;
        }
        // Only valid and no-public get here; both must read.
        ASSERT_TRUE(read) << read.error().Text();
        // In the no-public variant the file holds no point, so the public key has to be computed
        // from the scalar.
        auto public_key = PublicKeyOf(*read);
        ASSERT_TRUE(public_key) << public_key.error().Text();
        auto spki = crypto::MarshalPkix(
            std::get<EcdsaPublicKey>(*public_key).pkey());
        ASSERT_TRUE(spki);
        // Both sides are DER of the same public key structure, so equal keys give identical bytes
        // and a plain comparison is enough.
        EXPECT_EQ(std::string(spki->begin(), spki->end()), *openssl_public);
      }
    }
  }
}

}  // namespace
}  // namespace qo::keys
