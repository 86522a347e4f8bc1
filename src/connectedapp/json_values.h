// The checks of a fixed JSON object value: names, kinds, sizes, nesting, the
// integer range and the size of its compact JSON encoding.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "quellora/enclaveservices/connectedapp/v1/json_object_value.pb.h"

namespace qo::connectedapp {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

inline constexpr int kMaxJSONDepth = 8;
inline constexpr int kMaxJSONMembers = 32;
inline constexpr int kMaxJSONArrayValues = 32;
inline constexpr size_t kMaxJSONNameBytes = 128;
inline constexpr size_t kMaxJSONStringBytes = 1024;
inline constexpr size_t kMaxJSONBytes = 4096;
inline constexpr int64_t kMaxJSONInteger = 9007199254740991;  // 2^53 - 1

// The whole check of a field's object.
Status CheckJSON(const cav1::JsonObjectValue& object);
// The length of FormatJSONCompact(JSONObject(object)), counted from the
// message itself; the member names must be unique in each object.
size_t EncodedJSONLength(const cav1::JsonObjectValue& object);

}  // namespace qo::connectedapp
