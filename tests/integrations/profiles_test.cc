#include "integrations/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "integrations/form.h"
#include "integrations/support/tools.h"

namespace qo::integrations {
namespace {

using ::qo::testing::ReadAll;
using ::qo::testing::TempDir;
using ::qo::testing::WriteAll;
using ::testing::HasSubstr;
using namespace std::chrono;

TEST(ProfileNamesTest, Rules) {
  for (std::string ok : {std::string("a"), std::string(64, 'x'),
                         std::string("web-1.prod_x"), std::string("9")}) {
    EXPECT_TRUE(CheckName(ok)) << ok;
  }
  for (std::string bad : {std::string(""), std::string("-a"), std::string(".a"),
                          std::string(65, 'x'), std::string("a b"),
                          std::string("a/b"), std::string("é")}) {
    Status checked = CheckName(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_THAT(checked.error().Text(),
                HasSubstr(": use 1 to 64 letters, digits, dots, dashes or "
                          "underscores"));
  }
  EXPECT_EQ(CheckName("a b").error().Text(),
            "profile name \"a b\": use 1 to 64 letters, digits, dots, dashes "
            "or underscores");
}

TEST(ProfileFilesTest, ReadingSavingAndCase) {
  TempDir tmp;
  std::string path = tmp / "cfg/aws-profiles.json";
  EXPECT_EQ(ProfilesFileBeside(tmp / "cfg/config.jsonc", "aws"), path);
  // Missing, empty and null read as none.
  EXPECT_TRUE(ReadProfiles(path)->empty());
  std::filesystem::create_directories(tmp / "cfg");
  for (std::string text : {"{}", "{\"profiles\": null}", "{\"profiles\": {}}"}) {
    WriteAll(path, text);
    Result<std::map<std::string, Json>> read = ReadProfiles(path);
    ASSERT_TRUE(read) << text;
    EXPECT_TRUE(read->empty()) << text;
  }
  WriteAll(path, "not json");
  Result<std::map<std::string, Json>> bad = ReadProfiles(path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("parsing " + path + ": "));
  std::filesystem::remove(path);

  Profiles profiles{path};
  Profile dev{"Dev", "prod", "ana", "v/apps/aws", "vlt_1", "nd_1", "us-east-2",
              "arn:aws:iam::1:role/r"};
  ASSERT_TRUE(profiles.Put(dev));
  Profile zeta = dev;
  zeta.name = "zeta";
  zeta.role_arn = "";
  ASSERT_TRUE(profiles.Put(zeta));
  Profile alpha = dev;
  alpha.name = "alpha";
  ASSERT_TRUE(profiles.Put(alpha));
  // Another case of a saved name is refused; the same name replaces.
  Profile lower = dev;
  lower.name = "dev";
  Status refused = profiles.Put(lower);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "profile dev differs from profile Dev only in case, and qo keeps "
            "their sessions in one file: use Dev or another name");
  dev.region = "eu-west-1";
  ASSERT_TRUE(profiles.Put(dev));

  std::string text = ReadAll(path);
  EXPECT_EQ(text.back(), '\n');
  // Sorted by name (bytes: upper case first), members in record order,
  // empty strings written.
  EXPECT_LT(text.find("\"Dev\""), text.find("\"alpha\""));
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_THAT(text, HasSubstr("    \"zeta\": {\n      \"env\": \"prod\",\n"
                              "      \"account\": \"ana\",\n"));
  EXPECT_THAT(text, HasSubstr("\"role_arn\": \"\"\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<Profile> got = profiles.Get("Dev");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->name, "Dev");
  EXPECT_EQ(got->region, "eu-west-1");
  EXPECT_EQ(got->role_arn, "arn:aws:iam::1:role/r");
  Result<Profile> miss = profiles.Get("dev");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(),
            "no AWS profile \"dev\": run qo aws configure dev --app <ref>");

  // Members match ignoring case; unknown ones are ignored.
  WriteAll(path, R"({"PROFILES": {"x": {"ENV": "dev", "Role_Arn": "r", "other": 1}}})");
  Result<Profile> loose = profiles.Get("x");
  ASSERT_TRUE(loose) << loose.error().Text();
  EXPECT_EQ(loose->env, "dev");
  EXPECT_EQ(loose->role_arn, "r");
}

TEST(FormTest, FormatsAndChoices) {
  EXPECT_EQ(Format(minutes(29) + seconds(40)), "30m");
  EXPECT_EQ(Format(minutes(60)), "1h");
  EXPECT_EQ(Format(hours(12) + minutes(30)), "12h30m");
  EXPECT_EQ(Format(minutes(90)), "1h30m");
  EXPECT_EQ(Format(minutes(45)), "45m");
  auto texts = [](std::vector<Duration> ds) {
    std::vector<std::string> out;
    for (Duration d : ds) out.push_back(Format(d));
    return out;
  };
  EXPECT_THAT(texts(Choices(minutes(15), hours(12))),
              ::testing::ElementsAre("15m", "30m", "1h", "2h", "4h", "8h", "12h"));
  EXPECT_THAT(texts(Choices(hours(1), hours(3))),
              ::testing::ElementsAre("1h", "2h", "3h"));
  EXPECT_THAT(texts(Choices(hours(1), hours(1))), ::testing::ElementsAre("1h"));
  EXPECT_THAT(texts(Choices(minutes(10), minutes(45))),
              ::testing::ElementsAre("10m", "15m", "30m", "45m"));
  EXPECT_TRUE(ShowForm(true, false, false));
  EXPECT_FALSE(ShowForm(true, true, false));
  EXPECT_FALSE(ShowForm(true, false, true));
  EXPECT_FALSE(ShowForm(false, false, false));
}

TEST(FormTest, DurationFlags) {
  EXPECT_EQ(*DurationFlag("duration", "", minutes(30)), minutes(30));
  EXPECT_EQ(*DurationFlag("duration", "1h30m", minutes(30)), minutes(90));
  for (std::string bad : {"-5m", "soon", "5"}) {
    Result<Duration> d = DurationFlag("duration", bad, minutes(30));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Text(),
              "--duration \"" + bad + "\": want a duration such as 30m or 2h");
  }
}

TEST(FormTest, RunsLineByLine) {
  struct Case {
    std::string name;
    std::vector<Duration> choices;
    Duration preselected;
    std::string input;
    Duration want;
    std::string reason;
    std::string error;  // "" : completes
  };
  const std::vector<Duration> steps = Choices(hours(1), hours(12));
  const Case cases[] = {
      {"enter keeps", steps, hours(2), "\n  deploy fix  \n", hours(2), "deploy fix", ""},
      {"pick", steps, hours(2), "4\nr\n", hours(8), "r", ""},
      {"bad then good", steps, hours(2), "0\nx\n99\n1\n\n", hours(1), "", ""},
      {"not a choice", steps, minutes(30), "\nr\n", hours(1), "r", ""},
      {"one choice", {hours(1)}, hours(1), "why\n", hours(1), "why", ""},
      {"no input", steps, hours(2), "", hours(2), "", "the form: end of input"},
      {"no reason line", steps, hours(2), "1\n", hours(1), "", "the form: end of input"},
      {"long reason", {}, hours(1), std::string(501, 'r') + "\nok\n", hours(1), "ok", ""},
  };
  for (const Case& c : cases) {
    Form form{"AWS profile dev", "arn:aws:iam::1:role/r", c.choices, c.preselected, ""};
    StringReader in(c.input);
    StringWriter out;
    Status ran = integrations::Run(Context::Background(), form, in, out);
    if (!c.error.empty()) {
      ASSERT_FALSE(ran) << c.name;
      EXPECT_EQ(ran.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().Text();
    EXPECT_EQ(form.duration, c.want) << c.name;
    EXPECT_EQ(form.reason, c.reason) << c.name;
    EXPECT_THAT(out.str(), HasSubstr("Reason\n  Approvers see it. Leave it empty to give none.\n"));
    if (c.choices.size() >= 2) {
      EXPECT_THAT(out.str(), HasSubstr("How long do you need access to AWS "
                                       "profile dev?\n  arn:aws:iam::1:role/r\n"
                                       "  1) 1h"));
    } else {
      EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("How long"))) << c.name;
    }
  }
  // A 500-character reason is taken whole.
  Form form{"x", "", {}, hours(1), ""};
  StringReader in(std::string(500, 'r') + "\n");
  StringWriter out;
  ASSERT_TRUE(integrations::Run(Context::Background(), form, in, out));
  EXPECT_EQ(form.reason.size(), 500u);
}

}  // namespace
}  // namespace qo::integrations
