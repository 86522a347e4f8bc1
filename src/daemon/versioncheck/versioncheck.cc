#include "daemon/versioncheck/versioncheck.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "base/strings.h"
#include "frame/config.h"
#include "frame/env.h"
#include "frame/envsettings.h"
#include "frame/transport.h"

namespace qo::versioncheck {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kFirstRound = minutes(5);
constexpr Duration kMaxAge = hours(24);
constexpr Duration kSpread = hours(1);
constexpr Duration kQuestionTime = seconds(30);
constexpr Duration kMaxSleep = hours(1);
// Keeps a clock that stands still from making the loop spin.
constexpr Duration kMinSleep = seconds(1);

std::string Cut(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

AppVersionClient::AppVersionClient(std::shared_ptr<http::RequestSender> sender,
                                   std::string base_url,
                                   rpc::ClientOptions options)
    : client_(std::move(sender), Cut(base_url), std::move(options)),
      url_(Cut(std::move(base_url)) + std::string(kGetVersionRequirements)) {}

Result<GetVersionRequirementsResponse> AppVersionClient::GetVersionRequirements(
    const Context& ctx, const GetVersionRequirementsRequest& request) {
  return client_.Unary<GetVersionRequirementsResponse>(
      ctx, kGetVersionRequirements, request);
}

Result<Answer> Ask(const Context& ctx,
                   std::shared_ptr<http::RequestSender> client,
                   std::string_view server_url, int platform) {
  AppVersionClient service(std::move(client), std::string(server_url));
  GetVersionRequirementsRequest request;
  request.set_platform(static_cast<::quellora::appversion::v1::Platform>(
      platform));
  QO_ASSIGN_OR_RETURN(GetVersionRequirementsResponse response,
                      service.GetVersionRequirements(ctx, request));
  Answer answer;
  answer.min = std::string(TrimSpace(response.min_version()));
  answer.latest = std::string(TrimSpace(response.latest_version()));
  return answer;
}

Checker::Plan Checker::MakePlan(Time now, Duration offset) const {
  Answers answers = Load(path);
  std::vector<std::string> names = envs ? envs() : std::vector<std::string>{};
  Plan plan;
  for (const std::string& env : names) {
    auto it = answers.find(env);
    if (it == answers.end()) {
      plan.stale.push_back(env);
      continue;
    }
    Time at = it->second.checked_at;
    Time due = at + kMaxAge + offset;
    // An answer dated after now means the clock went back: ask again.
    if (now >= due || at > now) {
      plan.stale.push_back(env);
      continue;
    }
    if (!plan.next || due < *plan.next) plan.next = due;
  }
  return plan;
}

Status Checker::Check(const Context& ctx, const std::string& env) const {
  auto [question, cancel] = WithTimeout(ctx, kQuestionTime);
  Result<Answer> answer = ask(question, env);
  cancel();
  if (!answer) return Fail(std::move(answer).error());
  answer->checked_at = this->now();
  QO_TRY(Save(path, env, *answer));
  if (log) {
    log->Debug("version checked", {{"env", env},
                                   {"min_version", answer->min},
                                   {"latest_version", answer->latest}});
  }
  return Ok();
}

bool Checker::Round(const Context& ctx,
                    const std::vector<std::string>& stale) const {
  bool all = true;
  for (const std::string& env : stale) {
    if (ctx.Done()) return false;
    Status checked = Check(ctx, env);
    if (checked) continue;
    if (log) {
      log->Info("the version check failed: the last answer stays",
                {{"env", env}, {"error", checked.error()}});
    }
    all = false;
  }
  return all;
}

void Checker::Run(const Context& ctx) const {
  Time not_before = now() + jitter(kFirstRound);
  Duration offset = jitter(kSpread);
  while (!ctx.Done()) {
    Time at = now();
    Plan plan = MakePlan(at, offset);
    if (!plan.stale.empty() && at >= not_before) {
      if (Round(ctx, plan.stale)) {
        offset = jitter(kSpread);
      } else {
        // Any failure holds every question for a day and up to an hour.
        not_before = now() + jitter(kSpread) + kMaxAge;
      }
      continue;
    }
    Duration wait = kMaxSleep;
    if (!plan.stale.empty()) {
      wait = not_before - at;
    } else if (plan.next) {
      wait = *plan.next - at;
    }
    wait = std::clamp<Duration>(wait, kMinSleep, kMaxSleep);
    if (!after(ctx, wait)) return;
  }
}

std::vector<std::string> CheckedEnvs(const frame::System& sys,
                                     const scope::Paths& paths,
                                     const AccountEnvsFunc& account_envs,
                                     logging::Logger& log) {
  std::vector<std::string> candidates;
  std::string first = "prod";
  if (Result<config::Config> cfg = config::Config::Load(paths.config_file)) {
    first = cfg->String("server.env");
  }
  candidates.push_back(first);
  if (account_envs) {
    Result<std::vector<std::string>> more = account_envs();
    if (more) {
      candidates.insert(candidates.end(), more->begin(), more->end());
    } else {
      log.Debug("listing the accounts' environments failed",
                {{"error", more.error()}});
    }
  }
  const env::Resolver& resolver = sys.envs ? *sys.envs : env::Builtin();
  std::vector<std::string> known = resolver.Names();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : candidates) {
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

Result<Answer> AskVersions(const Context& ctx, const frame::System& sys,
                           const scope::Paths& paths, const std::string& name) {
  const env::Resolver& resolver = sys.envs ? *sys.envs : env::Builtin();
  QO_ASSIGN_OR_RETURN(
      env::Env env,
      resolver.Resolve(name, frame::ResolverSettings(sys, paths.config_file)));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> client,
                      transport::NewHTTPClient(env.ca_file, env.client_cert));
  return Ask(ctx, std::move(client), env.server_url, sys.platform);
}

std::optional<std::function<void(const Context&)>> VersionChecks(
    const frame::System& sys, const scope::Paths& paths,
    AccountEnvsFunc account_envs, std::shared_ptr<logging::Logger> log) {
  if (!frame::ChecksVersion(sys)) return std::nullopt;
  if (!log) log = logging::Discard();
  Checker checker;
  checker.path = (std::filesystem::path(paths.state_dir) /
                  std::string(kAnswersFile))
                     .string();
  checker.envs = [sys, paths, account_envs, log] {
    return CheckedEnvs(sys, paths, account_envs, *log);
  };
  checker.ask = [sys, paths](const Context& ctx, const std::string& env) {
    return AskVersions(ctx, sys, paths, env);
  };
  checker.now = sys.now ? sys.now : [] { return Clock::Real().Now(); };
  checker.after = [](const Context& ctx, Duration d) -> Status {
    if (ctx.WaitFor(d)) return Fail(ctx.Err().value_or(Error::From(kErrCanceled)));
    return Ok();
  };
  checker.jitter = sys.jitter ? sys.jitter : [](Duration) { return Duration(0); };
  checker.log = std::move(log);
  return [checker = std::move(checker)](const Context& ctx) {
    checker.Run(ctx);
  };
}

}  // namespace qo::versioncheck
