// The requests that the engine sends itself, outside the generic submission.
#pragma once

#include <string_view>

#include "base/result.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"
#include "quellora/vaultuse/v1/typed_mint_ssh_principal_cert.pb.h"
#include "quellora/vaultuse/v1/typed_release_secret.pb.h"
#include "quellora/vaultuse/v1/typed_sign_in_connected_app.pb.h"
#include "quellora/vaultuse/v1/use_options.pb.h"
#include "vaultuse/windows.h"

namespace qo::vaultuse {

// A secret's release; no revision is named, so the service releases the
// current one.
::quellora::vaultuse::v1::ReleaseSecretRequest ReleaseSecret(
    std::string_view vault_id, std::string_view secret_id,
    const ::quellora::vaultuse::v1::UseOptions& options);

// A connected-app sign-in; the issuer is left for the service to find.
::quellora::vaultuse::v1::SignInConnectedAppRequest SignInConnectedApp(
    std::string_view vault_id, std::string_view app_id,
    const ::quellora::enclaveservices::connectedapp::v1::SignInAppInput& input,
    const ::quellora::vaultuse::v1::UseOptions& options);

// The sign-in input of a login request (invalid_argument "decoding the
// sign-in input: %w").
Result<::quellora::enclaveservices::connectedapp::v1::SignInAppInput>
DecodeSignInInput(std::string_view bytes);

// A principal certificate for the agent's key (its authorized-keys line)
// over `window`; the options carry only the reason.
::quellora::vaultuse::v1::MintSSHPrincipalCertRequest MintSSHPrincipalCert(
    std::string_view vault_id, std::string_view principal_id,
    std::string_view key_line, const Window& window, std::string_view reason);

}  // namespace qo::vaultuse
