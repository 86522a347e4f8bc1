// The client's version against the service's requirements: the stored
// answers of the background checker, the gate that refuses calls of a client
// that is too old, the refusal as the user sees it, the once-a-day notice of
// a newer release, and the update advice for the way this copy was
// installed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/scope.h"
#include "frame/system.h"

namespace qo::frame {
struct Invocation;
}  // namespace qo::frame

namespace qo::versioncheck {

// The name of the answers file in the state folder.
inline constexpr std::string_view kAnswersFile = "version-check.json";

// One environment's requirements as the checker stored them.
struct Answer {
  std::string min;     // "min_version", left out when empty
  std::string latest;  // "latest_version", left out when empty
  Time checked_at{};   // "checked_at"
  bool operator==(const Answer&) const = default;
};
using Answers = std::map<std::string, Answer>;

// The answers file's content; a missing, unreadable or invalid file gives no
// answers, never an error. Entries that are not objects are passed over.
Answers Load(std::string_view path);
// The file's JSON form.
std::string Encode(const Answers& answers);
// Replaces the file atomically with mode 0600.
Status Save(std::string_view path, const Answers& answers);
// Reads the file again, sets the environment's entry (every other entry
// stays as read) and replaces the file.
Status Save(std::string_view path, std::string_view env, const Answer& answer);

// Blanks trimmed and one leading "v" removed.
std::string Plain(std::string_view version);
// Both versions (made plain, then "v" put in front) are releases and the
// first comes before the second.
bool Older(std::string_view a, std::string_view b);

}  // namespace qo::versioncheck

namespace qo::frame {

// The file of the service's answers in the identity's state folder.
std::string AnswersPath(const scope::Paths& paths);

// The build checks versions: its version is a release and the seam has an
// app-version platform.
bool ChecksVersion(const System& sys);

// The admission check of the service calls: from an environment's name to
// nothing (admitted) or the refusal.
using AdmitFunc = std::function<Status(std::string_view env)>;

// The check for the identity, or none when the build does not check
// versions. Every call reads the answers file anew; an environment whose
// stored oldest accepted release is newer than this client is refused with a
// failed_precondition remote-call error holding the too-old text and an
// update-required CheckVersionResult detail.
std::optional<AdmitFunc> VersionGate(const System& sys,
                                     const scope::Paths& paths);

// The remote-call error itself when the error's tree holds one with an
// update-required CheckVersionResult detail (dropping the context that
// callers wrapped around it); any other result unchanged.
Status VersionRefusal(Status result);

// How this copy was installed; at most one mark is set.
struct InstallSource {
  std::string formula;  // the Homebrew formula
  bool cask = false;
  bool pkg = false;
  bool msi = false;
  bool deb = false;
  bool rpm = false;
  bool pacman = false;
  bool tarball = false;
  bool nix = false;
};

// The address of the latest release on the package download page.
inline constexpr std::string_view kLatestReleaseUrl =
    "https://get.quellora.com/qo/latest/";

// The Linux package that installed the program, from the files under `root`.
InstallSource LinuxInstallSource(std::string_view root);
// The install source of the running program.
InstallSource FindInstallSource(const System& sys);
// The advice that completes "To update, ".
std::string UpdateStep(const System& sys, const InstallSource& source);

// "this qo (%s) is too old: Quellora accepts %s or newer. To update, %s".
std::string TooOldText(const System& sys, const versioncheck::Answer& answer);
// "qo %s is available (you have %s). To update, %s".
std::string AvailableText(const System& sys,
                          const versioncheck::Answer& answer);

// Management turned the update notice off (macOS only).
bool NoticeManagedOff(const System& sys);

// The name of the notice file in the state folder.
inline constexpr std::string_view kNoticeFile = "update-notice";
// The time of the last notice; nullopt when none is recorded or the file
// does not read.
std::optional<Time> NoticeShown(const scope::Paths& paths);

// Prints the notice of a newer release on standard error when it is due (at
// most once in 24 hours, only to a terminal, never with --output json) and
// records its time. Every failure is silent.
void NoticeUpdate(Invocation& inv);

// The "update" section of the status command's JSON; none when the build
// does not check versions or nothing is stored for the environment.
std::optional<Json> UpdateStatus(const System& sys, const scope::Paths& paths,
                                 std::string_view env);

}  // namespace qo::frame
