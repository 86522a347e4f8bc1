// qo vault totp code against the local fake of the service: the code valid
// now as oathtool computes it, the windows of a span, the span's refusals,
// a release that came too late, and a release without a code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kSeed = "JBSWY3DPEHPK3PXP";
// The full procedure name, used both to filter the call log and to script the fake's answer.
constexpr const char* kMint = "/quellora.vaultuse.v1.VaultUseService/MintTOTPCode";

// Keeps one TOTP record in the fake under open/, where a code is released without a ticket, and
// compares what the command prints with oathtool's result for the same seed.
class TOTPTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    fake_.Control("POST", "/records",
                  {{"path", Ref("open/otp")}, {"kind", "totp"}, {"value", {{"seed_base32", kSeed}}}});
  }
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // Runs oathtool on the seed for the present moment, or for the time given in extra. The options
  // go before the seed, which is the positional argument. The result keeps its newline, so it can
  // be compared with the command's output as it stands.
  std::string Oath(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/oathtool", "--totp", "-b"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kSeed);
    QoResult r = RunArgv(argv, {});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
};

TEST_F(TOTPTest, TheCodeValidNowIsOathtoolsCode) {
  // Retried once when the 30 s window turned between the two.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taking oathtool's code before and after the command brackets the run. If both agree, the
    // command ran inside one window and must print that same code; if not, the round says nothing
    // and is repeated.
    std::string before = Oath();
    QoResult r = Dev({"vault", "totp", "code", Ref("open/otp")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string after = Oath();
    if (before != after) continue;
    EXPECT_EQ(r.out, before);
    EXPECT_THAT(r.err, MatchesRegex("The code works until .+\\.\n"));
    nlohmann::json base = fake_.Calls(kMint).back()["request"]["base"];
    EXPECT_FALSE(base.contains("span"));
    return;
  }
  FAIL() << "the window turned twice";
}

TEST_F(TOTPTest, ASpanListsItsWindows) {
  QoResult r = Dev({"vault", "totp", "code", Ref("open/otp"), "--span", "2m", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json call = fake_.Calls(kMint).back();
  EXPECT_EQ(call["request"]["base"]["span"], "120s");
  std::string minted = call["minted_at"];
  nlohmann::json codes = nlohmann::json::parse(r.out);
  // 2m cover 120 / 30 = 4 windows when minting falls on a window's start, and 5 otherwise. Minted
  // at 12:00:10, the span ends at 12:02:10 and touches the windows from 12:00:00 to 12:02:00.
  ASSERT_GE(codes.size(), 4u);
  ASSERT_LE(codes.size(), 5u);
  for (size_t i = 0; i < codes.size(); ++i) {
    std::string from = codes[i]["valid_from"];
    // The six characters after the T are the hour and minute with their colons, so the last part
    // admits seconds 00 and 30 and nothing else.
    EXPECT_THAT(from, MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{6}[03]0Z"));
    EXPECT_EQ(codes[i].size(), 3u);
    if (i > 0) {
      // Each window starts exactly where the one before it ends, so the list has neither gaps nor
      // overlaps.
      EXPECT_EQ(codes[i]["valid_from"], codes[i - 1]["valid_until"]);
    }
    // date turns the window's start into "@" and epoch seconds, a form that oathtool takes as the
    // time after -N. The code for that instant must be the listed one; the newline of date is cut
    // off first.
    QoResult at = RunArgv({"/bin/date", "-u", "-d", from, "+@%s"}, {});
    EXPECT_EQ(codes[i]["code"].get<std::string>() + "\n", Oath({"-N", at.out.substr(0, at.out.size() - 1)}));
  }
  // Compared to the second: a whole second ("...:30Z") sorts after the same
  // second with a fraction ("...:30.610Z") as text.
  EXPECT_LE(codes[0]["valid_from"].get<std::string>().substr(0, 19), minted.substr(0, 19));
}

TEST_F(TOTPTest, SpansOfWholeMinutesFromOneToSixty) {
  struct Case {
    std::string span;
    int seconds;  // 0: refused
  } cases[] = {{"1m", 60}, {"60m", 3600}, {"1h", 3600}, {"90s", 0}, {"59s", 0},
               {"0", 0},   {"-1m", 0},    {"61m", 0},   {"1d", 0}};
  for (const Case& c : cases) {
    // Counts the calls to all quellora procedures, not just minting. An unchanged count after a
    // refusal shows that the span is checked before the service is asked anything. 90s fails for
    // not being whole minutes, 61m and 1d for being too long.
    const size_t before = fake_.Calls("/quellora.*").size();
    QoResult r = Dev({"vault", "totp", "code", Ref("open/otp"), "--span", c.span, "--output", "json"});
    if (c.seconds == 0) {
      EXPECT_EQ(r.code, 1) << c.span;
      EXPECT_EQ(r.err, "qo: --span \"" + c.span + "\": want whole minutes from 1m to 1h\n");
      EXPECT_EQ(fake_.Calls("/quellora.*").size(), before) << c.span;
    } else {
      ASSERT_EQ(r.code, 0) << c.span << r.err;
      EXPECT_EQ(fake_.Calls(kMint).back()["request"]["base"]["span"],
                std::to_string(c.seconds) + "s");
    }
  }
}

TEST_F(TOTPTest, CodesThatExpiredBeforeTheRelease) {
  // Sets the fake's TOTP clock back by an hour, so the minted windows are long over by the time
  // the command gets them. Text output picks the code that is valid now and finds none, while JSON
  // lists what was released and still succeeds.
  fake_.Control("POST", "/totp/clock", {{"offset_s", -3600}});
  QoResult text = Dev({"vault", "totp", "code", Ref("open/otp")});
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err,
            "qo: none of the minted codes is valid now: the approval came after they expired\n");
  QoResult json = Dev({"vault", "totp", "code", Ref("open/otp"), "--output", "json"});
  EXPECT_EQ(json.code, 0) << json.err;
  // A release without --span still holds at least ten codes, which is 10 * 30 = 300 seconds of
  // windows.
  EXPECT_GE(nlohmann::json::parse(json.out).size(), 10u);
}

TEST_F(TOTPTest, AReleaseWithoutACodeIsRefused) {
  // Scripts a result that carries an empty value in place of codes. Both output forms must fail in
  // the same way, so JSON output does not turn it into an empty list.
  fake_.Control("POST", "/script", {{"procedure", kMint}, {"script", "result"},
                                    {"result", {{"clearValue", ""}}}});
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"vault", "totp", "code", Ref("open/otp")};
    if (json) args.insert(args.end(), {"--output", "json"});
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qo: the server released no code\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TOTPTest, ACodeCollectedFromItsTicket) {
  fake_.Control("POST", "/records", {{"path", Ref("demo/otp")}, {"kind", "totp"},
                                     {"value", {{"seed_base32", kSeed}}}});
  QoResult pending = Dev({"vault", "totp", "code", Ref("demo/otp"), "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  // Brackets the approval and the watch as the first test does. A ticket is not simply run again,
  // so when the window turned in between, the comparison is skipped instead of retried.
  std::string before = Oath();
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  std::string after = Oath();
  if (before == after) {
    EXPECT_EQ(watch.out, before);
  }
  EXPECT_THAT(watch.err, StartsWith("The code works until "));
}

}  // namespace
}  // namespace qo::testing
