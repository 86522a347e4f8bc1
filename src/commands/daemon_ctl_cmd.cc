// qo daemon start, stop, restart, status, reload and logs.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "commands/daemon_report.h"
#include "commands/runs.h"
#include "daemon/client.h"
#include "daemon/logs.h"
#include "daemon/service/autostart.h"
#include "daemon/start.h"
#include "frame/invocation.h"
#include "frame/termtext.h"

namespace qo::commands {
namespace {

using Args = std::span<const std::string>;
using frame::Invocation;

struct Target {
  scope::Paths paths;
  daemon::Client client;
};

Result<Target> TargetOf(Invocation& inv) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  daemon::Client client = daemon::NewClient(paths);
  return Target{std::move(paths), std::move(client)};
}

bool NotRunning(const Error& error) {
  return Is(error, daemon::kErrNotRunning);
}

// A context that also ends on the interrupt and terminate signals.
class SignalContext {
 public:
  explicit SignalContext(const Invocation& inv) {
    auto [ctx, cancel] = WithCancel(inv.ctx);
    ctx_ = ctx;
    cancel_ = cancel;
    if (inv.sys->notify_signals) {
      stop_ = inv.sys->notify_signals([cancel](int) { cancel(); });
    }
  }
  ~SignalContext() {
    if (stop_) stop_();
    cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::function<void()> stop_;
};

}  // namespace

Status RunDaemonStart(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(Target t, TargetOf(inv));
  Result<v1::StatusResponse> status = t.client.Status(inv.ctx);
  if (status) {
    QO_TRY(termtext::Fprintf(inv.Out(),
                             "The daemon is already running (pid {}).\n",
                             status->pid()));
    daemon::WarnVersion(inv, *status);
    return Ok();
  }
  if (!NotRunning(status.error())) return Fail(std::move(status).error());
  QO_ASSIGN_OR_RETURN(v1::StatusResponse started,
                      daemon::StartDaemon(inv, t.paths, t.client));
  return termtext::Fprintf(inv.Out(), "The daemon started (pid {}).\n",
                           started.pid());
}

Status RunDaemonStop(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(Target t, TargetOf(inv));
  Result<v1::StatusResponse> status = t.client.Status(inv.ctx);
  if (!status) {
    if (NotRunning(status.error())) {
      return termtext::Fprintf(inv.Out(), "The daemon is not running.\n");
    }
    return Fail(std::move(status).error());
  }
  QO_TRY(t.client.Stop(inv.ctx, daemon::kStopWait));
  return termtext::Fprintf(inv.Out(), "The daemon stopped (pid {}).\n",
                           status->pid());
}

Status RunDaemonRestart(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(Target t, TargetOf(inv));
  Result<v1::StatusResponse> status = t.client.Status(inv.ctx);
  if (!status && !NotRunning(status.error())) {
    return Fail(std::move(status).error());
  }
  if (status) QO_TRY(t.client.Stop(inv.ctx, daemon::kStopWait));
  QO_ASSIGN_OR_RETURN(v1::StatusResponse started,
                      daemon::StartDaemon(inv, t.paths, t.client));
  return termtext::Fprintf(inv.Out(), "The daemon restarted (pid {}).\n",
                           started.pid());
}

Status RunDaemonStatus(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(Target t, TargetOf(inv));
  auto [starter, on] = service::StartSource(inv, t.paths);
  Result<v1::StatusResponse> status = t.client.Status(inv.ctx);
  if (!status) {
    if (!NotRunning(status.error())) return Fail(std::move(status).error());
    if (inv.json) {
      Json j = Json::object();
      j["running"] = false;
      j["start_by"] = starter;
      j["start_on"] = on;
      return inv.PrintJSON(j);
    }
    return termtext::Fprintf(inv.Out(),
                             "The daemon is not running.\n  starts   {}\n",
                             StartLine(inv.sys->goos, t.paths, starter, on));
  }
  return ShowRunningDaemon(inv, t.paths, ViewOf(*status), starter, on);
}

Status RunDaemonReload(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(Target t, TargetOf(inv));
  QO_ASSIGN_OR_RETURN(std::optional<v1::StatusResponse> reloaded,
                      t.client.Reload(inv.ctx));
  v1::StatusResponse status = reloaded.value_or(v1::StatusResponse());
  if (inv.json) return inv.PrintJSON(DaemonJSON(status));
  QO_TRY(termtext::Fprintf(inv.Out(), "The daemon applied {}.\n",
                           status.config_path()));
  PrintFrontEnds(inv, status.front_ends());
  return Ok();
}

Status RunDaemonLogs(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  std::string lines_text = inv.FlagValue("lines");
  // A decimal integer, with an optional sign as strconv.Atoi reads it.
  std::string_view digits = lines_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() ||
      end != digits.data() + digits.size() || n < 0) {
    return Failf("--lines {}: want a number, 0 for all", Q(lines_text));
  }
  bool follow = inv.FlagValue("follow") == "true";
  std::string path = CleanPath(paths.log_file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && !follow) {
      return termtext::Fprintf(inv.Err(), "No log yet: {} does not exist.\n",
                               path);
    }
    return Fail(Wrap(PathError("open", path, err), "opening the log"));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FdReader reader(fd);
  std::string text;
  for (const std::string& line :
       daemon::LastLines(reader, static_cast<size_t>(n))) {
    text += termtext::Clean(line) + "\n";
  }
  QO_TRY(inv.Out().Write(text));
  if (!follow) return Ok();
  SignalContext watch(inv);
  return daemon::FollowFile(watch.ctx(), fd, inv.Out());
}

}  // namespace qo::commands
