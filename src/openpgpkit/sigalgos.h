// How a signer is asked for an OpenPGP signature and how its raw output
// becomes the algorithm's fields of a signature packet, by the signing
// key's public-key algorithm.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::openpgpkit {

inline constexpr uint8_t kPubKeyAlgoECDSA = 19;
inline constexpr uint8_t kPubKeyAlgoEdDSALegacy = 22;
inline constexpr uint8_t kPrimaryAlgorithmRSA = 1;
inline constexpr uint8_t kPrimaryAlgorithmECDSA = 19;
inline constexpr uint8_t kPrimaryAlgorithmEd25519 = 22;

struct SignatureAlgo {
  // Takes the OpenPGP hash id of the digest; returns the hash the signer is
  // told was applied, or none (the signer signs the octets as given).
  std::function<std::optional<uint8_t>(uint8_t hash)> signer_opts;
  // Takes the signer's raw output; returns the MPIs of the signature.
  std::function<Result<std::string>(std::string_view raw)> encode_sig;
};

// Rows for 1 (RSA), 19 (ECDSA) and 22 (EdDSA, legacy form).
const std::map<uint8_t, SignatureAlgo>& SignatureAlgos();

// A DER SEQUENCE of r and s as two MPIs.
Result<std::string> EncodeECDSASignature(std::string_view der);
// A 64-octet Ed25519 signature as the MPIs of R and S.
Result<std::string> EncodeEdDSASignature(std::string_view raw);

}  // namespace qo::openpgpkit
