// Service-manager entries that start an identity's daemon: the common
// interface, the description of the identity and host, and the unit-file
// manager that writes one definition file and drives the manager's tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/exec.h"

namespace qo::service {

inline constexpr Sentinel kErrUnsupported{
    "qo has no service manager for this OS yet"};
inline constexpr Sentinel kErrProgramUnknown{
    "qo cannot read the program of this service unit"};

// An entry of the OS service manager that starts the identity's daemon.
class DaemonService {
 public:
  virtual ~DaemonService() = default;
  // Stops the entry's daemon where the manager runs it, and removes the entry.
  virtual Status Disable(const Context& ctx) = 0;
  // Installs or updates the entry, and starts it where the manager does so on
  // installation.
  virtual Status Enable(const Context& ctx) = 0;
  virtual Result<bool> Installed() const = 0;
  // Asks the manager to start the entry now.
  virtual Status Start(const Context& ctx) = 0;
  // How the entry is named to the user.
  virtual std::string UnitPath() const = 0;
  // The program the installed entry starts; kErrProgramUnknown for a kind of
  // entry that cannot be read back.
  virtual Result<std::string> InstalledProgram() const {
    return Fail(Error::From(kErrProgramUnknown));
  }
};

// The identity and the host, as the daemon commands describe them.
struct Spec {
  std::string goos;  // "windows", "darwin" or "linux"
  bool machine = false;
  std::string home;
  std::string root = "/";
  std::string config_home;  // XDG_CONFIG_HOME, possibly empty
  int uid = -1;
  std::string exe;  // the program the entry runs
  std::string log_file;
  std::string sid;
  std::string data_dir;
};

// The daemon's arguments in a unit: the program, "daemon", "run", and
// "--machine" for the machine identity.
std::vector<std::string> RunArgs(const Spec& spec);

// One command line: the tool, then its arguments.
using CommandLine = std::vector<std::string>;

// A starter defined by one file: written by Enable, removed by Disable, its
// existence is what Installed reports.
class Manager : public DaemonService {
 public:
  struct Fields {
    std::string unit_path;
    std::string unit;
    // Turns the unit's text into the file's bytes; empty: its UTF-8 bytes.
    std::function<std::string(std::string_view)> encode;
    std::vector<CommandLine> enable;
    std::vector<CommandLine> disable;
    CommandLine start;
    std::shared_ptr<platform::Runner> runner;
    bool ignore_first_enable_error = false;
    // Reads the program a unit's bytes start; empty when the kind has none.
    std::function<Result<std::string>(std::string_view)> program;
    // The file belongs to a package: never written nor removed here.
    bool packaged = false;
    // Set when the entry cannot be installed as described: Enable returns it
    // before writing anything.
    std::optional<Error> refuse;
    // Run after a failed Enable has put the earlier unit back, to register
    // it again (launchd unloaded it on the way).
    std::vector<CommandLine> restore;
  };
  explicit Manager(Fields fields) : f_(std::move(fields)) {}

  Status Disable(const Context& ctx) override;
  Status Enable(const Context& ctx) override;
  Result<bool> Installed() const override;
  Status Start(const Context& ctx) override;
  std::string UnitPath() const override { return f_.unit_path; }
  Result<std::string> InstalledProgram() const override;

  const Fields& fields() const { return f_; }

 private:
  Status Run(const Context& ctx, const CommandLine& line) const;
  Status WriteUnit() const;
  std::string UnitBytes() const;

  Fields f_;
};

// The manager of the host kind: "linux" systemd, "darwin" launchd, a
// "windows" user the logon task. "windows" with the machine identity fails
// ("the Windows machine identity is a service: use NewSCM"); every other kind
// is kErrUnsupported.
Result<std::unique_ptr<Manager>> New(const Spec& spec,
                                     std::shared_ptr<platform::Runner> runner);

// Text as XML character data or an attribute value: the five markup
// characters and tab, line feed and carriage return as character references;
// bytes that are not UTF-8 and characters XML cannot hold as U+FFFD.
std::string XmlEscape(std::string_view text);

}  // namespace qo::service
