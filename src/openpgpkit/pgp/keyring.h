// Key rings of transferable public keys (RFC 9580 section 10.1), read as
// gpg's import keeps them: v4 primaries of RSA, ECDSA or EdDSA; for every
// user ID its newest verified self-certification and its verified
// revocations; subkeys only with a verified binding (a signing subkey also
// with its back-signature), and their verified revocations. Certifications
// by other keys are passed over by issuer before any hashing. Secret-key
// packets refuse the ring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "openpgpkit/pgp/keys.h"
#include "openpgpkit/pgp/signature.h"

namespace qo::openpgpkit::pgp {

struct Identity {
  std::string user_id;
  size_t packet_index = 0;  // of its User ID packet among the key's packets
  std::optional<Signature> self_signature;  // the newest verified one
  std::vector<Signature> revocations;       // verified, by the primary
};

struct Subkey {
  PublicKey key;
  Signature binding;  // the newest verified one
  std::vector<Signature> revocations;
};

struct Entity {
  PublicKey primary;
  std::vector<Identity> identities;
  std::vector<Subkey> subkeys;
  std::vector<Signature> revocations;  // verified key revocations
  std::optional<Signature> direct;     // the newest verified direct-key one
};

// The keys of a binary key ring, one per primary key packet.
Result<std::vector<Entity>> ReadKeyRing(std::string_view binary);

// The same of an armored text ("-----BEGIN PGP", any block type); binary
// input is read as it is.
Result<std::vector<Entity>> ReadArmoredKeyRing(std::string_view text);

}  // namespace qo::openpgpkit::pgp
