#include "daemon/service/manager.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/service/host.h"
#include "daemon/service/launchd.h"
#include "daemon/service/systemd.h"
#include "daemon/service/task.h"
#include "frame/fsutil.h"

namespace qo::service {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::vector<std::string> RunArgs(const Spec& spec) {
  std::vector<std::string> args = {spec.exe, "daemon", "run"};
  if (spec.machine) args.push_back("--machine");
  return args;
}

Status Manager::Run(const Context& ctx, const CommandLine& line) const {
  if (line.empty()) return Ok();
  std::vector<std::string> args(line.begin() + 1, line.end());
  return f_.runner->Run(ctx, line.front(), args);
}

std::string Manager::UnitBytes() const {
  return f_.encode ? f_.encode(f_.unit) : f_.unit;
}

Status Manager::WriteUnit() const {
  std::string dir = DirOf(f_.unit_path);
  Status made = MakeDirs(dir, 0755);
  if (!made) {
    return Fail(Wrapf(std::move(made).error(), "creating {}", dir));
  }
  return fsutil::WriteFile(f_.unit_path, UnitBytes(), 0644);
}

Status Manager::Enable(const Context& ctx) {
  if (f_.refuse) return Fail(*f_.refuse);
  // A manager that refuses the entry leaves the unit as it was: the earlier
  // file back, or none.
  std::optional<std::string> before;
  if (!f_.packaged) {
    QO_ASSIGN_OR_RETURN(bool installed, Installed());
    if (installed) {
      Result<std::string> bytes = ReadFile(f_.unit_path);
      if (!bytes) {
        return Fail(Wrapf(std::move(bytes).error(), "reading {}", f_.unit_path));
      }
      before = std::move(*bytes);
    }
    QO_TRY(WriteUnit());
  }
  for (size_t i = 0; i < f_.enable.size(); ++i) {
    Status ran = Run(ctx, f_.enable[i]);
    if (ran || (i == 0 && f_.ignore_first_enable_error)) continue;
    if (!f_.packaged) {
      if (before) {
        if (fsutil::WriteFile(f_.unit_path, *before, 0644)) {
          for (const CommandLine& again : f_.restore) (void)Run(ctx, again);
        }
      } else {
        ::remove(f_.unit_path.c_str());
      }
    }
    return ran;
  }
  return Ok();
}

Status Manager::Disable(const Context& ctx) {
  // Best effort: every undo step runs, and all failures are reported.
  std::vector<Error> failures;
  for (const CommandLine& line : f_.disable) {
    Status ran = Run(ctx, line);
    if (!ran) failures.push_back(std::move(ran).error());
  }
  // A unit file left behind is reported after the commands' failures, so a
  // job still loaded or a unit still enabled is never hidden by it.
  if (!f_.packaged && ::remove(f_.unit_path.c_str()) != 0 && errno != ENOENT) {
    Error removing = PathError("remove", f_.unit_path, errno);
    failures.push_back(Wrapf(std::move(removing), "removing {}", f_.unit_path));
  }
  if (failures.empty()) return Ok();
  if (failures.size() == 1) return Fail(std::move(failures.front()));
  return Fail(Error::Join(std::move(failures)));
}

Result<bool> Manager::Installed() const {
  struct stat st;
  if (::stat(f_.unit_path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  Error cause = PathError("stat", f_.unit_path, errno);
  return Fail(Wrapf(std::move(cause), "checking {}", f_.unit_path));
}

Status Manager::Start(const Context& ctx) { return Run(ctx, f_.start); }

Result<std::string> Manager::InstalledProgram() const {
  if (!f_.program) return Fail(Error::From(kErrProgramUnknown));
  Result<std::string> bytes = ReadFile(f_.unit_path);
  if (!bytes) {
    return Fail(Wrapf(std::move(bytes).error(), "reading {}", f_.unit_path));
  }
  Result<std::string> program = f_.program(*bytes);
  if (!program) {
    return Fail(Wrapf(std::move(program).error(), "{}", f_.unit_path));
  }
  return program;
}

Result<std::unique_ptr<Manager>> New(const Spec& spec,
                                     std::shared_ptr<platform::Runner> runner) {
  if (spec.goos == "linux") return Systemd(spec, std::move(runner));
  if (spec.goos == "darwin") return Launchd(spec, std::move(runner));
  if (spec.goos == "windows") {
    if (spec.machine) {
      return Fail(
          Error::New("the Windows machine identity is a service: use NewSCM"));
    }
    return TaskScheduler(spec, std::move(runner));
  }
  return Fail(Error::From(kErrUnsupported));
}

namespace {

bool InXmlRange(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Rune r = DecodeRune(text, pos);
    std::string_view raw = text.substr(pos, r.width);
    pos += r.width;
    switch (r.value) {
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // DecodeRune reads a bad byte as U+FFFD too; either way one U+FFFD.
    if (r.value == 0xFFFD || !InXmlRange(r.value)) {
      AppendRune(out, 0xFFFD);
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace qo::service
