#include "vaultuse/typed.h"

#include <climits>

namespace qo::vaultuse {

namespace vuv1 = ::quellora::vaultuse::v1;
namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

vuv1::ReleaseSecretRequest ReleaseSecret(std::string_view vault_id,
                                         std::string_view secret_id,
                                         const vuv1::UseOptions& options) {
  vuv1::ReleaseSecretRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(std::string(vault_id));
  base->set_secret_id(std::string(secret_id));
  *base->mutable_options() = options;
  return request;
}

vuv1::SignInConnectedAppRequest SignInConnectedApp(
    std::string_view vault_id, std::string_view app_id,
    const cav1::SignInAppInput& input, const vuv1::UseOptions& options) {
  vuv1::SignInConnectedAppRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(std::string(vault_id));
  base->set_app_id(std::string(app_id));
  *base->mutable_input() = input;
  *base->mutable_options() = options;
  return request;
}

Result<cav1::SignInAppInput> DecodeSignInInput(std::string_view bytes) {
  cav1::SignInAppInput input;
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !input.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Error::Rpc(
        Code::kInvalidArgument,
        Wrap(Error::New("proto: cannot parse invalid wire-format data"),
             "decoding the sign-in input")));
  }
  return input;
}

vuv1::MintSSHPrincipalCertRequest MintSSHPrincipalCert(
    std::string_view vault_id, std::string_view principal_id,
    std::string_view key_line, const Window& window, std::string_view reason) {
  vuv1::MintSSHPrincipalCertRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(std::string(vault_id));
  base->set_principal_id(std::string(principal_id));
  auto* input = base->mutable_input();
  input->set_public_key(std::string(key_line));
  *input->mutable_valid_after() = ToTimestamp(window.start);
  *input->mutable_valid_before() = ToTimestamp(window.end);
  base->mutable_options()->set_justification(std::string(reason));
  return request;
}

}  // namespace qo::vaultuse
