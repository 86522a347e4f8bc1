// Connected-app sign-ins from the command line: qo token (an OIDC app's
// JWT), qo vault app sign-in (any app: a token, or a SAML response and where
// to post it), qo vault wif create (an OIDC issuer) and qo vault app create,
// which only points to the web app. Each sign-in and creation is a request
// the vault's approvers decide.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/field_value.pb.h"
#include "vault/vault.h"

namespace qo::commands {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

inline constexpr std::string_view kSignInProcedure =
    "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp";
inline constexpr std::string_view kOIDCSignInFunction = "quellora.wif/sign-in-app";
inline constexpr std::string_view kSAML2SignInFunction = "quellora.saml2/sign-in-app";
inline constexpr std::string_view kCreateIssuerProcedure =
    "/quellora.vaultuse.v1.VaultUseService/CreateWIFAuthority";
inline constexpr std::string_view kCreateIssuerFunction = "quellora.wif/create-issuer";

Status RunToken(frame::Invocation& inv, std::span<const std::string> args);
Status RunAppSignIn(frame::Invocation& inv, std::span<const std::string> args);
Status RunWIFCreate(frame::Invocation& inv, std::span<const std::string> args);
Status RunAppCreate(frame::Invocation& inv, std::span<const std::string> args);

// The target must be a connected-app record; its params, decoded and
// otherwise unchecked (the service judges the app and the values).
Result<cav1::ConnectedAppParams> AppParams(frame::Invocation& inv,
                                           const vault::Browser& browser,
                                           const vault::Target& target);
// AppParams of an OIDC app; a SAML app is refused.
Result<cav1::ConnectedAppParams> OIDCApp(frame::Invocation& inv,
                                         const vault::Browser& browser,
                                         const vault::Target& target);
// The requester's values from --duration (given to the one modifiable
// duration field) and each --field NAME=VALUE, in that order.
Result<std::vector<cav1::FieldValue>> SignInValues(
    frame::Invocation& inv, const cav1::ConnectedAppParams& params);

// Submits the sign-in to the app the target names, with the OIDC or the
// SAML protocol (--acs and --in-response-to); the output bytes of the
// result, empty for a result of another kind.
Result<std::string> SubmitSignIn(frame::Invocation& inv, const vault::Target& target,
                                 std::vector<cav1::FieldValue> values, bool oidc);

// Print a sign-in's output bytes (a SignInAppResult): a token, or a SAML
// response; PrintSignIn hands a result without a SAML response to
// PrintToken.
Status PrintToken(frame::Invocation& inv, std::string_view output);
Status PrintSignIn(frame::Invocation& inv, std::string_view output);

}  // namespace qo::commands
