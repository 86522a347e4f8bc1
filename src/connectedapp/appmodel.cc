#include "connectedapp/appmodel.h"

#include "base/reason.h"
#include "connectedapp/protounknown.h"
#include "connectedapp/saml2names.h"
#include "connectedapp/wif.h"

namespace qo::appmodel {
namespace {

const Error& RecordUnknownFields() {
  static const Error error = reason::New(
      "connected_app_reason_record_unknown_fields",
      "the connected app record holds fields this version does not know");
  return error;
}
const Error& NotSAML2() {
  static const Error error = reason::New(
      "connected_app_reason_not_saml2",
      "the connected app is not bound to a SAML2 identity provider with a "
      "SAML2 layout");
  return error;
}
const Error& NotOIDC() {
  static const Error error = reason::New(
      "connected_app_reason_not_oidc",
      "the connected app is not bound to an OIDC issuer with an OIDC layout");
  return error;
}
const Error& UnknownProtocol() {
  static const Error error = reason::New("connected_app_reason_unknown_protocol",
                                         "unknown connected app protocol");
  return error;
}
constexpr reason::Refusal kUnknownParts{
    "connected_app_reason_unknown_parts",
    "this version cannot read part of the request"};

Json JSONValue(const cav1::JsonObjectValue::Value& value) {
  using V = cav1::JsonObjectValue::Value;
  switch (value.kind_case()) {
    case V::kBooleanValue:
      return value.boolean_value();
    case V::kStringValue:
      return value.string_value();
    case V::kIntegerValue:
      return value.integer_value();
    case V::kObjectValue:
      return JSONObject(value.object_value());
    case V::kListValue: {
      Json list = Json::array();
      for (const auto& item : value.list_value().values()) {
        list.push_back(JSONValue(item));
      }
      return list;
    }
    default:
      return nullptr;
  }
}

template <typename Lookup>
std::optional<std::string> FixedTextOf(const Lookup& lookup,
                                       const cav1::Expr& expr) {
  if (expr.parts().empty()) return std::nullopt;
  std::string text;
  for (const cav1::ExprPart& part : expr.parts()) {
    if (part.part_case() == cav1::ExprPart::kText) {
      text += part.text();
    } else if (part.part_case() == cav1::ExprPart::kField) {
      const cav1::Field* field = lookup(part.field().name());
      if (field == nullptr) return std::nullopt;
      std::optional<std::string> value = FixedValue(*field);
      if (!value) return std::nullopt;
      text += *value;
    } else {
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

const cav1::Field* App::Field(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Status RefuseUnknown(const google::protobuf::Message& message) {
  Status refused = protounknown::Refuse(message);
  if (!refused) return Fail(kUnknownParts.Wrap(std::move(refused).error()));
  return Ok();
}

Status CheckReadable(int protocol, const cav1::ConnectedAppParams& params) {
  if (params.GetReflection()->GetUnknownFields(params).field_count() > 0) {
    return Fail(RecordUnknownFields());
  }
  if (protocol == kProtocolSAML2) {
    if (!params.has_saml2() || !params.saml2().has_binding() ||
        !params.saml2().has_layout()) {
      return Fail(NotSAML2());
    }
    return RefuseUnknown(params.saml2());
  }
  if (protocol == kProtocolOIDC) {
    if (!params.has_oidc() || !params.oidc().has_binding() ||
        !params.oidc().has_layout()) {
      return Fail(NotOIDC());
    }
    return RefuseUnknown(params.oidc());
  }
  return Fail(UnknownProtocol());
}

Result<App> Read(int protocol, cav1::ConnectedAppParams params) {
  return Read(protocol, std::make_shared<const cav1::ConnectedAppParams>(
                            std::move(params)));
}

Result<App> Read(int protocol,
                 std::shared_ptr<const cav1::ConnectedAppParams> params) {
  QO_TRY(CheckReadable(protocol, *params));
  return Build(protocol, std::move(params), nullptr);
}

App Build(int protocol, std::shared_ptr<const cav1::ConnectedAppParams> params,
          const std::vector<bool>* decodable) {
  App app;
  app.params_ = std::move(params);
  const cav1::ConnectedAppParams& p = *app.params_;
  app.by_name_.reserve(static_cast<size_t>(p.fields_size()));
  for (int i = 0; i < p.fields_size(); ++i) {
    const cav1::Field& field = p.fields(i);
    bool known = decodable != nullptr ? (*decodable)[static_cast<size_t>(i)]
                                      : Decodable(field);
    if (known) {
      app.by_name_[field.name()] = &field;
      app.known_.push_back(&field);
    } else {
      app.unknown_.push_back(&field);
    }
  }
  if (protocol == kProtocolSAML2) {
    app.mode_ = kModeGenericSAML2;
    for (const std::string& location :
         saml2names::ACSLocations(p.saml2().binding().sp_metadata())) {
      if (saml2names::IsAWSSignInURL(location)) {
        app.mode_ = kModeAWSSAML2;
        break;
      }
    }
  } else {
    std::optional<std::string> audience =
        FixedText(app, p.oidc().layout().audience());
    app.mode_ = OIDCMode(audience ? *audience : std::string());
  }
  return app;
}

bool Decodable(const cav1::Field& field) {
  if (field.type_case() == cav1::Field::TYPE_NOT_SET) return false;
  return static_cast<bool>(protounknown::Refuse(field));
}

std::optional<FieldType> TypeOf(const cav1::Field& field) {
  switch (field.type_case()) {
    case cav1::Field::kStringField:
      return kTypeString;
    case cav1::Field::kStringListField:
      return kTypeStringList;
    case cav1::Field::kDurationField:
      return kTypeDuration;
    case cav1::Field::kJsonObjectField:
      return kTypeJSONObject;
    default:
      return std::nullopt;
  }
}

std::optional<Source> SourceOf(const cav1::Field& field) {
  switch (field.type_case()) {
    case cav1::Field::kDurationField:
      switch (field.duration_field().source_case()) {
        case cav1::DurationField::kFixed:
          return kSourceFixed;
        case cav1::DurationField::kModifiable:
          return kSourceModifiable;
        default:
          return std::nullopt;
      }
    case cav1::Field::kJsonObjectField:
      if (field.json_object_field().has_fixed()) return kSourceFixed;
      return std::nullopt;
    case cav1::Field::kStringField: {
      const cav1::StringField& s = field.string_field();
      switch (s.source_case()) {
        case cav1::StringField::kFixed:
          return kSourceFixed;
        case cav1::StringField::kModifiable:
          return kSourceModifiable;
        case cav1::StringField::kDerived:
          if (s.derived() == cav1::DERIVED_PER_SIGN_IN_ID) {
            return kSourceDerivedPerSignIn;
          }
          if (s.derived() == cav1::DERIVED_AT_CREATION_ID) {
            return kSourceDerivedAtCreation;
          }
          return std::nullopt;
        case cav1::StringField::kRequester:
          return kSourceRequester;
        case cav1::StringField::kDerivedText:
          return kSourceDerivedText;
        default:
          return std::nullopt;
      }
    }
    case cav1::Field::kStringListField:
      switch (field.string_list_field().source_case()) {
        case cav1::StringListField::kFixed:
          return kSourceFixed;
        case cav1::StringListField::kModifiable:
          return kSourceModifiable;
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> FixedValue(const cav1::Field& field) {
  if (field.type_case() != cav1::Field::kStringField) return std::nullopt;
  const cav1::StringField& s = field.string_field();
  if (s.source_case() == cav1::StringField::kFixed) return s.fixed().value();
  if (s.source_case() == cav1::StringField::kDerivedText) {
    return s.derived_text().value();
  }
  return std::nullopt;
}

std::optional<std::string> FixedText(const App& app, const cav1::Expr& expr) {
  return FixedTextOf(
      [&](const std::string& name) { return app.Field(name); }, expr);
}

std::optional<std::string_view> SoleField(const cav1::Expr& expr) {
  if (expr.parts_size() != 1 ||
      expr.parts(0).part_case() != cav1::ExprPart::kField) {
    return std::nullopt;
  }
  return std::string_view(expr.parts(0).field().name());
}

const cav1::Field* SingleField(const App& app, const cav1::Expr& expr) {
  std::optional<std::string_view> name = SoleField(expr);
  if (!name) return nullptr;
  return app.Field(*name);
}

bool InstanceOf(std::string_view name, std::string_view repeatable) {
  if (name.size() <= repeatable.size() + 1 || !name.starts_with(repeatable) ||
      name[repeatable.size()] != '_') {
    return false;
  }
  for (char c : name.substr(repeatable.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string ClaimKey(
    const google::protobuf::RepeatedPtrField<std::string>& path) {
  if (path.size() == 3 && path[0] == kAWSTagsClaim &&
      path[1] == "principal_tags") {
    return path[2];
  }
  std::string key;
  for (int i = 0; i < path.size(); ++i) {
    if (i > 0) key.push_back('.');
    key += path[i];
  }
  return key;
}

std::unordered_map<std::string, std::string> InstanceKeys(
    const cav1::ConnectedAppParams& params) {
  std::unordered_map<std::string, std::string> keys;
  if (params.has_saml2()) {
    for (const auto& attribute : params.saml2().layout().attributes()) {
      std::optional<std::string_view> field = SoleField(attribute.value());
      if (!field) continue;
      std::string_view key = attribute.name();
      if (key.starts_with(kAWSPrincipalTagPrefix)) {
        key.remove_prefix(kAWSPrincipalTagPrefix.size());
      }
      keys[std::string(*field)] = std::string(key);
    }
  } else if (params.has_oidc()) {
    for (const auto& claim : params.oidc().layout().claims()) {
      std::optional<std::string_view> field = SoleField(claim.value());
      if (!field || claim.path().empty()) continue;
      keys[std::string(*field)] = ClaimKey(claim.path());
    }
  }
  return keys;
}

std::vector<Instance> Instances(const cav1::ConnectedAppParams& params,
                                std::string_view repeatable) {
  std::unordered_map<std::string, std::string> keys = InstanceKeys(params);
  std::vector<Instance> out;
  for (const cav1::Field& field : params.fields()) {
    auto it = keys.find(field.name());
    if (it == keys.end() || !InstanceOf(field.name(), repeatable)) continue;
    out.push_back(Instance{it->second, &field});
  }
  return out;
}

Json JSONObject(const cav1::JsonObjectValue& object) {
  Json out = Json::object();
  for (const auto& member : object.members()) {
    out[member.name()] = JSONValue(member.value());
  }
  return out;
}

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case kModeGenericSAML2:
      return "Generic SAML";
    case kModeAWSSAML2:
      return "AWS (SAML)";
    case kModeGenericOIDC:
      return "Generic OIDC";
    case kModeAWSOIDC:
      return "AWS (OIDC)";
    case kModeGCPOIDC:
      return "Google Cloud";
    case kModeAzureOIDC:
      return "Microsoft Entra ID";
  }
  return {};
}

Mode OIDCMode(std::string_view audience) {
  std::string_view owner = wif::AudienceCloud(audience);
  if (owner == "AWS") return kModeAWSOIDC;
  if (owner == "Google Cloud") return kModeGCPOIDC;
  if (owner == "Microsoft Entra ID") return kModeAzureOIDC;
  return kModeGenericOIDC;
}

const Error& ClaimNoPath() {
  static const Error error = reason::New(
      "connected_app_reason_claim_no_path",
      "a claim needs a name, unless its value is a JSON object to merge");
  return error;
}

const Error& PartNoKind() {
  static const Error error = reason::New("connected_app_reason_part_no_kind",
                                         "a layout value part has no kind");
  return error;
}

}  // namespace qo::appmodel
