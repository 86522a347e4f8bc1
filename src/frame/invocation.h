// Everything one command run knows about how it was called, and the state the
// frame keeps for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/config.h"
#include "frame/logging.h"
#include "frame/scope.h"
#include "frame/system.h"

namespace qo::cli {
class Command;
}
namespace qo::daemon {
class Client;
}
namespace qo::signin {
struct ServiceAccountMemo;
}

namespace qo::frame {

// The answer reader of a command's questions: one buffer of 4096 bytes over
// standard input, so that answers typed ahead are not lost between questions.
class LineReader {
 public:
  explicit LineReader(Reader& in) : in_(in) {}
  // The next line without its line feed; what is left at the end of the
  // input counts as a line; nullopt when nothing was read.
  Result<std::optional<std::string>> ReadLine();

 private:
  Reader& in_;
  char buf_[4096];
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// The tickets a command waits for (frame/waiting.h), apart from the waiting
// frame itself so that the frame's state needs no schema type.
struct WaitingTickets;

struct Invocation;

// The waiting frame's state, shared with its timer and signal catcher.
struct WaitState {
  std::mutex mu;                  // guards epoch against their actions
  uint64_t epoch = 0;             // counts the ends of waiting periods
  bool in_run = false;            // RunWaiting runs
  // The tickets waited for: made by the first one (under mu).
  std::shared_ptr<WaitingTickets> waiting;
  // Ends an interrupted wait while tickets are waited for (set with the
  // first one): the command's result, or nullopt when none is left.
  std::optional<Status> (*stop_waiting)(Invocation&, const Error& cause) = nullptr;
  std::optional<SteadyTime> deadline;     // set at the first wait, then kept
  std::optional<uint64_t> timer;          // the armed --timeout timer
  std::function<void()> stop_signals;     // stops the armed catcher
};

struct Invocation {
  const System* sys = nullptr;
  Context ctx;   // what operations of this run use
  Context base;  // what the command started with
  cli::Command* cmd = nullptr;
  std::vector<std::string> held_tickets;
  std::string held_retry;
  bool json = false;
  bool machine = false;
  logging::Level level = logging::Level::kInfo;
  std::shared_ptr<logging::Logger> log;
  std::string account;
  std::string env_flag;
  std::string reason;
  bool reason_set = false;
  bool no_wait = false;
  bool standalone = false;
  Duration timeout{0};
  bool cancel_on_timeout = false;
  std::string service_account_qor;
  // The service account's credential, read once per invocation (the frame
  // only holds it).
  std::shared_ptr<signin::ServiceAccountMemo> service_account_memo;
  std::vector<std::function<void()>> closers;
  std::shared_ptr<WaitState> wait = std::make_shared<WaitState>();
  // Cancels ctx with a cause while the waiting frame runs.
  CancelFunc interrupt;
  // Cancels a ticket at the backend; set by the backend when it is made.
  std::function<Result<::dadovizorevorire::qodaemon::v1::Ticket>(
      Invocation&, const Context&, const std::string& id,
      const std::string& reason)>
      cancel_ticket;
  // Tells the daemon to forget a value it keeps for this run; set by the
  // backend when it is made.
  std::function<Status(Invocation&, const std::string&)> forget_ticket;
  // The backend, once made (see daemon::Local), and the end steps of an
  // in-process backend, run last-first when it is released.
  std::shared_ptr<daemon::Client> client;
  std::vector<std::function<void()>> engine_end;
  // The reader of the command's questions, made by the first one.
  std::shared_ptr<LineReader> lines;

  Writer& Out() const { return *sys->out; }
  Writer& Err() const { return *sys->err; }

  // The active environment: --env, else the setting "server.env"; an unknown
  // name fails with the unknown-environment error.
  Result<std::string> EnvName();
  // The identity's paths (see IdentityPaths of the system).
  Result<scope::Paths> Paths() const;
  // The settings of the command's identity.
  Result<config::Config> LoadConfig() const;
  // One JSON document on standard output, two-space indent, then a newline.
  Status PrintJSON(const Json& value) const;
  // Refuses to print a value holding control characters on a terminal.
  Status RefuseOnTerminal(std::string_view word, std::string_view value) const;
  // The run function's result after releasing or naming held values.
  Status SettleHeld(Status result);
  void ForgetHeld();
  // Runs the closers, last registered first, each once.
  void Close();
  void AddCloser(std::function<void()> closer) {
    closers.push_back(std::move(closer));
  }
  // The value of a local flag of the command; empty when it has none.
  std::string FlagValue(std::string_view name) const;

  // Asks the question (on standard output, or standard error under --output
  // json) and reads one line: the answer trimmed and in lower case; "no
  // answer came" after an empty line when nothing could be read.
  Result<std::string> Ask(std::string_view question);
  // Asks until the answer is "yes" (true) or "no" (false).
  Result<bool> Confirm(std::string_view question);
};

// Makes the invocation from the parsed command line, refusing contradictory
// settings.
Result<std::unique_ptr<Invocation>> NewInvocation(const System& sys,
                                                  cli::Command& cmd,
                                                  const Context& ctx);

// The identity's paths: home from the seam ("finding the home directory: %w"
// for the user), the refusal of another user's home under root, then
// scope::Resolve.
Result<scope::Paths> IdentityPaths(const System& sys, bool machine);

// The refusal when root runs with another user's home in HOME.
Status RefuseAnotherUsersHome(const System& sys, std::string_view home);

// Whether printing the text on a terminal can only show plain text.
bool PrintsInert(std::string_view text);

}  // namespace qo::frame
