// Reads the members of a JSON object answer into fields, the way the
// service's answers are read: a member name matches exactly, else without
// regard to ASCII case; unknown members are ignored; null leaves a field as
// it was; a member of the wrong JSON type, a number that is not an integer
// of 64 bits, or a body that is not an object (or null) is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::signin {

class JsonFields {
 public:
  void String(std::string_view name, std::string* out) {
    fields_.push_back({std::string(name), out, nullptr});
  }
  void Int(std::string_view name, int64_t* out) {
    fields_.push_back({std::string(name), nullptr, out});
  }
  Status Decode(std::string_view body);

 private:
  struct Field {
    std::string name;
    std::string* text;
    int64_t* number;
  };
  std::vector<Field> fields_;
};

}  // namespace qo::signin
