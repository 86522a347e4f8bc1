// The AWS item policies: which attributes or claims an AWS app hands AWS,
// which occur exactly once, what each one's value must be, and the rules of
// session tags (AWS's characters, lengths and case-blind keys).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "connectedapp/catalogue.h"
#include "connectedapp/layout.h"

namespace qo::connectedapp {

// One entry a policy checks: the claim path, or the one-element list of a
// SAML attribute name; its layout value; whether the claim carries its text
// as a one-item list.
struct Item {
  std::vector<std::string> key;
  const cav1::Expr* value = nullptr;
  bool wrap = false;
};

// The session tags of one policy run: the lower-case form of each key seen
// so far, to the key as written.
using SessionTagRecord = std::unordered_map<std::string, std::string>;

// Runs the policy over the items in order; the first refusal ends the run.
// Count and tag-limit refusals come after the last item's own checks.
Status CheckItems(const Rules& rules, const ItemPolicy& policy,
                  const std::vector<Item>& items);

// The AWS Role attribute: fixed "role_arn,provider_arn" text whose two ARNs
// are in one account.
Status CheckAWSRole(const Rules& rules, const cav1::Expr& value);

// A session tag's key and the field that gives its value; enters the key in
// the record.
Status CheckSessionTag(std::string_view key, const cav1::Field* field,
                       SessionTagRecord& record);
Status ValidateSessionTagKey(std::string_view key);
Status ValidateSessionTagValue(std::string_view value);
// Length in code points (an invalid byte counting as one), AWS's
// characters, then the "aws:" prefix in any case.
Status ValidateTagText(const TagRefusals& set, std::string_view text,
                       size_t most);

}  // namespace qo::connectedapp
