// A record in the classic JSON form (every kind of member the form has) and
// its exact text, shared by the tests of the form and of the stores that
// keep records in it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/classic_json.h"
#include "base/timefmt.h"

namespace qo::testing {

struct ClassicSample {
  std::string name;
  std::vector<uint8_t> blob;
  Time at{};
  Duration span{};
  std::map<std::string, int> tags;
  std::vector<std::string> list;
  static constexpr auto ClassicFields() {
    using classicjson::Field;
    return std::tuple{Field("Name", &ClassicSample::name), Field("Blob", &ClassicSample::blob),
                      Field("At", &ClassicSample::at), Field("Span", &ClassicSample::span),
                      Field("Tags", &ClassicSample::tags), Field("List", &ClassicSample::list)};
  }
  bool operator==(const ClassicSample&) const = default;
};

inline ClassicSample TheClassicSample() {
  ClassicSample s;
  s.name = "a<b";
  s.blob = {0x00, 0x01};
  s.at = *ParseRFC3339("2025-01-02T03:04:05.5Z");
  s.span = std::chrono::milliseconds(1500);
  s.tags = {{"b", 2}, {"a", 1}};
  return s;
}

// TheClassicSample() as the form writes it: members in field order, "<"
// escaped, bytes in Base64, the span in nanoseconds, map keys sorted.
constexpr std::string_view kClassicSampleText =
    R"({"Name":"a\u003cb","Blob":"AAE=","At":"2025-01-02T03:04:05.5Z",)"
    R"("Span":1500000000,"Tags":{"a":1,"b":2},"List":null})";

}  // namespace qo::testing
