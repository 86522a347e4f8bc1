// The checks of a SAML 2.0 app's metadata and layout against the rules of
// its kind: the audience, the NameID, the authentication context class and
// the attributes the assertion carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectedapp/layout.h"
#include "quellora/enclaveservices/connectedapp/v1/saml2_layout.pb.h"

namespace qo::connectedapp {

inline constexpr int kMaxAttributes = 64;
// The authentication context classes a layout may state besides none.
inline constexpr std::string_view kPasswordProtectedTransport =
    "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport";
inline constexpr std::string_view kMicrosoftMultipleAuthn =
    "http://schemas.microsoft.com/claims/multipleauthn";
// The stand-in for the requester's identity when a NameID built from parts
// is checked: a bare e-mail address of 16 characters.
inline constexpr std::string_view kSampleRequesterEmail = "user@example.com";

// One attribute of the layout after its checks.
struct SAMLAttr {
  std::string name;
  const cav1::Expr* value = nullptr;
};

// The whole check of a read SAML 2.0 app; the first refusal ends it.
Status CheckSAML2(const appmodel::App& app);

Status CheckSAML2Audience(const cav1::SAML2Audience& audience, appmodel::Mode mode);
Status CheckSAML2NameID(const Rules& rules, const cav1::SAML2NameIDLayout& name_id,
                        appmodel::Mode mode);
Status CheckBuiltNameID(const Rules& rules, std::string_view format,
                        const cav1::Expr& value);
// A field part naming a decodable field the requester chooses at sign-in.
bool ModifiablePart(const Rules& rules, const cav1::ExprPart& part);
Result<std::vector<SAMLAttr>> SAML2Attributes(const Rules& rules,
                                              const cav1::SAML2Layout& layout);
Status CheckSAML2Values(const Rules& rules, const cav1::Expr& value);
Status ValidateNameID(std::string_view format, std::string_view value);

}  // namespace qo::connectedapp
