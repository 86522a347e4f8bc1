#include "connectedapp/saml2.h"

#include <unordered_set>

#include "connectedapp/catalogue.h"
#include "connectedapp/items.h"
#include "connectedapp/refusals.h"
#include "connectedapp/saml2validate.h"

namespace qo::connectedapp {
namespace {

constexpr Refusal kAWSAudience{"connected_app_reason_aws_audience",
                               "an AWS app's audience is AWS's sign-in endpoint"};
constexpr Refusal kFixedAudienceAWS{
    "connected_app_reason_fixed_audience_aws",
    "a fixed audience is AWS's sign-in endpoint, %s, for an app whose metadata "
    "is AWS's"};
constexpr Refusal kNoAudience{"connected_app_reason_no_audience",
                              "the layout has no audience"};
constexpr Refusal kNameIDFormatFixed{"connected_app_reason_name_id_format_fixed",
                                     "the NameID format is fixed"};
constexpr Refusal kAWSNameIDChosen{"connected_app_reason_aws_name_id_chosen",
                                   "an AWS app's NameID cannot be chosen at sign-in"};
constexpr Refusal kTransientNameID{"connected_app_reason_transient_name_id",
                                   "a transient NameID is new at each sign-in"};
constexpr Refusal kPersistentNameID{
    "connected_app_reason_persistent_name_id",
    "a persistent NameID is fixed, or derived when the app is created"};
constexpr Refusal kOtherNameID{"connected_app_reason_other_name_id",
                               "this NameID is fixed, or set by the requester"};
constexpr Refusal kBuiltNameIDFormat{
    "connected_app_reason_built_name_id_format",
    "only an email or unspecified NameID is built from parts"};
constexpr Refusal kBuiltNameIDParts{
    "connected_app_reason_built_name_id_parts",
    "a NameID built from parts takes fixed text and the requester's identity only"};
constexpr Refusal kAuthnContext{
    "connected_app_reason_authn_context",
    "the authentication context class %s is not one a connected app may state"};
constexpr Refusal kTooManyAttributes{"connected_app_reason_too_many_attributes",
                                     "a layout has at most %s attribute entries"};
constexpr Refusal kAttributeJSON{"connected_app_reason_attribute_json",
                                 "attribute %s cannot carry a JSON object"};
constexpr Refusal kAttributeTwice{"connected_app_reason_attribute_twice",
                                  "the attribute %s is produced more than once"};

}  // namespace

Status ValidateNameID(std::string_view format, std::string_view value) {
  QO_TRY(saml2validate::ValidateNameID(format, value));
  return saml2validate::ValidateAttributeValue(value);
}

Status CheckSAML2Audience(const cav1::SAML2Audience& audience, appmodel::Mode mode) {
  switch (audience.audience_case()) {
    case cav1::SAML2Audience::kEntityId:
      if (mode == appmodel::kModeAWSSAML2) return Fail(kAWSAudience.Make());
      return Ok();
    case cav1::SAML2Audience::kFixed:
      if (mode == appmodel::kModeAWSSAML2 && audience.fixed() == kAWSSAMLAudience) {
        return Ok();
      }
      return Fail(kFixedAudienceAWS.Make({std::string(kAWSSAMLAudience)}));
    case cav1::SAML2Audience::AUDIENCE_NOT_SET:
      break;
  }
  return Fail(kNoAudience.Make());
}

bool ModifiablePart(const Rules& rules, const cav1::ExprPart& part) {
  if (part.part_case() != cav1::ExprPart::kField) return false;
  const cav1::Field* field = rules.App().Field(part.field().name());
  return field != nullptr &&
         appmodel::SourceOf(*field) == appmodel::kSourceModifiable;
}

Status CheckBuiltNameID(const Rules& rules, std::string_view format,
                        const cav1::Expr& value) {
  if (format != saml2validate::kNameIDEmail &&
      format != saml2validate::kNameIDUnspecified) {
    return Fail(kBuiltNameIDFormat.Make());
  }
  std::string sample;
  for (const cav1::ExprPart& part : value.parts()) {
    if (part.part_case() == cav1::ExprPart::kText) {
      sample += part.text();
      continue;
    }
    const cav1::Field* field = part.part_case() == cav1::ExprPart::kField
                                   ? rules.App().Field(part.field().name())
                                   : nullptr;
    std::optional<appmodel::Source> source =
        field ? appmodel::SourceOf(*field) : std::nullopt;
    if (source == appmodel::kSourceFixed) {
      sample += field->string_field().fixed().value();
    } else if (source == appmodel::kSourceRequester) {
      sample += kSampleRequesterEmail;
    } else {
      return Fail(kBuiltNameIDParts.Make());
    }
  }
  return ValidateNameID(format, sample);
}

Status CheckSAML2NameID(const Rules& rules, const cav1::SAML2NameIDLayout& name_id,
                        appmodel::Mode mode) {
  QO_TRY(rules.TextOf(name_id.format(), kNameIDFormatSet));
  std::optional<std::string> format =
      appmodel::FixedText(rules.App(), name_id.format());
  if (!format) return Fail(kNameIDFormatFixed.Make());
  QO_TRY(saml2validate::ValidateNameIDFormat(*format));
  QO_TRY(rules.TextOf(name_id.value(), kNameIDSet));
  if (mode == appmodel::kModeAWSSAML2) {
    for (const cav1::ExprPart& part : name_id.value().parts()) {
      if (ModifiablePart(rules, part)) return Fail(kAWSNameIDChosen.Make());
    }
  }
  const cav1::Field* field = appmodel::SingleField(rules.App(), name_id.value());
  std::optional<appmodel::Source> source =
      field ? appmodel::SourceOf(*field) : std::nullopt;
  if (field == nullptr || source == appmodel::kSourceRequester) {
    return CheckBuiltNameID(rules, *format, name_id.value());
  }
  if (*format == saml2validate::kNameIDTransient) {
    if (source != appmodel::kSourceDerivedPerSignIn) {
      return Fail(kTransientNameID.Make());
    }
    return Ok();
  }
  if (*format == saml2validate::kNameIDPersistent) {
    if (source != appmodel::kSourceFixed && !DerivedAtCreation(*field)) {
      return Fail(kPersistentNameID.Make());
    }
  } else if (source != appmodel::kSourceFixed &&
             source != appmodel::kSourceModifiable) {
    return Fail(kOtherNameID.Make());
  }
  for (const std::string& value : KnownValues(*field)) {
    QO_TRY(ValidateNameID(*format, value));
  }
  return Ok();
}

Status CheckSAML2Values(const Rules& rules, const cav1::Expr& value) {
  for (const cav1::ExprPart& part : value.parts()) {
    if (part.part_case() == cav1::ExprPart::kText) {
      QO_TRY(saml2validate::ValidateAttributeValue(part.text()));
    } else if (part.part_case() == cav1::ExprPart::kField) {
      const cav1::Field* field = rules.App().Field(part.field().name());
      if (field == nullptr) continue;
      for (const std::string& v : KnownValues(*field)) {
        QO_TRY(saml2validate::ValidateAttributeValue(v));
      }
    }
  }
  return Ok();
}

Result<std::vector<SAMLAttr>> SAML2Attributes(const Rules& rules,
                                              const cav1::SAML2Layout& layout) {
  if (layout.attributes_size() > kMaxAttributes) {
    return Fail(kTooManyAttributes.Make({std::to_string(kMaxAttributes)}));
  }
  std::vector<SAMLAttr> out;
  out.reserve(static_cast<size_t>(layout.attributes_size()));
  std::unordered_set<std::string_view> names;
  for (const cav1::SAML2AttributeLayout& attribute : layout.attributes()) {
    Result<ValueKind> kind = rules.TypeOf(attribute.value());
    if (!kind) return Fail(AttributeReason(attribute.name(), std::move(kind).error()));
    if (*kind == ValueKind::kJSONObject) {
      return Fail(kAttributeJSON.Make({Quote(attribute.name())}));
    }
    if (Status values = CheckSAML2Values(rules, attribute.value()); !values) {
      return Fail(AttributeReason(attribute.name(), std::move(values).error()));
    }
    if (!names.insert(attribute.name()).second) {
      return Fail(kAttributeTwice.Make({Quote(attribute.name())}));
    }
    out.push_back({attribute.name(), &attribute.value()});
  }
  return out;
}

Status CheckSAML2(const appmodel::App& app) {
  const Rules rules(app);
  const cav1::SAML2App& saml2 = app.Params().saml2();
  const cav1::SAML2Layout& layout = saml2.layout();
  const appmodel::Mode mode = app.GetMode();
  QO_TRY(saml2validate::ValidateAppMetadata(saml2.binding().sp_metadata(),
                                            mode == appmodel::kModeAWSSAML2));
  QO_TRY(CheckSAML2Audience(layout.audience(), mode));
  QO_TRY(CheckSAML2NameID(rules, layout.name_id(), mode));
  const std::string& authn = layout.authn_context_class_ref();
  if (!authn.empty() && authn != kPasswordProtectedTransport &&
      authn != kMicrosoftMultipleAuthn) {
    return Fail(kAuthnContext.Make({Quote(authn)}));
  }
  QO_ASSIGN_OR_RETURN(std::vector<SAMLAttr> attributes, SAML2Attributes(rules, layout));
  if (mode == appmodel::kModeAWSSAML2) {
    std::vector<Item> items;
    items.reserve(attributes.size());
    for (SAMLAttr& attribute : attributes) {
      items.push_back({{std::move(attribute.name)}, attribute.value, false});
    }
    return CheckItems(rules, AWSSAML2Items(), items);
  }
  for (const SAMLAttr& attribute : attributes) {
    QO_TRY(saml2validate::ValidateAttributeName(attribute.name));
  }
  return Ok();
}

}  // namespace qo::connectedapp
