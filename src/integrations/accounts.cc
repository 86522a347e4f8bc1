#include "integrations/accounts.h"

#include <fmt/format.h>

#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/scope.h"
#include "integrations/form.h"
#include "integrations/profiles.h"

namespace qo::integrations {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

std::string ConfigureCommand(const frame::Invocation& inv, std::string_view group,
                             std::string_view profile) {
  return scope::Command(inv.machine,
                        fmt::format("{} configure {} --app <ref>", group, profile));
}

bool BoolFlag(const frame::Invocation& inv, std::string_view name) {
  return inv.FlagValue(name) == "true";
}

bool FlagGiven(const frame::Invocation& inv, std::string_view name) {
  if (inv.cmd == nullptr) return false;
  const cli::Flag* flag = inv.cmd->LookupFlag(name);
  return flag != nullptr && flag->changed;
}

}  // namespace

Result<v1::Account> SelectedAccount(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  if (!inv.service_account_qor.empty()) {
    v1::Account account;
    account.set_name(inv.service_account_qor);
    account.set_env(env);
    return account;
  }
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(v1::ListAccountsResponse listed,
                      client->API().Call<v1::ListAccountsResponse>(
                          inv.ctx, "ListAccounts", v1::ListAccountsRequest()));
  if (inv.account.empty()) {
    for (const v1::Account& a : listed.accounts()) {
      if (a.env() == env && a.is_default()) return a;
    }
    return Failf(
        "no default account in {}: run qo auth login --env {}, or name one "
        "with --account",
        env, env);
  }
  std::vector<const v1::Account*> here, elsewhere;
  for (const v1::Account& a : listed.accounts()) {
    bool named = a.name() == inv.account ||
                 (!a.email().empty() && EqualFold(a.email(), inv.account));
    if (!named) continue;
    (a.env() == env ? here : elsewhere).push_back(&a);
  }
  if (here.size() == 1) return *here.front();
  if (here.empty() && elsewhere.size() == 1) return *elsewhere.front();
  if (here.empty() && elsewhere.empty()) {
    return Failf("no account named {:?}: qo auth list shows them", inv.account);
  }
  return Failf("{:?} names several accounts: use a name, and --env", inv.account);
}

Status LoginAccount(frame::Invocation& inv, std::string_view group,
                    std::string_view profile, std::string_view account,
                    std::string_view env) {
  if ((!inv.account.empty() && inv.account != account) ||
      (!inv.env_flag.empty() && inv.env_flag != env)) {
    return Failf("profile {} signs in as {} in {}. Run {} to change it", profile,
                 account, env, ConfigureCommand(inv, group, profile));
  }
  return ProfileAccount(inv, group, profile, account, env);
}

Status ProfileAccount(frame::Invocation& inv, std::string_view group,
                      std::string_view profile, std::string_view account,
                      std::string_view env) {
  if (!inv.service_account_qor.empty() && account != inv.service_account_qor) {
    return Failf("profile {} signs in as {}, and {} names {}: run {} with the "
                 "service account",
                 profile, account, "QO_SERVICE_ACCOUNT", inv.service_account_qor,
                 ConfigureCommand(inv, group, profile));
  }
  inv.account = std::string(account);
  inv.env_flag = std::string(env);
  return Ok();
}

Result<Duration> DurationFlag(const frame::Invocation& inv,
                              std::string_view name, Duration fallback) {
  return DurationFlag(name, inv.FlagValue(name), fallback);
}

Result<LoginChoice> LoginChoices(frame::Invocation& inv, std::string_view title,
                                 std::string_view detail,
                                 const DurationLimits& limits) {
  Duration fallback = limits.fallback != Duration::zero() ? limits.fallback : limits.min;
  QO_ASSIGN_OR_RETURN(Duration d, DurationFlag(inv, "duration", fallback));
  if (limits.fixed) d = limits.min;
  bool terminal = inv.sys->terminal && inv.sys->terminal();
  if (!ShowForm(terminal, inv.reason_set, BoolFlag(inv, "no-input"))) {
    return LoginChoice{d, inv.reason_set ? inv.reason : std::string()};
  }
  Form form;
  form.title = std::string(title);
  form.detail = std::string(detail);
  form.duration = d;
  if (!limits.fixed && !FlagGiven(inv, "duration")) {
    form.choices = Choices(limits.min, limits.max);
  }
  if (!inv.sys->form) return Failf("the form: this program shows no form");
  QO_TRY(inv.sys->form(inv.ctx, form, *inv.sys->in, *inv.sys->err));
  return LoginChoice{form.duration, std::move(form.reason)};
}

}  // namespace qo::integrations
