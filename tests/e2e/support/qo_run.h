// Runs the built qo binary in a temporary HOME, as a user would.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qo::testing {

struct QoResult {
  int code = -1;
  std::string out;
  std::string err;
};

// The account that runs qo in these tests: the test's own, or, when the
// tests run as root, an unprivileged one (qo refuses to run as root with
// another user's HOME, as a user's sudo would give it).
bool RunsAsOtherUser();
inline constexpr int kOtherUid = 65534;

// A temporary folder that is removed with the object; owned by the account
// that runs qo. Every process whose environment names the folder (the
// daemons that the test's commands started, with HOME or QO_STATE_DIR in
// it) is killed when the object goes, or, when the test program is killed
// or interrupted first, by a watcher in a session of its own as soon as the
// program is gone: no test leaves a daemon behind.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int watcher_fd_ = -1;
  int watcher_pid_ = -1;
};

// Runs qo with the arguments and exactly the environment given (PATH is
// added unless given), with standard input from /dev/null, as the account above.
QoResult RunQo(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);

// The same with the test twin qo-develop, whose development tables know
// server.url, server.ca_file and the environment "local".
QoResult RunQoDevelop(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env);

// The path of the qo-develop copy that RunQoDevelop runs, for scripts that
// start it themselves.
const std::string& QoDevelopBinary();

// Runs any program (argv[0] a path) with standard input from /dev/null and
// the environment given (PATH is added), as the test's own account.
QoResult RunArgv(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env);

// The environment the runners give a program: PATH, the variables given,
// and ASAN_OPTIONS when the tests have it.
std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& env);

// The null-terminated array of pointers into `strings` that execve takes;
// valid while `strings` is alive and unchanged.
std::vector<char*> ExecArray(std::vector<std::string>& strings);

// The command line that runs `argv` as the account that runs qo (setpriv to
// it when the tests run as root).
std::vector<std::string> AsQoUser(std::vector<std::string> argv);

std::string ReadFile(const std::string& path);

// A qo command line that names a ticket, as qo prints it: "qo " and `args`
// with "{ticket}" replaced by the id, or, for an id that begins with "-"
// (which would read as a flag), without it and the id after a final "--".
std::string TicketLine(const std::string& args, const std::string& id);

}  // namespace qo::testing
