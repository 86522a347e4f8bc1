// SSH public-key export: the private-key material bound to an issued record
// as authorized_keys lines ("<type> <base64 blob>\n", no comment).
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "crypto/ossl.h"
#include "keys/model/runtime_key.h"
#include "quellora/issuance/v1/material_binding.pb.h"
#include "quellora/issuance/v1/private_key_material.pb.h"

namespace qo::pubexport {

namespace issuancev1 = ::quellora::issuance::v1;

struct SshPublicKey {
  std::string type;   // "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519", ...
  crypto::Bytes blob;  // the SSH wire form

  // "<type> <base64 blob>\n".
  std::string AuthorizedKeyLine() const;
};

// The SSH form of an in-memory public key: RSA (RFC 4253), ECDSA on P-256,
// P-384 and P-521 (RFC 5656) and 32-byte Ed25519 keys (RFC 8709). Other
// kinds are refused.
Result<SshPublicKey> EncodeSshPublicKey(const keys::RuntimeKey& key);

// The SSH public key of a binding's private-key material (its spec and
// serialized public key).
Result<SshPublicKey> SshPublicKeyForBinding(
    const issuancev1::PrivateKeyMaterial& material);

// One line per binding that holds private-key material, in order; bindings
// that are null or hold anything else are skipped. The first failure ends
// the export with "key <hex key id>: <reason>" and no output.
Result<std::string> AuthorizedKeys(
    std::span<const issuancev1::MaterialBinding* const> bindings);
Result<std::string> AuthorizedKeys(
    const google::protobuf::RepeatedPtrField<issuancev1::MaterialBinding>&
        bindings);

}  // namespace qo::pubexport
