#include "keys/pubexport.h"

#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "base/base64.h"
#include "keys/model/public_key.h"

namespace qo::pubexport {

namespace {

// SSH wire writer: uint32 lengths, big-endian (RFC 4251).
class WireWriter {
 public:
  void String(crypto::ByteView bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<uint8_t>(n >> shift));
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void String(std::string_view text) {
    String(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()),
                            text.size()));
  }
  // A non-negative multiple-precision integer: minimal, with a zero byte in
  // front when the top bit is set; zero is the empty string.
  Status Mpint(const BIGNUM* n) {
    if (BN_is_negative(n)) return Fail(Error::New("ssh: negative integer"));
    crypto::Bytes bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    if (!bytes.empty() && (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
    String(crypto::ByteView(bytes));
    return Ok();
  }
  crypto::Bytes Take() { return std::move(out_); }

 private:
  crypto::Bytes out_;
};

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
  WireWriter w;
  w.String(std::string_view("ssh-rsa"));
  QO_TRY(w.Mpint(e));
  QO_TRY(w.Mpint(n));
  return SshPublicKey{"ssh-rsa", w.Take()};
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
  WireWriter w;
  w.String(std::string_view(type));
  w.String(curve);
  w.String(crypto::ByteView(key.UncompressedPoint()));
  return SshPublicKey{type, w.Take()};
}

Result<SshPublicKey> EncodeEd25519(const keys::Ed25519PublicKey& key) {
  if (key.bytes.size() != 32) {
    return Failf("ssh: invalid size {} for Ed25519 public key",
                 key.bytes.size());
  }
  WireWriter w;
  w.String(std::string_view("ssh-ed25519"));
  w.String(crypto::ByteView(key.bytes));
  return SshPublicKey{"ssh-ed25519", w.Take()};
}

std::string Hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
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
      return Fail(Wrapf(ssh.error(), "key {}", Hex(binding->key_id())));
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
