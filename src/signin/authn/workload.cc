/*
 * Turns a workload's platform token into the form fields of a token-exchange request. A
 * TokenSource is a callable that fetches one provider token for an audience; Binding::Form asks
 * its source anew for each form, trims the answer and sets it beside the service account. Auto
 * runs Detect over the environment and hands the name to CI, which picks the matching source: an
 * HTTP call, a command or a variable. The GitHub source captures its URL and bearer token when it
 * is made, while the variable and file sources read theirs at each call.
 */
#include "signin/authn/workload.h"

#include <chrono>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/exec.h"

namespace qo::authn {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;
constexpr auto kCallTimeout = std::chrono::seconds(30);

// Detect returns these names and CI compares against them, so both must keep using the same
// constants.
constexpr std::string_view kGitHub = "github-actions";
constexpr std::string_view kGitLab = "gitlab";
constexpr std::string_view kCircleCI = "circleci";
constexpr std::string_view kTerraform = "hcp-terraform";

// Percent-encodes a query component as Go's url.QueryEscape does.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for 0x80 and above: the UTF-8
  // bytes C3 A9 become %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign goes to the branch below and becomes %2B, so it stays distinct from a
      // space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int HexDigit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// The key of one "key=value" query element, decoded enough to compare it.
std::string QueryKey(std::string_view element) {
  // Without '=' the find gives npos and the whole element is the key, so a bare "audience" matches
  // too.
  std::string_view key = element.substr(0, element.find('='));
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out += ' ';
    } else if (key[i] == '%' && i + 2 < key.size() &&
               HexDigit(key[i + 1]) >= 0 && HexDigit(key[i + 2]) >= 0) {
      // For %61 this is 6 << 4 | 1 = 0x61, the letter a, so "%61udience" also compares equal to
      // "audience". A broken escape fails the test above and is copied as it stands.
      out += static_cast<char>(HexDigit(key[i + 1]) << 4 | HexDigit(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

// The URL with its query parameter `audience` set to `value`, the other
// parameters kept in their order.
Result<std::string> WithAudience(std::string_view raw, std::string_view value) {
  auto url = http::ParseURL(raw);
  if (!url) {
    return Fail(Wrapf(std::move(url).error(), "parsing ACTIONS_ID_TOKEN_REQUEST_URL"));
  }
  // The base is cut from the original text, so scheme, host and path keep their exact spelling; a
  // fragment is dropped.
  std::string_view base = raw.substr(0, raw.find_first_of("?#"));
  std::vector<std::string> kept;
  for (const std::string& element : Split(url->raw_query, "&")) {
    // Earlier audience values must go, or the request would carry two. With the value "my aud",
    // ?a=1&audience=x&b=2 becomes ?a=1&b=2&audience=my+aud.
    if (element.empty() || QueryKey(element) == "audience") continue;
    kept.push_back(element);
  }
  kept.push_back("audience=" + QueryEscape(value));
  return std::string(base) + "?" + Join(kept, "&");
}

// Ends a context when it goes out of scope.
struct EndOnExit {
  CancelFunc cancel;
  ~EndOnExit() { cancel(); }
};

}  // namespace

Result<FormValues> Binding::Form(const Context& ctx, std::string_view issuer, bool) {
  if (service_account_.empty()) return Failf("the service account is required");
  std::string audience = audience_.empty() ? std::string(issuer) : audience_;
  auto token = tokens_(ctx, audience);
  if (!token) return Fail(Wrap(std::move(token).error(), "getting the provider token"));
  // Trimming comes before the test for emptiness, so an answer of blanks or a lone newline is
  // refused here and not sent as a subject token.
  std::string trimmed(TrimSpace(*token));
  if (trimmed.empty()) return Failf("the provider token is empty");
  return FormValues{{"grant_type", std::string(kTokenExchangeGrant)},
                    {"subject_token", std::move(trimmed)},
                    {"subject_token_type", std::string(kJWTTokenType)},
                    {"service_account", service_account_}};
}

// The first match wins, so the order decides when several variables are set. The first three need
// the exact text "true"; TFC_RUN_ID only has to be non-empty.
std::string Detect(const Getenv& getenv) {
  if (getenv("GITHUB_ACTIONS") == "true") return std::string(kGitHub);
  if (getenv("GITLAB_CI") == "true") return std::string(kGitLab);
  if (getenv("CIRCLECI") == "true") return std::string(kCircleCI);
  if (!getenv("TFC_RUN_ID").empty()) return std::string(kTerraform);
  return "";
}

// GitHub's variables are checked at once, but GitLab's and Terraform's are first read when a token
// is asked for, so a missing one is no error here. Only the GitHub source uses `client`.
Result<TokenSource> CI(std::string_view name, const Getenv& getenv,
                       std::shared_ptr<http::RequestSender> client,
                       std::string_view gitlab_variable) {
  if (name == kGitHub) return GitHubActionsToken(getenv, std::move(client));
  if (name == kGitLab) return EnvVar(getenv, std::string(gitlab_variable));
  if (name == kCircleCI) return TokenSource(CircleCIToken);
  if (name == kTerraform) return EnvVar(getenv, "TFC_WORKLOAD_IDENTITY_TOKEN");
  return Failf("{} is not a known CI system: want {}, {}, {} or {}", Quote(name),
               kGitHub, kGitLab, kCircleCI, kTerraform);
}

Result<Detected> Auto(const Getenv& getenv, std::shared_ptr<http::RequestSender> client,
                      std::string_view gitlab_variable) {
  std::string name = Detect(getenv);
  if (name.empty()) return Failf("no CI system found to give a provider token");
  // CI takes the name as a view, so `name` may be moved from only after this call.
  QO_ASSIGN_OR_RETURN(TokenSource tokens, CI(name, getenv, std::move(client), gitlab_variable));
  return Detected{std::move(tokens), std::move(name)};
}

Result<TokenSource> GitHubActionsToken(const Getenv& getenv,
                                       std::shared_ptr<http::RequestSender> client) {
  std::string url = getenv("ACTIONS_ID_TOKEN_REQUEST_URL");
  std::string token = getenv("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  if (url.empty() || token.empty()) {
    return Failf(
        "ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN are not set: give "
        "the job the permission id-token: write");
  }
  // Decided before `client` is filled in, since a null test could not tell the cases apart
  // afterwards. A caller's client gets the caller's context with no added time limit.
  const bool own = client == nullptr;
  if (own) {
    auto made = http::Client::New({});
    if (!made) return Fail(Wrap(std::move(made).error(), "making the GitHub client"));
    client = std::move(*made);
  }
  // The captures are copies, so the source can outlive this call, and copies of the source share
  // one client.
  return TokenSource([url, token, own, client](const Context& ctx,
                                               std::string_view audience) -> Result<std::string> {
    QO_ASSIGN_OR_RETURN(std::string target, WithAudience(url, audience));
    // The program's own client has a time-out of its own.
    auto [call_ctx, cancel] = own ? WithTimeout(ctx, kCallTimeout)
                                  : std::pair<Context, CancelFunc>(ctx, CancelFunc());
    EndOnExit end{cancel};
    http::Request request;
    request.ctx = call_ctx;
    request.method = "GET";
    request.url = target;
    request.headers.Set("Authorization", "bearer " + token);
    request.headers.Set("Accept", "application/json");
    auto response = client->Send(request);
    if (!response) {
      return Fail(Wrap(std::move(response).error(), "requesting the GitHub token"));
    }
    auto body = http::ReadBody(*response, kMaxAnswer);
    if (!body) return Fail(Wrap(std::move(body).error(), "reading the GitHub token"));
    if (response->status != 200) {
      return Failf("GitHub did not issue a token: HTTP {}", response->status);
    }
    // Json::parse throws on bad text, while callers expect a Result. Bad JSON, a missing or
    // non-string "value" and an empty one all end in the same error below.
    try {
      Json answer = Json::parse(*body);
      if (answer.is_object() && answer.contains("value") && answer["value"].is_string() &&
          !answer["value"].get_ref<const std::string&>().empty()) {
        return answer["value"].get<std::string>();
      }
    } catch (const Json::exception&) {
    }
    return Failf("GitHub answered with no token");
  });
}

Result<std::string> CircleCIToken(const Context& ctx, std::string_view audience) {
  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  EndOnExit end{cancel};
  auto out = platform::Output(call_ctx, "circleci",
                              {"run", "oidc", "get", "--v2", "--aud", std::string(audience)});
  if (!out) {
    const Error& error = out.error();
    // A command that ran and failed often says why on stderr, so that text joins the message and
    // the original error stays as the cause. With an empty stderr, or another kind of failure, the
    // plain wrap below is used.
    if (const auto* exit = As<platform::ExitError>(error)) {
      std::string_view text = TrimSpace(exit->stderr_text);
      if (!text.empty()) {
        return Fail(Error::WithCause(
            fmt::format("circleci run oidc get: {}: {}", error.Text(), text), error));
      }
    }
    return Fail(Wrap(error, "circleci run oidc get"));
  }
  // The output is returned untrimmed; Binding::Form strips the whitespace around it.
  return std::move(*out);
}

TokenSource EnvVar(Getenv getenv, std::string name) {
  return [getenv = std::move(getenv), name = std::move(name)](
             const Context&, std::string_view) -> Result<std::string> {
    std::string value = getenv(name);
    // Getenv gives an empty string for an unset variable, so the two cases cannot be told apart.
    if (value.empty()) return Failf("{} is empty or not set", name);
    return value;
  };
}

TokenSource File(std::string path) {
  // An empty file is no error here; Binding::Form refuses the empty token.
  return [path = CleanPath(path)](const Context&, std::string_view) -> Result<std::string> {
    auto content = ReadFile(path);
    if (!content) return Fail(Wrap(std::move(content).error(), "reading the provider token"));
    return std::move(*content);
  };
}

}  // namespace qo::authn
