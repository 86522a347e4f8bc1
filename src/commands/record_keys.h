// The keys of key-bearing records: the public keys a record's issuance
// binds, the name of a key's algorithm, the choice of one key by a flag,
// and the algorithm words of signing-key records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "quellora/issuance/v1/attested.pb.h"
#include "quellora/keys/v1/spec.pb.h"
#include "quellora/rawsign/v1/signing_key_algorithm.pb.h"
#include "vault/vault.h"

namespace qo::commands {

// One public key of a record.
struct PublicKey {
  std::string key_id;      // lower-case hex of the binding's key id
  std::string algorithm;   // SpecName of its spec
  std::string public_key;  // the bytes as the record stores them
  std::string pem;         // "PUBLIC KEY" block; empty when x509 has no form
};

// {"key_id", "algorithm", "public_key" (base64), "pem" when not empty}.
Json PublicKeyJSON(const PublicKey& key);

// The private-key bindings of the record's issuance, in order (absent:
// none). `pem` is set for RSA, ECDSA on P-256, P-384 and P-521, and Ed25519
// keys only. Fails with "decoding the record: %w".
Result<std::vector<PublicKey>> PublicKeys(
    const ::quellora::issuance::v1::Attested* attested);

// The algorithm path of a spec: at each level the first populated field's
// name; a message goes down, an enum adds its value's name in lower case and
// stops, anything else stops. Joined with "/" ("signature/eddsa/ed25519").
std::string SpecName(const ::quellora::keys::v1::Spec& spec);

// The id bytes of the record's key that the flag `flag` names by its
// lower-case hex id, or of its only key when the flag is empty.
Result<std::string> RecordKeyID(frame::Invocation& inv,
                                const vault::Browser& browser,
                                const vault::Target& target,
                                std::string_view flag);

// A signing-key algorithm word ("ed25519", "ECDSA_P256", ...); "--alg %q:
// want <the 23 words>" otherwise.
Result<::quellora::rawsign::v1::SigningKeyAlgorithm> ParseAlgorithm(
    std::string_view word);

}  // namespace qo::commands
