// The account operations of the internal protocol: list, use, remove and
// unenroll.

#include <set>

#include "engine/engine.h"

namespace qo::engine {

google::protobuf::Timestamp TimestampOf(Time t) {
  auto ns = t.time_since_epoch().count();
  google::protobuf::Timestamp ts;
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

v1::Account Engine::Proto(const account::Record& r, bool is_default) const {
  v1::Account a;
  a.set_name(r.name);
  a.set_email(r.email);
  a.set_server_url(r.server_url);
  a.set_user_id(r.user_id);
  a.set_env(r.env);
  *a.mutable_session_expires_at() =
      TimestampOf(r.refresh.empty() ? r.session_expires : r.refresh_expires);
  a.set_is_default(is_default);
  a.set_sign_in_key(r.dpop_store.empty() ? "software key" : r.dpop_store);
  a.set_sign_in_key_fallback(r.dpop_fallback);
  return a;
}

Result<v1::Account> Engine::Proto(const account::Record& record) const {
  QO_ASSIGN_OR_RETURN(bool is_default, book_.IsDefault(record));
  v1::Account a = Proto(record, is_default);
  a.set_device_key_error(DeviceKeyError(record.id));
  return a;
}

Result<std::vector<v1::Account>> Engine::Accounts() {
  QO_ASSIGN_OR_RETURN(std::vector<account::Record> all, book_.All());
  std::vector<v1::Account> accounts;
  accounts.reserve(all.size());
  for (const account::Record& record : all) {
    QO_ASSIGN_OR_RETURN(v1::Account a, Proto(record));
    accounts.push_back(std::move(a));
  }
  return accounts;
}

Result<std::vector<std::string>> Engine::AccountEnvs() {
  QO_ASSIGN_OR_RETURN(std::vector<account::Record> all, book_.All());
  std::vector<std::string> envs;
  std::set<std::string> seen;
  for (const account::Record& record : all) {
    if (seen.insert(record.env).second) envs.push_back(record.env);
  }
  return envs;
}

Result<v1::Account> Engine::UseAccount(std::string_view selector,
                                       std::string_view env) {
  if (selector.empty()) {
    return Fail(Error::Rpc(Code::kInvalidArgument, "name an account"));
  }
  Result<account::Record> record = book_.Select(selector, env);
  if (!record) {
    return Fail(Error::Rpc(Code::kNotFound, std::move(record).error()));
  }
  QO_TRY(book_.SetDefault(*record));
  return Proto(*record, true);
}

Result<v1::RemoveAccountResponse> Engine::RemoveAccount(
    const Context& ctx, std::string_view selector, std::string_view env) {
  Result<account::Record> selected = book_.Select(selector, env);
  if (!selected) {
    return Fail(Error::Rpc(Code::kNotFound, std::move(selected).error()));
  }
  const account::Record& record = *selected;
  v1::RemoveAccountResponse response;
  QO_ASSIGN_OR_RETURN(*response.mutable_account(), Proto(record));
  QO_ASSIGN_OR_RETURN(DroppedTickets dropped, DropTickets(ctx, record));
  for (const std::string& id : dropped.cancelled) response.add_cancelled_ticket_ids(id);
  for (const std::string& w : dropped.warnings) response.add_warnings(w);
  std::string warning = EndSignIn(ctx, record);
  if (!warning.empty()) response.add_warnings(warning);
  QO_ASSIGN_OR_RETURN(std::vector<std::string> aws,
                      opts_.integrations->DropAWS(record.id));
  for (const std::string& profile : aws) response.add_dropped_aws_profiles(profile);
  QO_ASSIGN_OR_RETURN(Integrations::AzureDrop azure,
                      opts_.integrations->DropAzure(&record.id));
  for (auto& s : azure.sessions) *response.add_dropped_azure_sessions() = s;
  for (auto& f : azure.undeleted) *response.add_undeleted_token_files() = f;
  QO_TRY(opts_.integrations->DropSSH(record.id));
  QO_TRY(book_.Remove(record));
  DropDPoPKey(record);
  QO_TRY(DropDevice(record.id));
  {
    std::lock_guard lock(mu_);
    clients_.erase(record.id);
  }
  log().Info("account removed", {{"account_id", record.id}});
  return response;
}

Result<v1::UnenrollResponse> Engine::Unenroll(const Context& ctx) {
  QO_ASSIGN_OR_RETURN(std::vector<account::Record> all, book_.All());
  v1::UnenrollResponse response;
  for (const account::Record& record : all) {
    QO_ASSIGN_OR_RETURN(v1::Account a, Proto(record));
    QO_ASSIGN_OR_RETURN(DroppedTickets dropped, DropTickets(ctx, record));
    for (const std::string& id : dropped.cancelled) {
      response.add_cancelled_ticket_ids(id);
    }
    for (const std::string& w : dropped.warnings) response.add_warnings(w);
    std::string warning = EndSignIn(ctx, record);
    if (!warning.empty()) response.add_warnings(warning);
    DropDPoPKey(record);
    DropIdentityKeyOf(record.id);
    QO_TRY(opts_.integrations->DropSSH(record.id));
    *response.add_removed_accounts() = std::move(a);
  }
  StopAllFollowers();
  QO_ASSIGN_OR_RETURN(Integrations::AzureDrop azure,
                      opts_.integrations->DropAzure(nullptr));
  for (auto& s : azure.sessions) *response.add_dropped_azure_sessions() = s;
  for (auto& f : azure.undeleted) *response.add_undeleted_token_files() = f;
  QO_TRY(opts_.store->Destroy());
  {
    std::lock_guard lock(mu_);
    clients_.clear();
  }
  log().Info("unenrolled", {{"accounts", static_cast<int64_t>(all.size())}});
  return response;
}

}  // namespace qo::engine
