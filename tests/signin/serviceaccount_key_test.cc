#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "signin/authn/aws.h"
#include "signin/authn/key.h"
#include "signin/authn/workload.h"
#include "signin/support/tools.h"

namespace qo::authn {
namespace {

using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the command with "{out}" replaced by the key file's path (or "-out
// <path>" appended when it has none) and gives the file.
std::string MakePem(const TempDir& tmp, std::string command) {
  const std::string out = ShellQuote(tmp / "key.pem");
  if (size_t at = command.find("{out}"); at != std::string::npos) {
    command.replace(at, 5, out);
  } else {
    command += " -out " + out;
  }
  auto run = RunTool(command);
  EXPECT_EQ(run.status, 0) << command << ": " << run.err;
  return tmp.Read("key.pem");
}

Json Segment(const std::string& jwt, int index) {
  auto part = Split(jwt, ".").at(static_cast<size_t>(index));
  return Json::parse(*Base64Decode(part, Base64Alphabet::kUrl, false));
}

// Verifies a JWS with python3 cryptography and the private key's own public
// half.
void ExpectVerifies(const TempDir& tmp, const std::string& jwt) {
  const char* script = R"(
import sys, base64
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, utils
def b64(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None).public_key()
h, c, s = sys.stdin.read().strip().split('.')
data, sig = (h + '.' + c).encode(), b64(s)
if isinstance(key, ed25519.Ed25519PublicKey):
    key.verify(sig, data)
else:
    n = len(sig) // 2
    der = utils.encode_dss_signature(int.from_bytes(sig[:n], 'big'), int.from_bytes(sig[n:], 'big'))
    alg = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[key.curve.key_size]
    key.verify(der, data, ec.ECDSA(alg))
print('verified')
)";
  auto run = RunTool("python3 -c " + ShellQuote(script) + " " + ShellQuote(tmp / "key.pem"), jwt);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "verified\n");
}

TEST(ServiceAccountKey, AssertionsOfEveryKeyType) {
  struct Case {
    std::string command;
    std::string alg;
    size_t signature_size;
  };
  const Case cases[] = {
      {"openssl ecparam -name prime256v1 -genkey", "ES256", 64},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ES384", 96},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ES512", 132},
      {"openssl genpkey -algorithm ED25519", "EdDSA", 64},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string pem = MakePem(tmp, c.command);
    if (c.alg == "ES256") ASSERT_THAT(pem, HasSubstr("BEGIN EC PARAMETERS"));
    auto key = ParseKey("qor_sa_1", "kid-7", pem);
    ASSERT_TRUE(key) << c.alg << ": " << key.error().Text();
    EXPECT_EQ(MethodName((*key)->Method()), c.alg);

    auto form = (*key)->Form(Context(), "https://auth.example/authn", false);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(form->size(), 2u);
    EXPECT_EQ(form->at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    const std::string& jwt = form->at("assertion");
    Json header = Segment(jwt, 0);
    EXPECT_EQ(header, Json::parse(R"({"typ":"JWT","alg":")" + c.alg + R"(","kid":"kid-7"})"));
    Json claims = Segment(jwt, 1);
    EXPECT_EQ(claims["iss"], "qor_sa_1");
    EXPECT_EQ(claims["sub"], "qor_sa_1");
    EXPECT_EQ(claims["aud"], "https://auth.example/authn/exchange");
    EXPECT_EQ(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>() + 60);
    EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
    EXPECT_EQ(Base64Decode(Split(jwt, ".")[2], Base64Alphabet::kUrl, false)->size(),
              c.signature_size);
    ExpectVerifies(tmp, jwt);

    // Every call signs a new assertion.
    auto again = (*key)->Form(Context(), "https://auth.example/authn", true);
    EXPECT_NE(again->at("assertion"), jwt);
  }
}

TEST(ServiceAccountKey, RefusedKeys) {
  TempDir tmp;
  struct Case {
    std::string pem;
    std::string want;
    const Sentinel* sentinel;
  };
  std::vector<Case> cases = {
      {MakePem(tmp, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"),
       "the private key is not an ECDSA P-256, P-384, P-521 or Ed25519 key: it is an RSA key",
       &kErrKeyType},
      {MakePem(tmp, "openssl ecparam -name secp224r1 -genkey"),
       "the private key is not an ECDSA P-256, P-384, P-521 or Ed25519 key: the curve is P-224",
       &kErrKeyType},
      {MakePem(tmp, "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224"),
       "the private key is not an ECDSA P-256, P-384, P-521 or Ed25519 key: the curve is P-224",
       &kErrKeyType},
      {MakePem(tmp, "openssl genpkey -algorithm X25519"),
       "the private key is not an ECDSA P-256, P-384, P-521 or Ed25519 key", &kErrKeyType},
      {MakePem(tmp, "openssl genrsa -traditional -out {out} 1024"),
       "the PEM block is a RSA PRIVATE KEY, not a PRIVATE KEY", nullptr},
      {MakePem(tmp, "openssl ecparam -name prime256v1"), "the private key is not a PEM block",
       &kErrNotPEM},
      {"no PEM here", "the private key is not a PEM block", &kErrNotPEM},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "parsing the private key: ", nullptr},
  };
  for (const Case& c : cases) {
    auto key = ParseKey("qor_sa_1", "kid", c.pem);
    ASSERT_FALSE(key) << c.want;
    EXPECT_THAT(key.error().Text(), StartsWith(c.want));
    if (c.sentinel) EXPECT_TRUE(Is(key.error(), *c.sentinel)) << c.want;
  }
  std::string good = MakePem(tmp, "openssl genpkey -algorithm ED25519");
  EXPECT_EQ(ParseKey("", "kid", "x").error().Text(), "the service account is required");
  EXPECT_EQ(ParseKey("qor", "", "x").error().Text(), "the key ID is required");
  EXPECT_TRUE(ParseKey("qor", "kid", "leading text\n" + good));
}

Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Workload, DetectAndChoose) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"GITHUB_ACTIONS", "true"}}, "github-actions"},
      {{{"GITHUB_ACTIONS", "True"}}, ""},
      {{{"GITHUB_ACTIONS", "1"}}, ""},
      {{{"GITHUB_ACTIONS", "true"}, {"GITLAB_CI", "true"}}, "github-actions"},
      {{{"GITLAB_CI", "true"}, {"CIRCLECI", "true"}}, "gitlab"},
      {{{"CIRCLECI", "true"}}, "circleci"},
      {{{"TFC_RUN_ID", "x"}}, "hcp-terraform"},
  };
  for (const Case& c : cases) EXPECT_EQ(Detect(EnvOf(c.env)), c.want);

  EXPECT_EQ(CI("AWS", EnvOf({}), nullptr, "QO_ID_TOKEN").error().Text(),
            R"("AWS" is not a known CI system: want github-actions, gitlab, circleci or hcp-terraform)");
  EXPECT_EQ(CI("github-actions", EnvOf({}), nullptr, "X").error().Text(),
            "ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN are not set: give "
            "the job the permission id-token: write");
  EXPECT_EQ(Auto(EnvOf({}), nullptr, "X").error().Text(),
            "no CI system found to give a provider token");

  auto gitlab = CI("gitlab", EnvOf({{"MY_TOKEN", "gl"}}), nullptr, "MY_TOKEN");
  EXPECT_EQ(*(*gitlab)(Context(), "aud"), "gl");
  auto tfc = Auto(EnvOf({{"TFC_RUN_ID", "r"}, {"TFC_WORKLOAD_IDENTITY_TOKEN", "tf"}}), nullptr, "X");
  ASSERT_TRUE(tfc);
  EXPECT_EQ(tfc->name, "hcp-terraform");
  EXPECT_EQ(*tfc->tokens(Context(), "aud"), "tf");
  EXPECT_EQ(EnvVar(EnvOf({}), "NOPE")(Context(), "").error().Text(), "NOPE is empty or not set");
}

TEST(Workload, BindingForms) {
  TempDir tmp;
  std::string file = tmp.Write("token", "  the.jwt.token\n");
  std::vector<std::string> asked;
  TokenSource recording = [&](const Context& ctx, std::string_view audience) {
    asked.emplace_back(audience);
    return File(tmp.path() + "/./token")(ctx, audience);
  };
  Binding binding("qor_sa_1", recording);
  auto form = binding.Form(Context(), "https://auth.example/authn", false);
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(*form, (FormValues{{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                               {"subject_token", "the.jwt.token"},
                               {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                               {"service_account", "qor_sa_1"}}));
  Binding with_audience("qor_sa_1", recording, "sts.example");
  ASSERT_TRUE(with_audience.Form(Context(), "https://auth.example/authn", true));
  EXPECT_EQ(asked, (std::vector<std::string>{"https://auth.example/authn", "sts.example"}));

  tmp.Write("token", " \n");
  EXPECT_EQ(binding.Form(Context(), "i", false).error().Text(), "the provider token is empty");
  EXPECT_THAT(Binding("qor", File(tmp / "missing"))
                  .Form(Context(), "i", false)
                  .error()
                  .Text(),
              StartsWith("getting the provider token: reading the provider token: open "));
  EXPECT_EQ(Binding("", recording).Form(Context(), "i", false).error().Text(),
            "the service account is required");
}

// Answers GitHub's token requests and keeps what it was sent.
class FakeGitHub final : public http::RequestSender {
 public:
  int status = 200;
  std::string body = R"({"count":1,"value":"gh.jwt"})";
  std::vector<http::Request> seen;
  Result<http::Response> Send(const http::Request& request) override {
    seen.push_back(request);
    http::Response response;
    response.status = status;
    response.body = std::make_unique<StringReader>(body);
    return response;
  }
};

TEST(Workload, GitHubActionsToken) {
  auto github = std::make_shared<FakeGitHub>();
  auto source = GitHubActionsToken(
      EnvOf({{"ACTIONS_ID_TOKEN_REQUEST_URL",
              "https://gh.example/token?api-version=2.0&audience=old&x=1"},
             {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-token"}}),
      github);
  ASSERT_TRUE(source);
  auto token = (*source)(Context(), "https://auth.example/authn");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "gh.jwt");
  ASSERT_EQ(github->seen.size(), 1u);
  const http::Request& sent = github->seen[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url,
            "https://gh.example/token?api-version=2.0&x=1&audience=https%3A%2F%2Fauth.example%2Fauthn");
  EXPECT_EQ(sent.headers.Get("Authorization"), "bearer req-token");
  EXPECT_EQ(sent.headers.Get("Accept"), "application/json");

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {500, "", "GitHub did not issue a token: HTTP 500"},
      {302, "", "GitHub did not issue a token: HTTP 302"},
      {200, R"({"value":""})", "GitHub answered with no token"},
      {200, R"({"value":5})", "GitHub answered with no token"},
      {200, "not json", "GitHub answered with no token"},
  };
  for (const Case& c : cases) {
    github->status = c.status;
    github->body = c.body;
    EXPECT_EQ((*source)(Context(), "a").error().Text(), c.want);
  }
}

TEST(Workload, CircleCITokenRunsTheToolFromPath) {
  TempDir tmp;
  tmp.Write("circleci", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(tmp / "args") +
                            "\nif [ \"$6\" = fail ]; then echo '  no token here  ' >&2; exit 3; fi\n"
                            "echo ci.jwt\n");
  ::chmod((tmp / "circleci").c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (tmp.path() + ":" + old_path).c_str(), 1);
  auto token = CircleCIToken(Context(), "https://auth.example/authn");
  auto failed = CircleCIToken(Context(), "fail");
  setenv("PATH", "/nonexistent", 1);
  auto missing = CircleCIToken(Context(), "x");
  setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(TrimSpace(*token), "ci.jwt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "circleci run oidc get: exit status 3: no token here");
  EXPECT_EQ(tmp.Read("args"), "run\noidc\nget\n--v2\n--aud\nfail\n");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("circleci run oidc get: circleci is not in "));
}

class FakeSts final : public IdentityTokenClient {
 public:
  Result<std::optional<std::string>> answer = std::optional<std::string>("aws.jwt");
  std::vector<std::string> calls;
  Result<std::optional<std::string>> GetWebIdentityToken(const Context&, std::string_view audience,
                                                         std::string_view alg,
                                                         Duration duration) override {
    calls.push_back(fmt::format("{} {} {}", audience, alg,
                                std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    return answer;
  }
};

TEST(Workload, AwsIdentityTokens) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_CONFIG_FILE"}) {
    ::unsetenv(name);
  }
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  EXPECT_EQ(NewIdentityTokenClient(Context()).error().Text(), "no AWS region: set AWS_REGION");
  auto sts = std::make_shared<FakeSts>();
  TokenSource source = IdentityTokens(sts);
  EXPECT_EQ(*source(Context(), "https://auth.example/authn"), "aws.jwt");
  EXPECT_EQ(sts->calls, std::vector<std::string>{"https://auth.example/authn ES384 60"});
  sts->answer = std::optional<std::string>();
  EXPECT_EQ(source(Context(), "a").error().Text(), "sts:GetWebIdentityToken answered with no token");
  sts->answer = Fail(Error::New("throttled"));
  EXPECT_EQ(source(Context(), "a").error().Text(), "sts:GetWebIdentityToken: throttled");
}

}  // namespace
}  // namespace qo::authn
