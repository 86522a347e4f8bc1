// The engine's AWS procedures: a login submits the sign-in as a ticket that
// carries the AWS action; the cached sessions are served (only for the
// exact settings they were made for), listed and dropped.

#include <regex>

#include "base/strings.h"
#include "engine/aws/sessions.h"
#include "engine/engine.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"

namespace qo::engine {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

Status CheckProfile(std::string_view name) {
  static const std::regex kName("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  if (std::regex_match(name.begin(), name.end(), kName)) return Ok();
  return Fail(Error::Rpc(
      Code::kInvalidArgument,
      Errorf("profile name {:?}: use 1 to 64 letters, digits, dots, dashes or "
             "underscores",
             std::string(name))));
}

}  // namespace

Result<Submitted> Engine::AWSLogin(const Context& ctx, const v1::AWSLoginRequest& req) {
  QO_TRY(CheckProfile(req.profile()));
  cav1::SignInAppInput input;
  if (!input.ParseFromString(req.sign_in_input())) {
    return Fail(Error::Rpc(Code::kInvalidArgument,
                           Errorf("decoding the sign-in input: the bytes are no "
                                  "sign-in input")));
  }
  std::string_view function = "quellora.wif/sign-in-app";
  if (input.has_saml2()) {
    if (req.saml_provider_arn().empty()) {
      return Fail(Error::Rpc(Code::kInvalidArgument,
                             Errorf("a SAML sign-in needs the SAML provider ARN")));
    }
    function = "quellora.saml2/sign-in-app";
  }
  tickets::AWSAction action;
  action.profile = req.profile();
  action.app_id = req.app_id();
  action.region = req.region();
  action.role_arn = req.role_arn();
  action.saml_provider_arn = req.saml_provider_arn();
  if (req.has_duration()) {
    action.duration = std::chrono::seconds(req.duration().seconds()) +
                      std::chrono::nanoseconds(req.duration().nanos());
  }
  return SignInApp(ctx, AppSignIn::Of(req), input, function,
                   [&action](tickets::Pending& ticket) { ticket.aws = action; });
}

Result<v1::GetAWSCredentialsResponse> Engine::GetAWSCredentials(
    const v1::GetAWSCredentialsRequest& req) {
  QO_TRY(CheckProfile(req.profile()));
  std::optional<awssessions::Cache> live = aws_->LiveAWS(req.profile());
  if (!live) {
    return Fail(Error::Rpc(Code::kNotFound,
                           Errorf("no AWS session for profile {}: run qo aws login {}",
                                  req.profile(), req.profile())));
  }
  Result<account::Record> picked = Pick(req.account(), req.env());
  bool made_for = picked && live->profile == req.profile() &&
                  live->account_id == picked->id && live->vault_id == req.vault_id() &&
                  live->app_id == req.app_id() && live->role_arn == req.role_arn();
  if (!made_for) {
    return Fail(Error::Rpc(
        Code::kNotFound,
        Errorf("the AWS session of profile {} is for other settings than the "
               "profile's: run qo aws login {}",
               req.profile(), req.profile())));
  }
  v1::GetAWSCredentialsResponse out;
  out.set_access_key_id(live->credentials.access_key_id);
  out.set_secret_access_key(live->credentials.secret_access_key);
  out.set_session_token(live->credentials.session_token);
  *out.mutable_expires_at() = live->Session().expires_at();
  return out;
}

Result<std::vector<v1::AWSSession>> Engine::AWSSessions() {
  QO_ASSIGN_OR_RETURN(std::vector<awssessions::Cache> caches, aws_->Caches(nullptr));
  std::vector<v1::AWSSession> out;
  for (const awssessions::Cache& c : caches) out.push_back(c.Session());
  return out;
}

Result<std::vector<std::string>> Engine::AWSLogout(const Context& ctx,
                                                   std::string_view profile) {
  QO_TRY(DropSignIns(ctx, kDroppedAWSSession, AWSSignInsOf(std::string(profile))));
  return aws_->DeleteSessions(profile);
}

}  // namespace qo::engine
