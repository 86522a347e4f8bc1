#include "keys/support/keymodel_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "crypto/eddsa.h"

namespace qo::keys::testing {

namespace {

template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

}  // namespace

keysv1::Spec SpecX25519() {
  keysv1::Spec s;
  s.mutable_diffie_hellman()->mutable_ecdh()->mutable_x25519();
  return s;
}
keysv1::Spec SpecX448() {
  keysv1::Spec s;
  s.mutable_diffie_hellman()->mutable_ecdh()->mutable_x448();
  return s;
}
keysv1::Spec SpecEcdh(crypto::NistCurve curve) {
  keysv1::Spec s;
  auto* e = s.mutable_diffie_hellman()->mutable_ecdh();
  switch (curve) {
    case crypto::NistCurve::kP256:
      e->mutable_p256();
      break;
    case crypto::NistCurve::kP384:
      e->mutable_p384();
      break;
    case crypto::NistCurve::kP521:
      e->mutable_p521();
      break;
  }
  return s;
}
keysv1::Spec SpecEd25519() {
  keysv1::Spec s;
  s.mutable_signature()->mutable_eddsa()->mutable_ed25519();
  return s;
}
keysv1::Spec SpecEd448() {
  keysv1::Spec s;
  s.mutable_signature()->mutable_eddsa()->mutable_ed448();
  return s;
}
keysv1::Spec SpecEcdsa(keysv1::ECDSA curve) {
  keysv1::Spec s;
  s.mutable_signature()->set_ecdsa(curve);
  return s;
}
keysv1::Spec SpecRsaSignature() {
  keysv1::Spec s;
  s.mutable_signature()->mutable_rsa()->set_bits(2048);
  return s;
}
keysv1::Spec SpecRsaEncryption() {
  keysv1::Spec s;
  s.mutable_asymmetric_encryption()->mutable_rsa()->set_bits(2048);
  return s;
}
keysv1::Spec SpecMlDsa(crypto::mldsa::Params params) {
  keysv1::Spec s;
  auto* m = s.mutable_signature()->mutable_mldsa();
  switch (params) {
    case crypto::mldsa::Params::kMlDsa44:
      m->mutable_v44();
      break;
    case crypto::mldsa::Params::kMlDsa65:
      m->mutable_v65();
      break;
    case crypto::mldsa::Params::kMlDsa87:
      m->mutable_v87();
      break;
  }
  return s;
}
keysv1::Spec SpecMlKem(crypto::mlkem::ParameterSet set) {
  keysv1::Spec s;
  auto* m = s.mutable_key_encapsulation()->mutable_mlkem();
  switch (set) {
    case crypto::mlkem::ParameterSet::k512:
      m->mutable_v512();
      break;
    case crypto::mlkem::ParameterSet::k768:
      m->mutable_v768();
      break;
    case crypto::mlkem::ParameterSet::k1024:
      m->mutable_v1024();
      break;
  }
  return s;
}
keysv1::Spec SpecSlhDsa(int value) {
  keysv1::Spec s;
  s.mutable_signature()->set_slhdsa(static_cast<keysv1::SLHDSA>(value));
  return s;
}
keysv1::Spec SpecAes(bool gcm) {
  keysv1::Spec s;
  auto* aes = s.mutable_symmetric_encryption()->mutable_aes();
  if (gcm) {
    aes->mutable_block_mode()->mutable_gcm();
  } else {
    aes->mutable_block_mode()->mutable_cbc();
  }
  return s;
}

crypto::Random& TestRandom() {
  static const uint8_t seed[] = {'k', 'e', 'y', 'm', 'o', 'd', 'e', 'l'};
  static crypto::DeterministicRandom random(seed);
  return random;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  TestRandom().Fill(out);
  return out;
}

X25519Key MakeX25519() { return {crypto::ToSecure(RandomBytes(32))}; }
X448Key MakeX448() { return {crypto::ToSecure(RandomBytes(56))}; }
NistEcdhPrivateKey MakeEcdh(crypto::NistCurve curve) {
  return Must(NistEcdhPrivateKey::Generate(curve, TestRandom()));
}
Ed25519PrivateKey MakeEd25519() {
  return {Must(crypto::Ed25519PrivateKeyFromSeed(RandomBytes(32)))};
}
Ed448PrivateKey MakeEd448() {
  return {Must(crypto::Ed448PrivateKeyFromSeed(RandomBytes(57)))};
}
EcdsaPrivateKey MakeEcdsa(crypto::NistCurve curve) {
  return Must(EcdsaPrivateKey::Generate(curve, TestRandom()));
}
const RsaPrivateKey& TestRsa() {
  static const RsaPrivateKey key{Must(crypto::RsaGenerateKey(2048))};
  return key;
}
MlDsaWithSeed MakeMlDsa(crypto::mldsa::Params params) {
  return Must(MlDsaWithSeed::FromSeed(params, RandomBytes(32)));
}
MlKemWithSeed MakeMlKem(crypto::mlkem::ParameterSet set) {
  return Must(MlKemWithSeed::FromSeed(set, RandomBytes(64)));
}
SlhDsaPrivateKey MakeSlhDsa(crypto::SlhDsaParams params) {
  return Must(crypto::DecodeSlhDsaPrivateKey(
      params, RandomBytes(crypto::SlhDsaPrivateKeySize(params))));
}
Secp256k1PrivateKey MakeSecp256k1() {
  return Must(Secp256k1PrivateKey::New(RandomBytes(32)));
}

ByteView DataOf(const keysv1::SerializedKey& key) {
  return ByteView(reinterpret_cast<const uint8_t*>(key.data().data()),
                  key.data().size());
}

keysv1::SerializedKey Serialized(const keysv1::Spec& spec, ByteView data,
                                 bool is_public) {
  keysv1::SerializedKey out;
  *out.mutable_spec() = spec;
  out.set_data(data.data(), data.size());
  out.set_is_public(is_public);
  return out;
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qo-keymodel-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, ByteView data) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  return file;
}

ShellResult RunShell(const std::string& command) {
  ShellResult result;
  std::string full = "(" + command + ") 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.output.append(buffer, n);
  }
  int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace qo::keys::testing
