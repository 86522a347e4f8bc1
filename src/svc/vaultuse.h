// The client of the vault use service, quellora.vaultuse.v1.VaultUseService:
// the approval-gated operations on records and the tickets they may become.
#pragma once

#include <memory>
#include <string_view>

#include "quellora/vaultuse/v1/cancel.pb.h"
#include "quellora/vaultuse/v1/poll_ticket.pb.h"
#include "quellora/vaultuse/v1/typed_mint_ssh_principal_cert.pb.h"
#include "quellora/vaultuse/v1/typed_release_secret.pb.h"
#include "quellora/vaultuse/v1/typed_sign_in_connected_app.pb.h"
#include "quellora/vaultuse/v1/watch_ticket.pb.h"
#include "svc/service_client.h"

namespace qo::svc {

namespace vaultuse = ::quellora::vaultuse::v1;

// Every procedure of the service (declaration order) through Call, or
// CallBytes for a request built from the method's descriptor; typed
// operations for the calls the program makes itself, and the ticket watch,
// the service's one server stream. The calls carry no deadline, retry or
// header of their own: the callers bound them.
class VaultUseServiceClient : public ServiceClient {
 public:
  static constexpr std::string_view kFile =
      "quellora/vaultuse/v1/vaultuse_service.proto";
  static constexpr std::string_view kService = "VaultUseService";

  VaultUseServiceClient(std::shared_ptr<http::RequestSender> sender,
                        std::string_view base_url,
                        rpc::ClientOptions options = {})
      : ServiceClient(std::move(sender), base_url, kFile, kService,
                      std::move(options)) {}

  Result<vaultuse::PollTicketResponse> PollTicket(
      const Context& ctx, const vaultuse::PollTicketRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultuse::PollTicketResponse>(ctx, "PollTicket", request,
                                              options);
  }
  Result<vaultuse::CancelResponse> Cancel(
      const Context& ctx, const vaultuse::CancelRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultuse::CancelResponse>(ctx, "Cancel", request, options);
  }
  Result<vaultuse::ReleaseSecretResponse> ReleaseSecret(
      const Context& ctx, const vaultuse::ReleaseSecretRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultuse::ReleaseSecretResponse>(ctx, "ReleaseSecret", request,
                                                 options);
  }
  Result<vaultuse::SignInConnectedAppResponse> SignInConnectedApp(
      const Context& ctx, const vaultuse::SignInConnectedAppRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultuse::SignInConnectedAppResponse>(
        ctx, "SignInConnectedApp", request, options);
  }
  Result<vaultuse::MintSSHPrincipalCertResponse> MintSSHPrincipalCert(
      const Context& ctx, const vaultuse::MintSSHPrincipalCertRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultuse::MintSSHPrincipalCertResponse>(
        ctx, "MintSSHPrincipalCert", request, options);
  }
  // The ticket's end as a stream of answers.
  Result<rpc::Stream<vaultuse::WatchTicketResponse>> WatchTicket(
      const Context& ctx, const vaultuse::WatchTicketRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Stream<vaultuse::WatchTicketResponse>(ctx, "WatchTicket", request,
                                                 options);
  }
};

// A client on `sender` at `base_url` (every trailing "/" cut); contacts
// nobody.
inline VaultUseServiceClient NewVaultUseServiceClient(
    std::shared_ptr<http::RequestSender> sender, std::string_view base_url,
    rpc::ClientOptions options = {}) {
  return VaultUseServiceClient(std::move(sender), base_url,
                               std::move(options));
}

}  // namespace qo::svc
