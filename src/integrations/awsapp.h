// An AWS connected app as the AWS commands read it from its vault record:
// the role it signs in to, the SAML provider, the limits of the session's
// duration and the session tags a sign-in may set; and the sign-in input
// built from the user's choices.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "integrations/accounts.h"
#include "keys/foundation/issuance.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"

namespace qo::integrations {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

struct AWSApp {
  std::string name;
  bool saml = false;
  std::string role_arn;           // never empty in a read app
  std::string saml_provider_arn;  // SAML apps only
  DurationLimits duration;
  std::shared_ptr<const cav1::ConnectedAppParams> params;

  // Allowed: whole minutes within the limits. Else "%s is outside this app's
  // limits: whole minutes from %s to %s".
  Status CheckDuration(Duration d) const;
  // The input of a sign-in of duration `d` with "KEY=VALUE" session tags.
  Result<cav1::SignInAppInput> SignInInput(Duration d,
                                           const std::vector<std::string>& tags) const;
};

// Reads an attested "connected-app" record as an AWS app.
Result<AWSApp> ReadAWSApp(const issuance::Attested* attested);

}  // namespace qo::integrations
