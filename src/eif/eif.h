// Enclave image files: the layout, and the parse of an image into its
// sections, its measurements (PCR0, PCR1, PCR2 and, when signed, PCR8) and
// its signature. The parse streams the image through one buffer; only the
// signature and metadata sections are kept.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "crypto/ossl.h"

namespace qo::eif {

inline constexpr std::string_view kMagic{".eif"};
inline constexpr size_t kHeaderSize = 548;
inline constexpr size_t kSectionCountOffset = 26;
inline constexpr size_t kOffsetTableOffset = 28;
inline constexpr size_t kSizeTableOffset = 284;
inline constexpr size_t kCRCOffset = 544;
inline constexpr size_t kMaxSections = 32;
inline constexpr size_t kSectionHeaderSize = 12;
inline constexpr size_t kChunkSize = 65536;

enum SectionType : uint16_t {
  kKernel = 1,
  kCmdline = 2,
  kRamdisk = 3,
  kSignature = 4,
  kMetadata = 5,
};

// "Kernel", "Cmdline", "Ramdisk", "Signature", "Metadata" or "Unknown(n)".
std::string SectionTypeName(uint16_t type);

using Digest384 = std::array<uint8_t, 48>;

// SHA-384 of 48 zero bytes and the digest: a register extended once.
Digest384 TPMExtend(const Digest384& digest);

struct Section {
  std::string type;
  uint64_t size = 0;
};

struct Info {
  uint16_t version = 0;
  std::string arch;
  std::vector<Section> sections;
  // "PCR0", "PCR1", "PCR2" always; "PCR8" when the signature's
  // certificate decodes. Lower-case hex.
  std::map<std::string, std::string> measurements;
  bool is_signed = false;
  bool crc_valid = false;
  std::string metadata;
  crypto::X509Ptr signing_cert;
  std::string sig_data;
};

// Reads an image from the reader to its end.
Result<Info> Parse(Reader& image);

// PCR8 and the certificate of the first signature entry: the bytes of the
// first PEM block of its certificate, of any type, give PCR8; those bytes as
// an X.509 certificate give the certificate. Never a failure: what does not
// decode is left absent.
void ParseSigningCert(std::string_view sig_data, Info& info);

}  // namespace qo::eif
