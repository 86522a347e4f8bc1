#include "signin/flows/json_fields.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace qo::signin {
namespace {

// Bounded so that a hostile answer cannot exhaust the stack.
constexpr int kMaxDepth = 64;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

std::string_view TypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

Status JsonFields::Decode(std::string_view body) {
  nlohmann::json doc;
  try {
    int depth = 0;
    bool too_deep = false;
    doc = nlohmann::json::parse(
        body,
        [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if (event == nlohmann::json::parse_event_t::object_start ||
              event == nlohmann::json::parse_event_t::array_start) {
            depth = d + 1;
            if (depth > kMaxDepth) too_deep = true;
          }
          return !too_deep;
        });
    if (too_deep) return Fail(Error::New("the JSON nests too deeply"));
  } catch (const nlohmann::json::exception&) {
    return Fail(Error::New("invalid JSON"));
  }
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) {
    return Fail(Errorf("cannot read a JSON {} as an object", TypeName(doc)));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& field : fields_) {
      if (field.name == it.key()) {
        match = &field;
        break;
      }
    }
    if (!match) {
      for (const Field& field : fields_) {
        if (EqualFoldAscii(field.name, it.key())) {
          match = &field;
          break;
        }
      }
    }
    if (!match) continue;
    const nlohmann::json& value = it.value();
    if (value.is_null()) continue;
    if (match->text) {
      if (!value.is_string()) {
        return Fail(Errorf("the member {} is a {}, not a string", Q(it.key()),
                           TypeName(value)));
      }
      *match->text = value.get<std::string>();
    } else {
      if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
          return Fail(Errorf("the member {} does not fit 64 bits", Q(it.key())));
        }
        *match->number = value.get<int64_t>();
      } else {
        return Fail(Errorf("the member {} is not an integer", Q(it.key())));
      }
    }
  }
  return Ok();
}

}  // namespace qo::signin
