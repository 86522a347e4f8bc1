#include "connectedapp/fields.h"

#include <limits>

#include "base/duration.h"
#include "connectedapp/json_values.h"
#include "connectedapp/refusals.h"

namespace qo::connectedapp {
namespace {

constexpr Refusal kFieldName{
    "connected_app_reason_field_name",
    "field name %s is not a lowercase identifier of at most %s bytes"};
constexpr Refusal kFieldLabel{
    "connected_app_reason_field_label",
    "field %s has a label over %s bytes or with a control character"};
constexpr Refusal kFieldNoSource{"connected_app_reason_field_no_source",
                                 "field %s has no type or source"};
constexpr Refusal kStoredHoldsRequest{
    "connected_app_reason_stored_holds_request",
    "a stored record holds the value derived at creation, not the request for "
    "it"};
constexpr Refusal kRequesterNeedsKind{"connected_app_reason_requester_needs_kind",
                                      "a requester value needs a kind"};
constexpr Refusal kValueEmpty{"connected_app_reason_value_empty",
                              "the value is empty"};
constexpr Refusal kValueTooLong{"connected_app_reason_value_too_long",
                                "the value is over %s bytes"};
constexpr Refusal kValueNotPlain{
    "connected_app_reason_value_not_plain",
    "the value holds a control or invisible formatting character"};
constexpr Refusal kNeedsConstraint{"connected_app_reason_needs_constraint",
                                   "a modifiable text value needs a constraint"};
constexpr Refusal kChoicesCount{"connected_app_reason_choices_count",
                                "a choice constraint lists 1 to %s values"};
constexpr Refusal kChoiceTwice{"connected_app_reason_choice_twice",
                               "the choice %s appears more than once"};
constexpr Refusal kAffixEmpty{
    "connected_app_reason_affix_empty",
    "a prefix or suffix constraint sets at least one of them"};
constexpr Refusal kAffixTooLong{"connected_app_reason_affix_too_long",
                                "a prefix or suffix constraint is at most %s bytes"};
constexpr Refusal kAffixNotPlain{
    "connected_app_reason_affix_not_plain",
    "a prefix or suffix holds a control or invisible formatting character"};
constexpr Refusal kAffixNoRoom{
    "connected_app_reason_affix_no_room",
    "a maximum length of %s bytes leaves no room for the prefix and suffix"};
constexpr Refusal kNotAllowed{"connected_app_reason_not_allowed",
                              "%s is not one of the allowed values"};
constexpr Refusal kAffixMismatch{"connected_app_reason_affix_mismatch",
                                 "%s does not have the required prefix or suffix"};
constexpr Refusal kOverBytes{"connected_app_reason_over_bytes", "%s is over %s bytes"};
constexpr Refusal kListCount{"connected_app_reason_list_count",
                             "a list holds 1 to %s values"};
constexpr Refusal kListEmpty{"connected_app_reason_list_empty",
                             "the list needs at least one value"};
constexpr Refusal kChosenTwice{"connected_app_reason_chosen_twice",
                               "%s is chosen more than once"};
constexpr Refusal kNeedsRange{"connected_app_reason_needs_range",
                              "a modifiable duration needs a range"};
constexpr Refusal kRangeInverted{"connected_app_reason_range_inverted",
                                 "the range's minimum is above its maximum"};
constexpr Refusal kDurationInvalid{"connected_app_reason_duration_invalid",
                                   "the duration is missing or invalid"};
constexpr Refusal kDurationNotMinutes{"connected_app_reason_duration_not_minutes",
                                      "the duration %s is not whole minutes"};
constexpr Refusal kDurationOutOfBounds{
    "connected_app_reason_duration_out_of_bounds",
    "the duration %s min is not from %s min to %s min"};
constexpr Refusal kDurationOutOfRange{
    "connected_app_reason_duration_out_of_range",
    "the duration %s min is not whole minutes from %s min to %s min"};
constexpr Refusal kDurationOutOfRangeExact{
    "connected_app_reason_duration_out_of_range_exact",
    "the duration %s is not whole minutes from %s min to %s min"};

using Strings = google::protobuf::RepeatedPtrField<std::string>;

std::string Decimal(int64_t n) { return std::to_string(n); }

bool Contains(const Strings& values, std::string_view value) {
  for (const std::string& v : values) {
    if (v == value) return true;
  }
  return false;
}

Status CheckModifiableString(const cav1::StringModifiable& modifiable,
                             std::string_view value) {
  QO_TRY(CheckText(value));
  if (modifiable.has_choices() && !Contains(modifiable.choices().values(), value)) {
    return Fail(kNotAllowed.Make({Quote(value)}));
  }
  if (modifiable.has_affix()) return MatchAffix(modifiable.affix(), value);
  return Ok();
}

Status CheckStringConstraint(const cav1::StringModifiable& modifiable) {
  switch (modifiable.constraint_case()) {
    case cav1::StringModifiable::kChoices:
      return CheckChoices(modifiable.choices().values());
    case cav1::StringModifiable::kAffix:
      return CheckAffix(modifiable.affix());
    default:
      return Fail(kNeedsConstraint.Make());
  }
}

Status CheckStringField(const cav1::StringField& field) {
  switch (field.source_case()) {
    case cav1::StringField::kFixed:
      return CheckText(field.fixed().value());
    case cav1::StringField::kDerivedText:
      return CheckText(field.derived_text().value());
    case cav1::StringField::kModifiable:
      QO_TRY(CheckStringConstraint(field.modifiable()));
      if (field.modifiable().has_default_value()) {
        return CheckModifiableString(field.modifiable(),
                                     field.modifiable().default_value().value());
      }
      return Ok();
    case cav1::StringField::kRequester:
      if (field.requester().kind() == 0) return Fail(kRequesterNeedsKind.Make());
      if (field.requester().has_constraint()) {
        return CheckAffix(field.requester().constraint());
      }
      return Ok();
    default:
      return Ok();
  }
}

Status CheckChosenList(const cav1::StringListModifiable& modifiable,
                       const Strings& values) {
  if (values.empty()) return Fail(kListEmpty.Make());
  for (int i = 0; i < values.size(); ++i) {
    for (int j = 0; j < i; ++j) {
      if (values[j] == values[i]) return Fail(kChosenTwice.Make({Quote(values[i])}));
    }
    if (!Contains(modifiable.choices().values(), values[i])) {
      return Fail(kNotAllowed.Make({Quote(values[i])}));
    }
  }
  return Ok();
}

Status CheckListField(const cav1::StringListField& field) {
  switch (field.source_case()) {
    case cav1::StringListField::kFixed:
      return CheckList(field.fixed().values());
    case cav1::StringListField::kModifiable:
      QO_TRY(CheckChoices(field.modifiable().choices().values()));
      if (field.modifiable().has_default_value()) {
        return CheckChosenList(field.modifiable(),
                               field.modifiable().default_value().values());
      }
      return Ok();
    default:
      return Ok();
  }
}

Status CheckDurationIn(const cav1::DurationModifiable& modifiable,
                       const cav1::DurationValue& value) {
  if (!value.has_value() || !ValidDuration(value.value())) {
    return Fail(kDurationInvalid.Make());
  }
  int64_t nanos = DurationNanos(value.value());
  int64_t min = DurationNanos(modifiable.range().min());
  int64_t max = DurationNanos(modifiable.range().max());
  bool whole = nanos % kNanosPerMinute == 0;
  if (whole && nanos >= min && nanos <= max) return Ok();
  std::string min_minutes = Decimal(min / kNanosPerMinute);
  std::string max_minutes = Decimal(max / kNanosPerMinute);
  if (whole) {
    return Fail(kDurationOutOfRange.Make(
        {Decimal(nanos / kNanosPerMinute), min_minutes, max_minutes}));
  }
  return Fail(kDurationOutOfRangeExact.Make(
      {DurationText(nanos), min_minutes, max_minutes}));
}

Status CheckDurationField(const cav1::DurationField& field) {
  switch (field.source_case()) {
    case cav1::DurationField::kFixed:
      return CheckDuration(&field.fixed());
    case cav1::DurationField::kModifiable: {
      const cav1::DurationModifiable& modifiable = field.modifiable();
      if (!modifiable.has_range()) return Fail(kNeedsRange.Make());
      const cav1::DurationRange& range = modifiable.range();
      // The bounds are Durations themselves; a missing one is invalid.
      cav1::DurationValue min;
      cav1::DurationValue max;
      if (range.has_min()) *min.mutable_value() = range.min();
      if (range.has_max()) *max.mutable_value() = range.max();
      QO_TRY(CheckDuration(&min));
      QO_TRY(CheckDuration(&max));
      if (DurationNanos(range.min()) > DurationNanos(range.max())) {
        return Fail(kRangeInverted.Make());
      }
      if (modifiable.has_default_value()) {
        return CheckDurationIn(modifiable, modifiable.default_value());
      }
      return Ok();
    }
    default:
      return Ok();
  }
}

Status CheckValue(const cav1::Field& field) {
  switch (field.type_case()) {
    case cav1::Field::kStringField:
      return CheckStringField(field.string_field());
    case cav1::Field::kStringListField:
      return CheckListField(field.string_list_field());
    case cav1::Field::kDurationField:
      return CheckDurationField(field.duration_field());
    case cav1::Field::kJsonObjectField:
      return CheckJSON(field.json_object_field().fixed());
    default:
      return Ok();
  }
}

}  // namespace

bool IsFieldName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldNameBytes) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status CheckNameAndLabel(const cav1::Field& field) {
  if (!IsFieldName(field.name())) {
    return Fail(kFieldName.Make({Quote(field.name()), Decimal(kMaxFieldNameBytes)}));
  }
  if (field.label().size() > kMaxFieldLabelBytes || !PlainText(field.label())) {
    return Fail(
        kFieldLabel.Make({Quote(field.name()), Decimal(kMaxFieldLabelBytes)}));
  }
  return Ok();
}

Result<appmodel::Source> SourceOfField(const cav1::Field& field) {
  std::optional<appmodel::Source> source = appmodel::SourceOf(field);
  if (!source) return Fail(kFieldNoSource.Make({Quote(field.name())}));
  return *source;
}

Status CheckField(const cav1::Field& field) {
  QO_TRY(CheckNameAndLabel(field));
  QO_ASSIGN_OR_RETURN(appmodel::Source source, SourceOfField(field));
  if (source == appmodel::kSourceDerivedAtCreation) {
    return Fail(FieldReason(field.name(), kStoredHoldsRequest.Make()));
  }
  if (Status checked = CheckValue(field); !checked) {
    return Fail(FieldReason(field.name(), std::move(checked).error()));
  }
  return Ok();
}

Status CheckText(std::string_view value) {
  if (value.empty()) return Fail(kValueEmpty.Make());
  if (value.size() > kMaxValueBytes) {
    return Fail(kValueTooLong.Make({Decimal(kMaxValueBytes)}));
  }
  if (!PlainText(value)) return Fail(kValueNotPlain.Make());
  return Ok();
}

Status CheckChoices(const Strings& values) {
  if (values.empty() || values.size() > kMaxChoices) {
    return Fail(kChoicesCount.Make({Decimal(kMaxChoices)}));
  }
  for (int i = 0; i < values.size(); ++i) {
    for (int j = 0; j < i; ++j) {
      if (values[j] == values[i]) return Fail(kChoiceTwice.Make({Quote(values[i])}));
    }
    QO_TRY(CheckText(values[i]));
  }
  return Ok();
}

Status CheckAffix(const cav1::StringAffix& affix) {
  if (affix.prefix().empty() && affix.suffix().empty() && affix.max_length() == 0) {
    return Fail(kAffixEmpty.Make());
  }
  if (affix.prefix().size() > kMaxValueBytes ||
      affix.suffix().size() > kMaxValueBytes ||
      affix.max_length() > kMaxValueBytes) {
    return Fail(kAffixTooLong.Make({Decimal(kMaxValueBytes)}));
  }
  if (!PlainText(affix.prefix()) || !PlainText(affix.suffix())) {
    return Fail(kAffixNotPlain.Make());
  }
  if (affix.max_length() != 0 &&
      affix.max_length() < affix.prefix().size() + affix.suffix().size()) {
    return Fail(kAffixNoRoom.Make({Decimal(affix.max_length())}));
  }
  return Ok();
}

Status MatchAffix(const cav1::StringAffix& affix, std::string_view value) {
  if (value.size() < affix.prefix().size() + affix.suffix().size() ||
      !value.starts_with(affix.prefix()) || !value.ends_with(affix.suffix())) {
    return Fail(kAffixMismatch.Make({Quote(value)}));
  }
  if (affix.max_length() != 0 && value.size() > affix.max_length()) {
    return Fail(kOverBytes.Make({Quote(value), Decimal(affix.max_length())}));
  }
  return Ok();
}

Status CheckList(const Strings& values) {
  if (values.empty() || values.size() > kMaxListValues) {
    return Fail(kListCount.Make({Decimal(kMaxListValues)}));
  }
  for (const std::string& value : values) QO_TRY(CheckText(value));
  return Ok();
}

Status CheckDuration(const cav1::DurationValue* value) {
  if (value == nullptr || !value->has_value() || !ValidDuration(value->value())) {
    return Fail(kDurationInvalid.Make());
  }
  int64_t nanos = DurationNanos(value->value());
  if (nanos % kNanosPerMinute != 0) {
    return Fail(kDurationNotMinutes.Make({DurationText(nanos)}));
  }
  int64_t minutes = nanos / kNanosPerMinute;
  if (minutes < kMinDurationMinutes || minutes > kMaxDurationMinutes) {
    return Fail(kDurationOutOfBounds.Make({Decimal(minutes),
                                           Decimal(kMinDurationMinutes),
                                           Decimal(kMaxDurationMinutes)}));
  }
  return Ok();
}

bool ValidDuration(const google::protobuf::Duration& duration) {
  constexpr int64_t kMaxSeconds = 315'576'000'000;
  int64_t seconds = duration.seconds();
  int32_t nanos = duration.nanos();
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return false;
  if (nanos <= -1'000'000'000 || nanos >= 1'000'000'000) return false;
  if ((seconds > 0 && nanos < 0) || (seconds < 0 && nanos > 0)) return false;
  return true;
}

int64_t DurationNanos(const google::protobuf::Duration& duration) {
  int64_t seconds = duration.seconds();
  int64_t nanos = duration.nanos();
  int64_t total = 0;
  bool overflow = __builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &total);
  if (!overflow) overflow = __builtin_add_overflow(total, nanos, &total);
  if (overflow) {
    if (seconds < 0) return std::numeric_limits<int64_t>::min();
    if (seconds > 0) return std::numeric_limits<int64_t>::max();
  }
  return total;
}

std::string DurationText(int64_t nanos) {
  return FormatDuration(Duration(nanos));
}

std::pair<int64_t, int64_t> DurationBounds(const cav1::DurationField& field) {
  if (field.has_fixed()) {
    int64_t value = DurationNanos(field.fixed().value());
    return {value, value};
  }
  return {DurationNanos(field.modifiable().range().min()),
          DurationNanos(field.modifiable().range().max())};
}

}  // namespace qo::connectedapp
