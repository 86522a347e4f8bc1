#include "connectedapp/oidc.h"

#include <unordered_map>

#include "base/strings.h"
#include "connectedapp/items.h"
#include "connectedapp/name_set.h"
#include "connectedapp/refusals.h"
#include "connectedapp/wif.h"

namespace qo::connectedapp {
namespace {

constexpr Refusal kNoTokenID{"connected_app_reason_no_token_id",
                             "the layout has no token ID"};
constexpr Refusal kTokenIDPerSignIn{"connected_app_reason_token_id_per_sign_in",
                                    "the token ID is new at each sign-in"};
constexpr Refusal kAudienceFixed{"connected_app_reason_audience_fixed",
                                 "the audience is fixed when the app is created"};
constexpr Refusal kFieldAudienceMismatch{
    "connected_app_reason_field_audience_mismatch",
    "field %s is %s, but the audience names %s"};
constexpr Refusal kSubjectOneField{"connected_app_reason_subject_one_field",
                                   "the subject is one field"};
constexpr Refusal kCloudSubjectDerived{
    "connected_app_reason_cloud_subject_derived",
    "a cloud app's subject is derived when the app is created, so no two apps "
    "share one"};
constexpr Refusal kSubjectSource{
    "connected_app_reason_subject_source",
    "the subject is fixed, or derived when the app is created"};
constexpr Refusal kNoTokenLifetime{"connected_app_reason_no_token_lifetime",
                                   "the layout has no token lifetime"};
constexpr Refusal kExchangeWindowOnlyCloud{
    "connected_app_reason_exchange_window_only_cloud",
    "only an AWS or Google Cloud token lives for the exchange window"};
constexpr Refusal kExchangeWindowCloud{
    "connected_app_reason_exchange_window_cloud",
    "an AWS or Google Cloud token lives for the exchange window"};
constexpr Refusal kClientDurationCloud{
    "connected_app_reason_client_duration_cloud",
    "an AWS or Google Cloud app sets the duration its cloud is asked for"};
constexpr Refusal kClientDurationOnlyCloud{
    "connected_app_reason_client_duration_only_cloud",
    "only an AWS or Google Cloud app asks its cloud for a duration"};
constexpr Refusal kTooManyClaims{"connected_app_reason_too_many_claims",
                                 "a layout has at most %s claim entries"};
constexpr Refusal kClaimName{
    "connected_app_reason_claim_name",
    "a claim name is empty, over %s bytes, or holds a control character"};
constexpr Refusal kClaim{"connected_app_reason_claim", "claim %s"};
constexpr Refusal kWrapOnlyText{"connected_app_reason_wrap_only_text",
                                "only a text claim is carried as a one-item list"};
constexpr Refusal kClaimsCollide{"connected_app_reason_claims_collide",
                                 "two claims of the layout land at %s"};
constexpr Refusal kClaimNoValue{"connected_app_reason_claim_no_value",
                                "claim %s has no value"};
constexpr Refusal kClaimValueNotSet{"connected_app_reason_claim_value_not_set",
                                    "claim %s holds a value that is not set"};

constexpr int64_t kLowestLifetime = kMinute;
constexpr int64_t kDefaultLongestLifetime = 720 * kMinute;

template <typename Path>
std::string Dotted(const Path& path) {
  std::string out;
  bool first = true;
  for (const std::string& element : path) {
    if (!first) out += '.';
    out += element;
    first = false;
  }
  return out;
}

// A path as one key: each element followed by a zero byte, so that the
// first k elements of a path are a prefix of the key that ends at its k-th
// zero byte, and ["a"] and ["ab"] never meet.
std::string JoinedPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& element : path) {
    out += element;
    out += '\0';
  }
  return out;
}

const cav1::JsonObjectValue* FixedObjectOf(const Rules& rules,
                                           const cav1::Expr& value) {
  const cav1::Field* field = appmodel::SingleField(rules.App(), value);
  if (field == nullptr || field->type_case() != cav1::Field::kJsonObjectField ||
      !field->json_object_field().has_fixed()) {
    return nullptr;
  }
  return &field->json_object_field().fixed();
}

}  // namespace

Status CheckTokenID(const Rules& rules, const cav1::OIDCLayout& layout) {
  if (!layout.has_token_id()) return Fail(kNoTokenID.Make());
  QO_ASSIGN_OR_RETURN(const cav1::Field* field, rules.Lookup(layout.token_id()));
  if (appmodel::SourceOf(*field) != appmodel::kSourceDerivedPerSignIn) {
    return Fail(kTokenIDPerSignIn.Make());
  }
  return Ok();
}

Status CheckCloudFields(const Rules& rules, const OIDCCloud& cloud) {
  for (const CloudField& cloud_field : cloud.fixed_fields) {
    const cav1::Field* field = rules.App().Field(cloud_field.name);
    if (field == nullptr) continue;
    if (field->type_case() != cav1::Field::kStringField ||
        appmodel::SourceOf(*field) != appmodel::kSourceFixed) {
      return Fail(kFieldMustBeFixed.Make({Quote(cloud_field.name)}));
    }
    QO_TRY(cloud_field.check(field->string_field().fixed().value()));
  }
  return Ok();
}

Status CheckGCPProviderFields(const Rules& rules, std::string_view audience) {
  std::optional<wif::GCPProvider> provider = wif::GCPAudienceProvider(audience);
  if (!provider) return Ok();
  const std::pair<std::string_view, const std::string*> parts[] = {
      {"project_number", &provider->project_number},
      {"pool_id", &provider->pool_id},
      {"provider_id", &provider->provider_id}};
  for (const auto& [name, part] : parts) {
    const cav1::Field* field = rules.App().Field(name);
    if (field == nullptr) continue;
    std::string value = appmodel::FixedValue(*field).value_or(std::string());
    if (value != *part) {
      return Fail(
          kFieldAudienceMismatch.Make({Quote(name), Quote(value), Quote(*part)}));
    }
  }
  return Ok();
}

Status CheckSubject(const Rules& rules, const cav1::Expr& subject,
                    const OIDCCloud& cloud) {
  QO_TRY(rules.TextOf(subject, kSubjectSet));
  const cav1::Field* field = appmodel::SingleField(rules.App(), subject);
  if (field == nullptr) return Fail(kSubjectOneField.Make());
  std::optional<appmodel::Source> source = appmodel::SourceOf(*field);
  if (cloud.derived_subject) {
    if (!DerivedAtCreation(*field)) return Fail(kCloudSubjectDerived.Make());
    if (source == appmodel::kSourceDerivedText) {
      return wif::ValidateDerivedSubject(field->string_field().derived_text().value());
    }
    return Ok();
  }
  if (source != appmodel::kSourceFixed && !DerivedAtCreation(*field)) {
    return Fail(kSubjectSource.Make());
  }
  if (source == appmodel::kSourceFixed) {
    return wif::ValidateGenericSubject(field->string_field().fixed().value());
  }
  return Ok();
}

Status CheckLifetime(const Rules& rules, const cav1::OIDCLayout& layout,
                     const OIDCCloud& cloud) {
  const cav1::OIDCLifetime& lifetime = layout.lifetime();
  switch (lifetime.lifetime_case()) {
    case cav1::OIDCLifetime::LIFETIME_NOT_SET:
      return Fail(kNoTokenLifetime.Make());
    case cav1::OIDCLifetime::kExchangeWindow:
      if (!cloud.exchange_window) return Fail(kExchangeWindowOnlyCloud.Make());
      break;
    case cav1::OIDCLifetime::kField: {
      if (cloud.exchange_window) return Fail(kExchangeWindowCloud.Make());
      QO_ASSIGN_OR_RETURN(const cav1::Field* field, rules.Lookup(lifetime.field()));
      int64_t longest = cloud.most_lifetime.value_or(0);
      if (longest == 0) longest = kDefaultLongestLifetime;
      QO_TRY(rules.CheckDurationUse(field, kLowestLifetime, longest,
                                    kTokenLifetimeSet));
      break;
    }
  }
  if (cloud.exchange_window) {
    if (!layout.has_requested_client_duration()) {
      return Fail(kClientDurationCloud.Make());
    }
    QO_ASSIGN_OR_RETURN(const cav1::Field* field,
                        rules.Lookup(layout.requested_client_duration()));
    if (cloud.client_duration) {
      const DurationRule& rule = *cloud.client_duration;
      QO_TRY(rules.CheckDurationUse(field, rule.lower, rule.upper, *rule.set));
    }
    return Ok();
  }
  if (layout.has_requested_client_duration()) {
    return Fail(kClientDurationOnlyCloud.Make());
  }
  return Ok();
}

Status CheckPath(const google::protobuf::RepeatedPtrField<std::string>& path) {
  for (const std::string& element : path) {
    if (element.empty() || element.size() > kMaxClaimPathElementBytes ||
        !PlainText(element)) {
      return Fail(kClaimName.Make({std::to_string(kMaxClaimPathElementBytes)}));
    }
  }
  return Ok();
}

Result<std::vector<OIDCClaim>> LayoutClaims(
    const Rules& rules,
    const google::protobuf::RepeatedPtrField<cav1::OIDCClaimLayout>& claims) {
  std::vector<OIDCClaim> out;
  out.reserve(static_cast<size_t>(claims.size()));
  for (const cav1::OIDCClaimLayout& claim : claims) {
    QO_TRY(CheckPath(claim.path()));
    Result<ValueKind> kind = rules.TypeOf(claim.value());
    if (!kind) {
      return Fail(kClaim.Wrap(std::move(kind).error(), {Quote(Dotted(claim.path()))}));
    }
    if (claim.wrap_in_list() && *kind != ValueKind::kText) {
      return Fail(kWrapOnlyText.Make());
    }
    if (!claim.path().empty()) {
      out.push_back({std::vector<std::string>(claim.path().begin(), claim.path().end()),
                     &claim.value(), claim.wrap_in_list(), false});
      continue;
    }
    if (*kind != ValueKind::kJSONObject) return Fail(appmodel::ClaimNoPath());
    if (const cav1::JsonObjectValue* object = FixedObjectOf(rules, claim.value())) {
      NameSet names(static_cast<size_t>(object->members_size()));
      bool unique = true;
      for (const cav1::JsonObjectValue::Member& member : object->members()) {
        unique = names.Insert(member.name()) && unique;
      }
      for (const cav1::JsonObjectValue::Member& member : object->members()) {
        out.push_back({{member.name()}, &claim.value(), false, true,
                       unique ? &member : nullptr});
      }
    }
  }
  return out;
}

Status CheckClaimPaths(const std::vector<OIDCClaim>& claims) {
  std::vector<std::string> joined;
  joined.reserve(claims.size());
  for (const OIDCClaim& claim : claims) joined.push_back(JoinedPath(claim.path));
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(joined.size());
  for (const std::string& path : joined) ++seen[path];
  for (size_t i = 0; i < claims.size(); ++i) {
    std::string_view path = joined[i];
    bool collides = seen[path] > 1;
    // Every proper prefix of whole elements: the key up to each zero byte
    // but the last.
    for (size_t end = path.find('\0'); !collides && end + 1 < path.size();
         end = path.find('\0', end + 1)) {
      collides = seen.contains(path.substr(0, end + 1));
    }
    if (collides) return Fail(kClaimsCollide.Make({Quote(Dotted(claims[i].path))}));
  }
  return Ok();
}

Result<std::vector<OIDCClaim>> OIDCClaims(const Rules& rules,
                                          const cav1::OIDCLayout& layout) {
  if (layout.claims_size() > kMaxClaims) {
    return Fail(kTooManyClaims.Make({std::to_string(kMaxClaims)}));
  }
  QO_ASSIGN_OR_RETURN(std::vector<OIDCClaim> claims,
                      LayoutClaims(rules, layout.claims()));
  QO_TRY(CheckClaimPaths(claims));
  return claims;
}

Status PlainJSON(std::string_view name, const cav1::JsonObjectValue::Value& value) {
  using V = cav1::JsonObjectValue::Value;
  switch (value.kind_case()) {
    case V::kStringValue:
      if (!PlainText(value.string_value())) return Fail(ClaimNotPlain(name));
      return Ok();
    case V::kNullValue:
    case V::KIND_NOT_SET:
      return Fail(kClaimValueNotSet.Make({Quote(name)}));
    case V::kObjectValue:
      for (const cav1::JsonObjectValue::Member& member :
           value.object_value().members()) {
        if (!PlainText(member.name())) return Fail(ClaimNotPlain(name));
        QO_TRY(PlainJSON(name, member.value()));
      }
      return Ok();
    case V::kListValue:
      for (const V& item : value.list_value().values()) QO_TRY(PlainJSON(name, item));
      return Ok();
    case V::kIntegerValue:
    case V::kBooleanValue:
      return Ok();
  }
  return Ok();
}

Status ValidateClaimValues(
    const std::vector<const cav1::JsonObjectValue::Member*>& members) {
  using V = cav1::JsonObjectValue::Value;
  for (const cav1::JsonObjectValue::Member* member : members) {
    if (!member->has_value() || member->value().kind_case() == V::KIND_NOT_SET ||
        member->value().kind_case() == V::kNullValue) {
      return Fail(kClaimNoValue.Make({Quote(member->name())}));
    }
    QO_TRY(PlainJSON(member->name(), member->value()));
  }
  return Ok();
}

Status CheckExtraClaim(const Rules& rules, const OIDCClaim& claim) {
  QO_TRY(wif::ValidateExtraClaimName(claim.path.empty() ? std::string_view()
                                                        : claim.path[0]));
  const cav1::JsonObjectValue* object = FixedObjectOf(rules, *claim.value);
  if (object == nullptr) return Ok();
  std::vector<const cav1::JsonObjectValue::Member*> members;
  if (claim.merged && claim.member != nullptr) {
    members.push_back(claim.member);
  } else {
    for (const cav1::JsonObjectValue::Member& member : object->members()) {
      if (!claim.merged || member.name() == claim.path[0]) members.push_back(&member);
    }
  }
  return ValidateClaimValues(members);
}

Status CheckOIDC(const appmodel::App& app) {
  const Rules rules(app);
  const cav1::OIDCLayout& layout = app.Params().oidc().layout();
  const OIDCCloud* cloud = OIDCCloudOf(app.GetMode());
  if (cloud == nullptr) {
    return Fail(Errorf("no OIDC rules for the app's kind {}", int(app.GetMode())));
  }
  QO_TRY(CheckTokenID(rules, layout));
  QO_TRY(rules.TextOf(layout.audience(), kAudienceSet));
  std::optional<std::string> audience = appmodel::FixedText(app, layout.audience());
  if (!audience) return Fail(kAudienceFixed.Make());
  if (cloud->audience_check != nullptr) QO_TRY(cloud->audience_check(*audience));
  QO_TRY(CheckCloudFields(rules, *cloud));
  if (app.GetMode() == appmodel::kModeGCPOIDC) {
    QO_TRY(CheckGCPProviderFields(rules, *audience));
  }
  QO_TRY(CheckSubject(rules, layout.subject(), *cloud));
  QO_TRY(CheckLifetime(rules, layout, *cloud));
  QO_ASSIGN_OR_RETURN(std::vector<OIDCClaim> claims, OIDCClaims(rules, layout));
  if (cloud->items != nullptr) {
    std::vector<Item> items;
    items.reserve(claims.size());
    for (OIDCClaim& claim : claims) {
      items.push_back({std::move(claim.path), claim.value, claim.wrap});
    }
    return CheckItems(rules, *cloud->items, items);
  }
  for (const OIDCClaim& claim : claims) QO_TRY(CheckExtraClaim(rules, claim));
  return Ok();
}

}  // namespace qo::connectedapp
