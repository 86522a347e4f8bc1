// The checks of an OIDC app's layout against the rules of its kind: the
// token ID, audience, subject, lifetime, the duration the cloud is asked for,
// and the claims the token carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectedapp/catalogue.h"
#include "connectedapp/layout.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "quellora/enclaveservices/connectedapp/v1/json_object_value.pb.h"

namespace qo::connectedapp {

inline constexpr int kMaxClaims = 64;
inline constexpr size_t kMaxClaimPathElementBytes = 128;

// One claim of the layout after expansion; `merged` marks one member of a
// JSON object merged into the token's top level.
struct OIDCClaim {
  std::vector<std::string> path;
  const cav1::Expr* value = nullptr;
  bool wrap = false;
  bool merged = false;
  // A merged claim's member, when no other member of its object has its
  // name.
  const cav1::JsonObjectValue::Member* member = nullptr;
};

// The whole check of a read OIDC app; the first refusal ends it.
Status CheckOIDC(const appmodel::App& app);

// The steps, in the order CheckOIDC runs them.
Status CheckTokenID(const Rules& rules, const cav1::OIDCLayout& layout);
Status CheckCloudFields(const Rules& rules, const OIDCCloud& cloud);
Status CheckGCPProviderFields(const Rules& rules, std::string_view audience);
Status CheckSubject(const Rules& rules, const cav1::Expr& subject,
                    const OIDCCloud& cloud);
Status CheckLifetime(const Rules& rules, const cav1::OIDCLayout& layout,
                     const OIDCCloud& cloud);
Result<std::vector<OIDCClaim>> OIDCClaims(const Rules& rules,
                                          const cav1::OIDCLayout& layout);
Result<std::vector<OIDCClaim>> LayoutClaims(
    const Rules& rules,
    const google::protobuf::RepeatedPtrField<cav1::OIDCClaimLayout>& claims);
// Refuses the first claim whose path equals another's or lies under
// another's, element by element.
Status CheckClaimPaths(const std::vector<OIDCClaim>& claims);
Status CheckPath(const google::protobuf::RepeatedPtrField<std::string>& path);
Status CheckExtraClaim(const Rules& rules, const OIDCClaim& claim);
Status ValidateClaimValues(
    const std::vector<const cav1::JsonObjectValue::Member*>& members);
Status PlainJSON(std::string_view name, const cav1::JsonObjectValue::Value& value);

}  // namespace qo::connectedapp
