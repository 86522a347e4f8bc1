// The AWS config file edit that points a profile's credential_process at qo,
// on any file text. It may not crash; the edited section holds the wanted
// line (the edit applied again changes nothing); and the file keeps its
// lines, with at most a few added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "integrations/awsconfig.h"

namespace {

constexpr std::string_view kCommand = "/usr/bin/qo aws credential-process dev";

size_t CountLines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the profile and whether a region line is wanted.
  const std::string profile = (data[0] & 1) ? "default" : "dev";
  const std::string region = (data[0] & 2) ? "us-east-2" : "";
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  qo::integrations::ConfigEdit edit{"config", profile, std::string(kCommand), region, {}};
  qo::integrations::EditedConfig first = qo::integrations::EditConfig(text, edit);
  if (!first.changed) {
    if (!first.text.empty()) std::abort();
    return 0;
  }
  if (first.changes.changes.size() != 1) std::abort();
  // At most four lines are added (header, comment, command, region) and one
  // more to end a last line or part the new section from the rest.
  size_t before = CountLines(text), after = CountLines(first.text);
  if (after < before || after > before + 5) std::abort();
  // The file's old text is kept in front when a section is appended.
  if (first.changes.changes[0].starts_with("added [") &&
      first.text.compare(0, text.size(), text) != 0) {
    std::abort();
  }
  qo::integrations::EditedConfig again = qo::integrations::EditConfig(first.text, edit);
  if (again.changed) std::abort();
  return 0;
}
