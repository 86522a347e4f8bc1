#include "integrations/oidcappclient.h"

#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/form.h"
#include "base/io.h"
#include "base/strings.h"
#include "quellora/issuance/v1/issuance.pb.h"

namespace qo::oidcappclient {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

namespace issuancev1 = ::quellora::issuance::v1;

constexpr std::string_view kTenant = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kClient = "a5b4c3d2-e1f0-0f1e-2d3c-4b5a69788796";

std::string AzureParams(std::string_view extra_fields, std::string_view lifetime) {
  return std::string(R"(template: "oidc/azure"
oidc {
  binding { authority_serial: 1 authority_id: "authority-1" issuer: "https://issuer.example.com" key_id: "key-1" }
  layout {
    subject { parts { field { name: "subject" } } }
    audience { parts { text: "api://AzureADTokenExchange" } }
    lifetime { field { name: "lifetime" } }
    token_id { name: "token_id" }
  }
}
fields { name: "subject" label: "Subject" string_field { derived_text { value: "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0" } } }
fields { name: "token_id" label: "Token ID" string_field { derived: DERIVED_PER_SIGN_IN_ID } }
)") + std::string(extra_fields) +
         "fields { name: \"lifetime\" label: \"Token lifetime\" duration_field { " +
         std::string(lifetime) + " } }\n";
}

std::string Ids() {
  return fmt::format(
      "fields {{ name: \"tenant_id\" label: \"Tenant ID\" string_field {{ fixed {{ "
      "value: \"{}\" }} }} }}\n"
      "fields {{ name: \"client_id\" label: \"Client ID\" string_field {{ fixed {{ "
      "value: \"{}\" }} }} }}\n",
      kTenant, kClient);
}

constexpr std::string_view kRange =
    "modifiable { default_value { value { seconds: 3600 } } range { min { seconds: 60 } "
    "max { seconds: 3600 } } }";

issuancev1::Attested Record(const std::string& text, std::string kind = "connected-app") {
  cav1::ConnectedAppParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  issuancev1::Issuance issuance;
  issuance.mutable_resource()->set_kind(kind);
  issuance.mutable_resource()->mutable_base_resource_attributes()->set_name("ent");
  issuance.set_params(params.SerializeAsString());
  issuancev1::Attested attested;
  attested.set_issuance(issuance.SerializeAsString());
  return attested;
}

TEST(ReadAppTest, EntraApp) {
  issuancev1::Attested record = Record(AzureParams(Ids(), kRange));
  Result<App> app = ReadApp(&record);
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_TRUE(app->azure);
  EXPECT_EQ(app->azure->tenant_id, kTenant);
  EXPECT_EQ(app->azure->client_id, kClient);
  EXPECT_EQ(app->name, "ent");
  EXPECT_EQ(app->ProviderName(), "Microsoft Entra ID");
  EXPECT_EQ(app->duration.field, "lifetime");
  EXPECT_EQ(app->duration.min, minutes(1));
  EXPECT_EQ(app->duration.max, hours(1));
  EXPECT_EQ(app->duration.fallback, hours(1));
  EXPECT_FALSE(app->duration.fixed);
  EXPECT_TRUE(app->CheckDuration(minutes(15)));
  EXPECT_EQ(app->CheckDuration(seconds(90)).error().Text(),
            "1m30s is outside this connected app's limits: whole minutes from 1 "
            "minute to 1 hour");
  EXPECT_FALSE(app->CheckDuration(hours(2)));
}

TEST(ReadAppTest, Refusals) {
  EXPECT_EQ(ReadApp(nullptr).error().Text(), "the record is not attested yet");
  issuancev1::Attested other = Record(AzureParams(Ids(), kRange), "secret");
  EXPECT_EQ(ReadApp(&other).error().Text(),
            "the record is a \"secret\", want \"connected-app\"");
  issuancev1::Attested garbage;
  garbage.set_issuance("\xff\xff");
  EXPECT_THAT(ReadApp(&garbage).error().Text(), HasSubstr("decoding the record: "));
  // Neither id: the tenant is named first.
  issuancev1::Attested bare = Record(AzureParams("", kRange));
  Result<App> read = ReadApp(&bare);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(),
              ::testing::AnyOf(
                  HasSubstr("this connected app has no tenant ID; create it again "
                            "in the web app"),
                  HasSubstr("this connected app is not an OIDC app")));
}

TEST(DurationTest, LimitsAndWording) {
  cav1::ConnectedAppParams params;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(fields { name: "fixed" duration_field { fixed { value { seconds: 900 } } } }
         fields { name: "range" duration_field { modifiable { range { min { seconds: 900 } max { seconds: 5400 } } } } }
         fields { name: "text" string_field { fixed { value: "x" } } })",
      &params));
  Result<Duration> fixed = DurationOf(params, "fixed");
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->fixed);
  EXPECT_EQ(fixed->min, minutes(15));
  EXPECT_EQ(fixed->fallback, minutes(15));
  Result<Duration> range = DurationOf(params, "range");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->fallback, ::qo::Duration::zero());
  for (std::string_view name : {"", "text", "missing"}) {
    EXPECT_EQ(DurationOf(params, name).error().Text(),
              "this connected app has no duration; create it again in the web app")
        << name;
  }
  struct Case {
    ::qo::Duration d;
    std::string_view want;
  };
  for (const Case& c : {Case{minutes(1), "1 minute"}, Case{hours(1), "1 hour"},
                        Case{hours(2), "2 hours"}, Case{minutes(15), "15 minutes"},
                        Case{minutes(90), "90 minutes"},
                        Case{seconds(150), "2 minutes"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
  App app;
  app.duration = *range;
  EXPECT_EQ(app.CheckDuration(hours(2)).error().Text(),
            "2h0m0s is outside this connected app's limits: whole minutes from 15 "
            "minutes to 90 minutes");
}

std::string Segment(std::string_view json) {
  return Base64Encode(json, Base64Alphabet::kUrl, false);
}

std::string JWT(std::string_view payload) {
  return Segment(R"({"alg":"RS256"})") + "." + Segment(payload) + ".c2ln";
}

TEST(ParseClaimsTest, Table) {
  struct Case {
    std::string name;
    std::string jwt;
    std::string want;  // error text, or "" for success
  };
  std::vector<Case> cases = {
      {"two segments", "a.b", "the token has 2 segments, want 3"},
      {"four segments", "a.b.c.d", "the token has 4 segments, want 3"},
      {"padding", "a." + Base64Encode(R"({"jti":"x","exp":1})", Base64Alphabet::kUrl, true) + ".c",
       "decoding the payload: "},
      {"aud a list", JWT(R"({"jti":"x","exp":5,"aud":["a"]})"), "parsing the payload: "},
      {"not json", JWT("nope"), "parsing the payload: "},
      {"no jti", JWT(R"({"exp":5})"), "the token has no jti or exp claim"},
      {"no exp", JWT(R"({"jti":"x"})"), "the token has no jti or exp claim"},
      {"exp too far", JWT(R"({"jti":"x","exp":1000000000000})"),
       "parsing the payload: exp 1000000000000 is out of range"},
      {"fine", JWT(R"({"jti":"x","exp":1700000000,"aud":"a","other":[1]})"), ""},
  };
  for (const Case& c : cases) {
    Result<Claims> claims = ParseClaims(c.jwt);
    if (c.want.empty()) {
      ASSERT_TRUE(claims) << c.name << ": " << claims.error().Text();
      EXPECT_EQ(claims->exp, 1700000000);
      EXPECT_EQ(claims->aud, "a");
      continue;
    }
    ASSERT_FALSE(claims) << c.name;
    EXPECT_THAT(claims.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

// A sender that records the request and gives one canned answer.
class Canned : public http::RequestSender {
 public:
  int status = 200;
  std::string body;
  std::vector<http::Request> seen;
  Result<http::Response> Send(const http::Request& request) override {
    seen.push_back(request);
    http::Response response;
    response.status = status;
    response.body = std::make_unique<StringReader>(body);
    return response;
  }
};

struct Exchange {
  std::shared_ptr<Canned> sender = std::make_shared<Canned>();
  Clouds clouds;
  Exchange() {
    clouds.http = sender;
    clouds.entra_url = "https://entra.test";
    clouds.now = [] { return Time(seconds(1'700'000'000)); };
  }
  Result<EntraToken> Run(std::string_view jwt, std::string tenant = std::string(kTenant)) {
    return clouds.ExchangeAzure(Context::Background(), AzureApp{tenant, std::string(kClient)},
                                {"https://management.azure.com/.default"}, jwt);
  }
};

std::string EntraJWT(std::string_view jti, std::string_view aud = kEntraAudience) {
  return JWT(fmt::format(R"({{"jti":"{}","exp":1700000600,"aud":"{}"}})", jti, aud));
}

constexpr std::string_view kHexJTI = "0123456789abcdef0123456789abcdef";

TEST(ExchangeAzureTest, Request) {
  Exchange ex;
  ex.sender->body = R"({"token_type":"Bearer","expires_in":3599,"access_token":"entra-1"})";
  std::string jwt = EntraJWT(std::string(kHexJTI) + "01234567");
  Result<EntraToken> token = ex.Run(jwt, "a/b c");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->access_token, "entra-1");
  EXPECT_EQ(token->expires_in, 3599);
  ASSERT_EQ(ex.sender->seen.size(), 1u);
  const http::Request& sent = ex.sender->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://entra.test/a%2Fb%20c/oauth2/v2.0/token");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.headers.Get("Client-Request-Id"), "01234567-89ab-cdef-0123-456789abcdef");
  std::vector<std::string> names;
  for (const std::string& pair : Split(sent.body, "&")) {
    names.push_back(pair.substr(0, pair.find('=')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_assertion", "client_assertion_type",
                                             "client_id", "grant_type", "scope"}));
  form::Values values = form::ParseQuery(sent.body);
  EXPECT_EQ(form::First(values, "client_assertion"), jwt);
  EXPECT_EQ(form::First(values, "scope"), "https://management.azure.com/.default");
  EXPECT_EQ(form::First(values, "grant_type"), "client_credentials");
}

TEST(ExchangeAzureTest, CorrelationOnlyForHex) {
  for (std::string jti : {std::string(kHexJTI.substr(0, 31)), std::string(32, 'g')}) {
    Exchange ex;
    ex.sender->body = R"({"access_token":"t"})";
    ASSERT_TRUE(ex.Run(EntraJWT(jti)));
    EXPECT_EQ(ex.sender->seen[0].headers.Get("Client-Request-Id"), "") << jti;
  }
}

TEST(ExchangeAzureTest, Refusals) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
  };
  std::string jwt = EntraJWT(kHexJTI);
  std::vector<Case> cases = {
      {"codes with a hint", 400,
       R"({"error":"invalid_client","error_description":"AADSTS700213: no match","error_codes":[50000,700213]})",
       "microsoft entra: invalid_client: AADSTS700213: no match (the federated "
       "credential's issuer, subject and audience must match the app's page exactly, "
       "including case)"},
      {"code without a hint", 400,
       R"({"error":"invalid_client","error_description":"AADSTS50000: x","error_codes":[50000]})",
       "microsoft entra: invalid_client: AADSTS50000: x"},
      {"federated credential", 400,
       R"({"error":"invalid_grant","error_description":"AADSTS70021: x","error_codes":[70021]})",
       "microsoft entra: invalid_grant: AADSTS70021: x (Microsoft Entra found no "
       "federated credential for this token. Check the federated credential on the "
       "app's page; a new one takes a few minutes to apply)"},
      {"text", 502, "bad gateway", "microsoft entra: HTTP 502: bad gateway"},
      {"redirect", 302, "", "microsoft entra: HTTP 302: "},
      {"no token", 200, "{}", "microsoft entra: the answer carried no token"},
      {"not json", 200, "no", "microsoft entra: parsing the answer: "},
      {"echoed", 400, "saw " + jwt, "microsoft entra: HTTP 400: saw <JWT>"},
      {"echoed in part", 400, "saw " + jwt.substr(0, jwt.rfind('.')),
       "microsoft entra: HTTP 400: saw <JWT>.<JWT>"},
  };
  for (const Case& c : cases) {
    Exchange ex;
    ex.sender->status = c.status;
    ex.sender->body = c.body;
    Result<EntraToken> token = ex.Run(jwt);
    ASSERT_FALSE(token) << c.name;
    EXPECT_THAT(token.error().Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(token.error().Text().find(jwt.substr(jwt.find('.') + 1, 10)),
              std::string::npos)
        << c.name;
    EXPECT_EQ(ex.sender->seen.size(), 1u);
  }
}

TEST(ExchangeAzureTest, TokenChecksBeforeTheCall) {
  Exchange ex;
  EXPECT_EQ(ex.Run(EntraJWT(kHexJTI, "api://x")).error().Text(),
            "this is not a Microsoft Entra ID app's token: its audience is "
            "\"api://x\", not api://AzureADTokenExchange");
  ex.clouds.now = [] { return Time(seconds(1'700'000'600)); };
  EXPECT_EQ(ex.Run(EntraJWT(kHexJTI)).error().Text(),
            "the token has expired. Request a new one");
  EXPECT_TRUE(ex.sender->seen.empty());
}

TEST(EntraHintTest, Codes) {
  EXPECT_TRUE(EntraHint(700211));
  EXPECT_TRUE(EntraHint(700024));
  EXPECT_FALSE(EntraHint(700214));
  EXPECT_FALSE(EntraHint(50000));
}

}  // namespace
}  // namespace qo::oidcappclient
