#include "integrations/awsconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "frame/fsutil.h"
#include "frame/shell.h"

namespace qo::integrations {
namespace {

constexpr std::string_view kComment = "# Added by qo aws configure";
constexpr std::string_view kShadowing[] = {
    "aws_access_key_id", "aws_secret_access_key", "aws_session_token",
    "role_arn",          "source_profile",        "web_identity_token_file",
    "sso_session",       "sso_start_url"};

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

std::string Lower(std::string_view s) { return ToLowerAscii(s); }

bool IsHeader(std::string_view line) {
  std::string_view t = Trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

bool NameMatches(std::string_view name, std::string_view profile) {
  return name == profile;
}

struct Read {
  std::string text;
  mode_t mode = 0600;
  bool exists = false;
};

Result<Read> ReadConfig(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return Read{};
    return Failf("{}: {}", path, std::strerror(err));
  }
  std::ifstream in{std::string(path), std::ios::binary};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in && !in.eof()) return Failf("reading {}: {}", path, std::strerror(errno));
  return Read{buf.str(), static_cast<mode_t>(st.st_mode & 07777), true};
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The first section of the profile (for "default": the last one, since the
// AWS tools read only the later of [default] and [profile default]) and the
// line after it ends; npos when there is none.
std::pair<size_t, size_t> FindSection(const std::vector<std::string>& lines,
                                      std::string_view profile) {
  size_t start = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsHeader(lines[i])) continue;
    if (!NameMatches(SectionName(lines[i]), profile)) continue;
    start = i;
    if (profile != "default") break;
  }
  if (start == std::string::npos) return {start, start};
  size_t end = start + 1;
  while (end < lines.size() && !IsHeader(lines[end])) ++end;
  return {start, end};
}

std::vector<std::string> ShadowWarnings(std::span<const std::string> section,
                                        std::string_view profile) {
  std::vector<std::string> out;
  for (const std::string& line : section) {
    std::string key = KeyOf(line);
    for (std::string_view shadow : kShadowing) {
      if (key == shadow) {
        out.push_back(fmt::format(
            "profile {} also sets {}, so the AWS tools may not use qo's "
            "credentials. Remove it",
            profile, key));
      }
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::string> EditSection(
    std::vector<std::string> section, const std::string& wanted,
    std::string_view region) {
  std::string change;
  bool has_region = false, found = false;
  for (std::string& line : section) {
    std::string key = KeyOf(line);
    if (key == "region") has_region = true;
    if (key == "credential_process") {
      found = true;
      if (Trim(line) != Trim(wanted)) {
        line = wanted;
        change = "replaced credential_process";
      }
    }
  }
  std::vector<std::string> before;
  if (!region.empty() && !has_region) {
    before.push_back(fmt::format("region = {}\n", region));
  }
  if (!found) {
    before.push_back(std::string(kComment) + "\n");
    before.push_back(wanted);
    change = "added credential_process";
  }
  if (!region.empty() && !has_region && change.empty()) change = "added region";
  section.insert(section.begin(), before.begin(), before.end());
  return {std::move(section), std::move(change)};
}

std::string Expiration(Time t) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

std::string Quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string ConfigPath(std::string_view home,
                       const std::function<std::string(std::string_view)>& getenv) {
  std::string set = getenv ? getenv("AWS_CONFIG_FILE") : "";
  if (!set.empty()) return set;
  return (std::filesystem::path(home) / ".aws" / "config").string();
}

std::string ShellQuote(std::string_view text) {
  static constexpr std::string_view kSpecial = " \t\"'$`\\&;|<>()*?[]#~";
  if (text.find_first_of(kSpecial) == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string CredentialProcess(std::string_view executable,
                              std::string_view profile, bool machine) {
  return ShellQuote(executable) + " aws credential-process " + std::string(profile) +
         (machine ? " --machine" : "");
}

std::string SectionName(std::string_view line) {
  if (!IsHeader(line)) return "";
  std::string_view t = Trim(line);
  std::string_view inner = Trim(t.substr(1, t.size() - 2));
  if (inner.starts_with("profile ")) return std::string(Trim(inner.substr(8)));
  if (inner == "default") return "default";
  return "[" + std::string(inner) + "]";
}

std::string SectionHeader(std::string_view profile) {
  if (profile == "default") return "[default]";
  return "[profile " + std::string(profile) + "]";
}

std::string KeyOf(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return "";
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return Lower(Trim(line.substr(0, eq)));
}

EditedConfig EditConfig(std::string_view text, const ConfigEdit& edit) {
  std::vector<std::string> lines = SplitLines(text);
  std::string header = SectionHeader(edit.profile);
  std::string wanted = "credential_process = " + edit.command + "\n";
  EditedConfig out;
  auto [start, end] = FindSection(lines, edit.profile);
  std::vector<std::string> next;
  if (start == std::string::npos) {
    next = lines;
    if (!next.empty()) {
      if (next.back().back() != '\n') next.back().push_back('\n');
      next.push_back("\n");
    }
    next.push_back(header + "\n");
    next.push_back(std::string(kComment) + "\n");
    next.push_back(wanted);
    if (!edit.region.empty()) next.push_back("region = " + edit.region + "\n");
    out.changes.changes.push_back("added " + header + " to " + edit.path);
  } else {
    std::vector<std::string> section(lines.begin() + static_cast<ptrdiff_t>(start) + 1,
                                     lines.begin() + static_cast<ptrdiff_t>(end));
    out.changes.warnings = ShadowWarnings(section, edit.profile);
    auto [edited, change] = EditSection(std::move(section), wanted, edit.region);
    if (change.empty()) return out;
    next.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(start) + 1);
    // A header on the file's last line has no line end of its own: the
    // lines added under it start on a line of their own.
    if (next.back().back() != '\n') next.back().push_back('\n');
    next.insert(next.end(), edited.begin(), edited.end());
    next.insert(next.end(), lines.begin() + static_cast<ptrdiff_t>(end), lines.end());
    out.changes.changes.push_back(change + " in " + header + " of " + edit.path);
  }
  out.changed = true;
  for (const std::string& line : next) out.text += line;
  return out;
}

Result<ConfigChanges> WriteConfig(const ConfigEdit& edit) {
  QO_ASSIGN_OR_RETURN(Read read, ReadConfig(edit.path));
  EditedConfig edited = EditConfig(read.text, edit);
  ConfigChanges out = std::move(edited.changes);
  if (!edited.changed) return out;
  if (!read.exists) {
    std::filesystem::path dir = std::filesystem::path(edit.path).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      bool made = !std::filesystem::exists(dir, ec) &&
                  std::filesystem::create_directories(dir, ec);
      if (made) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      if (ec) return Failf("creating {}: {}", dir.string(), ec.message());
    }
  } else {
    QO_ASSIGN_OR_RETURN(std::string backup,
                        fsutil::Backup(edit.path, read.text, edit.now));
    out.changes.push_back("backup: " + backup);
  }
  QO_TRY(fsutil::WriteFile(edit.path, edited.text, read.exists ? read.mode : 0600));
  return out;
}

Result<std::string> CredentialProcessOutput(const aws::Credentials& c) {
  // The member order is fixed, so the object is written by hand.
  std::string out = fmt::format(
      "{{\"Version\":1,\"AccessKeyId\":{},\"SecretAccessKey\":{},"
      "\"SessionToken\":{},\"Expiration\":{}}}\n",
      Quoted(c.access_key_id), Quoted(c.secret_access_key),
      Quoted(c.session_token), Quoted(Expiration(c.expiration)));
  return out;
}

Result<std::string> EnvLines(std::string_view shell, const aws::Credentials& c) {
  return shell::SetLines(shell, {{"AWS_ACCESS_KEY_ID", c.access_key_id},
                                 {"AWS_SECRET_ACCESS_KEY", c.secret_access_key},
                                 {"AWS_SESSION_TOKEN", c.session_token},
                                 {"AWS_CREDENTIAL_EXPIRATION", Expiration(c.expiration)}});
}

}  // namespace qo::integrations
