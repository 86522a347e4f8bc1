#include "frame/envsettings.h"

#include "frame/invocation.h"

namespace qo::frame {

env::Settings ResolverSettings(const System& sys,
                               const config::Config& settings) {
  env::Settings out;
  if (sys.getenv) out.user = sys.getenv("USER");
  // The keys are known in development builds only; elsewhere Get refuses
  // them and the built-in addresses stand.
  if (Result<config::Value> url = settings.Get("server.url"); url) {
    out.url = url->value;
  }
  if (Result<config::Value> ca = settings.Get("server.ca_file"); ca) {
    out.ca_file = ca->value;
  }
  if (Result<config::Value> sts = settings.Get("server.sts_url"); sts) {
    out.sts_url = sts->value;
  }
  return out;
}

env::Settings ResolverSettings(const System& sys,
                               std::string_view config_file) {
  Result<config::Config> settings = config::Config::Load(config_file);
  if (!settings) {
    env::Settings out;
    if (sys.getenv) out.user = sys.getenv("USER");
    return out;
  }
  return ResolverSettings(sys, *settings);
}

env::Settings ResolverSettings(const Invocation& inv) {
  Result<scope::Paths> paths = inv.Paths();
  if (!paths) {
    env::Settings out;
    if (inv.sys->getenv) out.user = inv.sys->getenv("USER");
    return out;
  }
  return ResolverSettings(*inv.sys, paths->config_file);
}

}  // namespace qo::frame
