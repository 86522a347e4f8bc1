#include "eif/attach.h"

#include <zlib.h>

#include "base/byte_reader.h"
#include "eif/eif.h"

namespace qo::eif {
namespace {

struct Walked {
  uint64_t count = 0;
  // Each section whole (header and data), in file order, and its data size.
  std::vector<std::string_view> sections;
  std::vector<uint64_t> sizes;
  int last_signature = -1;
};

Result<Walked> Walk(std::string_view image) {
  if (image.size() < kHeaderSize) {
    return Failf("input too small: {} bytes", image.size());
  }
  if (image.substr(0, 4) != kMagic) return Failf("invalid EIF magic");
  Walked walked;
  walked.count = (static_cast<uint8_t>(image[kSectionCountOffset]) << 8) |
                 static_cast<uint8_t>(image[kSectionCountOffset + 1]);
  if (walked.count > kMaxSections) {
    return Failf("too many sections: {} (max {})", walked.count, kMaxSections);
  }
  ByteReader in(image.substr(kHeaderSize));
  for (uint64_t i = 0; i < walked.count; ++i) {
    std::string_view start = in.Rest();
    uint16_t type = 0, flags = 0;
    uint64_t size = 0;
    if (!in.ReadU16(&type) || !in.ReadU16(&flags) || !in.ReadU64(&size)) {
      return Failf("section {} header out of bounds", i);
    }
    if (!in.Skip(size)) return Failf("section {} data out of bounds", i);
    walked.sections.push_back(start.substr(0, kSectionHeaderSize + size));
    walked.sizes.push_back(size);
    if (type == kSignature) walked.last_signature = static_cast<int>(i);
  }
  if (walked.last_signature < 0 && walked.count >= kMaxSections) {
    return Failf("no room for additional section: {}/{}", walked.count,
                 kMaxSections);
  }
  return walked;
}

void PutBigEndian(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  }
}

uLong Crc(uLong crc, std::string_view data) {
  return crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
}

}  // namespace

std::vector<std::string_view> SignedPieces::All() const {
  std::vector<std::string_view> all;
  all.push_back(header);
  all.insert(all.end(), sections.begin(), sections.end());
  all.push_back(signature_header);
  all.push_back(signature_data);
  return all;
}

Status CheckAttachable(std::string_view image) {
  QO_TRY(Walk(image));
  return Ok();
}

Result<SignedPieces> PlanAttachment(std::string_view image,
                                    std::string_view signature_data) {
  QO_ASSIGN_OR_RETURN(Walked walked, Walk(image));
  SignedPieces pieces;
  pieces.header.assign(image.substr(0, kHeaderSize));
  pieces.signature_data = signature_data;

  // Every section but the one replaced, in file order, then the new one;
  // entries 0 to count-1 name them in that order.
  uint64_t offset = kHeaderSize;
  uint64_t entry = 0;
  for (size_t i = 0; i < walked.sections.size(); ++i) {
    if (static_cast<int>(i) == walked.last_signature) continue;
    PutBigEndian(pieces.header, kOffsetTableOffset + 8 * entry, offset, 8);
    PutBigEndian(pieces.header, kSizeTableOffset + 8 * entry, walked.sizes[i], 8);
    // Neighbouring sections stay one view.
    std::string_view section = walked.sections[i];
    if (!pieces.sections.empty() &&
        pieces.sections.back().data() + pieces.sections.back().size() ==
            section.data()) {
      pieces.sections.back() = std::string_view(
          pieces.sections.back().data(),
          pieces.sections.back().size() + section.size());
    } else {
      pieces.sections.push_back(section);
    }
    offset += section.size();
    ++entry;
  }
  PutBigEndian(pieces.header, kOffsetTableOffset + 8 * entry, offset, 8);
  PutBigEndian(pieces.header, kSizeTableOffset + 8 * entry,
               signature_data.size(), 8);
  PutBigEndian(pieces.header, kSectionCountOffset, entry + 1, 2);

  pieces.signature_header.assign(kSectionHeaderSize, '\0');
  PutBigEndian(pieces.signature_header, 0, kSignature, 2);
  PutBigEndian(pieces.signature_header, 4, signature_data.size(), 8);

  uLong crc = Crc(0, std::string_view(pieces.header).substr(0, kCRCOffset));
  for (std::string_view section : pieces.sections) crc = Crc(crc, section);
  crc = Crc(crc, pieces.signature_header);
  crc = Crc(crc, signature_data);
  PutBigEndian(pieces.header, kCRCOffset, crc, 4);
  return pieces;
}

Status AttachSignature(std::string_view image, Writer& out,
                       std::string_view signature_data) {
  QO_ASSIGN_OR_RETURN(SignedPieces pieces,
                      PlanAttachment(image, signature_data));
  if (auto w = out.Write(pieces.header); !w) {
    return Fail(Wrap(w.error(), "write header"));
  }
  for (std::string_view section : pieces.sections) {
    if (auto w = out.Write(section); !w) {
      return Fail(Wrap(w.error(), "write sections"));
    }
  }
  if (auto w = out.Write(pieces.signature_header); !w) {
    return Fail(Wrap(w.error(), "write signature header"));
  }
  if (auto w = out.Write(pieces.signature_data); !w) {
    return Fail(Wrap(w.error(), "write signature data"));
  }
  return Ok();
}

}  // namespace qo::eif
