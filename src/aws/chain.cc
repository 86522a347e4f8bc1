/*
 * Finds the region, the STS endpoint and the signing keys for qo's own STS calls by trying sources
 * in a fixed order. LoadChain comes first and merges the environment with two INI files into a
 * ChainConfig; ChainCredentials then takes that config along with the environment, and
 * GetWebIdentityToken signs one STS call with the keys it gets. Once a source of keys is chosen,
 * its failure is returned and later sources are not tried. Requests, commands and variables go
 * through ChainEnv, while files are read directly. Nothing is cached, so each lookup walks the
 * sources again.
 */
#include "aws/chain.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/wipe.h"

namespace qo::aws {
namespace {

constexpr std::string_view kIMDS = "http://169.254.169.254";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
// Applies to each metadata request on its own, so the three requests that fetch instance
// credentials can wait about three seconds in total.
constexpr Duration kMetadataTimeout = std::chrono::seconds(1);
constexpr size_t kMaxAnswer = 64 << 10;

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

std::string Lower(std::string_view s) { return ToLowerAscii(s); }

// Gives nullopt when the file cannot be opened but an empty string for an empty file, so callers
// can tell the two apart.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing key and an empty value look the same to callers, so a setting left blank in a profile
// counts as not set.
std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// One plain request with its own deadline; the body of a 2xx answer.
Result<std::string> Fetch(const Context& ctx, const ChainEnv& env, std::string method,
                          std::string url, std::vector<std::pair<std::string, std::string>> headers,
                          Duration timeout) {
  // A ChainEnv may come without a sender. That becomes an error only when a source needs the
  // network, so keys from the environment or a profile still work.
  if (!env.http) return Failf("no HTTP client for {}", url);
  // The limited context stays alive until the body has been read. After that cancel releases it,
  // and a failed Send releases it at once.
  auto [limited, cancel] = WithTimeout(ctx, timeout);
  http::Request req;
  req.ctx = limited;
  req.method = std::move(method);
  req.url = url;
  req.headers.Set("User-Agent", AppUserAgent());
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  Result<http::Response> answer = env.http->Send(req);
  if (!answer) {
    cancel();
    return Fail(std::move(answer).error());
  }
  Result<std::string> body = http::ReadAtMost(*answer, kMaxAnswer);
  cancel();
  if (!body) return Fail(std::move(body).error());
  // Checked after the body is read, and the body is dropped on failure: a 404 turns into an error
  // with just the URL and the status.
  if (answer->status < 200 || answer->status > 299) {
    return Failf("{} answered HTTP status {}", url, answer->status);
  }
  return std::move(*body);
}

// The sources name the session token differently: credential_process writes "SessionToken", the
// container endpoint and the instance metadata write "Token". A missing token is accepted and
// stays empty, which Sign takes as long-term keys.
Result<SigningKeys> KeysOfJSON(std::string_view text, std::string_view source,
                               const char* token_member) {
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw, hence
  // the is_discarded check.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Failf("{} answered no JSON object", source);
  auto str = [&](const char* k) -> std::string {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
  };
  SigningKeys keys{str("AccessKeyId"), str("SecretAccessKey"), str(token_member)};
  if (keys.access_key_id.empty() || keys.secret_access_key.empty()) {
    return Failf("{} returned no credentials", source);
  }
  return keys;
}

// Trailing slashes are dropped because callers append paths that begin with one, and "host/" would
// otherwise become "host//latest".
std::string MetadataBase(const ChainEnv& env) {
  std::string base = env.getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kIMDS;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Only the word "true", in any letter case, turns the metadata off; a value such as "1" leaves it
// on.
bool MetadataDisabled(const ChainEnv& env) {
  return Lower(env.getenv("AWS_EC2_METADATA_DISABLED")) == "true";
}

// The token must be fetched with PUT before any Metadata call, which sends it back in a header. It
// is asked for with a lifetime of 21600 seconds, six hours, and every caller fetches a new one.
Result<std::string> MetadataToken(const Context& ctx, const ChainEnv& env) {
  return Fetch(ctx, env, "PUT", MetadataBase(env) + "/latest/api/token",
               {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, kMetadataTimeout);
}

Result<std::string> Metadata(const Context& ctx, const ChainEnv& env, const std::string& token,
                             std::string_view path) {
  return Fetch(ctx, env, "GET", MetadataBase(env) + "/latest/meta-data/" + std::string(path),
               {{"X-aws-ec2-metadata-token", token}}, kMetadataTimeout);
}

bool LoopbackHTTP(std::string_view url) {
  Result<http::URL> u = http::ParseURL(url);
  if (!u || u->scheme != "http") return false;
  std::string host = http::Hostname(*u);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::map<std::string, std::string> ReadSection(std::string_view text,
                                               std::string_view profile, bool prefixed,
                                               bool* found) {
  // For the profile "dev" this looks for "profile dev" in the config file and for plain "dev" in
  // the credentials file.
  std::string want = prefixed && profile != "default" ? "profile " + std::string(profile)
                                                      : std::string(profile);
  std::map<std::string, std::string> out;
  bool inside = false;
  size_t start = 0;
  // The bound is inclusive and the last line sets start to size + 1, so a final line without a
  // newline is still read. For "a\nb", start goes 0, 2, 4 and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name(Trim(t.substr(1, t.size() - 2)));
      // "[profile  x]" is x's section too.
      if (name.starts_with("profile ")) name = "profile " + std::string(Trim(name.substr(8)));
      // A section that appears twice feeds the same map, and later keys overwrite earlier ones.
      // The found flag is only ever raised, never cleared, so one flag can be passed along over
      // several files.
      inside = name == want;
      if (inside && found != nullptr) *found = true;
      continue;
    }
    // Indented lines belong to a nested block under the key above them. Reading them would let a
    // nested key overwrite the section's own setting of the same name.
    if (!inside || line.front() == ' ' || line.front() == '\t') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=" only, so "credential_process = tool --a=b" keeps "tool --a=b" as its
    // value.
    out[Lower(Trim(t.substr(0, eq)))] = std::string(Trim(t.substr(eq + 1)));
  }
  return out;
}

Result<ChainConfig> LoadChain(const Context& ctx, const ChainEnv& env) {
  ChainConfig config;
  config.profile = env.getenv("AWS_PROFILE");
  // AWS_PROFILE set to "default" is treated like an unset one: a missing default section is no
  // error.
  const bool named = !config.profile.empty() && config.profile != "default";
  if (config.profile.empty()) config.profile = "default";
  std::string config_file = env.getenv("AWS_CONFIG_FILE");
  if (config_file.empty()) config_file = env.home + "/.aws/config";
  std::string creds_file = env.getenv("AWS_SHARED_CREDENTIALS_FILE");
  if (creds_file.empty()) creds_file = env.home + "/.aws/credentials";
  bool found = false;
  // A file that cannot be opened is skipped without an error, since the environment alone may hold
  // enough.
  if (std::optional<std::string> text = ReadText(config_file)) {
    config.settings = ReadSection(*text, config.profile, true, &found);
  }
  if (std::optional<std::string> text = ReadText(creds_file)) {
    // Read second, so for a key in both files the credentials file wins. Both reads share the
    // found flag: either file is enough for a named profile to exist.
    for (auto& [k, v] : ReadSection(*text, config.profile, false, &found)) config.settings[k] = v;
  }
  // A profile asked for by name must exist: signing as whatever comes next
  // in the chain would be another identity.
  if (named && !found) {
    return Failf("loading the AWS configuration: AWS_PROFILE names the profile {:?}, which "
                 "neither {} nor {} holds",
                 config.profile, config_file, creds_file);
  }
  // credential_source, like source_profile, asks for a role to be assumed
  // on top of other credentials, which qo does not do.
  for (const char* chain : {"sso_session", "sso_start_url", "source_profile", "credential_source"}) {
    // Presence alone counts, even with an empty value. As LoadChain runs before ChainCredentials,
    // this also stops a run whose environment holds complete keys.
    if (config.settings.count(chain) != 0) {
      return Failf("loading the AWS configuration: profile {} sets {}, which qo does not follow",
                   config.profile, chain);
    }
  }
  config.region = env.getenv("AWS_REGION");
  if (config.region.empty()) config.region = env.getenv("AWS_DEFAULT_REGION");
  if (config.region.empty()) config.region = Get(config.settings, "region");
  // Errors from the metadata are dropped here and end in the "no AWS region" message below. The
  // region is asked for only once a token was obtained.
  if (config.region.empty() && !MetadataDisabled(env)) {
    Result<std::string> token = MetadataToken(ctx, env);
    if (token) {
      Result<std::string> region = Metadata(ctx, env, *token, "placement/region");
      if (region) config.region = std::string(Trim(*region));
    }
  }
  if (config.region.empty()) return Failf("no AWS region: set AWS_REGION");
  config.endpoint = env.getenv("AWS_ENDPOINT_URL_STS");
  // The STS variable beats the general one, and both beat the profile. If all are empty, Endpoint
  // builds the address from the region.
  if (config.endpoint.empty()) config.endpoint = env.getenv("AWS_ENDPOINT_URL");
  if (config.endpoint.empty()) config.endpoint = Get(config.settings, "endpoint_url");
  config.ca_bundle = env.getenv("AWS_CA_BUNDLE");
  if (config.ca_bundle.empty()) config.ca_bundle = Get(config.settings, "ca_bundle");
  return config;
}

Result<SigningKeys> ChainCredentials(const Context& ctx, const ChainEnv& env,
                                     const ChainConfig& config) {
  // The key id alone selects this source. With an id but no secret the search stops, because going
  // on could sign as a different identity; a secret without an id is ignored.
  if (std::string id = env.getenv("AWS_ACCESS_KEY_ID"); !id.empty()) {
    SigningKeys keys{id, env.getenv("AWS_SECRET_ACCESS_KEY"), env.getenv("AWS_SESSION_TOKEN")};
    if (keys.secret_access_key.empty()) {
      return Failf("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not: set both");
    }
    return keys;
  }
  // The settings are already merged, so an id from the config file can pair with a secret from the
  // credentials file.
  if (std::string id = Get(config.settings, "aws_access_key_id"); !id.empty()) {
    SigningKeys keys{id, Get(config.settings, "aws_secret_access_key"),
                     Get(config.settings, "aws_session_token")};
    if (keys.secret_access_key.empty()) {
      return Failf("profile {} sets aws_access_key_id but no aws_secret_access_key", config.profile);
    }
    return keys;
  }
  if (std::string command = Get(config.settings, "credential_process"); !command.empty()) {
    if (!env.process) return Failf("credential_process: no way to run it");
    Result<std::string> out = env.process(ctx, command);
    if (!out) return Fail(Wrap(std::move(out).error(), "credential_process"));
    Result<SigningKeys> keys = KeysOfJSON(*out, "credential_process", "SessionToken");
    // KeysOfJSON has copied the keys out by now, so the raw output can be wiped whether or not it
    // parsed.
    crypto::Wipe(out->data(), out->size());
    return keys;
  }
  std::string token_file = env.getenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  std::string role = env.getenv("AWS_ROLE_ARN");
  std::string session = env.getenv("AWS_ROLE_SESSION_NAME");
  // The token file decides where all three values come from. Without it in the environment, the
  // role and session from there are overwritten by the profile's, even by empty ones, so
  // AWS_ROLE_ARN alone has no effect.
  if (token_file.empty()) {
    token_file = Get(config.settings, "web_identity_token_file");
    role = Get(config.settings, "role_arn");
    session = Get(config.settings, "role_session_name");
  }
  // When either the file or the role is missing, the search moves on to the container endpoint.
  if (!token_file.empty() && !role.empty()) {
    std::optional<std::string> jwt = ReadText(token_file);
    if (!jwt) return Failf("reading the web identity token file {}", token_file);
    STS sts{config.region, config.endpoint, env.http, ""};
    if (session.empty()) session = "qo";
    // The trimmed text is a view into jwt, so the wipe has to wait until the call has returned.
    Result<Credentials> c = AssumeRoleWithWebIdentityAs(ctx, sts, role, session, Trim(*jwt));
    crypto::Wipe(jwt->data(), jwt->size());
    if (!c) return Fail(std::move(c).error());
    // These are copies: the Credentials in c wipes its own strings when it is destroyed.
    return SigningKeys{c->access_key_id, c->secret_access_key, c->session_token};
  }
  std::string relative = env.getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = env.getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (!relative.empty() || !full.empty()) {
    // The relative URI wins when both are set. It is appended unchanged to the fixed host, so it
    // has to bring its own leading slash.
    std::string url = !relative.empty() ? std::string(kContainerHost) + relative : full;
    if (relative.empty() && !LoopbackHTTP(full)) {
      return Failf("the container credentials URL {:?} is not an http URL of a loopback host",
                   full);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    std::string auth = env.getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // A token file replaces the token from the variable. Only the file's text is trimmed, so a
    // trailing newline in the variable is caught by the check below.
    if (std::string file = env.getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      std::optional<std::string> text = ReadText(file);
      if (!text) return Failf("reading the container authorization token file {}", file);
      auth = std::string(Trim(*text));
    }
    // The token goes into a header line: a line break would end it there.
    if (auth.find_first_of("\r\n") != std::string::npos) {
      return Failf("the container authorization token holds a line break");
    }
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    Result<std::string> body = Fetch(ctx, env, "GET", url, headers, std::chrono::seconds(5));
    if (!body) {
      return Fail(Wrap(std::move(body).error(), "reading the container credentials endpoint"));
    }
    Result<SigningKeys> keys = KeysOfJSON(*body, "the container credentials endpoint", "Token");
    crypto::Wipe(body->data(), body->size());
    return keys;
  }
  if (!MetadataDisabled(env)) {
    // The last source: its failure says which sources were looked at.
    auto keys = [&]() -> Result<SigningKeys> {
      // The macro returns from the lambda, not from ChainCredentials, so a failure of any of these
      // steps reaches the one Wrap below.
      QO_ASSIGN_OR_RETURN(std::string token, MetadataToken(ctx, env));
      QO_ASSIGN_OR_RETURN(std::string roles,
                          Metadata(ctx, env, token, "iam/security-credentials/"));
      // The listing may have several lines and only the first is used: "a\nb" gives "a". Without a
      // newline, find gives npos and substr keeps the whole text.
      std::string role_name(Trim(roles.substr(0, roles.find('\n'))));
      if (role_name.empty()) return Failf("the instance metadata names no role");
      QO_ASSIGN_OR_RETURN(std::string body,
                          Metadata(ctx, env, token, "iam/security-credentials/" + role_name));
      Result<SigningKeys> out = KeysOfJSON(body, "the instance metadata", "Token");
      crypto::Wipe(body.data(), body.size());
      return out;
    }();
    if (!keys) {
      return Fail(Wrap(std::move(keys).error(),
                       "no AWS credentials in the environment, the profile or a container, "
                       "and none from the instance metadata"));
    }
    return keys;
  }
  // Reached only when no earlier source applied and the metadata is turned off.
  return Failf("no AWS credentials: set AWS_ACCESS_KEY_ID, a profile's keys or a role");
}

Result<std::optional<std::string>> GetWebIdentityToken(const Context& ctx,
                                                       const ChainEnv& env,
                                                       const ChainConfig& config,
                                                       std::string_view audience,
                                                       std::string_view algorithm,
                                                       Duration duration) {
  QO_ASSIGN_OR_RETURN(SigningKeys keys, ChainCredentials(ctx, env, config));
  STS sts{config.region, config.endpoint, env.http, ""};
  // Action has to stay the first pair, because Call inserts Version right after it. The duration
  // is cut to whole seconds, so 90.5 s is sent as 90.
  Form form = {{"Action", "GetWebIdentityToken"},
               {"Audience.member.1", std::string(audience)},
               {"SigningAlgorithm", std::string(algorithm)},
               {"DurationSeconds",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count())}};
  Result<std::string> answer =
      Call(ctx, sts, std::move(form), &keys, env.now ? env.now() : Time{});
  // Wiped before the answer is looked at, so that a failed call clears them too.
  crypto::Wipe(keys.secret_access_key.data(), keys.secret_access_key.size());
  crypto::Wipe(keys.session_token.data(), keys.session_token.size());
  if (!answer) return Fail(std::move(answer).error());
  std::string token = ExtractElement(*answer, "WebIdentityToken");
  // An answer without the element gives an empty optional, which callers can tell from the error
  // of a failed call.
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(token));
}

}  // namespace qo::aws
