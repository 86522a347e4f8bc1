// CRX3 extension packages: the signed data that a signer's key signs, its
// digest, the extension id, and the check of a package header that the
// service returns. The archive never leaves the device; only the digest of
// the signed data is sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace qo::crx3 {

inline constexpr size_t kCRXIDSize = 16;
using CRXID = std::array<uint8_t, kCRXIDSize>;
using Digest = std::array<uint8_t, 32>;

// The first 16 bytes of SHA-256 of the key's SubjectPublicKeyInfo DER.
CRXID IDOf(std::string_view spki_der);

// The encoded SignedData message holding the id: 0A 10 and the 16 bytes.
std::string SignedHeaderData(const CRXID& id);

// SHA-256 of "CRX3 SignedData" and a zero byte, the header data's length
// (32 bits, little-endian), the header data and the whole archive. A read
// failure gives "hashing archive: %w".
Result<Digest> DigestWithHeaderData(std::string_view header_data,
                                    Reader& archive);

// The signed-data digest for the key and the archive.
Result<Digest> DigestSignedData(std::string_view spki_der, Reader& archive);
// The same for an archive held in memory, hashed where it lies.
Digest DigestSignedData(std::string_view spki_der, std::string_view archive);

// The extension id of a CRX id: its 32 hex digits, 0-f written a-p.
std::string ExtensionID(const CRXID& id);

// Checks a CRX3 file prefix (everything before the archive): the magic
// "Cr24", version 3, a header length that is the rest of the prefix, a
// CrxFileHeader whose signed header data is this key's, an RSA or ECDSA
// SHA-256 proof by this key that verifies over the signed data by its digest,
// and every other proof of the header verifying with its own key.
Status CheckPrefix(std::string_view prefix, std::string_view spki_der,
                   const Digest& signed_data_digest);

}  // namespace qo::crx3
