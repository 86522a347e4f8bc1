#include "aws/sts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/base64.h"
#include "base/io.h"
#include "base/timefmt.h"

namespace qo::aws {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono;

// Answers each request with the next scripted answer and keeps the requests.
class ScriptedSender : public http::RequestSender {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool fail = false;  // no answer at all
  };
  Result<http::Response> Send(const http::Request& request) override {
    sent.push_back(request);
    if (answers.empty()) return Failf("Post {:?}: connection refused", request.url);
    Answer a = answers.front();
    answers.pop_front();
    if (a.fail) return Failf("Post {:?}: connection refused", request.url);
    http::Response r;
    r.status = a.status;
    r.body = std::make_unique<StringReader>(a.body);
    return r;
  }
  std::deque<Answer> answers;
  std::vector<http::Request> sent;
};

std::string CredentialsXML(std::string call, std::string key = "ASIAEXAMPLE") {
  return "<" + call + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" +
         call + "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>secret</SecretAccessKey><SessionToken>tok"
         "</SessionToken><Expiration>2026-01-02T04:04:05Z</Expiration></Credentials></" +
         call + "Result></" + call + "Response>";
}

std::string ErrorXML(std::string code, std::string message) {
  return "<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
         "</Code><Message>" + message + "</Message></Error><RequestId>1</RequestId>"
         "</ErrorResponse>";
}

std::string JWT(const std::string& claims) {
  return Base64Encode("{\"alg\":\"ES256\"}", Base64Alphabet::kUrl, false) + "." +
         Base64Encode(claims, Base64Alphabet::kUrl, false) + ".c2ln";
}

class STSTest : public ::testing::Test {
 protected:
  STS Settings(std::string region = "") {
    return STS{std::move(region), "", sender_, "ua"};
  }
  std::shared_ptr<ScriptedSender> sender_ = std::make_shared<ScriptedSender>();
};

TEST_F(STSTest, AssumeRoleWithSAML) {
  sender_->answers.push_back({200, CredentialsXML("AssumeRoleWithSAML")});
  // Bytes whose base64 holds "+" and "/" and needs padding.
  std::string xml = "<r>\xfb\xff\xbf</r>";
  Result<Credentials> got = AssumeRoleWithSAML(
      Context::Background(), Settings(), "arn:aws:iam::1:role/dev",
      "arn:aws:iam::1:saml-provider/qo", milliseconds(3600900), xml);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->access_key_id, "ASIAEXAMPLE");
  EXPECT_EQ(got->secret_access_key, "secret");
  EXPECT_EQ(got->session_token, "tok");
  EXPECT_EQ(got->expiration, *ParseRFC3339("2026-01-02T04:04:05Z"));
  ASSERT_EQ(sender_->sent.size(), 1u);
  const http::Request& r = sender_->sent[0];
  EXPECT_EQ(r.url, "https://sts.us-east-2.amazonaws.com/");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_FALSE(r.headers.Has("Authorization"));
  std::string assertion = Base64Encode(xml);
  ASSERT_THAT(assertion, HasSubstr("+"));
  EXPECT_EQ(r.body,
            "Action=AssumeRoleWithSAML&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fdev"
            "&PrincipalArn=arn%3Aaws%3Aiam%3A%3A1%3Asaml-provider%2Fqo&SAMLAssertion=" +
                Escape(assertion) + "&DurationSeconds=3600");
  EXPECT_THAT(r.body, HasSubstr("%2B"));
  EXPECT_THAT(r.body, HasSubstr("%3D&"));
}

TEST_F(STSTest, AssumeRoleWithWebIdentity) {
  sender_->answers.push_back({200, CredentialsXML("AssumeRoleWithWebIdentity")});
  std::string jwt = JWT(R"({"https://aws.amazon.com/source_identity":"dev@example.test"})");
  Result<Credentials> got = AssumeRoleWithWebIdentity(
      Context::Background(), Settings("eu-west-1"), "arn:r", minutes(15), jwt);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(sender_->sent.size(), 1u);
  EXPECT_EQ(sender_->sent[0].url, "https://sts.eu-west-1.amazonaws.com/");
  EXPECT_THAT(sender_->sent[0].body,
              HasSubstr("RoleSessionName=dev%40example.test&WebIdentityToken="));
  EXPECT_THAT(sender_->sent[0].body, HasSubstr("&DurationSeconds=900"));

  // Refusals before anything is sent.
  struct Case {
    std::string jwt, error;
  };
  const Case cases[] = {
      {"a.b", "the app's token is not a JWT"},
      {"a.!!.c", "decoding the app's token: "},
      {JWT("[1]"), "decoding the app's token: "},
      {JWT("{}"), "the app's token carries no AWS source identity"},
      {JWT(R"({"https://aws.amazon.com/source_identity":7})"),
       "the app's token carries no AWS source identity"},
      {JWT(R"({"https://aws.amazon.com/source_identity":""})"),
       "the app's token carries no AWS source identity"},
  };
  for (const Case& c : cases) {
    Result<Credentials> refused = AssumeRoleWithWebIdentity(
        Context::Background(), Settings(), "arn:r", minutes(15), c.jwt);
    ASSERT_FALSE(refused) << c.jwt;
    EXPECT_THAT(refused.error().Text(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(Retryable(refused.error()));
  }
  EXPECT_EQ(sender_->sent.size(), 1u);
}

TEST_F(STSTest, FailuresAndRetrying) {
  struct Case {
    std::string name;
    ScriptedSender::Answer answer;
    std::string error;  // the text after "sts:AssumeRoleWithSAML: "
    bool retryable;
  };
  const Case cases[] = {
      {"Throttling", {400, ErrorXML("Throttling", "slow down")}, "api error Throttling: slow down", true},
      {"ThrottlingException", {400, ErrorXML("ThrottlingException", "m")}, "api error ThrottlingException: m", true},
      {"IdP", {400, ErrorXML("IDPCommunicationError", "m")}, "api error IDPCommunicationError: m", true},
      {"InternalFailure", {500, ErrorXML("InternalFailure", "m")}, "api error InternalFailure: m", true},
      {"bare 503", {503, "oops"}, "the STS answer has HTTP status 503 and no AWS error", true},
      {"429", {429, ""}, "the STS answer has HTTP status 429 and no AWS error", true},
      {"refused", {0, "", true}, "Post \"https://sts.us-east-2.amazonaws.com/\": connection refused", true},
      {"expired", {400, ErrorXML("ExpiredTokenException", "too late")}, "api error ExpiredTokenException: too late", false},
      {"denied", {403, ErrorXML("AccessDenied", "no")}, "api error AccessDenied: no", false},
      {"bare 400", {400, "<x/>"}, "the STS answer has HTTP status 400 and no AWS error", false},
  };
  for (const Case& c : cases) {
    sender_->answers = {c.answer};
    Result<Credentials> got = AssumeRoleWithSAML(Context::Background(), Settings(), "r",
                                                 "p", hours(1), "<x/>");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "sts:AssumeRoleWithSAML: " + c.error) << c.name;
    EXPECT_EQ(Retryable(got.error()), c.retryable) << c.name;
  }
  // An answer without keys, or one that is not XML, is no success and no
  // reason to try again.
  for (std::string body : {CredentialsXML("AssumeRoleWithSAML", ""), std::string("{}"),
                           std::string("<a><b>")}) {
    sender_->answers = {{200, body}};
    Result<Credentials> got = AssumeRoleWithSAML(Context::Background(), Settings(), "r",
                                                 "p", hours(1), "<x/>");
    ASSERT_FALSE(got) << body;
    EXPECT_FALSE(Retryable(got.error())) << body;
  }
  sender_->answers = {{200, CredentialsXML("AssumeRoleWithSAML", "")}};
  Result<Credentials> empty = AssumeRoleWithSAML(Context::Background(), Settings(), "r",
                                                 "p", hours(1), "<x/>");
  EXPECT_EQ(empty.error().Text(), "sts:AssumeRoleWithSAML returned no credentials");

  // A region that is no host label is refused unsent.
  size_t before = sender_->sent.size();
  Result<Credentials> bad = AssumeRoleWithSAML(Context::Background(), Settings("eu-west-1."),
                                               "r", "p", hours(1), "<x/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "sts:AssumeRoleWithSAML: the STS region \"eu-west-1.\" is not an AWS region name");
  EXPECT_FALSE(Retryable(bad.error()));
  EXPECT_EQ(sender_->sent.size(), before);
  for (std::string region : {"us-east-2", "a", "eu-central-1"}) EXPECT_TRUE(IsRegionName(region));
  for (std::string region : {"", "-a", "a-", "US-EAST-1", "a.b", "us-east-1\nx"}) {
    EXPECT_FALSE(IsRegionName(region)) << region;
  }
}

TEST(ExpiryTest, SAMLAndToken) {
  struct Case {
    std::string name, doc, want;  // want "" : zero
  };
  const Case saml[] = {
      {"earlier of two",
       R"(<samlp:Response xmlns:samlp="urn:p" xmlns:saml2="urn:a"><saml2:Assertion>)"
       R"(<saml2:SubjectConfirmationData NotOnOrAfter="2026-01-02T03:10:00.5Z"/>)"
       R"(<saml2:Conditions saml2:NotOnOrAfter="2026-01-02T03:09:00Z"/></saml2:Assertion></samlp:Response>)",
       "2026-01-02T03:09:00Z"},
      {"unparsable passed over",
       R"(<r><a NotOnOrAfter="soon"/><b NotOnOrAfter="2026-01-02T03:10:00+01:00"/></r>)",
       "2026-01-02T02:10:00Z"},
      {"none", "<r/>", ""},
      {"cut", R"(<r><a NotOnOrAfter="2026-01-02T03:10:00Z"/>)", ""},
      {"not xml", "garbage", ""},
  };
  for (const Case& c : saml) {
    Time got = SAMLExpiry(c.doc);
    Time want = c.want.empty() ? Time{} : *ParseRFC3339(c.want);
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_EQ(TokenExpiry(JWT(R"({"exp":1767323045})")), *ParseRFC3339("2026-01-02T03:04:05Z"));
  for (std::string token : {std::string("a.b"), JWT(R"({"exp":0})"), JWT("{}"),
                            JWT(R"({"exp":"1"})"), std::string("x.y.z")}) {
    EXPECT_EQ(TokenExpiry(token), Time{}) << token;
  }
}

TEST(CredentialsTest, JSONRoundTrip) {
  Credentials c;
  c.access_key_id = "ASIA";
  c.secret_access_key = "s";
  c.session_token = "t";
  c.expiration = *ParseRFC3339("2026-01-02T05:00:00.7Z");
  Json json = c.ToJson();
  EXPECT_EQ(json.dump(),
            R"({"access_key_id":"ASIA","secret_access_key":"s","session_token":"t","expiration":"2026-01-02T05:00:00.7Z"})");
  Result<Credentials> back = Credentials::FromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expiration, c.expiration);
  EXPECT_EQ(back->session_token, "t");
}

}  // namespace
}  // namespace qo::aws
