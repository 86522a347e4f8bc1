#include "integrations/sshconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "frame/config.h"
#include "frame/fsutil.h"

namespace qo::sshconfig {
namespace {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string Slashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string DoublePercent(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool HoldsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Creates the folder and any missing folder above it with mode 0700
// ("creating %s: %w").
Status MakeDirs(const std::string& dir) {
  std::string path = CleanPath(dir);
  std::vector<std::string> missing;
  for (std::string p = path;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Fail(Wrapf(PathError("mkdir", p, ENOTDIR), "creating {}", dir));
      }
      break;
    }
    missing.push_back(p);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") break;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Wrapf(PathError("mkdir", *it, errno), "creating {}", dir));
    }
  }
  return Ok();
}

struct ConfigFile {
  std::string text;
  mode_t perm = 0;
};

// The configuration's text and permission bits. A missing file stays
// recognisable through the wrapping (ErrnoOf gives ENOENT).
Result<ConfigFile> ReadConfig(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrapf(PathError("stat", path, errno), "checking {}", path));
  }
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(Wrapf(std::move(text).error(), "reading {}", path));
  return ConfigFile{std::move(*text), st.st_mode & 0777};
}

bool Missing(const Error& error) { return ErrnoOf(error) == ENOENT; }

// Go's strings.Fields over spaces, tabs and "=".
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && HoldsAny(line.substr(i, 1), " \t=")) ++i;
    size_t start = i;
    while (i < line.size() && !HoldsAny(line.substr(i, 1), " \t=")) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The pieces of a text split at line feeds, each without its line feed.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string BaseOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path
                                                   : path.substr(cut + 1));
}

}  // namespace

Result<Setup> SshSetup(const frame::System& sys, const scope::Paths& paths) {
  if (!sys.home) return Failf("finding the home directory: no home folder");
  Result<std::string> home = sys.home();
  if (!home) return Fail(Wrap(std::move(home).error(), "finding the home directory"));
  Setup setup{.home = *home,
              .dir = paths.ssh_config_dir,
              .agent_socket = paths.ssh_agent_socket};
  if (sys.goos == "windows") {
    setup.guard = ProbeGuard(sys);
  } else {
    setup.guard = "test -S '" + paths.ssh_agent_socket + "'";
  }
  return setup;
}

Result<Setup> SshSetup(const frame::Invocation& inv,
                       const scope::Paths& paths) {
  return SshSetup(*inv.sys, paths);
}

std::string ProbeGuard(const frame::System& sys) {
  if (!sys.executable) return "";
  Result<std::string> exe = sys.executable();
  if (!exe) return "";
  std::string path = *exe;
  if (EqualFoldAscii(BaseOf(path), "qo-daemon.exe")) {
    path = path.substr(0, path.size() - BaseOf(path).size()) + "qo.exe";
  }
  if (sys.short_path) {
    std::string shorter = sys.short_path(path);
    if (!shorter.empty()) path = shorter;
  }
  if (HoldsAny(path, " \t\"%&|<>^()")) return "";
  return "if exist " + path + " (" + path + " ssh-agent probe) else exit 1";
}

std::string ConfigPath(const Setup& setup) {
  return JoinPath(setup.home, ".ssh/config");
}

std::string FragmentPath(const Setup& setup) {
  return JoinPath(setup.dir, "agent.conf");
}

std::string IncludeLine(const Setup& setup) {
  return "Include \"" + Slashed(setup.dir) + "/*\"";
}

Status CheckDir(const Setup& setup) {
  if (HoldsAny(setup.dir, "\"\n*?[")) {
    return Failf(
        "the qo folder {} holds a quote, a newline or a glob character, which "
        "an ssh_config Include cannot carry",
        Q(setup.dir));
  }
  return Ok();
}

Result<std::string> AgentFragment(std::string_view socket,
                                  std::string_view guard) {
  std::string slashed = Slashed(socket);
  if (HoldsAny(slashed, "'\"$\n")) {
    return Failf(
        "the agent socket path {} holds a quote, $ or a newline, which "
        "ssh_config cannot carry",
        Q(slashed));
  }
  if (HoldsAny(guard, "\"\n")) {
    return Failf(
        "the guard {} holds a double quote or a newline, which Match exec "
        "cannot carry",
        Q(guard));
  }
  std::string value = DoublePercent(slashed);
  if (HoldsAny(value, " \t")) value = "\"" + value + "\"";
  std::string text(kMarker);
  text += '\n';
  if (!guard.empty()) {
    text += "Match exec \"" + DoublePercent(guard) + "\"\n";
    text += "\tIdentityAgent " + value + "\n";
  } else {
    text += "IdentityAgent " + value + "\n";
  }
  return text;
}

Result<bool> WriteAgentFragment(const Setup& setup) {
  QO_ASSIGN_OR_RETURN(std::string text,
                      AgentFragment(setup.agent_socket, setup.guard));
  QO_TRY(MakeDirs(setup.dir));
  std::string path = FragmentPath(setup);
  Result<std::string> current = ReadFile(path);
  if (!current) {
    if (!Missing(current.error())) {
      return Fail(Wrapf(std::move(current).error(), "reading {}", path));
    }
    current = std::string();
  }
  if (*current == text) return false;
  QO_TRY(fsutil::WriteFile(path, text, 0600));
  return true;
}

Result<bool> AgentFragmentPresent(const Setup& setup) {
  std::string path = FragmentPath(setup);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return Fail(Wrapf(PathError("stat", path, err), "checking {}", path));
}

Result<std::vector<std::string>> Install(const Setup& setup, Time now) {
  QO_TRY(CheckDir(setup));
  std::vector<std::string> changes;
  QO_ASSIGN_OR_RETURN(bool wrote, WriteAgentFragment(setup));
  if (wrote) changes.push_back("wrote " + FragmentPath(setup));

  std::string path = ConfigPath(setup);
  std::string include = IncludeLine(setup);
  std::string head = std::string(kMarker) + "\n" + include + "\n";
  Result<ConfigFile> config = ReadConfig(path);
  if (!config) {
    if (!Missing(config.error())) return Fail(std::move(config).error());
    QO_TRY(MakeDirs(JoinPath(setup.home, ".ssh")));
    QO_TRY(fsutil::WriteFile(path, head, 0600));
    changes.push_back(fmt::format("created {} with an Include line", path));
    return changes;
  }
  if (HasLine(config->text, include)) return changes;
  QO_ASSIGN_OR_RETURN(std::string backup,
                      fsutil::Backup(path, config->text, now));
  QO_TRY(fsutil::WriteFile(path, head + config->text, config->perm));
  changes.push_back(fmt::format(
      "added an Include line at the top of {} (backup: {})", path, backup));
  return changes;
}

Result<std::vector<std::string>> Remove(const Setup& setup, Time now) {
  std::vector<std::string> changes;
  std::string path = ConfigPath(setup);
  std::string include = IncludeLine(setup);
  Result<ConfigFile> config = ReadConfig(path);
  if (!config && !Missing(config.error())) {
    return Fail(std::move(config).error());
  }
  if (config && HasLine(config->text, include)) {
    QO_ASSIGN_OR_RETURN(std::string backup,
                        fsutil::Backup(path, config->text, now));
    std::string kept =
        DropLines(config->text, {include, std::string(kMarker)});
    QO_TRY(fsutil::WriteFile(path, kept, config->perm));
    changes.push_back(fmt::format(
        "removed the Include line from {} (backup: {})", path, backup));
  }
  struct stat st;
  if (!setup.dir.empty() && ::stat(setup.dir.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(setup.dir, ec);
    if (ec) {
      return Fail(Wrapf(Error::New(ec.message()), "removing {}", setup.dir));
    }
    changes.push_back("removed " + setup.dir);
  }
  return changes;
}

Result<bool> Installed(const Setup& setup) {
  Result<ConfigFile> config = ReadConfig(ConfigPath(setup));
  if (!config) {
    if (Missing(config.error())) return false;
    return Fail(std::move(config).error());
  }
  return HasLine(config->text, IncludeLine(setup));
}

Result<bool> RestoreAgentFragment(const frame::System& sys,
                                  const scope::Paths& paths) {
  if (paths.machine) return false;
  QO_ASSIGN_OR_RETURN(config::Config settings,
                      config::Config::Load(paths.config_file));
  Result<config::Value> on = settings.Get("frontends.ssh_agent");
  if (!on || on->value != "true") return false;
  QO_ASSIGN_OR_RETURN(Setup setup, SshSetup(sys, paths));
  QO_ASSIGN_OR_RETURN(bool present, AgentFragmentPresent(setup));
  if (present) return false;
  QO_ASSIGN_OR_RETURN(bool included, Installed(setup));
  if (!included) return false;
  QO_TRY(WriteAgentFragment(setup));
  // The folder's access list matters on Windows only.
  return true;
}

Result<std::vector<std::string>> OtherIdentityAgents(const Setup& setup) {
  std::vector<std::string> found;
  Result<ConfigFile> config = ReadConfig(ConfigPath(setup));
  if (!config) {
    if (Missing(config.error())) return found;
    return Fail(std::move(config).error());
  }
  int number = 0;
  for (std::string_view line : Lines(config->text)) {
    ++number;
    std::string_view trimmed = TrimSpace(line);
    std::vector<std::string_view> words = Words(trimmed);
    if (!words.empty() && EqualFoldAscii(words[0], "IdentityAgent")) {
      found.push_back(fmt::format("line {}: {}", number, trimmed));
    }
  }
  return found;
}

bool HasLine(std::string_view text, std::string_view line) {
  for (std::string_view piece : Lines(text)) {
    if (TrimSpace(piece) == line) return true;
  }
  return false;
}

std::string DropLines(std::string_view text,
                      const std::vector<std::string>& lines) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view piece = text.substr(start, next - start);
    std::string_view trimmed = TrimSpace(piece);
    bool drop = !trimmed.empty() &&
                std::find(lines.begin(), lines.end(), trimmed) != lines.end();
    if (!drop) out += piece;
    start = next;
  }
  return out;
}

}  // namespace qo::sshconfig
