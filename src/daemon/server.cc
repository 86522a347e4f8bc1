#include "daemon/server.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "daemon/localsock.h"
#include "daemon/locks.h"
#include "daemon/peercred.h"
#include "daemon/procedures.h"
#include "frame/fsutil.h"
#include "rpc/server.h"

namespace qo::daemon {
namespace {

namespace pb = ::dadovizorevorire::qodaemon::v1;

constexpr std::string_view kNotImplemented = "not implemented in this version";
constexpr std::string_view kNoAgentServer =
    "this program has no ssh-agent front end";

std::string ProcedurePath(std::string_view name) {
  return std::string(kPathPrefix) + std::string(name);
}

bool NoSideEffects(std::string_view name) {
  const Procedure* procedure = FindProcedure(ProcedurePath(name));
  return procedure != nullptr && procedure->no_side_effects;
}

// Locks whose holder could not prove that the engine's tasks ended: they
// stay held until the process exits (reachable, so never reported as lost).
void KeepUntilExit(Lock lock) {
  static std::mutex* mu = new std::mutex;
  static std::vector<Lock>* kept = new std::vector<Lock>;
  std::lock_guard guard(*mu);
  kept->push_back(std::move(lock));
}

bool ShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' ||
         c == '?' || c == '-' || (c >= '0' && c <= '9');
}

bool AlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// The variable name after a "$" and how many bytes it takes; an empty name
// with a width is bad syntax that is dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && ShellSpecial(s[1]) && s[2] == '}') {
      return {s.substr(1, 1), 3};
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (ShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && AlphaNum(s[i])) ++i;
  return {s.substr(0, i), i};
}

class Daemon {
 public:
  explicit Daemon(Options options) : opts_(std::move(options)) {
    if (!opts_.log) opts_.log = logging::Discard();
    if (!opts_.getenv) opts_.getenv = [](std::string_view) { return ""; };
    if (!opts_.load_config) {
      opts_.load_config = [](std::string_view path) {
        return config::Config::Load(path);
      };
    }
    if (opts_.clock == nullptr) opts_.clock = &Clock::Real();
  }

  Status Run(const Context& ctx);

 private:
  Status Serve(const Context& ctx, config::Config settings);
  Status ServeUntilStopped(const Context& ctx, rpc::Server& server,
                           std::thread& serving);
  void Apply(config::Config settings);
  void ApplyLocked(config::Config settings);
  std::string ResolveUpstream(std::string_view configured);
  // Stops serving the agent socket and removes it; mu_ held.
  void CloseAgentLocked();
  pb::StatusResponse StatusOf(const Context& ctx);
  void RequestStop();
  // Ends the engine's life and waits for its tasks, once. False when they
  // outlived the wait.
  bool StopEngine();
  void Mount(rpc::Router& router);

  Options opts_;
  logging::Logger& log() { return *opts_.log; }

  Time start_{};
  peercred::Policy policy_;
  Context life_;
  CancelFunc end_life_;
  bool engine_stopped_ = false;
  bool engine_ended_ = true;

  // The three events that end serving.
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  bool stop_requested_ = false;
  bool server_done_ = false;
  std::optional<Error> server_error_;

  // The front-end state.
  std::mutex mu_;
  config::Config cfg_;
  std::optional<Error> agent_err_;
  std::string upstream_;
  bool agent_serving_ = false;
  std::shared_ptr<ssh::Keyring> keyring_;
  std::shared_ptr<AgentFrontEnd> agent_;
  localsock::Fd agent_listener_;
  CancelFunc stop_agent_;
  std::thread agent_thread_;
};

Status Daemon::Run(const Context& ctx) {
  const scope::Paths& paths = opts_.paths;
  QO_TRY(paths.CheckSockets());
  QO_TRY(PrepareDirs(paths));
  QO_ASSIGN_OR_RETURN(Lock lock,
                      LockWithin(ctx, paths.state_dir, opts_.lock_wait));
  Result<config::Config> settings = opts_.load_config(paths.config_file);
  if (!settings) return Fail(std::move(settings).error());
  start_ = opts_.clock->Now();
  keyring_ = opts_.agent.new_keyring
                 ? opts_.agent.new_keyring()
                 : std::make_shared<ssh::Keyring>(*opts_.clock);
  if (!keyring_) return Failf("the qo keyring is not an extended agent");
  if (!paths.admitted.empty()) {
    policy_ = peercred::Admits(paths.admitted);
  } else if (paths.machine) {
    policy_ = peercred::UserOrRoot(opts_.uid);
  } else {
    policy_ = peercred::SameUser(opts_.uid);
  }

  if (opts_.agent.new_server) {
    agent_ = opts_.agent.new_server(keyring_, opts_.log);
    // Never its own upstream.
    if (agent_) agent_->SetSocket(paths.ssh_agent_socket);
  }
  if (opts_.agent.serve_ssh_certs) opts_.agent.serve_ssh_certs(keyring_);

  std::tie(life_, end_life_) = WithCancel(ctx);
  engine_ended_ = false;
  std::thread background;
  Status result = [&]() -> Status {
    if (opts_.engine.start) {
      Status started = opts_.engine.start(life_);
      if (!started) {
        return Fail(Wrap(std::move(started).error(),
                         "resuming the held tickets"));
      }
    }
    if (opts_.background) {
      background = std::thread([this] { opts_.background(life_); });
    }
    return Serve(ctx, std::move(*settings));
  }();

  bool engine_ended = StopEngine();
  if (background.joinable()) background.join();
  if (!engine_ended) {
    log().Warn(
        "the engine's tasks outlived the shutdown; daemon.lock stays held "
        "until this process ends");
    KeepUntilExit(std::move(lock));
  }
  return result;
}

bool Daemon::StopEngine() {
  if (engine_stopped_) return engine_ended_;
  engine_stopped_ = true;
  end_life_();
  engine_ended_ = true;
  if (opts_.engine.wait) {
    Status waited = opts_.engine.wait(opts_.engine_wait);
    if (!waited) {
      log().Warn("the engine's tasks did not end in time",
                 {{"error", waited.error()}, {"waited", opts_.engine_wait}});
      engine_ended_ = false;
    }
  }
  return engine_ended_;
}

void Daemon::Mount(rpc::Router& router) {
  if (opts_.engine.register_routes) opts_.engine.register_routes(router);
  router.Unary<pb::StatusRequest, pb::StatusResponse>(
      ProcedurePath("Status"),
      [this](const Context& ctx,
             const pb::StatusRequest&) -> Result<pb::StatusResponse> {
        return StatusOf(ctx);
      },
      NoSideEffects("Status"));
  router.Unary<pb::ReloadRequest, pb::ReloadResponse>(
      ProcedurePath("Reload"),
      [this](const Context& ctx,
             const pb::ReloadRequest&) -> Result<pb::ReloadResponse> {
        Result<config::Config> settings =
            opts_.load_config(opts_.paths.config_file);
        if (!settings) {
          log().Error("reload refused: the config does not parse",
                      {{"error", settings.error()}});
          return Fail(Error::Rpc(Code::kFailedPrecondition,
                                 std::move(settings).error()));
        }
        Apply(std::move(*settings));
        log().Info("config reloaded", {{"config", opts_.paths.config_file}});
        pb::ReloadResponse response;
        *response.mutable_status() = StatusOf(ctx);
        return response;
      },
      NoSideEffects("Reload"));
  router.Unary<pb::StopRequest, pb::StopResponse>(
      ProcedurePath("Stop"),
      [this](const Context&,
             const pb::StopRequest&) -> Result<pb::StopResponse> {
        RequestStop();
        return pb::StopResponse();
      },
      NoSideEffects("Stop"));
}

Status Daemon::Serve(const Context& ctx, config::Config settings) {
  const std::string& socket = opts_.paths.api_socket;
  QO_ASSIGN_OR_RETURN(localsock::Fd listener, localsock::Listen(socket));

  auto router = std::make_shared<rpc::Router>();
  Mount(*router);
  rpc::ServerOptions server_options;
  server_options.header_timeout = std::chrono::seconds(10);
  server_options.base = WithoutCancel(ctx);
  // Peers are checked as they are accepted, so that another account's
  // connections never hold a slot the owner's commands need.
  server_options.admit =
      [gate = std::make_shared<peercred::Gate>(policy_, opts_.log, socket,
                                               *opts_.clock)](int fd) {
        return (*gate)(fd);
      };
  rpc::Server server(router, std::move(server_options));

  std::thread serving;
  {
    // Early calls wait for the first settings to be in force.
    std::lock_guard front_ends(mu_);
    serving = std::thread([this, &server, fd = listener.Release()] {
      Status served = server.Serve(fd);
      {
        std::lock_guard lock(events_mu_);
        server_done_ = true;
        if (!served) server_error_ = std::move(served).error();
      }
      events_cv_.notify_all();
    });
    ApplyLocked(std::move(settings));
  }

  Status result = ServeUntilStopped(ctx, server, serving);
  if (serving.joinable()) {
    server.Close();
    serving.join();
  }
  {
    std::lock_guard front_ends(mu_);
    CloseAgentLocked();
  }
  localsock::Remove(socket);
  return result;
}

Status Daemon::ServeUntilStopped(const Context& ctx, rpc::Server& server,
                                 std::thread& serving) {
  log().Info("daemon started",
             {{"version", opts_.version},
              {"pid", static_cast<int64_t>(::getpid())},
              {"identity", opts_.paths.Name()},
              {"config", opts_.paths.config_file},
              {"api_socket", opts_.paths.api_socket}});
  if (opts_.on_serving) opts_.on_serving();

  Context::Subscription on_done = ctx.OnDone([this] {
    { std::lock_guard lock(events_mu_); }
    events_cv_.notify_all();
  });
  bool stop_requested = false;
  {
    std::unique_lock lock(events_mu_);
    events_cv_.wait(lock, [&] {
      return stop_requested_ || server_done_ || ctx.Done();
    });
    stop_requested = stop_requested_;
    if (server_done_ && !stop_requested_ && !ctx.Done()) {
      Error cause = server_error_.value_or(
          Error::New("the server stopped accepting connections"));
      lock.unlock();
      StopEngine();
      return Fail(Wrap(std::move(cause), "serving the local API"));
    }
  }
  log().Info(stop_requested ? "daemon stopping: Stop request"
                            : "daemon stopping: signal");
  // The engine's waiters end first, so that their streams answer with why
  // they ended before the server closes the connections.
  StopEngine();
  Status shut = server.Shutdown(opts_.shutdown_grace);
  if (!shut) {
    log().Warn("closing the connections that outlived the shutdown",
               {{"error", shut.error()}});
    server.Close();
  }
  serving.join();
  log().Info("daemon stopped");
  return Ok();
}

void Daemon::RequestStop() {
  {
    std::lock_guard lock(events_mu_);
    stop_requested_ = true;
  }
  events_cv_.notify_all();
}

void Daemon::Apply(config::Config settings) {
  std::lock_guard front_ends(mu_);
  ApplyLocked(std::move(settings));
}

void Daemon::ApplyLocked(config::Config settings) {
  cfg_ = std::move(settings);
  for (const std::string& key : cfg_.Unknown()) {
    log().Warn("unknown config key", {{"key", key}, {"config", cfg_.Path()}});
  }
  upstream_ = ResolveUpstream(cfg_.String("ssh_agent.upstream"));
  if (agent_) agent_->SetUpstream(upstream_);
  Result<config::Value> wanted = cfg_.Get("frontends.ssh_agent");
  bool on = wanted && wanted->value == "true";
  const std::string& socket = opts_.paths.ssh_agent_socket;
  if (on && !agent_serving_) {
    if (!agent_) {
      agent_err_ = Error::New(std::string(kNoAgentServer));
      return;
    }
    Result<localsock::Fd> listener = localsock::Listen(socket);
    if (!listener) {
      agent_err_ = listener.error();
      log().Error("cannot open the ssh-agent socket",
                  {{"error", listener.error()}});
      return;
    }
    agent_err_.reset();
    agent_listener_ = std::move(*listener);
    Context serve_ctx;
    std::tie(serve_ctx, stop_agent_) = WithCancel(Context::Background());
    // The same peer policy as the API socket.
    auto gate = std::make_shared<peercred::Gate>(policy_, opts_.log, socket,
                                                 *opts_.clock);
    agent_thread_ = std::thread(
        [this, serve_ctx, gate, agent = agent_, fd = agent_listener_.get()] {
          Status served = agent->Serve(serve_ctx, fd,
                                       [gate](int conn) { return (*gate)(conn); });
          if (!served) {
            log().Error("ssh-agent socket failed", {{"error", served.error()}});
          }
        });
    agent_serving_ = true;
    log().Info("ssh-agent on", {{"socket", socket}, {"upstream", upstream_}});
  } else if (!on && agent_serving_) {
    CloseAgentLocked();
    log().Info("ssh-agent off");
  }
}

void Daemon::CloseAgentLocked() {
  if (!agent_serving_) return;
  stop_agent_();
  if (agent_thread_.joinable()) agent_thread_.join();
  agent_listener_.Reset();
  agent_serving_ = false;
  agent_err_.reset();
  localsock::Remove(opts_.paths.ssh_agent_socket);
}

std::string Daemon::ResolveUpstream(std::string_view configured) {
  std::string upstream = ExpandEnv(configured, opts_.getenv);
  if (!upstream.empty() &&
      SameSocket(upstream, opts_.paths.ssh_agent_socket)) {
    log().Warn("ignoring ssh_agent.upstream: it is the qo agent's own socket",
               {{"upstream", upstream}});
    return "";
  }
  return upstream;
}

pb::StatusResponse Daemon::StatusOf(const Context& ctx) {
  config::Config cfg;
  std::optional<Error> agent_err;
  std::string upstream;
  bool serving = false;
  {
    std::lock_guard front_ends(mu_);
    cfg = cfg_;
    agent_err = agent_err_;
    upstream = upstream_;
    serving = agent_serving_;
  }
  auto on = [&cfg](std::string_view key) {
    Result<config::Value> value = cfg.Get(key);
    return value && value->value == "true";
  };

  pb::StatusResponse response;
  response.set_version(opts_.version);
  response.set_pid(::getpid());
  response.set_machine(opts_.paths.machine);
  auto since_epoch = start_.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  response.mutable_start_time()->set_seconds(seconds.count());
  response.mutable_start_time()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch -
                                                           seconds)
          .count()));
  response.set_config_path(cfg.Path());

  pb::FrontEnd* agent = response.add_front_ends();
  agent->set_name("ssh_agent");
  agent->set_on(on("frontends.ssh_agent"));
  agent->set_serving(serving);
  agent->set_socket_path(opts_.paths.ssh_agent_socket);
  if (agent_err) agent->set_error(agent_err->Text());
  agent->mutable_ssh_agent()->set_upstream(upstream);
  // Probed outside the lock: a slow upstream never holds up a reload.
  if (!upstream.empty() && opts_.probe_upstream) {
    Status probed = opts_.probe_upstream(ctx, upstream);
    if (!probed) {
      agent->mutable_ssh_agent()->set_upstream_error(probed.error().Text());
    }
  }
  for (std::string_view name : {"mcp", "browser"}) {
    pb::FrontEnd* front_end = response.add_front_ends();
    front_end->set_name(std::string(name));
    bool is_on = on("frontends." + std::string(name));
    front_end->set_on(is_on);
    if (is_on) front_end->set_error(std::string(kNotImplemented));
  }
  for (const std::string& key : cfg.Unknown()) {
    response.add_unknown_config_keys(key);
  }
  return response;
}

}  // namespace

Status PrepareDirs(const scope::Paths& paths) {
  if (!paths.socket_dir.empty()) QO_TRY(fsutil::PrivateDir(paths.socket_dir));
  if (!paths.state_dir.empty()) QO_TRY(fsutil::PrivateDir(paths.state_dir));
  return Ok();
}

Status Run(const Context& ctx, Options options) {
  Daemon daemon(std::move(options));
  return daemon.Run(ctx);
}

std::string ExpandEnv(
    std::string_view s,
    const std::function<std::string(std::string_view)>& getenv) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: dropped.
    } else if (name.empty()) {
      out.push_back('$');
    } else if (getenv) {
      out.append(getenv(name));
    }
    j += width;
    i = j + 1;
  }
  if (i == 0) return std::string(s);
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

bool SameSocket(std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  // No path names no endpoint, so two of them are not the same one.
  if (a.empty() || b.empty()) return false;
  std::string clean_a = fs::path(a).lexically_normal().string();
  std::string clean_b = fs::path(b).lexically_normal().string();
  if (clean_a == clean_b) return true;
  if (clean_a.size() == clean_b.size() &&
      ::strcasecmp(clean_a.c_str(), clean_b.c_str()) == 0) {
    return true;
  }
  struct stat sa {};
  struct stat sb {};
  std::string pa(a);
  std::string pb_(b);
  return ::stat(pa.c_str(), &sa) == 0 && ::stat(pb_.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status Supervise(
    const Context& ctx, const RestartPolicy& policy,
    const std::function<Status(const Context&)>& run, logging::Logger& log,
    const Clock& clock,
    const std::function<Status(const Context&, Duration)>& sleep) {
  std::vector<Time> failures;
  for (;;) {
    Status result = run(ctx);
    if (result) {
      log.Info("the daemon exited cleanly; the supervisor stops");
      return Ok();
    }
    if (std::optional<Error> ended = ctx.Err()) {
      return Fail(Wrap(std::move(*ended), "supervising the daemon"));
    }
    Time now = clock.Now();
    failures.push_back(now);
    // A failure exactly one window old has left the window.
    std::erase_if(failures, [&](Time t) {
      return t <= now - policy.crash_loop_window;
    });
    int recent = static_cast<int>(failures.size());
    if (recent >= policy.crash_loop) {
      log.Error(
          "the daemon is in a crash loop; the supervisor stops restarting it",
          {{"failures", recent},
           {"within", policy.crash_loop_window},
           {"error", result.error()}});
      return Fail(Wrapf(std::move(result).error(),
                        "the daemon failed {} times within {}", recent,
                        FormatDuration(policy.crash_loop_window)));
    }
    log.Warn("the daemon failed; restarting it",
             {{"recent_failures", recent},
              {"delay", policy.delay},
              {"error", result.error()}});
    Status slept =
        sleep ? sleep(ctx, policy.delay) : clock.Sleep(ctx, policy.delay);
    if (!slept) {
      return Fail(Wrap(std::move(slept).error(), "supervising the daemon"));
    }
  }
}

}  // namespace qo::daemon
