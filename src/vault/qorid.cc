#include "vault/qorid.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/strings.h"

namespace qo::qorid {
namespace {

// At most four fields: the fourth keeps every later ":".
std::vector<std::string_view> Fields(std::string_view text) {
  // The result has at least one field, even for empty text; "a:b:c:d:e" gives a, b, c and "d:e".
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> fields;
  while (fields.size() < 3) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  fields.push_back(text);
  return fields;
}

Error Shape(std::string text) {
  return Error::WithCause(fmt::format("{}: {}", kErrInvalidFormat.text(), text),
                          Error::From(kErrInvalidFormat));
}

int Base62Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return -1;
}

}  // namespace

Result<QOR> ParseQOR(std::string_view text, std::string_view type,
                     size_t count) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.size() < 4 || fields[0] != "qor") {
    return Fail(Shape(Quote(text)));
  }
  // The type is tested before the identifiers, so a text of another type gives kErrWrongType even
  // when its identifiers are missing or too many.
  if (fields[2] != type) {
    return Fail(Error::WithCause(
        fmt::format("{}: expected {}, got {}", kErrWrongType.text(), Q(type),
                    Q(fields[2])),
        Error::From(kErrWrongType)));
  }
  if (fields[3].empty()) {
    return Fail(Shape(fmt::format("missing identifiers in {}", Q(text))));
  }
  QOR qor;
  qor.deployment = std::string(fields[1]);
  qor.ids = Split(fields[3], "/");
  if (qor.ids.size() != count) {
    return Fail(Shape(fmt::format("type {} expects {} identifiers, got {}",
                                  Q(type), count, qor.ids.size())));
  }
  return qor;
}

std::string KindOf(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  // The fourth field must exist but may be empty: "qor:d:vault:" gives "vault" here, though
  // ParseQOR refuses it.
  if (fields.size() == 4 && fields[0] == "qor") return std::string(fields[2]);
  return "";
}

std::string LastSegment(std::string_view text) {
  // A "/" wins even over a later ":", so "a/b:c" gives "b:c".
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    return std::string(text.substr(slash + 1));
  }
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    return std::string(text.substr(colon + 1));
  }
  return "";
}

Result<std::string> DecodeBase62(std::string_view text) {
  std::string out;  // built back to front, reversed at the end
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int value = Base62Value(text[i]);
    if (value < 0) {
      return Fail(Wrap(Errorf("illegal base62 data at input byte {}", i),
                       "base62 decode"));
    }
    // Fewer than 8 bits are pending here and at most 6 are added, so one byte per character is all
    // that can fill up. For "9D", 61 | 3 << 6 is 253 with 6 + 2 bits, which gives the single byte
    // 0xFD.
    acc |= static_cast<uint32_t>(value) << bits;
    if (i + 1 == text.size()) {
      bits += std::bit_width(static_cast<unsigned>(value));
    } else if ((value & 30) == 30) {
      // Only 30 and 31 ("e" and "f") pass this test; both fit in 5 bits, so nothing is cut off.
      bits += 5;
    } else {
      bits += 6;
    }
    if (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xff));
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::string> DecodeObfuscatedSnowflake(std::string_view text) {
  QO_ASSIGN_OR_RETURN(std::string bytes, DecodeBase62(text));
  // Empty text decodes without an error to 0 bytes, so it is this check that refuses it.
  if (bytes.size() != kVaultIDBytes) {
    return Fail(Shape(fmt::format("identifier is {} bytes, want {}",
                                  bytes.size(), kVaultIDBytes)));
  }
  return bytes;
}

}  // namespace qo::qorid
