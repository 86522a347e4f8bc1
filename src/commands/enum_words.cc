#include "commands/enum_words.h"

#include <algorithm>

#include "base/strings.h"

namespace qo::commands {

Result<int> EnumWord(std::string_view flag, std::string_view word,
                     std::string_view prefix,
                     const google::protobuf::EnumDescriptor& type) {
  std::string name(prefix);
  for (char c : word) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  const google::protobuf::EnumValueDescriptor* value =
      type.FindValueByName(name);
  if (value != nullptr && value->number() != 0) return value->number();
  std::string words;
  for (const std::string& w : EnumWords(prefix, type)) {
    if (!words.empty()) words += ", ";
    words += w;
  }
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  return Failf("--{} {}: want {}", flag, Quote(word), words);
}

std::vector<std::string> EnumWords(std::string_view prefix,
                                   const google::protobuf::EnumDescriptor& type) {
  std::vector<const google::protobuf::EnumValueDescriptor*> values;
  for (int i = 0; i < type.value_count(); ++i) {
    if (type.value(i)->number() != 0) values.push_back(type.value(i));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const auto* a, const auto* b) {
                     return a->number() < b->number();
                   });
  std::vector<std::string> out;
  for (const auto* value : values) {
    std::string_view name = value->name();
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    std::string w;
    for (char c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      w += c;
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace qo::commands
