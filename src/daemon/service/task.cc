#include "daemon/service/task.h"

#include "daemon/service/scm.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "fmt/format.h"

namespace qo::service {
namespace {

// The definition with its three pieces (each empty or starting with a line
// feed) put in as they are.
std::string TaskDefinition(std::string_view registration,
                           std::string_view trigger_user,
                           std::string_view principal,
                           std::string_view context, std::string_view program,
                           std::string_view arguments) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  out += fmt::format("<Task version=\"1.2\" xmlns=\"{}\">\n", kTaskNamespace);
  out += fmt::format("  <RegistrationInfo>{}\n", registration);
  out += "  </RegistrationInfo>\n";
  out += "  <Triggers>\n";
  out += "    <LogonTrigger>\n";
  out += fmt::format("      <Enabled>true</Enabled>{}\n", trigger_user);
  out += "    </LogonTrigger>\n";
  out += "  </Triggers>\n";
  out += fmt::format("  <Principals>{}\n", principal);
  out += "  </Principals>\n";
  out += "  <Settings>\n";
  out += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  out += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  out += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  out += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  out += "    <Priority>5</Priority>\n";
  out += "  </Settings>\n";
  out += fmt::format("  <Actions Context=\"{}\">\n", context);
  out += "    <Exec>\n";
  out += fmt::format("      <Command>{}</Command>\n", XmlEscape(program));
  out += fmt::format("      <Arguments>{}</Arguments>\n", XmlEscape(arguments));
  out += "    </Exec>\n";
  out += "  </Actions>\n";
  out += "</Task>\n";
  return out;
}

std::string DefinitionPath(std::string_view data_dir) {
  while (!data_dir.empty() && data_dir.back() == '\\') data_dir.remove_suffix(1);
  return std::string(data_dir) + "\\" + std::string(kTaskFile);
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TaskName(std::string_view sid) {
  return "Quellora-" + std::string(sid);
}

std::string TaskXML(const Spec& spec) {
  std::string sid = XmlEscape(spec.sid);
  std::string registration =
      "\n    <Description>Starts the Quellora daemon at logon.</Description>";
  std::string trigger = fmt::format("\n      <UserId>{}</UserId>", sid);
  std::string principal = fmt::format(
      "\n    <Principal id=\"Author\">"
      "\n      <UserId>{}</UserId>"
      "\n      <LogonType>InteractiveToken</LogonType>"
      "\n      <RunLevel>LeastPrivilege</RunLevel>"
      "\n    </Principal>",
      sid);
  return TaskDefinition(registration, trigger, principal, "Author", spec.exe,
                        "daemon supervise");
}

std::string AllUsersTaskXML(std::string_view program) {
  std::string registration =
      "\n    <Description>Starts the Quellora daemon when a user who ran qo "
      "signs in.</Description>"
      "\n    <SecurityDescriptor>D:(A;;FA;;;BA)(A;;FA;;;SY)(A;;GRGX;;;AU)"
      "</SecurityDescriptor>";
  std::string principal =
      "\n    <Principal id=\"Users\">"
      "\n      <GroupId>S-1-5-32-545</GroupId>"
      "\n      <RunLevel>LeastPrivilege</RunLevel>"
      "\n    </Principal>";
  return TaskDefinition(registration, "", principal, "Users", program,
                        "daemon supervise --logon-task");
}

std::string Utf16File(std::string_view text) {
  std::string out = "\xff\xfe";
  out.reserve(2 + text.size() * 2);
  auto unit = [&out](char16_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t pos = 0; pos < text.size();) {
    Rune r = DecodeRune(text, pos);
    pos += r.width;
    char32_t c = r.value;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (c >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (c & 0x3ff)));
    } else {
      unit(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::unique_ptr<Manager> TaskScheduler(
    const Spec& spec, std::shared_ptr<platform::Runner> runner) {
  std::string name = TaskName(spec.sid);
  Manager::Fields f;
  f.unit_path = DefinitionPath(spec.data_dir);
  f.unit = TaskXML(spec);
  f.encode = [](std::string_view text) { return Utf16File(text); };
  f.enable = {{"schtasks", "/Create", "/TN", name, "/XML", f.unit_path, "/F"}};
  f.disable = {{"schtasks", "/End", "/TN", name},
               {"schtasks", "/Delete", "/TN", name, "/F"}};
  f.start = {"schtasks", "/Run", "/TN", name};
  f.runner = std::move(runner);
  return std::make_unique<Manager>(std::move(f));
}

Status RegisterTask(const Context& ctx, platform::Runner& runner,
                    std::string_view folder, std::string_view name,
                    std::string_view xml) {
  std::string path = std::string(folder) + "/qo-task-XXXXXXXXXX.xml";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) {
    return Fail(Wrap(PathError("open", path, errno), "writing the task XML"));
  }
  std::string bytes = Utf16File(xml);
  Status result = Ok();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = Fail(Wrap(PathError("write", path, n < 0 ? errno : EIO),
                         "writing the task XML"));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && result) {
    result = Fail(Wrap(PathError("close", path, errno), "writing the task XML"));
  }
  if (result) {
    result = runner.Run(ctx, "schtasks",
                        {"/Create", "/TN", std::string(name), "/XML", path, "/F"});
  }
  ::unlink(path.c_str());
  return result;
}

Status DeleteTask(const Context& ctx, platform::Runner& runner,
                  std::string_view name) {
  return runner.Run(ctx, "schtasks", {"/Delete", "/TN", std::string(name), "/F"});
}

std::vector<std::string> UserTaskNames(std::string_view output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimSpace(output.substr(pos, nl - pos));
    pos = nl + 1;
    size_t comma = line.find(',');
    std::string_view name = TrimQuotes(line.substr(0, comma));
    if (name.starts_with('\\')) name.remove_prefix(1);
    if (!name.starts_with("Quellora-S-1-")) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
  }
  return names;
}

ServiceConfig WindowsService(const Spec& spec) {
  ServiceConfig cfg;
  cfg.name = std::string(kMachineServiceName);
  cfg.display_name = "Quellora machine daemon";
  cfg.description = "Holds this machine's Quellora identity.";
  cfg.account = "NT SERVICE\\QuelloraMachine";
  cfg.exe = spec.exe;
  cfg.args = {"daemon", "run", "--machine"};
  cfg.restart = daemon::kWindowsRestart;
  return cfg;
}

}  // namespace qo::service
