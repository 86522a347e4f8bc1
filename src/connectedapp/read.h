// Reading a stored connected app's params: every rule in a fixed order, the
// first broken one refusing the record with its reason.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "connectedapp/appmodel.h"

namespace qo::connectedapp {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

inline constexpr size_t kMaxTemplateNameBytes = 64;
inline constexpr size_t kMaxTitleBytes = 64;
inline constexpr int kMaxFields = 64;

// The read app, or the first refusal. Protocol 1 reads a SAML 2.0 app, 2 an
// OIDC app.
Result<appmodel::App> ReadAppParams(int protocol, cav1::ConnectedAppParams params);
Result<appmodel::App> ReadAppParams(
    int protocol, std::shared_ptr<const cav1::ConnectedAppParams> params);

// Refuses a title equal, ignoring case, to another kind's display name.
Status CheckTitleNamesNoOtherMode(std::string_view title, appmodel::Mode mode);
// Refuses a second field with a name already used.
Status CheckFieldNames(
    const google::protobuf::RepeatedPtrField<cav1::Field>& fields);

}  // namespace qo::connectedapp
