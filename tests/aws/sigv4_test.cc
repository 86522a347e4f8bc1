#include "aws/sigv4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "aws/query.h"
#include "base/timefmt.h"

namespace qo::aws {
namespace {

std::string RunPython(const std::string& script) {
  std::string path = ::testing::TempDir() + "/sigv4_check.py";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  FILE* p = ::popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char* kBody =
    "Action=GetWebIdentityToken&Version=2011-06-15&Audience.member.1="
    "https%3A%2F%2Fapi.example%2Fauthn&SigningAlgorithm=ES384&DurationSeconds=60";

http::Request Example(std::string url) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = kBody;
  return r;
}

const SigningKeys kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                        "IQoJb3JpZ2luX2VjEXAMPLE"};

TEST(SigV4Test, QueryEscaping) {
  EXPECT_EQ(Escape("a+b/c=d e~-._"), "a%2Bb%2Fc%3Dd%20e~-._");
  EXPECT_EQ(EncodeForm({{"Action", "X"}, {"Audience.member.1", "https://h/p"}}),
            "Action=X&Audience.member.1=https%3A%2F%2Fh%2Fp");
}

// The signature equals botocore's for the same request, byte for byte.
TEST(SigV4Test, MatchesBotocore) {
  for (std::string url : {std::string("https://sts.us-east-2.amazonaws.com/"),
                          std::string("https://127.0.0.1:8443/sts")}) {
    for (bool token : {true, false}) {
      SigningKeys keys = kKeys;
      if (!token) keys.session_token.clear();
      http::Request r = Example(url);
      Time now = *ParseRFC3339("2026-01-02T03:04:05Z");
      ASSERT_TRUE(Sign(r, keys, "us-east-2", "sts", now));
      std::string script = R"(
import datetime
from unittest import mock
import botocore.auth, botocore.awsrequest, botocore.credentials
creds = botocore.credentials.Credentials(
    'AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', TOKEN)
req = botocore.awsrequest.AWSRequest(method='POST', url=URL, data=BODY,
    headers={'Content-Type': 'application/x-www-form-urlencoded; charset=utf-8'})
class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return cls(2026, 1, 2, 3, 4, 5)
with mock.patch('botocore.auth.datetime.datetime', Fixed):
    botocore.auth.SigV4Auth(creds, 'sts', 'us-east-2').add_auth(req)
print(req.headers['Authorization'])
)";
      std::string prefix = "URL = '" + url + "'\nBODY = '" + kBody + "'\nTOKEN = " +
                           (token ? "'IQoJb3JpZ2luX2VjEXAMPLE'" : "None") + "\n";
      std::string botocore = RunPython(prefix + script);
      EXPECT_EQ(r.headers.Get("Authorization"), botocore) << url << " token " << token;
      EXPECT_EQ(r.headers.Get("X-Amz-Date"), "20260102T030405Z");
      EXPECT_EQ(r.headers.Has("X-Amz-Security-Token"), token);
    }
  }
  http::Request r = Example("https://sts.us-east-2.amazonaws.com/");
  ASSERT_TRUE(Sign(r, kKeys, "us-east-2", "sts", *ParseRFC3339("2026-01-02T03:04:05Z")));
  EXPECT_THAT(r.headers.Get("Authorization"),
              ::testing::EndsWith(
                  "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
                  "Signature=eab913fd865d099a5c79b66ffc87b8077a864e7ddbc024300b4b757ef0ef1a0d"));
}

}  // namespace
}  // namespace qo::aws
