#include "frame/invocation.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "frame/cli.h"
#include "frame/scope.h"
#include "frame/termtext.h"

namespace qo::frame {
namespace {

constexpr std::string_view kDefaultRetry = "vault ticket watch {ticket} --out <file>";

// Both paths exist and name the same file.
bool SamePath(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::unique_ptr<Invocation>> NewInvocation(const System& sys,
                                                  cli::Command& cmd,
                                                  const Context& ctx) {
  std::string output = cmd.GetString("output");
  if (output != "text" && output != "json") {
    return Failf("--output {}: want text or json", Q(output));
  }
  bool verbose = cmd.GetBool("verbose");
  bool quiet = cmd.GetBool("quiet");
  if (verbose && quiet) {
    return Failf("--verbose and --quiet exclude each other");
  }
  QO_ASSIGN_OR_RETURN(bool machine,
                      scope::FromFlag(cmd.GetBool("machine"), sys.getenv));

  auto inv = std::make_unique<Invocation>();
  inv->sys = &sys;
  inv->level = logging::LevelFor(verbose, quiet);
  inv->log = logging::NewCLI(sys.err, inv->level);
  // Libraries' own messages follow -v and --quiet like qo's, never printed
  // on their own.
  logging::RouteLibraryLogs(inv->log);
  inv->ctx = ctx;
  inv->base = ctx;
  inv->cmd = &cmd;
  inv->json = output == "json";
  inv->machine = machine;
  inv->account = cmd.GetString("account");
  inv->env_flag = cmd.GetString("env");
  inv->reason = cmd.GetString("reason");
  if (!IsValidUtf8(inv->reason)) {
    return Failf("--reason is not valid UTF-8: give the reason as UTF-8 text");
  }
  inv->reason_set = cmd.Changed("reason");
  inv->no_wait = cmd.GetBool("no-wait");
  inv->standalone = cmd.GetBool("standalone");
  inv->cancel_on_timeout = cmd.GetBool("cancel-request-on-timeout");

  std::string timeout = cmd.GetString("timeout");
  if (!timeout.empty()) {
    Result<Duration> parsed = ParseDuration(timeout);
    if (!parsed || *parsed <= Duration::zero()) {
      return Failf("--timeout {}: want a duration such as 90s or 20m",
                   Q(timeout));
    }
    inv->timeout = *parsed;
  }

  inv->service_account_qor = sys.getenv("QO_SERVICE_ACCOUNT");
  if (!inv->service_account_qor.empty()) {
    if (!inv->account.empty()) {
      return Failf(
          "--account and QO_SERVICE_ACCOUNT exclude each other: unset "
          "QO_SERVICE_ACCOUNT to use a linked account");
    }
    inv->standalone = true;
  }
  if (inv->standalone && inv->machine && sys.goos == "windows") {
    return Failf(
        "--standalone cannot run the machine identity on Windows: only the "
        "QuelloraMachine service opens its state key");
  }
  return inv;
}

Result<std::string> Invocation::EnvName() {
  std::string name = env_flag;
  if (name.empty()) {
    QO_ASSIGN_OR_RETURN(config::Config settings, LoadConfig());
    name = settings.String("server.env");
  }
  std::vector<std::string> known = sys->envs->Names();
  if (std::find(known.begin(), known.end(), name) != known.end()) return name;
  return Fail(env::UnknownError(name, known));
}

Result<scope::Paths> Invocation::Paths() const {
  return IdentityPaths(*sys, machine);
}

Result<config::Config> Invocation::LoadConfig() const {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, Paths());
  return config::Config::Load(paths.config_file);
}

Status Invocation::PrintJSON(const Json& value) const {
  Status written = sys->out->Write(FormatJSON(value) + "\n");
  if (!written) return Fail(Wrap(written.error(), "writing JSON"));
  return Ok();
}

std::string Invocation::FlagValue(std::string_view name) const {
  if (cmd == nullptr) return "";
  for (const cli::Flag& flag : cmd->LocalFlags()) {
    if (flag.name == name) return flag.changed ? flag.value : flag.def;
  }
  return "";
}

Status Invocation::RefuseOnTerminal(std::string_view word,
                                    std::string_view value) const {
  if (!FlagValue("out").empty() || json || !sys->stdout_terminal()) {
    return Ok();
  }
  if (PrintsInert(value)) return Ok();
  if (!held_tickets.empty()) {
    return Failf(
        "the {} holds control characters, so qo does not print it on a "
        "terminal",
        word);
  }
  return Failf(
      "the {} holds control characters, so qo does not print it on a "
      "terminal. Write it with --out <file>, or pipe it",
      word);
}

Status Invocation::SettleHeld(Status result) {
  if (held_tickets.empty()) return result;
  if (!result) {
    std::string retry = held_retry.empty() ? std::string(kDefaultRetry)
                                           : held_retry;
    std::string command =
        scope::TicketCommand(machine, retry, held_tickets.front());
    std::string text = result.error().Text() +
                       ". The daemon keeps the value: run " + command +
                       ", or pipe that command";
    return Fail(Error::WithCause(std::move(text), std::move(result).error()));
  }
  ForgetHeld();
  return Ok();
}

void Invocation::ForgetHeld() {
  if (held_tickets.empty()) return;
  std::vector<std::string> ids;
  ids.swap(held_tickets);
  std::optional<Error> failure;
  for (const std::string& id : ids) {
    if (!failure) {
      Status forgotten =
          forget_ticket ? forget_ticket(*this, id)
                        : Fail(Error::New("no daemon client is available"));
      if (forgotten) continue;
      failure = forgotten.error();
    }
    (void)termtext::Fprintf(Err(),
                            "warning: the daemon still holds request {}: {}\n",
                            id, *failure);
  }
}

void Invocation::Close() {
  std::vector<std::function<void()>> to_run;
  to_run.swap(closers);
  for (auto it = to_run.rbegin(); it != to_run.rend(); ++it) (*it)();
}

Result<scope::Paths> IdentityPaths(const System& sys, bool machine) {
  std::string home;
  Result<std::string> found = sys.home();
  if (!found) {
    if (!machine) {
      return Fail(Wrap(found.error(), "finding the home directory"));
    }
  } else {
    home = *found;
    if (!machine) QO_TRY(RefuseAnotherUsersHome(sys, home));
  }
  scope::Env env{.goos = sys.goos,
                 .home = home,
                 .getenv = sys.getenv,
                 .sid = sys.sid,
                 .pipe_tag = sys.pipe_tag};
  return scope::Resolve(machine, env);
}

Status RefuseAnotherUsersHome(const System& sys, std::string_view home) {
  if (!sys.admin || sys.goos == "windows") return Ok();
  std::string root_home = sys.root_home ? sys.root_home() : "";
  if (root_home.empty()) return Ok();
  std::string a = CleanPath(home);
  std::string b = CleanPath(root_home);
  if (a == b || SamePath(a, b)) return Ok();
  return Failf(
      "qo runs as root with another user's home folder in HOME, where it "
      "would leave files that user can't change: run it without sudo, or add "
      "--machine for this computer's identity");
}

bool PrintsInert(std::string_view text) {
  std::string unix_text = ReplaceAll(text, "\r\n", "\n");
  for (const std::string& line : Split(unix_text, "\n")) {
    if (termtext::Clean(line) != ReplaceAll(line, "\t", " ")) return false;
  }
  return true;
}

}  // namespace qo::frame
