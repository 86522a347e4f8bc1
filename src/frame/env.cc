#include "frame/env.h"

#include <atomic>
#include <charconv>
#include <functional>

#include "base/strings.h"

namespace qo::env {
namespace {

struct Definition {
  std::string_view name;
  std::function<Result<Env>(const Settings&)> resolve;
};

// Each resolution builds a new record, so callers may change what they get.
Env Production() {
  Env env;
  env.name = "prod";
  env.server_url = "https://api.quellora.com";
  env.auth_url = "https://auth.quellora.com";
  env.app_url = "https://app.quellora.com";
  return env;
}

Env Staging() {
  Env env;
  env.name = "stg";
  env.server_url = "https://api.stg.quellora.com";
  env.auth_url = "https://auth.stg.quellora.com";
  env.app_url = "https://app.stg.quellora.com";
  return env;
}

std::atomic<bool> develop_environments{false};

// A server of the developer's choice, from the settings server.url and
// server.ca_file.
Result<Env> Local(const Settings& settings) {
  if (settings.url.empty()) {
    return Failf(
        "the local environment needs server.url: run qo config set "
        "server.url https://host:port");
  }
  if (Status checked = CheckServerURL(settings.url); !checked) {
    return Fail(Wrap(checked.error(), "server.url"));
  }
  Env env;
  env.name = "local";
  env.server_url = settings.url;
  env.auth_url = settings.url;
  env.app_url = settings.url;
  env.ca_file = settings.ca_file;
  return env;
}

// The built-in environments followed by the development-only ones.
const std::vector<Definition>& Table() {
  static const std::vector<Definition> table = {
      {"prod", [](const Settings&) -> Result<Env> { return Production(); }},
      {"stg", [](const Settings&) -> Result<Env> { return Staging(); }},
  };
  static const std::vector<Definition> develop = [] {
    std::vector<Definition> all = table;
    all.push_back({"local", Local});
    return all;
  }();
  return develop_environments.load() ? develop : table;
}

class BuiltinResolver : public Resolver {
 public:
  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const Definition& def : Table()) names.emplace_back(def.name);
    return names;
  }

  Result<Env> Resolve(std::string_view name,
                      const Settings& settings) const override {
    for (const Definition& def : Table()) {
      if (def.name == name) return def.resolve(settings);
    }
    return Fail(UnknownError(name, Names()));
  }
};

}  // namespace

void EnableDevelopEnvironments() { develop_environments.store(true); }

bool DevelopEnvironments() { return develop_environments.load(); }

Status CheckServerURL(std::string_view url) {
  auto refuse = [&] {
    return Fail(Errorf(
        "{} is not https://host[:port] (no path, query, fragment or user)",
        Q(url)));
  };
  Result<http::URL> parsed = http::ParseURL(url);
  if (!parsed || parsed->scheme != "https" || !HasPrefix(url, "https://") ||
      parsed->host.empty() || parsed->has_user || !parsed->opaque.empty() ||
      !parsed->path.empty() || !parsed->raw_query.empty() ||
      !parsed->fragment.empty() ||
      url.find_first_of("?#") != std::string_view::npos) {
    return refuse();
  }
  // A port, when there is one, is 1 to 65535 in decimal.
  std::string_view host = parsed->host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        value == 0 || value > 65535 || colon == 0) {
      return refuse();
    }
  }
  return Ok();
}

const Resolver& Builtin() {
  static const BuiltinResolver resolver;
  return resolver;
}

Error UnknownError(std::string_view name,
                   const std::vector<std::string>& known) {
  std::string list;
  for (size_t i = 0; i < known.size(); ++i) {
    if (i > 0) list += ", ";
    list += known[i];
  }
  return Errorf("unknown environment {}: this qo knows {}", Q(name), list);
}

}  // namespace qo::env
