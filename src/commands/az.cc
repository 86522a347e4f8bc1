/*
 * Runs the az binary to sign it in with a session's JWT or out again, and condenses its output
 * into short errors. Both directions find the binary with AzPath and start it with RunAz, which
 * masks the JWT in failed output before AzReason picks the lines worth showing. Sign-in then
 * searches that text for an Entra code to add a hint. For root outside Windows, the search and the
 * child's PATH are both held to fixed system folders. A separate helper words the error for token
 * files that logout could not delete.
 */
#include "commands/az.h"

#include <cctype>
#include <charconv>

#include <openssl/crypto.h>

#include "base/file.h"
#include "base/strings.h"
#include "frame/scope.h"
#include "frame/system.h"
#include "frame/termtext.h"
#include "integrations/oidcappclient.h"
#include "platform/exec.h"

namespace qo::commands {
namespace {

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

// Used both to find az and as the child's PATH for root, so the two cannot drift apart.
constexpr std::string_view kRootPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool Root(const frame::Invocation& inv) {
  return inv.sys->admin && inv.sys->goos != "windows";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches of AADSTS<digits>: <one or more characters up to a quote or a
// line end>, left to right, without overlap.
std::vector<std::string> EntraLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find("AADSTS", at)) != std::string_view::npos) {
    size_t i = at + 6;
    size_t digits = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // Needs at least one digit and then ": ". On a mismatch the search moves on by one character;
    // otherwise find would return the same place forever.
    if (i == digits || text.substr(i, 2) != ": ") {
      ++at;
      continue;
    }
    // The message starts after the colon and space. In `"AADSTS12: no app"` the match runs from
    // the A to just before the closing quote.
    size_t end = i + 2;
    while (end < text.size() && text[end] != '"' && text[end] != '\r' && text[end] != '\n') {
      ++end;
    }
    if (end == i + 2) {
      ++at;
      continue;
    }
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Lines that begin "ERROR: " and hold one character more at least.
std::vector<std::string> ErrorLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Equality is allowed because text ending in a line break leaves start at the size, where substr
  // gives an empty view. The failed search for a line break then ends the loop.
  while (start <= text.size()) {
    if (text.substr(start, 7) == "ERROR: ") {
      size_t end = start + 7;
      while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
      if (end > start + 7) out.emplace_back(text.substr(start, end - start));
    }
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The code of the first "AADSTS<digits>:".
std::optional<int64_t> EntraCode(std::string_view text) {
  size_t at = 0;
  while ((at = text.find("AADSTS", at)) != std::string_view::npos) {
    size_t i = at + 6;
    size_t digits = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i > digits && i < text.size() && text[i] == ':') {
      int64_t code = 0;
      // A number too large for int64_t gives an error code, not an exception, and the search goes
      // on to the next match.
      auto [p, ec] = std::from_chars(text.data() + digits, text.data() + i, code);
      if (ec == std::errc()) return code;
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace

// Tries the Entra messages first, then the "ERROR: " lines, and uses the first kind that matches.
// When neither does, the whole trimmed output is the reason.
std::string AzReason(std::string_view output) {
  for (auto find : {EntraLines, ErrorLines}) {
    std::vector<std::string> matches = find(output);
    if (matches.empty()) continue;
    std::vector<std::string> kept;
    for (size_t i = 0; i < matches.size(); ++i) {
      // Drops only repeats that stand next to each other: A, A, B, A becomes A, B, A.
      if (i > 0 && matches[i] == matches[i - 1]) continue;
      kept.push_back(matches[i]);
    }
    return Join(kept, "\n");
  }
  return std::string(TrimSpace(output));
}

// Reports az missing from the path as kErrNoAz, which callers can test for. Other lookup errors
// pass through unchanged.
Result<std::string> AzPath(frame::Invocation& inv) {
  if (!Root(inv)) {
    Result<std::string> path = inv.sys->look_path ? inv.sys->look_path("az")
                                                  : platform::LookPath("az");
    if (!path && As<platform::NotInPath>(path.error()) != nullptr) {
      return Fail(Error::From(kErrNoAz));
    }
    return path;
  }
  // The folders below the system's root (another folder only in tests).
  std::string list(kRootPath);
  if (!inv.sys->root.empty() && inv.sys->root != "/") {
    std::vector<std::string> dirs;
    // Each folder starts with a slash, so plain joining works: a root of /t turns /usr/bin into
    // /t/usr/bin.
    for (const std::string& dir : Split(kRootPath, ":")) dirs.push_back(inv.sys->root + dir);
    list = Join(dirs, ":");
  }
  Result<std::string> path = platform::LookIn(list, "az");
  if (!path && As<platform::NotInPath>(path.error()) != nullptr) {
    // Names the folders searched, yet keeps kErrNoAz as the cause so that SignOutAz can still
    // recognize it.
    return Fail(Error::WithCause(
        fmt::format("{} ({} for root)", kErrNoAz.text(), kRootPath),
        Error::From(kErrNoAz)));
  }
  return path;
}

// Feeds input to az on standard input and returns its output only as part of an error. The mask is
// the token to hide in that output.
Status RunAz(frame::Invocation& inv, const std::string& path, std::string_view input,
             const std::vector<std::string>& args, std::string_view mask) {
  std::vector<std::string> argv{"az"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  if (Root(inv)) env.push_back(fmt::format("PATH={}", kRootPath));
  std::string output;
  Status run = platform::RunInput(inv.ctx, path, argv, input, env, &output);
  if (run) return Ok();
  // The order matters: the masked copy is made first, then the raw output is wiped, and the error
  // is built from the copy alone.
  std::string masked = oidcappclient::MaskJWT(output, mask);
  OPENSSL_cleanse(output.data(), output.size());
  return Fail(Error::WithCause(
      fmt::format("{}: {}", run.error().Text(), AzReason(masked)), run.error()));
}

Status SignInAz(frame::Invocation& inv, const qodaemon::AzureSession& session,
                bool* signed_in) {
  *signed_in = false;
  Result<std::string> az = AzPath(inv);
  // Not finding az does not fail the command. The user gets a note, signed_in stays false and the
  // status is Ok.
  if (!az) {
    (void)termtext::Fprintf(inv.Err(), "{}, so qo did not sign it in.\n", az.error());
    return Ok();
  }
  Result<std::string> jwt = ReadFile(session.token_file());
  if (!jwt) return Fail(Wrap(std::move(jwt).error(), "reading the token file"));
  // Wipes the JWT on each return below. It holds a reference, so it must be declared after jwt in
  // order to be destroyed before it.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*jwt};
  // "@-" makes az read the token from standard input, which keeps the JWT out of the argument list
  // that other processes can see. --allow-no-subscriptions lets a client without a subscription
  // sign in.
  Status run = RunAz(inv, *az, *jwt,
                     {"login", "--service-principal", "--username", session.client_id(),
                      "--tenant", session.tenant_id(), "--federated-token", "@-",
                      "--allow-no-subscriptions", "--output", "none"},
                     *jwt);
  if (run) {
    *signed_in = true;
    return Ok();
  }
  // RunAz masked az's output but not the run error's own text, so the combined message is masked
  // once more.
  std::string text = oidcappclient::MaskJWT(run.error().Text(), *jwt);
  if (std::optional<int64_t> code = EntraCode(text)) {
    if (std::optional<std::string> hint = oidcappclient::EntraHint(*code)) {
      return Failf("az did not sign in: {} ({})", text, *hint);
    }
  }
  return Failf(
      "az did not sign in: {}\nThe JWT stays in the token file for the Azure SDKs "
      "and Terraform. --no-az-login skips az",
      text);
}

// Signing out is best effort: it returns nothing, and a failure is a warning that does not stop
// the remaining sessions.
void SignOutAz(frame::Invocation& inv, const std::vector<qodaemon::AzureSession>& dropped) {
  if (dropped.empty()) return;
  Result<std::string> az = AzPath(inv);
  // Without az there is nothing to sign out, so this ends quietly. Another lookup error is kept
  // and reported for each session below.
  if (!az && Is(az.error(), kErrNoAz)) return;
  for (const qodaemon::AzureSession& s : dropped) {
    Status out = az ? RunAz(inv, *az, "", {"logout", "--username", s.client_id()})
                    : Status(Fail(az.error()));
    if (!out) {
      (void)termtext::Fprintf(inv.Err(), "warning: az can stay signed in to client {}: {}\n",
                              s.client_id(), out.error());
    }
  }
}

// Gives no error when the list is empty. Otherwise it joins a line per file, saying whether the
// JWT was erased, with a closing line on what happens next.
std::optional<Error> UndeletedError(const frame::Invocation& inv, std::string_view profile,
                                    const std::vector<qodaemon::UndeletedTokenFile>& files) {
  if (files.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const qodaemon::UndeletedTokenFile& f : files) {
    lines.push_back(fmt::format("the token file {} is still there: {}. {}", f.path(),
                                f.reason(),
                                f.erased() ? "qo erased the JWT in it."
                                           : "The JWT is still in it."));
  }
  // In these modes no daemon retries the deletion, so the user gets the command to run. For a
  // profile dev it is built from "azure logout dev".
  if (inv.standalone || !inv.service_account_qor.empty()) {
    std::string words = profile.empty() ? std::string("azure logout")
                                        : fmt::format("azure logout {}", profile);
    lines.push_back(fmt::format(
        "No daemon runs here to try again. Run {} once the file is free.",
        scope::Command(inv.machine, words)));
  } else {
    lines.push_back("The daemon keeps trying.");
  }
  return Errorf("{}", Join(lines, "\n"));
}

}  // namespace qo::commands
