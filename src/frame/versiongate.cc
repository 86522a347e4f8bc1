#include "frame/versiongate.h"

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "frame/fsutil.h"
#include "frame/install_paths.h"
#include "frame/managed.h"
#include "frame/invocation.h"
#include "frame/termtext.h"
#include "frame/version.h"

namespace qo::versioncheck {
namespace {

std::optional<std::string> StringMember(const Json& object,
                                        const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Answers Load(std::string_view path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return {};
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  Answers answers;
  try {
    for (const auto& [env, entry] : doc.items()) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return {};
      Answer answer;
      std::optional<std::string> min = StringMember(entry, "min_version");
      std::optional<std::string> latest =
          StringMember(entry, "latest_version");
      if (!min || !latest) return {};
      answer.min = std::move(*min);
      answer.latest = std::move(*latest);
      auto at = entry.find("checked_at");
      if (at != entry.end()) {
        if (!at->is_string()) return {};
        Result<Time> parsed = ParseRFC3339(at->get<std::string>());
        if (!parsed) return {};
        answer.checked_at = *parsed;
      }
      answers[env] = std::move(answer);
    }
  } catch (const std::exception&) {
    return {};
  }
  return answers;
}

std::string Encode(const Answers& answers) {
  Json doc = Json::object();
  for (const auto& [env, answer] : answers) {
    Json entry = Json::object();
    if (!answer.min.empty()) entry["min_version"] = answer.min;
    if (!answer.latest.empty()) entry["latest_version"] = answer.latest;
    entry["checked_at"] = FormatRFC3339(answer.checked_at);
    doc[env] = std::move(entry);
  }
  return FormatJSON(doc) + "\n";
}

Status Save(std::string_view path, const Answers& answers) {
  return fsutil::WriteFile(path, Encode(answers), 0600);
}

Status Save(std::string_view path, std::string_view env, const Answer& answer) {
  Answers answers = Load(path);
  answers[std::string(env)] = answer;
  return Save(path, answers);
}

std::string Plain(std::string_view version) {
  version = TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  return std::string(version);
}

bool Older(std::string_view a, std::string_view b) {
  auto [order, ok] =
      version::CompareReleases("v" + Plain(a), "v" + Plain(b));
  return ok && order < 0;
}

}  // namespace qo::versioncheck

namespace qo::frame {
namespace {

std::string JoinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace

std::string AnswersPath(const scope::Paths& paths) {
  return JoinPath(paths.state_dir, versioncheck::kAnswersFile);
}

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The release file of the latest release for "<os>/<arch>"; empty for none.
std::string_view LatestFile(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"darwin/amd64", "macos"},
      {"darwin/arm64", "macos"},
      {"linux/amd64", "linux-headless-amd64"},
      {"linux/arm64", "linux-headless-arm64"},
      {"windows/amd64", "windows-amd64"},
      {"windows/arm64", "windows-arm64"},
  };
  for (const auto& [k, file] : kFiles) {
    if (k == key) return file;
  }
  return {};
}

}  // namespace

bool ChecksVersion(const System& sys) {
  return version::IsRelease(sys.version) && sys.platform != 0;
}

InstallSource LinuxInstallSource(std::string_view root) {
  InstallSource source;
  if (!Exists(JoinPath(root,
                       "usr/lib/systemd/system/quellora-machine.service"))) {
    return source;
  }
  if (Exists(JoinPath(root, "var/lib/dpkg/info/quellora-headless.list"))) {
    source.deb = true;
    return source;
  }
  std::error_code ec;
  constexpr std::string_view kPacman = "quellora-headless-";
  for (std::filesystem::directory_iterator
           it(JoinPath(root, "var/lib/pacman/local"), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kPacman) && name.size() > kPacman.size() &&
        name[kPacman.size()] >= '0' && name[kPacman.size()] <= '9') {
      source.pacman = true;
      return source;
    }
  }
  if (IsDir(JoinPath(root, "var/lib/rpm"))) {
    source.rpm = true;
  } else {
    source.tarball = true;
  }
  return source;
}

InstallSource FindInstallSource(const System& sys) {
  InstallSource source;
  if (!sys.executable) return source;
  Result<std::string> exe = sys.executable();
  if (!exe) return source;
  if (std::optional<HomebrewProgram> brew = HomebrewInstall(*exe)) {
    source.formula = std::move(brew->formula);
    return source;
  }
  if (sys.goos == "darwin") {
    if (SamePath(*exe, JoinPath(sys.root, "Library/Quellora/bin/qo"))) {
      if (CaskInstalled(sys.root)) {
        source.cask = true;
      } else {
        source.pkg = true;
      }
    }
    return source;
  }
  if (sys.goos == "windows") {
    std::string program_files = sys.getenv ? sys.getenv("ProgramFiles") : "";
    if (!program_files.empty()) {
      std::string dir = std::filesystem::path(*exe).parent_path().string();
      if (SamePath(dir, JoinPath(program_files, "Quellora/qo"))) source.msi = true;
    }
    return source;
  }
  if (sys.goos != "linux") return source;
  if (SamePath(*exe, JoinPath(sys.root, "usr/bin/qo"))) {
    return LinuxInstallSource(sys.root);
  }
  std::string store = JoinPath(JoinPath(sys.root, "nix"), "store") + "/";
  if (exe->starts_with(store)) source.nix = true;
  return source;
}

std::string UpdateStep(const System& sys, const InstallSource& source) {
  if (!source.formula.empty()) return "run brew upgrade " + source.formula;
  if (source.cask) return "run brew upgrade --cask quellora";
  if (source.deb) {
    return "run sudo apt-get update && sudo apt-get install "
           "quellora-headless";
  }
  if (source.rpm) return "run sudo dnf upgrade --refresh quellora-headless";
  if (source.pacman) return "run sudo pacman -Syu";
  if (source.nix) return "update the quellora flake input and rebuild";
  std::string key = sys.goos + "/" + sys.goarch;
  std::string_view file = LatestFile(key);
  if (file.empty()) {
    return "build it again: Quellora publishes no qo for " + key;
  }
  std::string address = std::string(kLatestReleaseUrl) + std::string(file);
  if (source.pkg || source.msi) return "download and open " + address;
  if (!source.tarball) return "download the newest qo from " + address;
  return fmt::format(
      "run curl -fLO {}{} && sudo tar -xzf {} -C / --strip-components=1 && "
      "sudo qo pkg install",
      kLatestReleaseUrl, file, file);
}

std::string TooOldText(const System& sys, const versioncheck::Answer& answer) {
  return fmt::format(
      "this qo ({}) is too old: Quellora accepts {} or newer. To update, {}",
      versioncheck::Plain(sys.version), versioncheck::Plain(answer.min),
      UpdateStep(sys, FindInstallSource(sys)));
}

std::string AvailableText(const System& sys,
                          const versioncheck::Answer& answer) {
  return fmt::format("qo {} is available (you have {}). To update, {}",
                     versioncheck::Plain(answer.latest),
                     versioncheck::Plain(sys.version),
                     UpdateStep(sys, FindInstallSource(sys)));
}

bool NoticeManagedOff(const System& sys) {
  // Only macOS has managed preferences for the notice.
  if (sys.goos != "darwin") return false;
  return NoticeOff(sys.root, sys.getenv ? sys.getenv("USER") : "");
}

std::optional<Time> NoticeShown(const scope::Paths& paths) {
  Result<std::string> text = ReadFile(JoinPath(paths.state_dir, kNoticeFile));
  if (!text) return std::nullopt;
  Result<Time> at = ParseRFC3339(TrimSpace(*text));
  if (!at) return std::nullopt;
  return *at;
}

void NoticeUpdate(Invocation& inv) {
  if (inv.sys == nullptr) return;
  const System& sys = *inv.sys;
  if (inv.json || !ChecksVersion(sys)) return;
  if (!sys.stderr_terminal || !sys.stderr_terminal()) return;
  Result<scope::Paths> paths = inv.Paths();
  if (!paths) return;
  Result<std::string> env = inv.EnvName();
  if (!env) return;
  versioncheck::Answers answers = versioncheck::Load(AnswersPath(*paths));
  auto it = answers.find(*env);
  if (it == answers.end()) return;
  const versioncheck::Answer& answer = it->second;
  if (!versioncheck::Older(sys.version, answer.latest)) return;
  if (versioncheck::Older(sys.version, answer.min)) return;
  Time now = sys.now ? sys.now() : Time{};
  if (std::optional<Time> shown = NoticeShown(*paths)) {
    if (*shown <= now && now - *shown < std::chrono::hours(24)) return;
  }
  if (NoticeManagedOff(sys)) return;
  (void)termtext::Fprintf(inv.Err(), "{}\n", AvailableText(sys, answer));
  (void)fsutil::WriteFile(JoinPath(paths->state_dir, kNoticeFile),
                          FormatRFC3339(now) + "\n", 0600);
}

std::optional<Json> UpdateStatus(const System& sys, const scope::Paths& paths,
                                 std::string_view env) {
  if (!ChecksVersion(sys)) return std::nullopt;
  versioncheck::Answers answers = versioncheck::Load(AnswersPath(paths));
  auto it = answers.find(std::string(env));
  if (it == answers.end()) return std::nullopt;
  const versioncheck::Answer& answer = it->second;
  Json out = Json::object();
  out["installed"] = versioncheck::Plain(sys.version);
  if (!answer.min.empty()) out["min_version"] = answer.min;
  if (!answer.latest.empty()) out["latest_version"] = answer.latest;
  out["checked_at"] = FormatRFC3339(answer.checked_at);
  bool required = versioncheck::Older(sys.version, answer.min);
  bool available = !required &&
                   versioncheck::Older(sys.version, answer.latest) &&
                   !NoticeManagedOff(sys);
  out["required"] = required;
  out["available"] = available;
  if (required) {
    out["message"] = TooOldText(sys, answer);
  } else if (available) {
    out["message"] = AvailableText(sys, answer);
  }
  return out;
}

}  // namespace qo::frame
