// qo run: requests every secret at once, waits for the approvals, then runs
// the command with the secrets in its environment or in private files, stays
// its parent and passes its exit code on.
#include "commands/run_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "child/signals.h"
#include "commands/runs.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"
#include "frame/waiting.h"
#include "quellora/secrets/v1/secret_params.pb.h"

namespace qo::commands {
namespace {

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

constexpr std::string_view kCancelReason =
    "qo run stopped before it started the command";
// How long settling the requests may take once the command's own context
// has ended.
constexpr auto kSettleBudget = std::chrono::seconds(15);

bool IsVariableName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Runs `fn` with the invocation's context replaced by one that the
// command's cancellation does not reach (the backend's hooks use inv.ctx),
// bounded by kSettleBudget.
template <typename Fn>
auto WithLiveContext(frame::Invocation& inv, Fn fn) {
  auto [ctx, cancel] = WithTimeout(WithoutCancel(inv.base), kSettleBudget);
  Context saved = inv.ctx;
  inv.ctx = ctx;
  struct Restore {
    frame::Invocation& inv;
    Context saved;
    CancelFunc cancel;
    ~Restore() {
      inv.ctx = saved;
      cancel();
    }
  } restore{inv, saved, cancel};
  return fn(ctx);
}

// Forgets the results the daemon keeps for this run, also after a signal
// cancelled the command's context.
void ForgetHeldNow(frame::Invocation& inv) {
  if (inv.held_tickets.empty()) return;
  WithLiveContext(inv, [&](const Context&) {
    inv.ForgetHeld();
    return 0;
  });
}

// Cancels the open requests of this run; one approved before the cancel, or
// one that could not be cancelled, is forgotten instead.
void CancelRunTickets(frame::Invocation& inv, std::vector<RunSecret>& secrets) {
  if (!inv.cancel_ticket) return;
  WithLiveContext(inv, [&](const Context& ctx) {
    for (RunSecret& secret : secrets) {
      if (secret.ticket.empty()) continue;
      Result<qodaemon::Ticket> answer = inv.cancel_ticket(
          inv, ctx, secret.ticket, std::string(kCancelReason));
      if (answer && answer->state() != "released") {
        (void)termtext::Fprintf(inv.Err(), "Cancelled request {} for {}.\n",
                                secret.ticket, secret.name);
        secret.ticket.clear();
        continue;
      }
      if (!answer && inv.log) {
        inv.log->Debug("ticket not cancelled",
                       {{"ticket", secret.ticket}, {"error", answer.error()}});
      }
      Status forgotten = inv.forget_ticket
                             ? inv.forget_ticket(inv, secret.ticket)
                             : Fail(Error::New("no daemon client is available"));
      if (forgotten) {
        secret.ticket.clear();
      } else if (inv.log) {
        inv.log->Debug("ticket not dropped",
                       {{"ticket", secret.ticket}, {"error", forgotten.error()}});
      }
    }
    return 0;
  });
}

// After a failed call or stream: a wait that a signal or the --timeout ended
// leaves the pending requests to the frame, which reports or cancels them.
void StopRunTickets(frame::Invocation& inv, std::vector<RunSecret>& secrets) {
  if (frame::Interrupted(inv)) return;
  CancelRunTickets(inv, secrets);
}

// Reads one stream of ticket events until a result or its end.
template <typename Stream>
Status ReadRelease(frame::Invocation& inv, RunSecret& secret, Stream& stream) {
  struct Closer {
    Stream& stream;
    ~Closer() { stream.Close(); }
  } closer{stream};
  while (stream.Receive()) {
    const qodaemon::TicketEvent& event = stream.Msg().event();
    if (!event.warning().empty()) {
      QO_TRY(termtext::Fprintf(inv.Err(), "{}: {}\n", secret.name,
                               event.warning()));
    }
    if (event.has_result()) {
      frame::Collected(inv, secret.ticket);
      secret.result = event.result();
      return Ok();
    }
    if (event.has_ticket() && secret.ticket.empty()) {
      const qodaemon::Ticket& ticket = event.ticket();
      frame::WaitFor(inv, ticket);
      secret.ticket = ticket.id();
      if (ticket.state() == "pending") {
        QO_TRY(termtext::Fprintf(inv.Err(), "Request {} for {} waits for approval.\n",
                                 ticket.id(), secret.name));
      }
    }
  }
  if (auto failure = stream.Err()) return Fail(*failure);
  if (!secret.ticket.empty()) return Ok();
  return Failf("unexpected EOF");
}

Result<SecretUseCase> SecretUseCaseOf(frame::Invocation& inv,
                                      const vault::Browser& browser,
                                      const vault::Target& target) {
  ::quellora::secrets::v1::SecretParams params;
  QO_TRY(RecordParams(inv, browser, target, params));
  return static_cast<SecretUseCase>(static_cast<int>(params.use_case()));
}

Status ResolveRunSecrets(frame::Invocation& inv, std::vector<RunSecret>& secrets) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  for (RunSecret& secret : secrets) {
    Result<vault::Target> target = ResolveRef(inv, browser, secret.ref);
    if (!target) return Fail(Wrapf(std::move(target).error(), "{}", secret.name));
    if (target->IsDir() || target->node->record().kind() != "generic-secret") {
      return Failf("{}: {} is not a secret", secret.name, target->Display());
    }
    QO_ASSIGN_OR_RETURN(secret.use_case, SecretUseCaseOf(inv, browser, *target));
    secret.target = *std::move(target);
  }
  return Ok();
}

Status ReleaseRunSecrets(frame::Invocation& inv, std::vector<RunSecret>& secrets) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  // Every request first, so that the approvers see them together.
  for (RunSecret& secret : secrets) {
    qodaemon::ReleaseSecretRequest request;
    request.set_account(inv.account);
    request.set_vault_id(secret.target.vault_id);
    request.set_secret_id(secret.target.NodeID());
    request.set_subject(secret.target.Display());
    request.set_reason(inv.reason);
    request.set_no_wait(true);
    request.set_env(env);
    Result<rpc::Stream<qodaemon::ReleaseSecretResponse>> stream =
        client->API().CallStream<qodaemon::ReleaseSecretResponse>(
            inv.ctx, "ReleaseSecret", request);
    Status read = stream ? ReadRelease(inv, secret, *stream)
                         : Status(Fail(std::move(stream).error()));
    if (!read) {
      StopRunTickets(inv, secrets);
      return read;
    }
  }
  for (RunSecret& secret : secrets) {
    if (!secret.result) {
      qodaemon::WatchTicketRequest request;
      request.set_id(secret.ticket);
      Result<rpc::Stream<qodaemon::WatchTicketResponse>> stream =
          client->API().CallStream<qodaemon::WatchTicketResponse>(
              inv.ctx, "WatchTicket", request);
      Status read = stream ? ReadRelease(inv, secret, *stream)
                           : Status(Fail(std::move(stream).error()));
      // A watch that ends without a result has nothing to hand over.
      if (read && !secret.result) read = Failf("unexpected EOF");
      if (!read) {
        StopRunTickets(inv, secrets);
        return read;
      }
    }
    if (secret.result->kept() && !secret.ticket.empty()) {
      inv.held_tickets.push_back(secret.ticket);
    }
    secret.ticket.clear();
    if (secret.result->has_ended()) {
      CancelRunTickets(inv, secrets);
      return Fail(Wrapf(frame::Ended(secret.result->ended()), "{}", secret.name));
    }
    std::string hint = "--field " + secret.name + "=<key>";
    Result<std::string> raw =
        SecretField(secret.result->secret(), secret.use_case, secret.field, hint);
    if (!raw) {
      CancelRunTickets(inv, secrets);
      return Fail(Wrapf(std::move(raw).error(), "{} ({})", secret.name,
                        secret.target.Display()));
    }
    secret.value = FieldText(*raw);
    secret.result->clear_secret();
    // execve would cut the variable at the NUL without a word, handing the
    // command another secret than the vault holds.
    if (!secret.file && secret.value.find('\0') != std::string::npos) {
      CancelRunTickets(inv, secrets);
      return Failf(
          "{} ({}): the value holds a NUL byte, which an environment variable "
          "cannot carry: hand it over with --file {}=<ref>",
          secret.name, secret.target.Display(), secret.name);
    }
  }
  return Ok();
}

// The folder and its files are protected by their modes (0700 and 0600)
// alone on this system.
Status ProtectRunDir(const std::string&) { return Ok(); }

// Deletes what the folder open at `fd` holds; the first failure is kept and
// the rest still tried.
Status EmptyDir(int fd, const std::string& path) {
  int listing = ::dup(fd);
  if (listing < 0) return Fail(PathError("open", path, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    ::close(listing);
    return Fail(PathError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::optional<Error> failure;
  for (const std::string& name : names) {
    std::string full = path + "/" + name;
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      int sub = ::openat(fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        Status emptied = EmptyDir(sub, full);
        ::close(sub);
        if (!emptied && !failure) failure = emptied.error();
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
        err = errno;
      }
    }
    if (!failure) failure = PathError("unlinkat", full, err);
  }
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace

Result<std::vector<RunSecret>> ParseRunFlags(
    const std::vector<std::string>& envs, const std::vector<std::string>& files,
    const std::vector<std::string>& fields) {
  std::vector<RunSecret> secrets;
  auto add = [&](const std::string& value, bool file) -> Status {
    size_t eq = value.find('=');
    if (eq == std::string::npos) {
      if (!file) {
        return Failf(
            "--env {}: qo run takes NAME=<ref>. To choose the environment, run "
            "qo config set server.env <name>",
            Q(value));
      }
      return Failf("--file {}: want NAME=<ref>", Q(value));
    }
    std::string name = value.substr(0, eq);
    if (!IsVariableName(name)) {
      return Failf("--{} {}: {} is not a variable name", file ? "file" : "env",
                   Q(value), Q(name));
    }
    for (const RunSecret& other : secrets) {
      if (other.name == name) return Failf("{} gets two secrets: name it once", name);
    }
    RunSecret secret;
    secret.name = std::move(name);
    secret.ref = value.substr(eq + 1);
    secret.file = file;
    secrets.push_back(std::move(secret));
    return Ok();
  };
  for (const std::string& value : envs) QO_TRY(add(value, false));
  for (const std::string& value : files) QO_TRY(add(value, true));
  for (const std::string& value : fields) {
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq + 1 == value.size()) {
      return Failf("--field {}: want NAME=<key>", Q(value));
    }
    std::string_view name = std::string_view(value).substr(0, eq);
    auto it = std::find_if(secrets.begin(), secrets.end(),
                           [&](const RunSecret& s) { return s.name == name; });
    if (it == secrets.end()) {
      return Failf("--field {}: no --env or --file names {}", Q(value), name);
    }
    it->field = value.substr(eq + 1);
  }
  return secrets;
}

std::vector<std::string> RunEnvironment(const std::vector<std::string>& inherited,
                                        const std::vector<RunSecret>& secrets,
                                        std::string_view dir) {
  std::set<std::string_view> names;
  for (const RunSecret& secret : secrets) names.insert(secret.name);
  std::vector<std::string> env;
  env.reserve(inherited.size() + secrets.size());
  // Every inherited entry of a secret's name goes: programs differ on which
  // of two entries of one name they read.
  for (const std::string& entry : inherited) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (names.contains(name)) continue;
    env.push_back(entry);
  }
  for (const RunSecret& secret : secrets) {
    std::string entry = secret.name + "=";
    if (secret.file) {
      entry += std::string(dir) + "/" + secret.name;
    } else {
      entry += secret.value;
    }
    env.push_back(std::move(entry));
  }
  return env;
}

Result<std::string> RunDir(frame::Invocation& inv,
                           const std::vector<RunSecret>& secrets) {
  bool any = std::any_of(secrets.begin(), secrets.end(),
                         [](const RunSecret& s) { return s.file; });
  if (!any) return std::string();
  std::string tmp = inv.sys->getenv ? inv.sys->getenv("TMPDIR") : "";
  if (tmp.empty()) tmp = "/tmp";
  if (tmp[0] != '/') {
    // The command may change its folder: hand it absolute paths.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(tmp, ec);
    if (!ec) tmp = absolute.string();
  }
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  std::string dir = (tmp == "/" ? "" : tmp) + "/qo-run-XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  const std::string pattern = dir;
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(Wrap(PathError("mkdir", pattern, errno),
                     "making a folder for the secret files"));
  }
  Status protect = ProtectRunDir(dir);
  if (!protect) {
    (void)RemoveRunDir(dir);
    return Fail(std::move(protect).error());
  }
  for (const RunSecret& secret : secrets) {
    if (!secret.file) continue;
    Status written = fsutil::WritePrivateFile(dir + "/" + secret.name, secret.value);
    if (!written) {
      (void)RemoveRunDir(dir);
      return Fail(std::move(written).error());
    }
  }
  return dir;
}

Status RemoveRunDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("open", dir, errno));
  }
  Status emptied = EmptyDir(fd, dir);
  ::close(fd);
  if (::rmdir(dir.c_str()) != 0) {
    int err = errno;
    if (!emptied) return emptied;
    return Fail(PathError("rmdir", dir, err));
  }
  return Ok();
}

Status StartRunCommand(frame::Invocation& inv, const std::vector<RunSecret>& secrets,
                       const std::string& program,
                       std::span<const std::string> args) {
  // From here on the caught signals go to the relay instead of ending qo.
  child::Signals signals(*inv.sys);
  QO_ASSIGN_OR_RETURN(std::string dir, RunDir(inv, secrets));
  struct DirGuard {
    frame::Invocation& inv;
    const std::string& dir;
    ~DirGuard() {
      if (dir.empty()) return;
      Status removed = RemoveRunDir(dir);
      if (!removed) {
        (void)termtext::Fprintf(
            inv.Err(), "warning: qo could not delete the secret files in {}: {}\n",
            dir, removed.error());
      }
    }
  } dir_guard{inv, dir};
  child::Command cmd;
  // The environment holds the secrets' values: wiped on the way out.
  struct Wipe {
    std::vector<std::string>& env;
    ~Wipe() {
      for (std::string& entry : env) explicit_bzero(entry.data(), entry.size());
    }
  } wipe{cmd.env};
  cmd.path = program;
  cmd.argv.assign(args.begin(), args.end());
  cmd.env = RunEnvironment(
      inv.sys->environ ? inv.sys->environ() : std::vector<std::string>(), secrets,
      dir);
  // The values are in hand: the daemon need keep nothing, and a standalone
  // run gives the state lock back for the command's own qo calls.
  ForgetHeldNow(inv);
  daemon::ReleaseState(inv);
  if (std::optional<int> signo = signals.Pending()) {
    return Fail(Error::Coded(
        128 + *signo, Errorf("qo run stopped on {} before it started {}",
                             frame::SignalName(*signo), args[0])));
  }
  QO_ASSIGN_OR_RETURN(int code, signals.Run(cmd));
  if (code == 0) return Ok();
  return Fail(Error::Coded(code, Error::New("")));
}

Status RunRun(frame::Invocation& inv, std::span<const std::string> args) {
  // Whatever the end, the results the daemon keeps for this run are
  // forgotten before the frame looks at them.
  struct Forget {
    frame::Invocation& inv;
    ~Forget() { ForgetHeldNow(inv); }
  } forget{inv};
  if (inv.no_wait) {
    return Failf(
        "qo run starts the command once every secret is released: drop "
        "--no-wait");
  }
  QO_ASSIGN_OR_RETURN(
      std::vector<RunSecret> secrets,
      ParseRunFlags(inv.cmd->GetStringArray("env"), inv.cmd->GetStringArray("file"),
                    inv.cmd->GetStringArray("field")));
  if (secrets.empty()) {
    return Failf("name a secret with --env NAME=<ref> or --file NAME=<ref>");
  }
  Result<std::string> program = inv.sys->look_path
                                    ? inv.sys->look_path(args[0])
                                    : platform::LookPath(args[0]);
  if (!program) {
    return Fail(Wrapf(std::move(program).error(), "qo cannot run {}", args[0]));
  }
  QO_TRY(ResolveRunSecrets(inv, secrets));
  QO_TRY(ReleaseRunSecrets(inv, secrets));
  Status ran = StartRunCommand(inv, secrets, *program, args);
  for (RunSecret& secret : secrets) {
    explicit_bzero(secret.value.data(), secret.value.size());
  }
  return ran;
}

}  // namespace qo::commands
