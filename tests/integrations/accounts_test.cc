#include "integrations/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/support/engine_road.h"
#include "frame/cli.h"
#include "integrations/form.h"

namespace qo::integrations {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;
using namespace std::chrono;

class AccountsEngine : public daemon::UnimplementedEngine {
 public:
  Result<v1::ListAccountsResponse> ListAccounts(
      const Context&, const v1::ListAccountsRequest&) override {
    ++calls;
    v1::ListAccountsResponse out;
    auto add = [&](std::string name, std::string email, std::string env, bool def) {
      v1::Account* a = out.add_accounts();
      a->set_name(name);
      a->set_email(email);
      a->set_env(env);
      a->set_is_default(def);
    };
    add("alice", "Alice@Example.test", "prod", false);
    add("ana", "ana@example.test", "prod", true);
    add("bob", "bob@example.test", "stg", false);
    add("twin", "twin@example.test", "prod", false);
    add("twin2", "TWIN@example.test", "prod", false);
    return out;
  }
  int calls = 0;
};

class AccountsTest : public qo::testing::EngineRoadTest<AccountsEngine> {
 protected:
  void SetUp() override {
    EngineRoadTest::SetUp();
    inv_.account.clear();
    inv_.env_flag = "prod";
  }
};

TEST_F(AccountsTest, SelectedAccount) {
  struct Case {
    std::string account, env, want, error;
  };
  const Case cases[] = {
      {"", "prod", "ana", ""},
      {"", "stg", "",
       "no default account in stg: run qo auth login --env stg, or name one "
       "with --account"},
      {"alice", "prod", "alice", ""},
      {"ALICE@example.TEST", "prod", "alice", ""},  // e-mail, other case
      {"bob", "prod", "bob", ""},                   // only elsewhere
      {"twin@example.test", "prod", "",
       "\"twin@example.test\" names several accounts: use a name, and --env"},
      {"carol", "prod", "", "no account named \"carol\": qo auth list shows them"},
  };
  for (const Case& c : cases) {
    inv_.account = c.account;
    inv_.env_flag = c.env;
    Result<v1::Account> got = SelectedAccount(inv_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.account;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.account << ": " << got.error().Text();
    EXPECT_EQ(got->name(), c.want);
  }
  // A service account is the account, without asking the backend.
  int before = engine_.calls;
  inv_.account.clear();
  inv_.service_account_qor = "qor_sa_1";
  Result<v1::Account> sa = SelectedAccount(inv_);
  ASSERT_TRUE(sa) << sa.error().Text();
  EXPECT_EQ(sa->name(), "qor_sa_1");
  EXPECT_EQ(sa->env(), "prod");
  EXPECT_EQ(engine_.calls, before);
}

TEST_F(AccountsTest, LoginAndProfileAccount) {
  const std::string configure =
      "Run qo aws configure dev --app <ref> to change it";
  inv_.account = "other";
  Status refused = LoginAccount(inv_, "aws", "dev", "ana", "prod");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "profile dev signs in as ana in prod. " + configure);
  inv_.account.clear();
  inv_.env_flag = "stg";
  inv_.machine = true;
  refused = LoginAccount(inv_, "aws", "dev", "ana", "prod");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "profile dev signs in as ana in prod. Run qo aws configure dev "
            "--app <ref> --machine to change it");
  inv_.machine = false;
  // Matching or absent options pin the invocation to the profile.
  inv_.account = "ana";
  inv_.env_flag.clear();
  ASSERT_TRUE(LoginAccount(inv_, "aws", "dev", "ana", "prod"));
  EXPECT_EQ(inv_.account, "ana");
  EXPECT_EQ(inv_.env_flag, "prod");
  // ProfileAccount takes the profile's account whatever --account says.
  inv_.account = "other";
  ASSERT_TRUE(ProfileAccount(inv_, "azure", "web", "ana", "stg"));
  EXPECT_EQ(inv_.account, "ana");
  EXPECT_EQ(inv_.env_flag, "stg");
  inv_.service_account_qor = "qor_sa_1";
  refused = ProfileAccount(inv_, "aws", "dev", "ana", "prod");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "profile dev signs in as ana, and QO_SERVICE_ACCOUNT names qor_sa_1: "
            "run qo aws configure dev --app <ref> with the service account");
  ASSERT_TRUE(ProfileAccount(inv_, "aws", "dev", "qor_sa_1", "prod"));
}

class LoginChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.in = std::make_shared<StringReader>("");
    sys_.err = std::make_shared<StringWriter>();
    sys_.terminal = [this] { return terminal_; };
    sys_.form = [this](const Context&, Form& form, Reader&, Writer&) -> Status {
      shown_ = form;
      if (pick_ >= 0) form.duration = form.choices.at(static_cast<size_t>(pick_));
      form.reason = "typed";
      return Ok();
    };
    cmd_.AddFlag(cli::Flag{.name = "duration"}, false);
    cmd_.AddFlag(cli::Flag{.name = "no-input", .kind = cli::Flag::kBool, .value = "false"}, false);
    inv_.sys = &sys_;
    inv_.cmd = &cmd_;
  }
  void Give(std::string_view name, std::string value) {
    cli::Flag* flag = cmd_.LookupFlag(name);
    flag->value = std::move(value);
    flag->changed = true;
  }

  frame::System sys_;
  cli::Command cmd_;
  frame::Invocation inv_;
  bool terminal_ = true;
  int pick_ = -1;
  std::optional<Form> shown_;
};

const DurationLimits kRange{"session_duration", minutes(15), hours(12), hours(1), false};

TEST_F(LoginChoicesTest, FormOnATerminal) {
  pick_ = 3;
  Result<LoginChoice> got = LoginChoices(inv_, "AWS profile dev", "arn:r", kRange);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(shown_);
  EXPECT_EQ(shown_->title, "AWS profile dev");
  EXPECT_EQ(shown_->detail, "arn:r");
  EXPECT_EQ(shown_->choices, Choices(minutes(15), hours(12)));
  EXPECT_EQ(got->duration, hours(2));
  EXPECT_EQ(got->reason, "typed");
}

TEST_F(LoginChoicesTest, WithoutAForm) {
  struct Case {
    std::string name;
    bool terminal;
    std::string duration, reason;
    bool no_input;
    DurationLimits limits;
    Duration want;
    std::string want_reason;
  };
  DurationLimits no_default = kRange;
  no_default.fallback = {};
  const DurationLimits fixed{"d", hours(8), hours(8), hours(8), true};
  const Case cases[] = {
      {"no terminal", false, "", "", false, kRange, hours(1), ""},
      {"reason given", true, "", "r", false, kRange, hours(1), "r"},
      {"no input", true, "2h", "", true, kRange, hours(2), ""},
      {"default is min", false, "", "", false, no_default, minutes(15), ""},
      {"fixed wins", false, "2h", "", false, fixed, hours(8), ""},
  };
  for (const Case& c : cases) {
    SetUp();
    cmd_.LookupFlag("duration")->changed = false;
    cmd_.LookupFlag("duration")->value.clear();
    cmd_.LookupFlag("no-input")->value = "false";
    inv_.reason_set = false;
    inv_.reason.clear();
    shown_.reset();
    terminal_ = c.terminal;
    if (!c.duration.empty()) Give("duration", c.duration);
    if (c.no_input) Give("no-input", "true");
    if (!c.reason.empty()) {
      inv_.reason = c.reason;
      inv_.reason_set = true;
    }
    Result<LoginChoice> got = LoginChoices(inv_, "t", "d", c.limits);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_FALSE(shown_) << c.name;
    EXPECT_EQ(got->duration, c.want) << c.name;
    EXPECT_EQ(got->reason, c.want_reason) << c.name;
  }
}

TEST_F(LoginChoicesTest, GivenOrFixedDurationShowsOnlyTheReason) {
  Give("duration", "2h");
  Result<LoginChoice> got = LoginChoices(inv_, "t", "", kRange);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(shown_);
  EXPECT_TRUE(shown_->choices.empty());
  EXPECT_EQ(got->duration, hours(2));

  cmd_.LookupFlag("duration")->changed = false;
  cmd_.LookupFlag("duration")->value.clear();
  shown_.reset();
  got = LoginChoices(inv_, "t", "", DurationLimits{"d", hours(8), hours(8), hours(8), true});
  ASSERT_TRUE(got);
  ASSERT_TRUE(shown_);
  EXPECT_TRUE(shown_->choices.empty());
  EXPECT_EQ(got->duration, hours(8));

  Give("duration", "-5m");
  got = LoginChoices(inv_, "t", "", kRange);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "--duration \"-5m\": want a duration such as 30m or 2h");

  // The form's failure is the sign-in's.
  Give("duration", "1h");
  sys_.form = [](const Context&, Form&, Reader&, Writer&) -> Status {
    return Failf("the form: end of input");
  };
  got = LoginChoices(inv_, "t", "", kRange);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the form: end of input");
}

}  // namespace
}  // namespace qo::integrations
