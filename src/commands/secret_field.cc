#include "commands/secret_field.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace qo::commands {
namespace {

// The members of a JSON object with their raw texts, or nullopt when the
// text is not one object. Scans the text so that each member keeps its JSON
// exactly as written.
std::optional<std::map<std::string, std::string>> Members(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Walk the top-level object by hand, cutting out each value's bytes.
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                               text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  auto skip_string = [&] {
    ++i;  // the opening quote
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  };
  auto skip_value = [&] {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        skip_string();
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) return;
        --depth;
        ++i;
        if (depth == 0) return;
        continue;
      }
      if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' ||
                         c == '\r')) {
        return;
      }
      ++i;
    }
  };
  skip_ws();
  ++i;  // '{'
  while (true) {
    skip_ws();
    if (i >= text.size() || text[i] == '}') break;
    size_t key_start = i;
    skip_string();
    std::string key = nlohmann::json::parse(text.substr(key_start, i - key_start))
                          .get<std::string>();
    skip_ws();
    ++i;  // ':'
    skip_ws();
    size_t value_start = i;
    skip_value();
    out[key] = std::string(text.substr(value_start, i - value_start));
    skip_ws();
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

std::string_view DefaultKey(SecretUseCase use) {
  switch (use) {
    case SecretUseCase::kPassword: return "password";
    case SecretUseCase::kNote: return "note";
    case SecretUseCase::kAccount: return "credential";
    default: return "";
  }
}

}  // namespace

Result<std::string> SecretField(std::string_view value, SecretUseCase use,
                                std::string_view key, std::string_view hint) {
  std::optional<std::map<std::string, std::string>> members = Members(value);
  if (!members) return Failf("the secret's value is not a JSON object");
  std::vector<std::string> names;
  for (const auto& [name, raw] : *members) names.push_back(name);
  std::string list = Join(names, ", ");
  std::string want(key);
  if (want.empty()) want = std::string(DefaultKey(use));
  if (want.empty()) {
    if (members->size() != 1) {
      return Failf("the secret holds the keys {}: pick one with {}", list, hint);
    }
    return members->begin()->second;
  }
  auto it = members->find(want);
  if (it == members->end()) {
    return Failf("the secret has no key {}. It holds {}", Quote(want), list);
  }
  return it->second;
}

std::string FieldText(std::string_view raw) {
  nlohmann::json parsed = nlohmann::json::parse(raw, nullptr, false);
  if (parsed.is_string()) return parsed.get<std::string>();
  if (parsed.is_null()) return "";
  return std::string(raw);
}

}  // namespace qo::commands
