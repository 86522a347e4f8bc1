// Signing an enclave image held in memory: the copy of the image with its
// signature section added, or replacing the one it had, always as the last
// section. The sections' table entries are rewritten in output order and
// the CRC recomputed; bytes after the last section are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace qo::eif {

// The signed image as pieces, in order: the new header, views of the held
// image's other sections, the new section's header and its data. The views
// point into the image and the section data given.
struct SignedPieces {
  std::string header;
  std::vector<std::string_view> sections;
  std::string signature_header;
  std::string_view signature_data;

  std::vector<std::string_view> All() const;
};

// Checks that the image can take a signature section, without building it:
// the header, every declared section within the image, and room in the
// table when no signature section is there to replace.
Status CheckAttachable(std::string_view image);

Result<SignedPieces> PlanAttachment(std::string_view image,
                                    std::string_view signature_data);

// Writes the signed image to `out`.
Status AttachSignature(std::string_view image, Writer& out,
                       std::string_view signature_data);

}  // namespace qo::eif
