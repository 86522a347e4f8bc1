#include "connectedapp/layout.h"

#include "connectedapp/fields.h"
#include "connectedapp/refusals.h"

namespace qo::connectedapp {

const TextValueSet kAudienceSet = {
    {"connected_app_what_audience", "the audience"},
    {"connected_app_reason_audience_not_text", "the audience is not text"}};
const TextValueSet kSubjectSet = {
    {"connected_app_what_subject", "the subject"},
    {"connected_app_reason_subject_not_text", "the subject is not text"}};
const TextValueSet kNameIDSet = {
    {"connected_app_what_name_id", "the NameID"},
    {"connected_app_reason_name_id_not_text", "the NameID is not text"}};
const TextValueSet kNameIDFormatSet = {
    {"connected_app_what_name_id_format", "the NameID format"},
    {"connected_app_reason_name_id_format_not_text",
     "the NameID format is not text"}};

const DurationSet kTokenLifetimeSet = {
    {"connected_app_reason_token_lifetime_not_duration",
     "the token lifetime is not a duration"},
    {"connected_app_reason_token_lifetime_range",
     "the token lifetime is from %s min to %s min"}};
const DurationSet kAWSSessionSet = {
    {"connected_app_reason_aws_session_not_duration",
     "an AWS session is not a duration"},
    {"connected_app_reason_aws_session_range",
     "an AWS session is from %s min to %s min"}};
const DurationSet kGCPAccessTokenSet = {
    {"connected_app_reason_gcp_access_token_not_duration",
     "a Google Cloud access token is not a duration"},
    {"connected_app_reason_gcp_access_token_range",
     "a Google Cloud access token is from %s min to %s min"}};

namespace {

constexpr Refusal kNoField{"connected_app_reason_layout_no_field",
                           "the layout uses %s, which the app has no field for"};
constexpr Refusal kUndecodable{
    "connected_app_reason_layout_undecodable",
    "the layout uses %s, which this version cannot decode"};
constexpr Refusal kParts{"connected_app_reason_layout_parts",
                         "a layout value has 1 to %s parts"};
constexpr Refusal kDurationAsIs{
    "connected_app_reason_layout_duration_as_is",
    "the layout places duration %s as is; it takes its seconds"};
constexpr Refusal kJoinsNonText{
    "connected_app_reason_layout_joins_non_text",
    "the layout joins %s, which is not text, into a text value"};
constexpr Refusal kSecondsNonDuration{
    "connected_app_reason_layout_seconds_non_duration",
    "the layout takes the seconds of %s, which is not a duration"};
constexpr Refusal kLayoutText{
    "connected_app_reason_layout_text",
    "a layout text is over %s bytes or holds a control character"};

}  // namespace

Result<const cav1::Field*> Rules::Lookup(const cav1::FieldRef& ref) const {
  if (const cav1::Field* field = app_->Field(ref.name())) return field;
  for (const cav1::Field* unknown : app_->Unknown()) {
    if (unknown->name() == ref.name()) {
      return Fail(kUndecodable.Make({Quote(ref.name())}));
    }
  }
  return Fail(kNoField.Make({Quote(ref.name())}));
}

Result<ValueKind> Rules::TypeOf(const cav1::Expr& expr) const {
  if (expr.parts().empty() || expr.parts_size() > kMaxLayoutParts) {
    return Fail(kParts.Make({std::to_string(kMaxLayoutParts)}));
  }
  if (expr.parts_size() == 1 &&
      expr.parts(0).part_case() == cav1::ExprPart::kField) {
    QO_ASSIGN_OR_RETURN(const cav1::Field* field, Lookup(expr.parts(0).field()));
    switch (field->type_case()) {
      case cav1::Field::kDurationField:
        return Fail(kDurationAsIs.Make({Quote(field->name())}));
      case cav1::Field::kJsonObjectField:
        return ValueKind::kJSONObject;
      case cav1::Field::kStringListField:
        return ValueKind::kList;
      default:
        return ValueKind::kText;
    }
  }
  for (const cav1::ExprPart& part : expr.parts()) QO_TRY(CheckTextPart(part));
  return ValueKind::kText;
}

Status Rules::CheckTextPart(const cav1::ExprPart& part) const {
  switch (part.part_case()) {
    case cav1::ExprPart::kField: {
      QO_ASSIGN_OR_RETURN(const cav1::Field* field, Lookup(part.field()));
      if (field->type_case() != cav1::Field::kStringField) {
        return Fail(kJoinsNonText.Make({Quote(field->name())}));
      }
      return Ok();
    }
    case cav1::ExprPart::kDurationSeconds: {
      QO_ASSIGN_OR_RETURN(const cav1::Field* field,
                          Lookup(part.duration_seconds()));
      if (field->type_case() != cav1::Field::kDurationField) {
        return Fail(kSecondsNonDuration.Make({Quote(field->name())}));
      }
      return Ok();
    }
    case cav1::ExprPart::kText:
      if (part.text().size() > kMaxLayoutTextBytes || !PlainText(part.text())) {
        return Fail(kLayoutText.Make({std::to_string(kMaxLayoutTextBytes)}));
      }
      return Ok();
    default:
      return Fail(appmodel::PartNoKind());
  }
}

Status Rules::TextOf(const cav1::Expr& expr, const TextValueSet& set) const {
  Result<ValueKind> kind = TypeOf(expr);
  if (!kind) return Fail(set.what.Wrap(std::move(kind).error()));
  if (*kind != ValueKind::kText) return Fail(set.not_text.Make());
  return Ok();
}

std::pair<const cav1::Field*, bool> Rules::DurationSecondsOf(
    const cav1::Expr& expr) const {
  if (expr.parts_size() != 1 ||
      expr.parts(0).part_case() != cav1::ExprPart::kDurationSeconds) {
    return {nullptr, false};
  }
  const cav1::Field* field = app_->Field(expr.parts(0).duration_seconds().name());
  return {field, field != nullptr &&
                     field->type_case() == cav1::Field::kDurationField};
}

Status Rules::CheckDurationUse(const cav1::Field* field, int64_t lowest,
                               int64_t highest, const DurationSet& set) const {
  if (field == nullptr || field->type_case() != cav1::Field::kDurationField) {
    return Fail(set.not_duration.Make());
  }
  auto [low, high] = DurationBounds(field->duration_field());
  if (low < lowest || high > highest) {
    return Fail(set.range.Make({std::to_string(lowest / kNanosPerMinute),
                                std::to_string(highest / kNanosPerMinute)}));
  }
  return Ok();
}

bool Rules::IsRequester(const cav1::Expr& expr, int kind) const {
  const cav1::Field* field = appmodel::SingleField(*app_, expr);
  return field != nullptr && field->type_case() == cav1::Field::kStringField &&
         field->string_field().has_requester() &&
         field->string_field().requester().kind() == kind;
}

bool DerivedAtCreation(const cav1::Field& field) {
  std::optional<appmodel::Source> source = appmodel::SourceOf(field);
  return source == appmodel::kSourceDerivedAtCreation ||
         source == appmodel::kSourceDerivedText;
}

std::vector<std::string> KnownValues(const cav1::Field& field) {
  std::vector<std::string> out;
  if (field.type_case() == cav1::Field::kStringField) {
    const cav1::StringField& s = field.string_field();
    if (std::optional<std::string> fixed = appmodel::FixedValue(field)) {
      out.push_back(*fixed);
    } else if (s.has_modifiable()) {
      if (s.modifiable().has_choices()) {
        for (const std::string& v : s.modifiable().choices().values()) {
          out.push_back(v);
        }
      }
      if (s.modifiable().has_default_value()) {
        out.push_back(s.modifiable().default_value().value());
      }
    }
  } else if (field.type_case() == cav1::Field::kStringListField) {
    const cav1::StringListField& l = field.string_list_field();
    const auto& values =
        l.has_fixed() ? l.fixed().values() : l.modifiable().choices().values();
    for (const std::string& v : values) out.push_back(v);
  }
  return out;
}

}  // namespace qo::connectedapp
