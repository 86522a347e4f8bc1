#include "connectedapp/awsarn.h"

namespace qo::awsarn {
namespace {

bool IsRoleNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '=' ||
         c == ',' || c == '.' || c == '@' || c == '-';
}

}  // namespace

std::optional<std::string> ParseRole(std::string_view arn) {
  constexpr std::string_view kPrefix = "arn:aws:iam::";
  constexpr std::string_view kRole = ":role";
  if (!arn.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = arn.substr(kPrefix.size());
  if (rest.size() < 12) return std::nullopt;
  std::string_view account = rest.substr(0, 12);
  for (char c : account) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  rest = rest.substr(12);
  if (!rest.starts_with(kRole)) return std::nullopt;
  rest = rest.substr(kRole.size());
  // The name holds no "/", so the path ends at the last one.
  size_t last = rest.rfind('/');
  if (!rest.starts_with('/') || last == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view path = rest.substr(0, last + 1);
  std::string_view name = rest.substr(last + 1);
  if (path.size() == 2) return std::nullopt;  // "//": the middle needs a byte
  for (char c : path) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (path.size() > kMaxRolePathLength) return std::nullopt;
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name) {
    if (!IsRoleNameChar(c)) return std::nullopt;
  }
  return std::string(account);
}

}  // namespace qo::awsarn
