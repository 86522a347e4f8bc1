// Spec builders, key makers and a shell runner for the key model's tests.
#pragma once

#include <string>
#include <vector>

#include "crypto/random.h"
#include "keys/model/private_key.h"
#include "keys/model/public_key.h"
#include "keys/model/runtime_key.h"

namespace qo::keys::testing {

keysv1::Spec SpecX25519();
keysv1::Spec SpecX448();
keysv1::Spec SpecEcdh(crypto::NistCurve curve);
keysv1::Spec SpecEd25519();
keysv1::Spec SpecEd448();
keysv1::Spec SpecEcdsa(keysv1::ECDSA curve);
keysv1::Spec SpecRsaSignature();
keysv1::Spec SpecRsaEncryption();
keysv1::Spec SpecMlDsa(crypto::mldsa::Params params);
keysv1::Spec SpecMlKem(crypto::mlkem::ParameterSet set);
keysv1::Spec SpecSlhDsa(int value);
keysv1::Spec SpecAes(bool gcm);

// A private key of each family from a deterministic source.
crypto::Random& TestRandom();
Bytes RandomBytes(size_t n);
X25519Key MakeX25519();
X448Key MakeX448();
NistEcdhPrivateKey MakeEcdh(crypto::NistCurve curve);
Ed25519PrivateKey MakeEd25519();
Ed448PrivateKey MakeEd448();
EcdsaPrivateKey MakeEcdsa(crypto::NistCurve curve);
// One 2048-bit key, made once.
const RsaPrivateKey& TestRsa();
MlDsaWithSeed MakeMlDsa(crypto::mldsa::Params params);
MlKemWithSeed MakeMlKem(crypto::mlkem::ParameterSet set);
SlhDsaPrivateKey MakeSlhDsa(crypto::SlhDsaParams params);
Secp256k1PrivateKey MakeSecp256k1();

ByteView DataOf(const keysv1::SerializedKey& key);
keysv1::SerializedKey Serialized(const keysv1::Spec& spec, ByteView data,
                                 bool is_public);

// A private temporary folder removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, ByteView data) const;

 private:
  std::string path_;
};

struct ShellResult {
  int status = -1;  // the exit status, -1 when it did not run or end
  std::string output;  // stdout and stderr
};
ShellResult RunShell(const std::string& command);

}  // namespace qo::keys::testing
