#include "keys/pubexport.h"

#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "base/base64.h"
#include "base/hex.h"
#include "keys/model/public_key.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace qo::pubexport {

namespace {

crypto::Bytes BytesOf(const std::string& s) {
  return crypto::Bytes(s.begin(), s.end());
}

std::string_view View(crypto::ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()),
                          bytes.size());
}

// The big-endian magnitude of a non-negative integer.
Result<std::string> Magnitude(const BIGNUM* n) {
  if (BN_is_negative(n)) return Fail(Error::New("ssh: negative integer"));
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

Result<SshPublicKey> EncodeRsa(const keys::RsaPublicKey& key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool ok = key.pkey.BaseId() == EVP_PKEY_RSA &&
            EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) ==
                1 &&
            EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) ==
                1;
  crypto::BignumPtr np(n), ep(e);
  if (!ok) return Fail(crypto::OsslError("ssh: reading RSA key"));
  QO_ASSIGN_OR_RETURN(std::string e_bytes, Magnitude(e));
  QO_ASSIGN_OR_RETURN(std::string n_bytes, Magnitude(n));
  ssh::Writer w;
  w.String(ssh::kRsa).Mpint(e_bytes).Mpint(n_bytes);
  return SshPublicKey{std::string(ssh::kRsa), BytesOf(w.Bytes())};
}

Result<SshPublicKey> EncodeEcdsa(const keys::EcdsaPublicKey& key) {
  std::string_view curve;
  switch (key.curve()) {
    case keys::EcCurve::kP256:
      curve = "nistp256";
      break;
    case keys::EcCurve::kP384:
      curve = "nistp384";
      break;
    case keys::EcCurve::kP521:
      curve = "nistp521";
      break;
    default:
      return Fail(
          Error::New("ssh: only P-256, P-384 and P-521 EC keys are supported"));
  }
  std::string type = fmt::format("ecdsa-sha2-{}", curve);
  crypto::Bytes point = key.UncompressedPoint();
  ssh::Writer w;
  w.String(type).String(curve).String(View(point));
  return SshPublicKey{type, BytesOf(w.Bytes())};
}

Result<SshPublicKey> EncodeEd25519(const keys::Ed25519PublicKey& key) {
  if (key.bytes.size() != 32) {
    return Failf("ssh: invalid size {} for Ed25519 public key",
                 key.bytes.size());
  }
  ssh::Writer w;
  w.String(ssh::kEd25519).String(View(key.bytes));
  return SshPublicKey{std::string(ssh::kEd25519), BytesOf(w.Bytes())};
}

}  // namespace

std::string SshPublicKey::AuthorizedKeyLine() const {
  std::string line = type;
  line += ' ';
  line += Base64Encode(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  line += '\n';
  return line;
}

Result<SshPublicKey> EncodeSshPublicKey(const keys::RuntimeKey& key) {
  if (const auto* k = std::get_if<keys::RsaPublicKey>(&key)) return EncodeRsa(*k);
  if (const auto* k = std::get_if<keys::EcdsaPublicKey>(&key)) {
    return EncodeEcdsa(*k);
  }
  if (const auto* k = std::get_if<keys::Ed25519PublicKey>(&key)) {
    return EncodeEd25519(*k);
  }
  return Failf("ssh: unsupported key type {}", keys::KindName(key));
}

Result<SshPublicKey> SshPublicKeyForBinding(
    const issuancev1::PrivateKeyMaterial& material) {
  keys::keysv1::SerializedKey serialized;
  serialized.set_data(material.public_key());
  *serialized.mutable_spec() = material.spec();
  serialized.set_is_public(true);
  auto key = keys::PublicSerializedKeyToRuntime(serialized);
  if (!key) return Fail(Wrap(key.error(), "converting public key"));
  auto ssh = EncodeSshPublicKey(*key);
  if (!ssh) {
    return Fail(Wrap(ssh.error(), "unsupported key type for ssh export"));
  }
  return ssh;
}

Result<std::string> AuthorizedKeys(
    std::span<const issuancev1::MaterialBinding* const> bindings) {
  std::string out;
  for (const issuancev1::MaterialBinding* binding : bindings) {
    if (binding == nullptr || !binding->has_form() ||
        !binding->form().has_private_key()) {
      continue;
    }
    auto ssh = SshPublicKeyForBinding(binding->form().private_key());
    if (!ssh) {
      return Fail(Wrapf(ssh.error(), "key {}", HexEncode(binding->key_id())));
    }
    out += ssh->AuthorizedKeyLine();
  }
  return out;
}

Result<std::string> AuthorizedKeys(
    const google::protobuf::RepeatedPtrField<issuancev1::MaterialBinding>&
        bindings) {
  std::vector<const issuancev1::MaterialBinding*> pointers;
  pointers.reserve(static_cast<size_t>(bindings.size()));
  for (const auto& binding : bindings) pointers.push_back(&binding);
  return AuthorizedKeys(pointers);
}

}  // namespace qo::pubexport
