// SSH public-key export: lines read by ssh-keygen, in binding order, and the
// refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "crypto/nist.h"
#include "keys/model/public_key.h"
#include "keys/pubexport.h"
#include "keys/support/keymodel_support.h"

namespace qo::pubexport {
namespace {

using ::testing::HasSubstr;
using namespace ::qo::keys::testing;
using crypto::NistCurve;
using crypto::ByteView;
using crypto::Bytes;

// Builds a binding whose form is a private key but which carries only the spec and the serialized
// public half, taken here as the input for the export. The key id is optional; left empty, it
// shows up as the blank in the "key : " errors expected by Refusals.
issuancev1::MaterialBinding KeyBinding(const keys::keysv1::Spec& spec,
                                       const keys::RuntimeKey& public_key,
                                       std::string key_id = "") {
  auto serialized = keys::PublicRuntimeToSerializedKey(spec, public_key);
  // Throws because gtest's ASSERT macros need a function returning void; the exception still fails
  // the calling test.
  if (!serialized) throw std::runtime_error(serialized.error().Text());
  issuancev1::MaterialBinding binding;
  binding.set_key_id(key_id);
  auto* pk = binding.mutable_form()->mutable_private_key();
  *pk->mutable_spec() = spec;
  pk->set_public_key(serialized->data());
  return binding;
}

// Calling mutable_secret() is enough: in protobuf it marks the field as present even though the
// message stays empty.
issuancev1::MaterialBinding SecretBinding() {
  issuancev1::MaterialBinding binding;
  binding.mutable_form()->mutable_secret();
  return binding;
}

// Drops the BEGIN and END lines and joins the rest, so that a comparison does not depend on where
// the PEM text is wrapped.
std::string PemBody(const std::string& pem) {
  std::string body;
  for (const std::string& line : Split(pem, "\n")) {
    if (line.empty() || HasPrefix(line, "-----")) continue;
    body += line;
  }
  return body;
}

std::string B64(ByteView bytes) {
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(PubExport, SshKeygenReadsEveryLineInOrder) {
  keys::EcdsaPrivateKey p256 = MakeEcdsa(NistCurve::kP256);
  keys::EcdsaPrivateKey p384 = MakeEcdsa(NistCurve::kP384);
  keys::EcdsaPrivateKey p521 = MakeEcdsa(NistCurve::kP521);
  keys::Ed25519PrivateKey ed = MakeEd25519();
  // Seven bindings go in and five lines must come out: the secret and the binding with no form sit
  // between keys, so skipping them must not disturb the order of the others.
  google::protobuf::RepeatedPtrField<issuancev1::MaterialBinding> bindings;
  *bindings.Add() = KeyBinding(SpecRsaSignature(), TestRsa().Public());
  *bindings.Add() = SecretBinding();
  *bindings.Add() = KeyBinding(SpecEcdsa(keys::keysv1::ECDSA_NIST_P256), p256.Public());
  *bindings.Add() = KeyBinding(SpecEcdsa(keys::keysv1::ECDSA_NIST_P384), p384.Public());
  *bindings.Add() = issuancev1::MaterialBinding();  // no form
  *bindings.Add() = KeyBinding(SpecEcdsa(keys::keysv1::ECDSA_NIST_P521), p521.Public());
  *bindings.Add() = KeyBinding(SpecEd25519(), ed.Public());

  auto out = AuthorizedKeys(bindings);
  ASSERT_TRUE(out) << out.error().Text();
  std::vector<std::string> lines = Split(*out, "\n");
  ASSERT_EQ(lines.size(), 6u);  // five lines, each ended by a newline
  EXPECT_EQ(lines.back(), "");
  // Removes the empty piece after the last newline, leaving lines[0] to lines[4] for the five
  // keys.
  lines.pop_back();

  TempDir dir;
  std::string all = dir.Write(
      "keys.pub",
      ByteView(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
  // With -l, ssh-keygen prints one row per key in the file, holding the bit size, the fingerprint
  // and the key type in brackets.
  ShellResult listed = RunShell("ssh-keygen -lf " + all);
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> fingerprints = Split(listed.output, "\n");
  // A lower bound, not an exact count, since the newline ending the output leaves an extra empty
  // piece after the split.
  ASSERT_GE(fingerprints.size(), 5u) << listed.output;
  // Sizes alone do not identify a row: P-256 and Ed25519 both show 256, so want_kinds is checked
  // as well. Both arrays follow the binding order with the skipped bindings left out.
  const char* want_types[] = {"2048 SHA256:", "256 SHA256:", "384 SHA256:",
                              "521 SHA256:", "256 SHA256:"};
  const char* want_kinds[] = {"(RSA)", "(ECDSA)", "(ECDSA)", "(ECDSA)",
                              "(ED25519)"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_THAT(fingerprints[i], ::testing::StartsWith(want_types[i]));
    EXPECT_THAT(fingerprints[i], HasSubstr(want_kinds[i]));
    // The fingerprint is SHA-256 of the blob, unpadded Base64.
    std::vector<std::string> fields = Split(lines[i], " ");
    // Just the type name and the Base64 blob; a trailing key comment would make a third field.
    ASSERT_EQ(fields.size(), 2u);
    auto blob = Base64Decode(fields[1]);
    ASSERT_TRUE(blob);
    auto digest = crypto::Sha256Sum(ByteView(
        reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
    std::string want_fp = Base64Encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), 32),
        Base64Alphabet::kStandard, false);
    // The space at the end pins the end of the fingerprint, so a longer value that merely starts
    // with want_fp does not match.
    EXPECT_THAT(fingerprints[i], HasSubstr("SHA256:" + want_fp + " "));
  }

  // ssh-keygen turns each RSA and ECDSA line back into the key's
  // SubjectPublicKeyInfo (it has no PKCS #8 form for Ed25519).
  std::vector<crypto::Pkey> pkeys = {TestRsa().Public().pkey,
                                     p256.Public().pkey(), p384.Public().pkey(),
                                     p521.Public().pkey()};
  // pkeys matches the first four lines by index; the Ed25519 line is the fifth and is checked
  // after the loop.
  for (size_t i = 0; i < pkeys.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Split removed the newline, so it is put back to give the file a complete line.
    std::string line = lines[i] + "\n";
    std::string file = dir.Write(
        "one.pub",
        ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    ShellResult pem = RunShell("ssh-keygen -e -m PKCS8 -f " + file);
    ASSERT_EQ(pem.status, 0) << pem.output;
    auto spki = crypto::MarshalPkix(pkeys[i]);
    ASSERT_TRUE(spki);
    EXPECT_EQ(PemBody(pem.output), B64(*spki));
  }
  EXPECT_THAT(lines[4], ::testing::StartsWith("ssh-ed25519 "));
}

// Having nothing to export is a success with an empty string, not an error. The list here holds
// pointers, and a null entry is skipped just as a secret is.
TEST(PubExport, EmptyAndSecretOnlyGiveNothing) {
  std::vector<const issuancev1::MaterialBinding*> none;
  auto out = AuthorizedKeys(none);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  issuancev1::MaterialBinding secret = SecretBinding();
  std::vector<const issuancev1::MaterialBinding*> secrets = {&secret, nullptr};
  out = AuthorizedKeys(secrets);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
}

// Both keys have the same type, so only the exact key bytes can show that the order was kept.
TEST(PubExport, TwoEd25519LinesInOrder) {
  keys::Ed25519PrivateKey a = MakeEd25519();
  keys::Ed25519PrivateKey b = MakeEd25519();
  issuancev1::MaterialBinding ba = KeyBinding(SpecEd25519(), a.Public());
  issuancev1::MaterialBinding bb = KeyBinding(SpecEd25519(), b.Public());
  std::vector<const issuancev1::MaterialBinding*> list = {&ba, &bb};
  auto out = AuthorizedKeys(list);
  ASSERT_TRUE(out);
  // Builds the expected SSH wire form by hand: each string follows a four-byte big-endian length,
  // 11 for the type name and 32 for the key. That makes 4 + 11 + 4 + 32 = 51 bytes, which encode
  // to 68 Base64 characters with no padding.
  auto blob = [](const Bytes& key) {
    Bytes wire = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd',
                  '2', '5', '5', '1', '9', 0, 0, 0, 32};
    wire.insert(wire.end(), key.begin(), key.end());
    return wire;
  };
  EXPECT_EQ(*out, "ssh-ed25519 " + B64(blob(a.Public().bytes)) + "\n" +
                      "ssh-ed25519 " + B64(blob(b.Public().bytes)) + "\n");
}

TEST(PubExport, Refusals) {
  issuancev1::MaterialBinding ok = KeyBinding(SpecEd25519(), MakeEd25519().Public());
  // The key id is raw bytes, and the error shows it in lower-case hex: 0x0a 0xff becomes "0aff".
  issuancev1::MaterialBinding k1 =
      KeyBinding(SpecEcdsa(keys::keysv1::ECDSA_SEC_P256K1),
                 MakeSecp256k1().Public(), std::string("\x0a\xff", 2));
  // Keeps the Ed25519 spec of the good binding but swaps in a five-byte key, so it fails while the
  // public key is being converted, before any SSH encoding.
  issuancev1::MaterialBinding mismatch = ok;
  mismatch.set_key_id("\x01");
  mismatch.mutable_form()->mutable_private_key()->set_public_key("short");
  issuancev1::MaterialBinding ed448 = KeyBinding(SpecEd448(), MakeEd448().Public());
  issuancev1::MaterialBinding mldsa = KeyBinding(
      SpecMlDsa(crypto::mldsa::Params::kMlDsa44),
      *keys::PublicKeyOf(MakeMlDsa(crypto::mldsa::Params::kMlDsa44)));
  issuancev1::MaterialBinding ecdh = KeyBinding(
      SpecEcdh(NistCurve::kP256), *MakeEcdh(NistCurve::kP256).Public());
  struct Case {
    std::string name;
    const issuancev1::MaterialBinding* binding;
    std::string error;
  };
  // The texts tell two stages apart: "converting public key" for bytes that do not fit the spec,
  // and "unsupported key type for ssh export" for well-formed keys that have no SSH form here.
  // secp256k1 is refused by its curve, the others by their key type.
  std::vector<Case> cases = {
      {"secp256k1", &k1,
       "key 0aff: unsupported key type for ssh export: ssh: only P-256, P-384 "
       "and P-521 EC keys are supported"},
      {"mismatch", &mismatch,
       "key 01: converting public key: public key must be of 32 bytes"},
      {"Ed448", &ed448,
       "key : unsupported key type for ssh export: ssh: unsupported key type "
       "Ed448 public key"},
      {"ML-DSA", &mldsa,
       "key : unsupported key type for ssh export: ssh: unsupported key type "
       "ML-DSA-44 public key"},
      {"ECDH", &ecdh,
       "key : unsupported key type for ssh export: ssh: unsupported key type "
       "NIST ECDH public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good line before the failing binding is not returned either.
    std::vector<const issuancev1::MaterialBinding*> list = {&ok, c.binding};
    auto out = AuthorizedKeys(list);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
  // Calls the encoder directly, because through a binding a key of the wrong length is already
  // refused at conversion, as the mismatch case shows. 31 bytes is one short of the required 32.
  auto short_ed = EncodeSshPublicKey(keys::Ed25519PublicKey{Bytes(31)});
  ASSERT_FALSE(short_ed);
  EXPECT_EQ(short_ed.error().Text(), "ssh: invalid size 31 for Ed25519 public key");
}

}  // namespace
}  // namespace qo::pubexport
