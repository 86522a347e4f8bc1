#include "commands/vault_ref.h"

#include "frame/env.h"
#include "frame/http.h"

namespace qo::commands {

Result<std::string> AppURL(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string name, inv.EnvName());
  QO_TRY(inv.LoadConfig());
  env::Settings settings;
  if (inv.sys->getenv) settings.user = inv.sys->getenv("USER");
  const env::Resolver* envs = inv.sys->envs ? inv.sys->envs : &env::Builtin();
  QO_ASSIGN_OR_RETURN(env::Env env, envs->Resolve(name, settings));
  return env.app_url;
}

Result<vault::Target> ResolveRef(frame::Invocation& inv,
                                 const vault::Browser& browser,
                                 std::string_view raw) {
  QO_ASSIGN_OR_RETURN(ref::Ref r, ref::Parse(raw));
  if (!r.host.empty()) {
    QO_ASSIGN_OR_RETURN(std::string app, AppURL(inv));
    Result<http::URL> url = http::ParseURL(app);
    if (url && !url->host.empty() && url->host != r.host) {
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
  QO_ASSIGN_OR_RETURN(ref::Ref r, ref::Parse(raw));
  if (!r.node_id.empty() || !r.host.empty() || r.path.empty()) {
    return Failf("a new {} needs a path: <vault id>/<folder>/.../<name>", word);
  }
  return r;
}

}  // namespace qo::commands
