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

Result<std::vector<v1::Account>> Engine::Accounts(
    std::vector<account::Aside>* aside) {
  QO_ASSIGN_OR_RETURN(std::vector<account::Record> all, book_.All(aside));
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
    Result<v1::RemoveAccountResponse> removed =
        RemoveAsideAccount(ctx, selector, env);
    if (removed) return removed;
    return Fail(Error::Rpc(Code::kNotFound, std::move(selected).error()));
  }
  const account::Record& record = *selected;
  v1::RemoveAccountResponse response;
  QO_ASSIGN_OR_RETURN(*response.mutable_account(), Proto(record));
  QO_ASSIGN_OR_RETURN(DroppedTickets dropped, DropTickets(ctx, record));
  for (const std::string& id : dropped.cancelled) response.add_cancelled_ticket_ids(id);
  for (const std::string& w : dropped.warnings) response.add_warnings(w);
  std::string warning = EndSignIn(ctx, Unsaved(record.id).value_or(record));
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
  ForgetUnsaved(record.id);
  {
    std::lock_guard lock(mu_);
    clients_.erase(record.id);
  }
  log().Info("account removed", {{"account_id", record.id}});
  return response;
}

Result<v1::RemoveAccountResponse> Engine::RemoveAsideAccount(
    const Context& ctx, std::string_view selector, std::string_view env) {
  // Its name cannot be read: it is named by its id or by its file.
  std::vector<account::Aside> aside;
  QO_TRY(book_.All(&aside));
  const account::Aside* found = nullptr;
  for (const account::Aside& a : aside) {
    if (!selector.empty() &&
        (a.file == selector || a.entry == "accounts/" + std::string(selector))) {
      found = &a;
    }
  }
  if (found == nullptr) {
    return Failf("no stored account that does not open is named {}", selector);
  }
  std::string id = found->entry.substr(found->entry.find('/') + 1);
  account::Record record;
  record.id = id;
  record.name = id;
  record.env = std::string(env);
  v1::RemoveAccountResponse response;
  response.mutable_account()->set_name(id);
  response.mutable_account()->set_env(std::string(env));
  // Its tickets go too; without its record, none can be cancelled on the
  // service, which the warnings say.
  QO_ASSIGN_OR_RETURN(DroppedTickets dropped, DropTickets(ctx, record));
  for (const std::string& w : dropped.warnings) response.add_warnings(w);
  QO_TRY(opts_.integrations->DropSSH(id));
  QO_TRY(opts_.store->Delete(found->entry));
  QO_TRY(DropDevice(id));
  {
    std::lock_guard lock(mu_);
    clients_.erase(id);
  }
  response.add_warnings(fmt::format(
      "the stored account {} did not open: qo removed it", found->file));
  log().Info("account removed", {{"account_id", id}});
  return response;
}

Result<v1::UnenrollResponse> Engine::Unenroll(const Context& ctx) {
  v1::UnenrollResponse response;
  // The remedy that the store's own errors name: it must lead somewhere
  // whatever is damaged. A record that does not open is named in a warning
  // and goes with the store; a store that opens nothing (its state key is
  // gone) goes whole.
  std::vector<account::Aside> aside;
  Result<std::vector<account::Record>> listed = book_.All(&aside);
  std::vector<account::Record> all;
  if (listed) {
    all = *std::move(listed);
  } else {
    log().Warn("the stored accounts cannot be read; unenrolling destroys them",
               {{"error", listed.error().Text()}});
    response.add_warnings(fmt::format(
        "qo could not read the stored accounts, and destroys them unread: {}",
        listed.error().Text()));
  }
  for (const account::Aside& a : aside) {
    response.add_warnings(fmt::format(
        "the stored account {} does not open: it goes with the store", a.file));
  }
  for (const account::Record& record : all) {
    Result<v1::Account> proto = Proto(record);
    v1::Account a = proto ? *std::move(proto) : Proto(record, false);
    QO_ASSIGN_OR_RETURN(DroppedTickets dropped, DropTickets(ctx, record));
    for (const std::string& id : dropped.cancelled) {
      response.add_cancelled_ticket_ids(id);
    }
    for (const std::string& w : dropped.warnings) response.add_warnings(w);
    std::string warning = EndSignIn(ctx, Unsaved(record.id).value_or(record));
    if (!warning.empty()) response.add_warnings(warning);
    DropDPoPKey(record);
    DropIdentityKeyOf(record.id);
    QO_TRY(opts_.integrations->DropSSH(record.id));
    *response.add_removed_accounts() = std::move(a);
  }
  if (listed) {
    std::vector<account::Aside> tickets_aside;
    (void)AllTickets(&tickets_aside);
    for (const account::Aside& a : tickets_aside) {
      response.add_warnings(fmt::format(
          "the stored ticket {} does not open: it goes with the store", a.file));
    }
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
    unsaved_.clear();
  }
  log().Info("unenrolled", {{"accounts", static_cast<int64_t>(all.size())}});
  return response;
}

}  // namespace qo::engine
