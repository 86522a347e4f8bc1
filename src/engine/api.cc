#include "engine/api.h"

#include <utility>

#include "daemon/aside.h"
#include "engine/ticket_api.h"

namespace qo::engine {
namespace {

class API : public TicketAPI {
 public:
  explicit API(std::shared_ptr<Engine> engine) : TicketAPI(std::move(engine)) {}

  Result<v1::ListAccountsResponse> ListAccounts(
      const Context&, const v1::ListAccountsRequest&) override {
    std::vector<account::Aside> aside;
    QO_ASSIGN_OR_RETURN(std::vector<v1::Account> accounts, e_->Accounts(&aside));
    v1::ListAccountsResponse response;
    for (v1::Account& a : accounts) *response.add_accounts() = std::move(a);
    daemon::SetAside(response, account::Files(aside));
    return response;
  }

  Result<v1::UseAccountResponse> UseAccount(
      const Context&, const v1::UseAccountRequest& req) override {
    QO_ASSIGN_OR_RETURN(v1::Account account,
                        e_->UseAccount(req.account(), req.env()));
    v1::UseAccountResponse response;
    *response.mutable_account() = std::move(account);
    return response;
  }

  Result<v1::RemoveAccountResponse> RemoveAccount(
      const Context& ctx, const v1::RemoveAccountRequest& req) override {
    return e_->RemoveAccount(ctx, req.account(), req.env());
  }

  Result<v1::UnenrollResponse> Unenroll(const Context& ctx,
                                        const v1::UnenrollRequest&) override {
    return e_->Unenroll(ctx);
  }

  ::qo::Status SignIn(const Context& ctx, const v1::SignInRequest& req,
                      const Send<v1::SignInResponse>& send) override {
    // Each step goes out at once; the last failed send is kept and reported
    // once the engine is done, so the engine's own error comes first.
    std::optional<Error> send_error;
    auto show = [&](const v1::SignInResponse& step) {
      Status sent = send(step);
      if (!sent) {
        send_error = std::move(sent).error();
      } else {
        send_error.reset();
      }
    };
    QO_ASSIGN_OR_RETURN(v1::Account account, e_->SignIn(ctx, req, show));
    if (send_error) return Fail(*std::move(send_error));
    v1::SignInResponse last;
    *last.mutable_account() = std::move(account);
    return send(last);
  }

  ::qo::Status AWSLogin(const Context& ctx, const v1::AWSLoginRequest& req,
                        const Send<v1::AWSLoginResponse>& send) override {
    QO_ASSIGN_OR_RETURN(Submitted submitted, e_->AWSLogin(ctx, req));
    return Relay(*e_, ctx, submitted, req.no_wait(), [&send](v1::TicketEvent event) {
      v1::AWSLoginResponse response;
      *response.mutable_event() = std::move(event);
      return send(response);
    });
  }

  Result<v1::GetAWSCredentialsResponse> GetAWSCredentials(
      const Context&, const v1::GetAWSCredentialsRequest& req) override {
    return e_->GetAWSCredentials(req);
  }

  Result<v1::ListAWSSessionsResponse> ListAWSSessions(
      const Context&, const v1::ListAWSSessionsRequest&) override {
    QO_ASSIGN_OR_RETURN(std::vector<v1::AWSSession> sessions, e_->AWSSessions());
    v1::ListAWSSessionsResponse response;
    for (v1::AWSSession& s : sessions) *response.add_sessions() = std::move(s);
    return response;
  }

  Result<v1::AWSLogoutResponse> AWSLogout(const Context& ctx,
                                          const v1::AWSLogoutRequest& req) override {
    QO_ASSIGN_OR_RETURN(std::vector<std::string> dropped,
                        e_->AWSLogout(ctx, req.profile()));
    v1::AWSLogoutResponse response;
    for (std::string& p : dropped) response.add_profiles(std::move(p));
    return response;
  }

  Result<v1::ListSSHCertsResponse> ListSSHCerts(
      const Context&, const v1::ListSSHCertsRequest&) override {
    QO_ASSIGN_OR_RETURN(std::vector<v1::SSHCertificate> certs, e_->SSHCerts());
    v1::ListSSHCertsResponse response;
    for (v1::SSHCertificate& cert : certs) *response.add_certificates() = std::move(cert);
    return response;
  }

  ::qo::Status SSHCert(const Context& ctx, const v1::SSHCertRequest& req,
                       const Send<v1::SSHCertResponse>& send) override {
    QO_ASSIGN_OR_RETURN(Submitted submitted, e_->SSHCert(ctx, req));
    return Relay(*e_, ctx, submitted, req.no_wait(), [&send](v1::TicketEvent event) {
      v1::SSHCertResponse response;
      *response.mutable_event() = std::move(event);
      return send(response);
    });
  }

  // Azure.
  ::qo::Status AzureLogin(const Context& ctx, const v1::AzureLoginRequest& req,
                          const Send<v1::AzureLoginResponse>& send) override {
    QO_ASSIGN_OR_RETURN(Submitted submitted, e_->AzureLogin(ctx, req));
    return Relay(*e_, ctx, submitted, req.no_wait(), [&send](v1::TicketEvent event) {
      v1::AzureLoginResponse response;
      *response.mutable_event() = std::move(event);
      return send(response);
    });
  }

  Result<v1::GetAzureSessionResponse> GetAzureSession(
      const Context&, const v1::GetAzureSessionRequest& req) override {
    QO_ASSIGN_OR_RETURN(v1::AzureSession session, e_->AzureSession(req));
    v1::GetAzureSessionResponse response;
    *response.mutable_session() = std::move(session);
    return response;
  }

  Result<v1::ListAzureSessionsResponse> ListAzureSessions(
      const Context&, const v1::ListAzureSessionsRequest&) override {
    QO_ASSIGN_OR_RETURN(std::vector<v1::AzureSession> sessions, e_->AzureSessions());
    v1::ListAzureSessionsResponse response;
    for (v1::AzureSession& s : sessions) *response.add_sessions() = std::move(s);
    return response;
  }

  Result<v1::AzureLogoutResponse> AzureLogout(
      const Context& ctx, const v1::AzureLogoutRequest& req) override {
    return e_->AzureLogout(ctx, req.profile());
  }

  Result<v1::TrustStatusResponse> TrustStatus(
      const Context& ctx, const v1::TrustStatusRequest& req) override {
    return e_->TrustStatus(ctx, req);
  }

  Result<v1::TrustAnchorResponse> TrustAnchor(
      const Context& ctx, const v1::TrustAnchorRequest& req) override {
    return e_->TrustAnchor(ctx, req);
  }

  ::qo::Status TrustRequest(const Context& ctx, const v1::TrustRequestRequest& req,
                            const Send<v1::TrustRequestResponse>& send) override {
    return e_->TrustRequest(ctx, req, send);
  }

  Result<v1::ListTrustRequestsResponse> ListTrustRequests(
      const Context& ctx, const v1::ListTrustRequestsRequest& req) override {
    return e_->ListTrustRequests(ctx, req);
  }

  Result<v1::GetTrustRequestResponse> GetTrustRequest(
      const Context& ctx, const v1::GetTrustRequestRequest& req) override {
    return e_->GetTrustRequest(ctx, req);
  }

  Result<v1::PrepareVerificationResponse> PrepareVerification(
      const Context& ctx, const v1::PrepareVerificationRequest& req) override {
    return e_->PrepareVerification(ctx, req);
  }

  Result<v1::SubmitVerificationResponse> SubmitVerification(
      const Context& ctx, const v1::SubmitVerificationRequest& req) override {
    return e_->SubmitVerification(ctx, req);
  }

  Result<v1::ListTrustDevicesResponse> ListTrustDevices(
      const Context& ctx, const v1::ListTrustDevicesRequest& req) override {
    return e_->ListTrustDevices(ctx, req);
  }
};

}  // namespace

std::shared_ptr<daemon::EngineAPI> NewAPI(std::shared_ptr<Engine> engine) {
  return std::make_shared<API>(std::move(engine));
}

void Mount(rpc::Router& router, daemon::EngineAPI& api, Engine& engine) {
  daemon::RegisterEngineAPI(router, api);
  MountProxy(router, engine);
}

}  // namespace qo::engine
