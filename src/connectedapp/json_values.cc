#include "connectedapp/json_values.h"

#include <string>

#include "base/strings.h"
#include "connectedapp/ascii_words.h"
#include "connectedapp/name_set.h"
#include "connectedapp/refusals.h"

namespace qo::connectedapp {
namespace {

using Value = cav1::JsonObjectValue::Value;

constexpr Refusal kTooManyMembers{"connected_app_reason_json_too_many_members",
                                  "a JSON object has at most %s members"};
constexpr Refusal kMemberName{
    "connected_app_reason_json_member_name",
    "every JSON member needs a name of at most %s bytes with no control or "
    "invisible formatting character"};
constexpr Refusal kMemberTwice{"connected_app_reason_json_member_twice",
                               "the JSON member %s appears more than once"};
constexpr Refusal kMember{"connected_app_reason_json_member", "JSON member %s"};
constexpr Refusal kNoKind{"connected_app_reason_json_no_kind",
                          "a JSON value has no kind"};
constexpr Refusal kString{
    "connected_app_reason_json_string",
    "a JSON string is over %s bytes or holds a control or invisible formatting "
    "character"};
constexpr Refusal kInteger{
    "connected_app_reason_json_integer",
    "a JSON integer is outside what a JSON number holds exactly"};
constexpr Refusal kArrayTooLong{"connected_app_reason_json_array_too_long",
                                "a JSON array has at most %s values"};
constexpr Refusal kTooLarge{"connected_app_reason_json_too_large",
                            "the JSON object is over %s bytes"};

const Error& TooDeep() {
  static const Error error =
      reason::New("connected_app_reason_json_too_deep",
                  "JSON is nested deeper than %s levels", {"8"});
  return error;
}

// The length of a JSON string as the compact encoder writes it.
size_t StringLength(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    size_t run = asciiwords::JSONVerbatimRun(s, i);
    n += run;
    i += run;
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t') {
        n += 2;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        n += 6;
      } else {
        n += 1;
      }
      ++i;
      continue;
    }
    Rune rune = DecodeRune(s, i);
    if (rune.value == 0xFFFD && rune.width == 1) {
      n += 6;
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      n += 6;
    } else {
      n += rune.width;
    }
    i += rune.width;
  }
  return n;
}

Status CheckValue(const Value& value, int level, size_t& length);

// Checks an object and adds the length of its compact encoding to `length`
// in the same walk (the names are unique once the checks pass).
Status CheckObject(const cav1::JsonObjectValue& object, int level,
                   size_t& length) {
  if (level > kMaxJSONDepth) return Fail(TooDeep());
  if (object.members_size() > kMaxJSONMembers) {
    return Fail(kTooManyMembers.Make({std::to_string(kMaxJSONMembers)}));
  }
  length += 2 + (object.members_size() == 0 ? 0 : object.members_size() - 1);
  NameSet earlier(static_cast<size_t>(object.members_size()));
  for (int i = 0; i < object.members_size(); ++i) {
    const auto& member = object.members(i);
    const std::string& name = member.name();
    if (name.empty() || name.size() > kMaxJSONNameBytes || !PlainText(name)) {
      return Fail(kMemberName.Make({std::to_string(kMaxJSONNameBytes)}));
    }
    if (!earlier.Insert(name)) return Fail(kMemberTwice.Make({Quote(name)}));
    length += StringLength(name) + 1;
    if (Status checked = CheckValue(member.value(), level, length); !checked) {
      return Fail(kMember.Wrap(std::move(checked).error(), {Quote(name)}));
    }
  }
  return Ok();
}

Status CheckValue(const Value& value, int level, size_t& length) {
  switch (value.kind_case()) {
    case Value::kNullValue:
      length += 4;
      return Ok();
    case Value::kBooleanValue:
      length += value.boolean_value() ? 4 : 5;
      return Ok();
    case Value::kStringValue:
      if (value.string_value().size() > kMaxJSONStringBytes ||
          !PlainText(value.string_value())) {
        return Fail(kString.Make({std::to_string(kMaxJSONStringBytes)}));
      }
      length += StringLength(value.string_value());
      return Ok();
    case Value::kIntegerValue:
      if (value.integer_value() < -kMaxJSONInteger ||
          value.integer_value() > kMaxJSONInteger) {
        return Fail(kInteger.Make());
      }
      length += std::to_string(value.integer_value()).size();
      return Ok();
    case Value::kObjectValue:
      return CheckObject(value.object_value(), level + 1, length);
    case Value::kListValue: {
      if (level + 1 > kMaxJSONDepth) return Fail(TooDeep());
      const auto& values = value.list_value().values();
      if (values.size() > kMaxJSONArrayValues) {
        return Fail(kArrayTooLong.Make({std::to_string(kMaxJSONArrayValues)}));
      }
      length += 2 + (values.empty() ? 0 : values.size() - 1);
      for (const Value& item : values) QO_TRY(CheckValue(item, level + 1, length));
      return Ok();
    }
    default:
      return Fail(kNoKind.Make());
  }
}

size_t ValueLength(const Value& value) {
  switch (value.kind_case()) {
    case Value::kBooleanValue:
      return value.boolean_value() ? 4 : 5;
    case Value::kStringValue:
      return StringLength(value.string_value());
    case Value::kIntegerValue:
      return std::to_string(value.integer_value()).size();
    case Value::kObjectValue:
      return EncodedJSONLength(value.object_value());
    case Value::kListValue: {
      const auto& values = value.list_value().values();
      size_t n = 2 + (values.empty() ? 0 : values.size() - 1);
      for (const Value& item : values) n += ValueLength(item);
      return n;
    }
    default:
      return 4;  // null
  }
}

}  // namespace

size_t EncodedJSONLength(const cav1::JsonObjectValue& object) {
  const auto& members = object.members();
  size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
  for (const auto& member : members) {
    n += StringLength(member.name()) + 1 + ValueLength(member.value());
  }
  return n;
}

Status CheckJSON(const cav1::JsonObjectValue& object) {
  size_t length = 0;
  QO_TRY(CheckObject(object, 1, length));
  // Encoding cannot fail here: every value has a kind and every string is
  // valid UTF-8 by the checks above.
  if (length > kMaxJSONBytes) {
    return Fail(kTooLarge.Make({std::to_string(kMaxJSONBytes)}));
  }
  return Ok();
}

}  // namespace qo::connectedapp
