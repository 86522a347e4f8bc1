#include "base/form.h"

#include <optional>

namespace qo::form {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Each byte that `keep` keeps stays; a blank becomes "+" when `plus` says so;
// every other byte becomes "%XX".
template <typename Keep>
std::string Escape(std::string_view text, Keep keep, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  return Escape(text, Unreserved, true);
}

std::string PathEscape(std::string_view segment) {
  return Escape(
      segment,
      [](unsigned char c) {
        return Unreserved(c) ||
               std::string_view("$&+:=@").find(static_cast<char>(c)) !=
                   std::string_view::npos;
      },
      false);
}

std::string Encode(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, bool* malformed) {
  Values values;
  if (malformed) *malformed = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (malformed) *malformed = true;
      continue;
    }
    size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      if (malformed) *malformed = true;
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string First(const Values& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace qo::form
