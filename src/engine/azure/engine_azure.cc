// The engine's Azure procedures: the sign-in of an Entra ID app, the live
// session of a profile, the kept sessions and the logout.

#include "engine/azure/area.h"
#include "engine/engine.h"
#include "integrations/profiles.h"

namespace qo::engine {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

// The profile name and the input are both checked before SignInApp runs, so a malformed request
// fails with kInvalidArgument and leaves no ticket behind.
Result<Submitted> Engine::AzureLogin(const Context& ctx,
                                     const v1::AzureLoginRequest& request) {
  Status name = integrations::CheckName(request.profile());
  if (!name) {
    return Fail(Error::Rpc(Code::kInvalidArgument, std::move(name).error()));
  }
  cav1::SignInAppInput input;
  if (!input.ParseFromString(request.sign_in_input())) {
    return Fail(Error::Rpc(
        Code::kInvalidArgument,
        Errorf("decoding the sign-in input: the bytes are not an encoded {}",
               input.GetTypeName())));
  }
  // Save later receives only the ticket and the released bytes, not this request, so the profile,
  // app, tenant and client must already be on the ticket.
  tickets::AzureAction action{request.profile(), request.app_id(),
                              request.tenant_id(), request.client_id()};
  return SignInApp(ctx, AppSignIn::Of(request), input, "quellora.wif/sign-in-app",
                   [&](tickets::Pending& record) { record.azure = action; });
}

Result<v1::AzureSession> Engine::AzureSession(const v1::GetAzureSessionRequest& request) {
  Status name = integrations::CheckName(request.profile());
  if (!name) {
    return Fail(Error::Rpc(Code::kInvalidArgument, std::move(name).error()));
  }
  // The account comes from the request's selector, not from the profile; a failed pick therefore
  // names the profile, so the caller can tell which one is affected.
  Result<account::Record> picked = Pick(request.account(), request.env());
  if (!picked) {
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        Wrapf(std::move(picked).error(), "can't use the account of profile {}",
              request.profile())));
  }
  return azure_->Session(request, picked->id);
}

Result<std::vector<v1::AzureSession>> Engine::AzureSessions() {
  return azure_->Sessions();
}

// Sign-in tickets go before the kept sessions: a ticket still pending could otherwise be released
// after the logout and write the token file again. If dropping the tickets fails, the sessions and
// files are left as they were. An empty profile picks every profile in both steps.
Result<v1::AzureLogoutResponse> Engine::AzureLogout(const Context& ctx,
                                                    std::string_view profile) {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> cancelled,
                      DropSignIns(ctx, kDroppedAzureSession,
                                  AzureSignInsOf(std::string(profile))));
  QO_ASSIGN_OR_RETURN(azure::Area::Dropped dropped, azure_->Logout(profile));
  v1::AzureLogoutResponse response;
  for (v1::AzureSession& s : dropped.sessions) *response.add_sessions() = std::move(s);
  for (v1::UndeletedTokenFile& f : dropped.undeleted) {
    *response.add_undeleted_token_files() = std::move(f);
  }
  for (std::string& id : cancelled) response.add_cancelled_ticket_ids(std::move(id));
  return response;
}

}  // namespace qo::engine
