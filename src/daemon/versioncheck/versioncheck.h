// The daemon's background version check: the app-version service's client,
// the question for one environment, and the checker that keeps the answers
// of every checked environment in the answers file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/http.h"
#include "frame/logging.h"
#include "frame/scope.h"
#include "frame/system.h"
#include "frame/versiongate.h"
#include "quellora/appversion/v1/get_version_requirements.pb.h"
#include "rpc/client.h"

namespace qo::versioncheck {

using ::quellora::appversion::v1::GetVersionRequirementsRequest;
using ::quellora::appversion::v1::GetVersionRequirementsResponse;

inline constexpr std::string_view kGetVersionRequirements =
    "/quellora.appversion.v1.AppVersionService/GetVersionRequirements";

// The client of the app-version service: unary Connect calls (POST,
// application/proto) at the base URL without its trailing "/".
class AppVersionClient {
 public:
  AppVersionClient(std::shared_ptr<http::RequestSender> sender,
                   std::string base_url, rpc::ClientOptions options = {});
  // The call's error is returned as the runtime gives it.
  Result<GetVersionRequirementsResponse> GetVersionRequirements(
      const Context& ctx, const GetVersionRequirementsRequest& request);
  const std::string& url() const { return url_; }

 private:
  rpc::Client client_;
  std::string url_;
};

// Asks the server for the requirements of the platform: the answer's versions
// trimmed of blanks, its time left unset; the call's error unchanged.
Result<Answer> Ask(const Context& ctx,
                   std::shared_ptr<http::RequestSender> client,
                   std::string_view server_url, int platform);

// The background checker.
struct Checker {
  // The answers file.
  std::string path;
  // The environments to check, asked anew each round.
  std::function<std::vector<std::string>()> envs;
  // Asks one environment.
  std::function<Result<Answer>(const Context&, const std::string& env)> ask;
  std::function<Time()> now;
  // Waits the duration; the context's error when it ends first.
  std::function<Status(const Context&, Duration)> after;
  // A random duration below the one given.
  std::function<Duration(Duration)> jitter;
  std::shared_ptr<logging::Logger> log;

  // Runs until the context ends. The first round comes after up to 5
  // minutes; an environment is asked when it has no answer, when its answer
  // is 24 hours plus up to an hour old, or dated in the future; each question
  // has 30 s. A round asks every due environment; any failure keeps the
  // stored answers and holds every question for 24 hours plus up to an hour.
  // Between rounds it waits until the next answer is due, at most an hour.
  void Run(const Context& ctx) const;

  // The environments whose answer is due at `now` (none stored, old enough,
  // or dated in the future), and when the earliest fresh one falls due.
  struct Plan {
    std::vector<std::string> stale;
    std::optional<Time> next;
  };
  Plan MakePlan(Time now, Duration offset) const;
  // Checks each environment in turn until the context ends; true when every
  // check succeeded. Each failure is logged.
  bool Round(const Context& ctx, const std::vector<std::string>& stale) const;
  // Asks one environment and stores its answer; a failed save is a failed
  // check.
  Status Check(const Context& ctx, const std::string& env) const;
};

// The environments the daemon checks: "prod" or the settings' "server.env",
// then the stored accounts' environments, each once and only when the
// resolver knows it.
using AccountEnvsFunc = std::function<Result<std::vector<std::string>>()>;
std::vector<std::string> CheckedEnvs(const frame::System& sys,
                                     const scope::Paths& paths,
                                     const AccountEnvsFunc& account_envs,
                                     logging::Logger& log);

// One environment's question, over a plain client for its CA file and client
// certificate.
Result<Answer> AskVersions(const Context& ctx, const frame::System& sys,
                           const scope::Paths& paths, const std::string& env);

// The daemon's background job, or none when the build does not check
// versions.
std::optional<std::function<void(const Context&)>> VersionChecks(
    const frame::System& sys, const scope::Paths& paths,
    AccountEnvsFunc account_envs, std::shared_ptr<logging::Logger> log);

}  // namespace qo::versioncheck
