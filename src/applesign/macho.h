// Mach-O files laid out for signing: the embedded signature superblob read
// and checked against the code (Verify), written again with a CMS signature in
// the room the layout left (Fill), and universal files split into their thin
// slices and joined again.
//
// Load commands follow the file's byte order; every blob of the signature is
// big-endian whatever that order is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::applesign::macho {

inline constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
inline constexpr uint32_t kCpuTypeArm64 = 0x0100000C;
inline constexpr uint32_t kLcCodeSignature = 0x1d;

struct Signature {
  std::string code_directory;  // the whole CodeDirectory blob
  std::string requirements;    // the whole requirements blob
  // SHA-256 of the CodeDirectory, all 32 bytes.
  std::string CDHash() const;
};

struct Stored {
  Signature signature;
  std::string identifier;
  std::string team_id;  // "" when the CodeDirectory names no team
  std::string cms;      // the CMS DER in the signature slot; empty when unsigned
  std::string CDHash() const { return signature.CDHash(); }
};

struct Slice {
  std::string path;
  std::string arch;  // "arm64" or "x86_64"
};

// The header of a thin Mach-O file.
struct Header {
  bool big_endian = false;
  bool is64 = false;
  uint32_t cpu_type = 0;
  uint32_t cpu_subtype = 0;  // with its capability bits
  uint32_t ncmds = 0;
  uint32_t sizeofcmds = 0;
};
// Parses the header at the start of `bytes` (32- or 64-bit, either order).
Result<Header> ParseHeader(std::string_view bytes);
// Whether the bytes start as a universal file (magic 0xcafebabe) with at
// least one architecture.
bool LooksUniversal(std::string_view bytes);

// The Mach-O name of a CPU type ("CpuArm64", "Cpu386", ...), else its
// decimal number.
std::string CpuName(uint32_t cpu_type);

// Reads and checks the embedded signature of a laid-out thin file.
Result<Stored> Verify(const std::string& path);
// The same over the file's bytes.
Result<Stored> VerifyBytes(std::string_view file);
// Writes the superblob again with `cms` in the signature slot, in place.
Status Fill(const std::string& path, std::string_view cms);
// Copies each architecture of a universal file into a new file in `dir`.
Result<std::vector<Slice>> SplitUniversal(const std::string& path, const std::string& dir);
// Writes a universal file of the slices, in order. The destination must not
// exist: it is created exclusively, never through a link.
Status JoinUniversal(const std::string& destination, const std::vector<Slice>& slices);

// Copies a file to a destination that must not exist yet (created
// exclusively, never through a link) with `mode`.
Status CopyFileExclusive(const std::string& source, const std::string& destination,
                         unsigned mode);

}  // namespace qo::applesign::macho
