// The checks of one connected-app field: its name and label, its source, and
// the values and constraints it carries.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <google/protobuf/duration.pb.h>

#include "base/result.h"
#include "connectedapp/appmodel.h"

namespace qo::connectedapp {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

inline constexpr size_t kMaxFieldNameBytes = 64;
inline constexpr size_t kMaxFieldLabelBytes = 128;
inline constexpr size_t kMaxValueBytes = 1024;
inline constexpr int kMaxChoices = 32;
inline constexpr int kMaxListValues = 32;
inline constexpr int64_t kMinDurationMinutes = 1;
inline constexpr int64_t kMaxDurationMinutes = 720;
inline constexpr int64_t kNanosPerMinute = 60'000'000'000;

// Whether the name is [a-z][a-z0-9_]{0,63}, nothing after it.
bool IsFieldName(std::string_view name);
// The name and label rules: the only check of an undecodable field.
Status CheckNameAndLabel(const cav1::Field& field);
// The whole check of a decodable field.
Status CheckField(const cav1::Field& field);
// The field's source, or "connected_app_reason_field_no_source".
Result<appmodel::Source> SourceOfField(const cav1::Field& field);

Status CheckText(std::string_view value);
Status CheckChoices(const google::protobuf::RepeatedPtrField<std::string>& values);
Status CheckAffix(const cav1::StringAffix& affix);
Status MatchAffix(const cav1::StringAffix& affix, std::string_view value);
Status CheckList(const google::protobuf::RepeatedPtrField<std::string>& values);
Status CheckDuration(const cav1::DurationValue* value);

// Whether a protobuf Duration is valid by the Duration rules.
bool ValidDuration(const google::protobuf::Duration& duration);
// The Duration in nanoseconds, saturated at the 64-bit limits.
int64_t DurationNanos(const google::protobuf::Duration& duration);
// Go's duration text of a count of nanoseconds.
std::string DurationText(int64_t nanos);
// The lowest and highest duration, in nanoseconds, a duration field can
// hold: a fixed value twice, or the range (a missing bound counts as zero).
std::pair<int64_t, int64_t> DurationBounds(const cav1::DurationField& field);

}  // namespace qo::connectedapp
