// The service environments: names and their endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/http.h"

namespace qo::env {

struct Env {
  std::string name;
  std::string server_url;  // https origin of the API, no trailing "/"
  std::string auth_url;
  std::string app_url;
  std::string ca_file;  // extra trusted roots; empty for the built-in ones
  std::optional<http::ClientCert> client_cert;
};

// Local inputs that an environment may be computed from.
struct Settings {
  std::string user;
  std::string ztproxy_user;
  std::string url;
  std::string ca_file;
  std::string sts_url;  // the AWS STS endpoint, develop builds only
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::vector<std::string> Names() const = 0;
  // A fresh record each call; "unknown environment %q: this qo knows
  // prod, stg" for a name that is none (names are case-sensitive).
  virtual Result<Env> Resolve(std::string_view name,
                              const Settings& settings) const = 0;
};

// The built-in environments "prod" and "stg", followed by the
// development-only ones: none in qo, "local" in the test twin.
const Resolver& Builtin();

// Switches the development-only table on: "local", whose server, auth and app
// addresses are all Settings::url and whose CA file is Settings::ca_file. Only
// the test twin calls it, before anything reads the table.
void EnableDevelopEnvironments();
bool DevelopEnvironments();

// Whether `url` is an https origin without path, query, fragment or user;
// "%q is not https://host[:port] (no path, query, fragment or user)"
// otherwise.
Status CheckServerURL(std::string_view url);

// "unknown environment %q: this qo knows %s" (the known names joined with
// ", ").
Error UnknownError(std::string_view name, const std::vector<std::string>& known);

}  // namespace qo::env
