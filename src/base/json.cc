#include "base/json.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/base64.h"
#include "base/strings.h"

namespace qo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' &&
          b != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune rune = DecodeRune(s, i);
    if (rune.value == 0xFFFD && rune.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune.value == 0x2028 || rune.value == 0x2029) {
      out.append(s, start, i - start);
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += rune.width;
      start = i;
      continue;
    }
    i += rune.width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Go's encoding/json float form: the shortest digits that read back, in
// plain notation from 1e-6 up to 1e21 (digits past the shortest written as
// zeros, "1152921504606847000"), else with an exponent ("1e-7", "1e+21").
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses these; JSON has no form for them.
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f,
                           std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go writes at least two exponent digits, then drops a leading zero of
    // a negative exponent: "1e-07" becomes "1e-7".
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' &&
        text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
    } else {
      out += text;
    }
    return;
  }
  // Plain notation from the shortest digits.
  ShortestDecimal decimal = ShortestDigits(f);
  if (decimal.negative) out += '-';
  const std::string& digits = decimal.digits;
  const int exponent = decimal.exponent;
  const int nd = static_cast<int>(digits.size());
  const int dp = exponent + 1;  // digits before the point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[i] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[i];
  }
}

void AppendScalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendFloat(out, value.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      // Bytes as Go writes a []byte: standard base64.
      const auto& bytes = value.get_binary();
      AppendString(out, Base64Encode(std::string_view(
                            reinterpret_cast<const char*>(bytes.data()),
                            bytes.size())));
      break;
    }
    default:
      break;
  }
}

constexpr int kInline = -1;
constexpr int kCompact = -2;

// `indent` kInline: one line with ", " and ": "; kCompact: one line with no
// blanks; else that many blanks so far.
void AppendValue(std::string& out, const Json& value, int indent) {
  const bool pretty = indent >= 0;
  const char* comma = indent == kCompact ? "," : ", ";
  const char* colon = indent == kCompact ? ":" : ": ";
  const int inner = pretty ? indent + 2 : indent;
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level), ' ');
  };
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += pretty ? "," : comma;
      first = false;
      if (pretty) newline(indent + 2);
      AppendString(out, key);
      out += colon;
      AppendValue(out, member, inner);
    }
    if (pretty) newline(indent);
    out += '}';
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const Json& element : value) {
      if (!first) out += pretty ? "," : comma;
      first = false;
      if (pretty) newline(indent + 2);
      AppendValue(out, element, inner);
    }
    if (pretty) newline(indent);
    out += ']';
    return;
  }
  AppendScalar(out, value);
}

}  // namespace

std::string FormatJSON(const Json& value) {
  std::string out;
  AppendValue(out, value, 0);
  return out;
}

std::string FormatJSONInline(const Json& value) {
  std::string out;
  AppendValue(out, value, kInline);
  return out;
}

std::string FormatJSONCompact(const Json& value) {
  std::string out;
  AppendValue(out, value, kCompact);
  return out;
}

}  // namespace qo
