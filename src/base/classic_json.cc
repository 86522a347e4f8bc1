#include "base/classic_json.h"

#include <cmath>
#include <string>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace qo::classicjson {
namespace detail {
namespace {

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    default: return "number";
  }
}

}  // namespace

Json EncodeBytes(std::string_view bytes) { return Json(Base64Encode(bytes)); }

std::string EncodeTime(Time t) { return FormatRFC3339(t); }

Error TypeError(const Json& value, std::string_view where,
                std::string_view want) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", KindOf(value),
                where, want);
}

Status DecodeString(const Json& value, std::string_view where,
                    std::string& out) {
  if (!value.is_string()) return Fail(TypeError(value, where, "string"));
  out = value.get<std::string>();
  return Ok();
}

Status DecodeBool(const Json& value, std::string_view where, bool& out) {
  if (!value.is_boolean()) return Fail(TypeError(value, where, "bool"));
  out = value.get<bool>();
  return Ok();
}

Status DecodeSigned(const Json& value, std::string_view where, int64_t min,
                    int64_t max, std::string_view type, int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    int64_t n = value.get<int64_t>();
    if (n >= min && n <= max) {
      out = n;
      return Ok();
    }
  } else if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(n);
      return Ok();
    }
  }
  return Fail(TypeError(value, where, type));
}

Status DecodeUnsigned(const Json& value, std::string_view where,
                      uint64_t max, std::string_view type, uint64_t& out) {
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= max) {
      out = n;
      return Ok();
    }
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(value.get<int64_t>());
    if (out <= max) return Ok();
  }
  return Fail(TypeError(value, where, type));
}

Status DecodeDouble(const Json& value, std::string_view where, double& out) {
  if (!value.is_number()) return Fail(TypeError(value, where, "number"));
  out = value.get<double>();
  return Ok();
}

Result<std::string> DecodeBytes(const Json& value, std::string_view where) {
  if (!value.is_string()) return Fail(TypeError(value, where, "bytes"));
  auto bytes = Base64Decode(value.get_ref<const std::string&>());
  if (!bytes) return Fail(Wrapf(std::move(bytes).error(), "decoding {}", where));
  return std::move(*bytes);
}

Status DecodeTime(const Json& value, std::string_view where, Time& out) {
  if (!value.is_string()) return Fail(TypeError(value, where, "time"));
  QO_ASSIGN_OR_RETURN(out, ParseRFC3339(value.get_ref<const std::string&>()));
  return Ok();
}

const Json* FindMember(const Json& object, std::string_view name) {
  const Json* folded = nullptr;
  for (const auto& [key, member] : object.items()) {
    if (key == name) return &member;
    if (folded == nullptr && EqualFoldAscii(key, name)) folded = &member;
  }
  return folded;
}

std::string Join(std::string_view where, std::string_view name) {
  std::string out(where);
  out += '.';
  out += name;
  return out;
}

}  // namespace detail

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t end = what.find("] "); HasPrefix(what, "[json.exception.") &&
                                       end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return Failf("invalid JSON: {}", what);
  }
}

}  // namespace qo::classicjson
