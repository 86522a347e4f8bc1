// The classic JSON of the records the program keeps for itself (secure store
// entries, the device identity): compact; record members in field order under
// their declared names; map members sorted by their bytes; "<" ">" "&"
// escaped as \u003c \u003e \u0026; byte strings in standard base64 with
// padding; an empty list, map or byte string as null; durations as integer
// nanoseconds; instants in RFC 3339 (UTC, a fraction only when it is not
// zero). Reading matches member names exactly first, then without regard to
// ASCII case, ignores unknown members, takes null as "leave as it is" (empty
// for lists, maps, byte strings and optionals) and refuses a member of the
// wrong JSON type.
//
// A record names its members in a static function:
//
//   struct Entry {
//     std::string name;
//     std::vector<uint8_t> blob;
//     static constexpr auto ClassicFields() {
//       return std::tuple{classicjson::Field("Name", &Entry::name),
//                         classicjson::Field("Blob", &Entry::blob)};
//     }
//   };
//
// A type with its own form has `Result<Json> ToClassic() const` and
// `Status FromClassic(const Json&)`.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::classicjson {

template <typename T, typename M>
struct FieldDef {
  std::string_view name;
  M T::*member;
};

template <typename T, typename M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member) {
  return {name, member};
}

template <typename T>
concept Record = requires { T::ClassicFields(); };

template <typename T>
concept Custom = requires(const T& c, T& m, const Json& j) {
  { c.ToClassic() } -> std::same_as<Result<Json>>;
  { m.FromClassic(j) } -> std::same_as<Status>;
};

template <typename T>
struct IsByteVector : std::false_type {};
template <typename A>
struct IsByteVector<std::vector<uint8_t, A>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename E, typename A>
  requires(!std::is_same_v<E, uint8_t>)
struct IsList<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename V>
struct IsOptional<std::optional<V>> : std::true_type {};

namespace detail {

Json EncodeBytes(std::string_view bytes);
std::string EncodeTime(Time t);
// "json: cannot unmarshal <JSON type> into <where> of type <want>".
Error TypeError(const Json& value, std::string_view where,
                std::string_view want);
Status DecodeString(const Json& value, std::string_view where,
                    std::string& out);
Status DecodeBool(const Json& value, std::string_view where, bool& out);
Status DecodeSigned(const Json& value, std::string_view where, int64_t min,
                    int64_t max, std::string_view type, int64_t& out);
Status DecodeUnsigned(const Json& value, std::string_view where,
                      uint64_t max, std::string_view type, uint64_t& out);
Status DecodeDouble(const Json& value, std::string_view where, double& out);
// Standard base64 into bytes.
Result<std::string> DecodeBytes(const Json& value, std::string_view where);
Status DecodeTime(const Json& value, std::string_view where, Time& out);
// The member of `object` named `name`: an exact match, else the first that
// matches without regard to ASCII case; nullptr when none does.
const Json* FindMember(const Json& object, std::string_view name);
std::string Join(std::string_view where, std::string_view name);

}  // namespace detail

template <typename T>
Result<Json> Encode(const T& value);
template <typename T>
Status Decode(const Json& json, T& value, std::string_view where = "value");

template <typename T>
Result<Json> Encode(const T& value) {
  if constexpr (Custom<T>) {
    return value.ToClassic();
  } else if constexpr (Record<T>) {
    Json object = Json::object();
    std::optional<Error> failed;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (failed) return;
                auto member = Encode(value.*(field.member));
                if (!member) {
                  failed = std::move(member).error();
                  return;
                }
                object[std::string(field.name)] = std::move(*member);
              }(),
              ...);
        },
        T::ClassicFields());
    if (failed) return Fail(std::move(*failed));
    return object;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Json(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return Json(static_cast<uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Duration>) {
    return Json(static_cast<int64_t>(value.count()));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(detail::EncodeTime(value));
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (IsByteVector<T>::value) {
    if (value.empty()) return Json(nullptr);
    return detail::EncodeBytes(std::string_view(
        reinterpret_cast<const char*>(value.data()), value.size()));
  } else if constexpr (IsList<T>::value) {
    if (value.empty()) return Json(nullptr);
    Json array = Json::array();
    for (const auto& element : value) {
      QO_ASSIGN_OR_RETURN(Json encoded, Encode(element));
      array.push_back(std::move(encoded));
    }
    return array;
  } else if constexpr (IsMap<T>::value) {
    if (value.empty()) return Json(nullptr);
    // std::map orders std::string keys by their bytes.
    Json object = Json::object();
    for (const auto& [key, element] : value) {
      QO_ASSIGN_OR_RETURN(Json encoded, Encode(element));
      object[key] = std::move(encoded);
    }
    return object;
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return Json(nullptr);
    return Encode(*value);
  } else {
    static_assert(sizeof(T) == 0, "no classic JSON form for this type");
  }
}

template <typename T>
Status Decode(const Json& json, T& value, std::string_view where) {
  if (json.is_null()) {
    if constexpr (IsByteVector<T>::value || IsList<T>::value ||
                  IsMap<T>::value || IsOptional<T>::value) {
      value = T{};
    }
    return Ok();
  }
  if constexpr (Custom<T>) {
    return value.FromClassic(json);
  } else if constexpr (Record<T>) {
    if (!json.is_object()) return Fail(detail::TypeError(json, where, "object"));
    Status status = Ok();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!status) return;
                const Json* member = detail::FindMember(json, field.name);
                if (member == nullptr) return;
                status = Decode(*member, value.*(field.member),
                                detail::Join(where, field.name));
              }(),
              ...);
        },
        T::ClassicFields());
    return status;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::DecodeString(json, where, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::DecodeBool(json, where, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    QO_TRY(detail::DecodeSigned(json, where, std::numeric_limits<T>::min(),
                                std::numeric_limits<T>::max(), "integer", n));
    value = static_cast<T>(n);
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    QO_TRY(detail::DecodeUnsigned(json, where, std::numeric_limits<T>::max(),
                                  "unsigned integer", n));
    value = static_cast<T>(n);
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    QO_TRY(detail::DecodeDouble(json, where, d));
    value = static_cast<T>(d);
    return Ok();
  } else if constexpr (std::is_same_v<T, Duration>) {
    int64_t n = 0;
    QO_TRY(detail::DecodeSigned(json, where,
                                std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(),
                                "duration", n));
    value = Duration(n);
    return Ok();
  } else if constexpr (std::is_same_v<T, Time>) {
    return detail::DecodeTime(json, where, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    value = json;
    return Ok();
  } else if constexpr (IsByteVector<T>::value) {
    QO_ASSIGN_OR_RETURN(std::string bytes, detail::DecodeBytes(json, where));
    value.assign(bytes.begin(), bytes.end());
    return Ok();
  } else if constexpr (IsList<T>::value) {
    if (!json.is_array()) return Fail(detail::TypeError(json, where, "list"));
    T list;
    list.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
      typename T::value_type element{};
      QO_TRY(Decode(json[i], element,
                    std::string(where) + "[" + std::to_string(i) + "]"));
      list.push_back(std::move(element));
    }
    value = std::move(list);
    return Ok();
  } else if constexpr (IsMap<T>::value) {
    if (!json.is_object()) return Fail(detail::TypeError(json, where, "map"));
    T map;
    for (const auto& [key, member] : json.items()) {
      typename T::mapped_type element{};
      QO_TRY(Decode(member, element, detail::Join(where, key)));
      map[key] = std::move(element);
    }
    value = std::move(map);
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    QO_TRY(Decode(json, inner, where));
    value = std::move(inner);
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "no classic JSON form for this type");
  }
}

// Parses one JSON text (nothing may follow it); errors read "invalid JSON:
// <reason>".
Result<Json> Parse(std::string_view text);

template <typename T>
Result<std::string> Marshal(const T& value) {
  QO_ASSIGN_OR_RETURN(Json json, Encode(value));
  return FormatJSONCompact(json);
}

// Decodes into a copy of `value`, which takes the result only on success.
template <typename T>
Status Unmarshal(std::string_view text, T& value) {
  QO_ASSIGN_OR_RETURN(Json json, Parse(text));
  T decoded = value;
  QO_TRY(Decode(json, decoded));
  value = std::move(decoded);
  return Ok();
}

}  // namespace qo::classicjson
