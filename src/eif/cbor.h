// The CBOR that enclave image signatures use: a writer of the few shapes the
// signing structures need, in the shortest encodings with definite lengths,
// and a bounded reader of the image's signature section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::eif::cbor {

// Major types (RFC 8949).
inline constexpr uint8_t kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3,
                         kArray = 4, kMap = 5, kTag = 6, kSimple = 7;

// Nesting the reader follows when it skips a value it does not want.
inline constexpr int kMaxDepth = 16;

// An item head in its shortest form.
void Head(std::string& out, uint8_t major, uint64_t n);
void Text(std::string& out, std::string_view text);
void Bytes(std::string& out, std::string_view bytes);
// An array of unsigned integers, one for each byte.
void Uint8Array(std::string& out, std::string_view bytes);
void EmptyMap(std::string& out);

// The values of the first entry of a signature section: each a byte string
// or an array of unsigned integers, an integer up to 65,535 taken as its
// low byte. Absent members stay empty; other members are skipped.
struct SignatureEntry {
  std::optional<std::string> signing_certificate;
  std::optional<std::string> signature;
};

// Reads the first entry of the section's array of entries.
Result<SignatureEntry> ReadFirstSignatureEntry(std::string_view data);

}  // namespace qo::eif::cbor
