// The engine's pure helpers: the server URL check, the device name, the
// refresh rule and the key-store cause.

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "engine/engine.h"

namespace qo::engine {
namespace {

TEST(CheckServerURL, AcceptsAnHttpsOriginOnly) {
  struct Case {
    const char* raw;
    const char* want;  // empty: refused
  } cases[] = {
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test:8443/", "https://api.example.test:8443"},
      {"https://127.0.0.1:9//", "https://127.0.0.1:9"},
      {"HTTPS://Host.test", "https://Host.test"},
      {"https://user@host.test/#frag", "https://host.test"},
      {"https://host.test/v1", ""},
      {"https://host.test/?x=1", ""},
      {"https://host.test?", ""},
      {"http://host.test", ""},
      {"https://", ""},
      {"host.test", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = CheckServerURL(c.raw);
    if (*c.want) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw << " gave " << *got;
      EXPECT_EQ(got.error().Text(), std::string("the server URL \"") + c.raw +
                                        "\": want https://host[:port]");
    }
  }
}

TEST(DeviceName, KeepsTheSafeASCIICharacters) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"my laptop (2)", "mylaptop2"},
      {std::string(80, 'a'), std::string(63, 'a')},
      {"\xc3\xa9\xc3\xa8\xe6\x97\xa5", "computer"},
      {"", "computer"},
      {"build-01.ci_runner", "build-01.ci_runner"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceName(c.host), c.want) << c.host;
  EXPECT_EQ(Platform(), "linux/amd64");
}

TEST(RefreshDue, TwoMinutesLeftIsDue) {
  Time expiry = *ParseRFC3339("2027-01-01T12:00:00Z");
  account::Record r;
  r.session_expires = expiry;
  r.refresh = "r";
  struct Case {
    Duration before;
    bool due;
  } cases[] = {
      {std::chrono::minutes(2), true},
      {std::chrono::minutes(2) + std::chrono::seconds(1), false},
      {std::chrono::hours(1), false},
      {Duration(0), true},
      {-std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefreshDue(r, expiry - c.before), c.due)
        << c.before.count() << "ns before";
  }
  r.refresh.clear();
  EXPECT_FALSE(RefreshDue(r, expiry)) << "no refresh token, never due";
}

TEST(UnavailableCause, TakesTheTextAfterTheLastMark) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"no hardware key store: the engine has no hardware key store",
       "the engine has no hardware key store"},
      {"opening: no hardware key store: no hardware key store: tpm gone",
       "tpm gone"},
      {"the TPM is busy", "the TPM is busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnavailableCause(Error::New(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace qo::engine
