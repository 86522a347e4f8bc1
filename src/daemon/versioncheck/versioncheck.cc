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

void Checker::Run(const Context& ctx) const {
  auto wait = [&](Duration d) { return static_cast<bool>(after(ctx, d)); };
  if (!wait(jitter(kFirstRound)) || ctx.Done()) return;
  Duration offset = jitter(kSpread);
  std::optional<Time> held_until;
  while (!ctx.Done()) {
    Time now = this->now();
    if (held_until && now < *held_until) {
      if (!wait(std::clamp<Duration>(*held_until - now, kMinSleep, kMaxSleep)))
        return;
      continue;
    }
    held_until.reset();

    Answers answers = Load(path);
    std::vector<std::string> names = envs ? envs() : std::vector<std::string>{};
    auto due = [&](const std::string& env) {
      auto it = answers.find(env);
      if (it == answers.end()) return true;
      Time at = it->second.checked_at;
      return at > now || now - at >= kMaxAge + offset;
    };
    bool failed = false;
    for (const std::string& env : names) {
      if (!due(env)) continue;
      auto [question, cancel] = WithTimeout(ctx, kQuestionTime);
      Result<Answer> answer = ask(question, env);
      cancel();
      if (ctx.Done()) return;
      if (!answer) {
        if (log) {
          log->Info("the version check failed: the last answer stays",
                    {{"env", env}, {"error", answer.error()}});
        }
        held_until = this->now() + kMaxAge + jitter(kSpread);
        failed = true;
        break;
      }
      answer->checked_at = this->now();
      answers[env] = std::move(*answer);
      Status saved = Save(path, answers);
      if (!saved && log) {
        log->Warn("saving the version check's answers failed",
                  {{"error", saved.error()}});
      }
    }
    if (failed) continue;
    offset = jitter(kSpread);

    // The next answer that falls due, among the environments of this round.
    now = this->now();
    Duration sleep = kMaxSleep;
    for (const std::string& env : names) {
      auto it = answers.find(env);
      if (it == answers.end()) continue;
      Duration left = it->second.checked_at + kMaxAge + offset - now;
      sleep = std::min(sleep, left);
    }
    if (!wait(std::max(sleep, kMinSleep))) return;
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
