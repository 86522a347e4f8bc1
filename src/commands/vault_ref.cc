#include "commands/vault_ref.h"

#include "base/form.h"
#include "base/strings.h"
#include "frame/env.h"
#include "frame/envsettings.h"
#include "frame/http.h"
#include "frame/termtext.h"
#include "vault/qorid.h"

namespace qo::commands {
namespace {

// A reference argument is text: bytes that are not UTF-8 are refused before
// anything is looked up.
Result<ref::Ref> ParseRefArg(std::string_view raw) {
  if (!IsValidUtf8(raw)) {
    return Failf("the reference is not valid UTF-8: give it as UTF-8 text");
  }
  return ref::Parse(raw);
}

}  // namespace

Result<std::string> AppURL(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string name, inv.EnvName());
  QO_TRY(inv.LoadConfig());
  const env::Resolver* envs = inv.sys->envs ? inv.sys->envs : &env::Builtin();
  QO_ASSIGN_OR_RETURN(env::Env env,
                      envs->Resolve(name, frame::ResolverSettings(inv)));
  return env.app_url;
}

Result<vault::Target> ResolveRef(frame::Invocation& inv,
                                 const vault::Browser& browser,
                                 std::string_view raw) {
  QO_ASSIGN_OR_RETURN(ref::Ref r, ParseRefArg(raw));
  if (!r.host.empty()) {
    QO_ASSIGN_OR_RETURN(std::string app, AppURL(inv));
    Result<http::URL> url = http::ParseURL(app);
    // Host names compare without regard to letter case.
    if (url && !url->host.empty() && !EqualFoldAscii(url->host, r.host)) {
      QO_ASSIGN_OR_RETURN(std::string name, inv.EnvName());
      return Failf(
          "the link is from {}, and the {} environment's web app is {}: name "
          "the environment with --env",
          r.host, name, url->host);
    }
  }
  QO_ASSIGN_OR_RETURN(vault::Target target, browser.Resolve(inv.ctx, r));
  target.org_id = r.org_id;
  return target;
}

Result<ref::Ref> NewNodePath(std::string_view raw, std::string_view word) {
  QO_ASSIGN_OR_RETURN(ref::Ref r, ParseRefArg(raw));
  if (!r.node_id.empty() || !r.host.empty() || r.path.empty()) {
    return Failf("a new {} needs a path: <vault id>/<folder>/.../<name>", word);
  }
  return r;
}

std::string LinkBase(frame::Invocation& inv, const vault::Browser& browser,
                     vault::Target& target) {
  if (target.PathOpens()) return "";
  Result<std::string> app = AppURL(inv);
  if (!app || app->empty()) return "";
  if (target.org_id.empty()) {
    Result<std::string> org = browser.OrgOf(inv.ctx, target.vault_id);
    if (!org) {
      if (inv.log) {
        inv.log->Debug("no org for the link of a shared node",
                       {{"vault_id", target.vault_id}, {"error", org.error()}});
      }
      return "";
    }
    target.org_id = qorid::LastSegment(*org);
  }
  std::string base = *app;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/orgs/" + form::PathEscape(target.org_id) + "/vaults/";
}

std::string Address(std::string_view link_base, const vault::Target& target) {
  if (!target.PathOpens() && !link_base.empty() && !target.IsRoot()) {
    std::string vault = form::PathEscape(target.vault_id);
    std::string node = form::PathEscape(target.node->node_id());
    if (target.node->is_dir()) {
      return std::string(link_base) + "shared/" + vault + "/" + node;
    }
    return std::string(link_base) + vault + "/issuances/" + node;
  }
  return target.Display();
}

Status Changed(frame::Invocation& inv, const Json& object, std::string_view line) {
  if (inv.json) return inv.PrintJSON(object);
  return termtext::Fprintf(inv.Out(), "{}\n", line);
}

}  // namespace qo::commands
