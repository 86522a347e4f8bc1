/*
 * Encodes name and value pairs as a form body, escaping each on its own so that the "=" and "&"
 * between them stay unambiguous.
 */
#include "aws/query.h"

namespace qo::aws {

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F and becomes "%2F". The unsigned cast above keeps these
      // indexes from going negative.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out.push_back('&');
    out += Escape(name);
    out.push_back('=');
    out += Escape(value);
  }
  return out;
}

}  // namespace qo::aws
