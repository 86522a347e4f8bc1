#include "connectedapp/items.h"

#include "base/strings.h"
#include "connectedapp/refusals.h"
#include "connectedapp/saml2validate.h"
#include "connectedapp/unicode_text.h"
#include "connectedapp/wif.h"

namespace qo::connectedapp {
namespace {

constexpr Refusal kAWSRoleFixed{"connected_app_reason_aws_role_fixed",
                                "an AWS app's role is fixed when the app is created"};
constexpr Refusal kAWSRoleShape{"connected_app_reason_aws_role_shape",
                                "the Role attribute %s is not role_arn,provider_arn"};
constexpr Refusal kAWSRoleAccounts{
    "connected_app_reason_aws_role_accounts",
    "the role is in AWS account %s and the SAML provider in %s; they must be in "
    "the same account"};
constexpr Refusal kAWSSessionSeconds{
    "connected_app_reason_aws_session_seconds",
    "an AWS app's session duration is a duration's seconds"};
constexpr Refusal kAWSOIDCRole{"connected_app_reason_aws_oidc_role",
                               "an AWS app's role is one fixed value, carried as a list"};
constexpr Refusal kAWSSourceIdentity{
    "connected_app_reason_aws_source_identity",
    "an AWS app's source identity is the requester's session name"};
constexpr Refusal kAWSTokenIDTag{"connected_app_reason_aws_token_id_tag",
                                 "an AWS app's token ID tag carries the token ID"};
constexpr Refusal kTagCarriesTokenID{"connected_app_reason_tag_carries_token_id",
                                     "session tag %s carries the token ID"};
constexpr Refusal kTagsDifferInCase{
    "connected_app_reason_tags_differ_in_case",
    "session tags %s and %s differ only in case, and AWS reads them as one"};
constexpr Refusal kTagOneTextField{"connected_app_reason_tag_one_text_field",
                                   "session tag %s is one text field"};
constexpr Refusal kTagDerivedPerSignIn{
    "connected_app_reason_tag_derived_per_sign_in",
    "session tag %s cannot take a value derived at each sign-in"};

constexpr int64_t kAWSSessionLowest = 15 * kMinute;
constexpr int64_t kAWSSessionHighest = 720 * kMinute;

using ItemCheck = Status (*)(const Rules&, const Item&, SessionTagRecord&);

Status AWSSAML2Role(const Rules& rules, const Item& item, SessionTagRecord&) {
  return CheckAWSRole(rules, *item.value);
}

Status IsRequesterSessionName(const Rules& rules, const Item& item,
                              SessionTagRecord&) {
  if (rules.IsRequester(*item.value, cav1::REQUESTER_SESSION_NAME)) return Ok();
  return Fail(kAWSRoleSessionNameRefusal.Make());
}

Status AWSSessionSeconds(const Rules& rules, const Item& item, SessionTagRecord&) {
  auto [field, is_duration] = rules.DurationSecondsOf(*item.value);
  if (!is_duration) return Fail(kAWSSessionSeconds.Make());
  return rules.CheckDurationUse(field, kAWSSessionLowest, kAWSSessionHighest,
                                kAWSSessionSet);
}

Status SAMLSessionTag(const Rules& rules, const Item& item,
                      SessionTagRecord& record) {
  std::string_view key = item.key[0];
  key.remove_prefix(kAWSPrincipalTagPrefix.size());
  return CheckSessionTag(key, appmodel::SingleField(rules.App(), *item.value),
                         record);
}

Status AWSOIDCRole(const Rules& rules, const Item& item, SessionTagRecord&) {
  std::optional<std::string> text = appmodel::FixedText(rules.App(), *item.value);
  if (item.key.size() != 1 || !text || !item.wrap) {
    return Fail(kAWSOIDCRole.Make());
  }
  return wif::ValidateAWSRoleARN(*text);
}

Status AWSSourceIdentity(const Rules& rules, const Item& item, SessionTagRecord&) {
  if (item.key.size() != 1 || item.wrap ||
      !rules.IsRequester(*item.value, cav1::REQUESTER_SESSION_NAME)) {
    return Fail(kAWSSourceIdentity.Make());
  }
  return Ok();
}

// The token ID tag is not entered in the record: it is not one of the
// principal tags the limit counts.
Status AWSTokenIDTag(const Rules& rules, const Item& item, SessionTagRecord&) {
  if (!item.wrap) return Fail(AWSTagShape());
  std::optional<std::string_view> field = appmodel::SoleField(*item.value);
  const cav1::OIDCLayout& layout = rules.App().Params().oidc().layout();
  if (!field || !layout.has_token_id() || *field != layout.token_id().name()) {
    return Fail(kAWSTokenIDTag.Make());
  }
  return Ok();
}

Status OIDCSessionTag(const Rules& rules, const Item& item,
                      SessionTagRecord& record) {
  if (item.key.size() != 3 || item.key[1] != "principal_tags" || !item.wrap) {
    return Fail(AWSTagShape());
  }
  return CheckSessionTag(item.key[2],
                         appmodel::SingleField(rules.App(), *item.value), record);
}

// The check of a rule, by the policy and the rule's check name.
ItemCheck CheckOf(const ItemPolicy& policy, const ItemRule& rule) {
  if (&policy == &AWSSAML2Items()) {
    if (rule.check == "role") return &AWSSAML2Role;
    if (rule.check == "role_session_name") return &IsRequesterSessionName;
    if (rule.check == "session_duration") return &AWSSessionSeconds;
    if (rule.check == "session_tag") return &SAMLSessionTag;
  } else if (&policy == &AWSOIDCItems()) {
    if (rule.check == "role") return &AWSOIDCRole;
    if (rule.check == "source_identity") return &AWSSourceIdentity;
    if (rule.check == "token_id_tag") return &AWSTokenIDTag;
    if (rule.check == "session_tag") return &OIDCSessionTag;
  }
  return nullptr;
}

Error OtherItem(const ItemPolicy& policy, const Item& item) {
  std::string first = item.key.empty() ? std::string() : item.key[0];
  if (&policy == &AWSOIDCItems()) {
    return policy.other.Make({Join(AWSTopClaims(), ", "), Quote(first)});
  }
  return policy.other.Make({Quote(first)});
}

}  // namespace

Status CheckItems(const Rules& rules, const ItemPolicy& policy,
                  const std::vector<Item>& items) {
  std::vector<int> counts(policy.rules.size(), 0);
  SessionTagRecord record;
  for (const Item& item : items) {
    const ItemRule* rule = policy.RuleFor(item.key);
    if (rule == nullptr) return Fail(OtherItem(policy, item));
    ++counts[static_cast<size_t>(rule - policy.rules.data())];
    ItemCheck check = CheckOf(policy, *rule);
    if (check == nullptr) {
      return Fail(Errorf("no check is bound to the item rule {}", rule->check));
    }
    QO_TRY(check(rules, item, record));
  }
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    if (policy.rules[i].one && counts[i] != 1) return Fail(policy.count.Make());
  }
  if (record.size() > policy.tag_limit) {
    return Fail(kTooManyTags.Make({std::to_string(policy.tag_limit)}));
  }
  return Ok();
}

Status CheckAWSRole(const Rules& rules, const cav1::Expr& value) {
  std::optional<std::string> text = appmodel::FixedText(rules.App(), value);
  if (!text) return Fail(kAWSRoleFixed.Make());
  size_t comma = text->rfind(',');
  if (comma == std::string::npos) return Fail(kAWSRoleShape.Make({Quote(*text)}));
  std::string_view whole = *text;
  QO_ASSIGN_OR_RETURN(std::string role_account,
                      saml2validate::ValidateRoleARN(whole.substr(0, comma)));
  QO_ASSIGN_OR_RETURN(std::string provider_account,
                      saml2validate::ValidateSAMLProviderARN(whole.substr(comma + 1)));
  if (role_account != provider_account) {
    return Fail(kAWSRoleAccounts.Make({role_account, provider_account}));
  }
  return Ok();
}

Status ValidateTagText(const TagRefusals& set, std::string_view text,
                       size_t most) {
  if (unicodetext::RuneCount(text) > most) {
    return Fail(set.too_long.Make({std::to_string(most)}));
  }
  if (!IsSessionTagText(text)) return Fail(set.chars.Make({Quote(text)}));
  if (unicodetext::ToLower(text).starts_with("aws:")) {
    return Fail(set.reserved.Make({Quote(text), Quote("aws:")}));
  }
  return Ok();
}

Status ValidateSessionTagKey(std::string_view key) {
  QO_TRY(ValidateTagText(kTagKeyRefusals, key, kMaxSessionTagKeyChars));
  if (unicodetext::EqualFold(key, kTokenIDTagKey)) {
    return Fail(kTagCarriesTokenID.Make({Quote(key)}));
  }
  return Ok();
}

Status ValidateSessionTagValue(std::string_view value) {
  return ValidateTagText(kTagValueRefusals, value, kMaxSessionTagValueChars);
}

Status CheckSessionTag(std::string_view key, const cav1::Field* field,
                       SessionTagRecord& record) {
  QO_TRY(ValidateSessionTagKey(key));
  auto [earlier, added] =
      record.try_emplace(unicodetext::ToLower(key), std::string(key));
  if (!added) {
    return Fail(kTagsDifferInCase.Make({Quote(earlier->second), Quote(key)}));
  }
  if (field == nullptr || field->type_case() != cav1::Field::kStringField) {
    return Fail(kTagOneTextField.Make({Quote(key)}));
  }
  if (appmodel::SourceOf(*field) == appmodel::kSourceDerivedPerSignIn) {
    return Fail(kTagDerivedPerSignIn.Make({Quote(key)}));
  }
  for (const std::string& value : KnownValues(*field)) {
    QO_TRY(ValidateSessionTagValue(value));
  }
  return Ok();
}

}  // namespace qo::connectedapp
