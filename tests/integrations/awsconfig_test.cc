#include "integrations/awsconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/timefmt.h"
#include "integrations/support/tools.h"

namespace qo::integrations {
namespace {

using ::qo::testing::ReadAll;
using ::qo::testing::TempDir;
using ::qo::testing::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kCommand = "/usr/bin/qo aws credential-process dev";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".qo-backup-") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// What the AWS CLI reads from the file.
std::string AWSGet(const std::string& config, const std::string& key,
                   const std::string& profile) {
  qo::testing::RunResult r = qo::testing::Run(
      {"/usr/bin/env", "-i", "HOME=/nonexistent", "AWS_CONFIG_FILE=" + config,
       "AWS_EC2_METADATA_DISABLED=true", "/usr/bin/aws", "configure", "get", key,
       "--profile", profile});
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return r.exit_code == 0 ? out : "<exit " + std::to_string(r.exit_code) + ">";
}

TEST(AWSConfigTest, Quoting) {
  EXPECT_EQ(ShellQuote("/usr/local/bin/qo-develop:1.2"), "/usr/local/bin/qo-develop:1.2");
  EXPECT_EQ(ShellQuote("/tmp/x y/qo"), "\"/tmp/x y/qo\"");
  EXPECT_EQ(ShellQuote(R"(C:\Program Files\qo.exe)"), R"("C:\\Program Files\\qo.exe")");
  EXPECT_EQ(ShellQuote("a\"$`b"), R"("a\"\$\`b")");
  EXPECT_EQ(CredentialProcess("/tmp/x y/qo", "dev", true),
            "\"/tmp/x y/qo\" aws credential-process dev --machine");
  EXPECT_EQ(ConfigPath("/home/a", [](std::string_view) { return ""; }), "/home/a/.aws/config");
  EXPECT_EQ(ConfigPath("/home/a", [](std::string_view n) {
              return n == "AWS_CONFIG_FILE" ? "/etc/aws" : "";
            }),
            "/etc/aws");
  EXPECT_EQ(SectionName(" [ profile  dev ] "), "dev");
  EXPECT_EQ(SectionName("[default]"), "default");
  EXPECT_EQ(SectionName("[sso-session x]"), "[sso-session x]");
  EXPECT_EQ(KeyOf("  role_arn = x"), "");
  EXPECT_EQ(KeyOf("Credential_Process=old"), "credential_process");
}

TEST(AWSConfigTest, NewFile) {
  TempDir tmp;
  std::string path = tmp / "home/.aws/config";
  Time now = *ParseRFC3339("2026-01-02T03:04:05Z");
  Result<ConfigChanges> got = WriteConfig({path, "dev", kCommand, "us-east-2", now});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(got->changes, ElementsAre("added [profile dev] to " + path));
  EXPECT_EQ(ReadAll(path),
            "[profile dev]\n# Added by qo aws configure\ncredential_process = " + kCommand +
                "\nregion = us-east-2\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp / "home/.aws"), 0700u);
  EXPECT_EQ(AWSGet(path, "credential_process", "dev"), kCommand);
  EXPECT_EQ(AWSGet(path, "region", "dev"), "us-east-2");

  // Again: nothing changes, nothing is written, no backup.
  struct stat before {};
  ::stat(path.c_str(), &before);
  got = WriteConfig({path, "dev", kCommand, "us-east-2", now});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->changes.empty());
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(Backups(tmp / "home/.aws").empty());
}

TEST(AWSConfigTest, Edits) {
  struct Case {
    std::string name, before, profile, region;
    std::string after;                  // "" : unchanged
    std::vector<std::string> changes;   // without the backup line
    std::vector<std::string> warnings;  // keys warned about
  };
  const std::string want = "credential_process = " + kCommand + "\n";
  const Case cases[] = {
      {"crlf without final line end", "[profile a]\r\nregion = x", "dev", "",
       "[profile a]\r\nregion = x\n\n[profile dev]\n# Added by qo aws configure\n" + want,
       {"added [profile dev] to "}, {}},
      {"only spaces differ", "[profile dev]\ncredential_process = " + kCommand + "  \r\n", "dev",
       "", "", {}, {}},
      {"other case replaced", "[profile dev]\nCredential_Process=old\nregion = eu-west-1\n",
       "dev", "us-east-2", "[profile dev]\n" + want + "region = eu-west-1\n",
       {"replaced credential_process in [profile dev] of "}, {}},
      {"spaced header, second left alone",
       "[ profile  dev ]\nx = 1\n[profile dev]\ncredential_process = other\n", "dev", "us-east-2",
       "[ profile  dev ]\nregion = us-east-2\n# Added by qo aws configure\n" + want +
           "x = 1\n[profile dev]\ncredential_process = other\n",
       {"added credential_process in [profile dev] of "}, {}},
      {"header on the last line without a line end", "[profile dev]", "dev", "",
       "[profile dev]\n# Added by qo aws configure\n" + want,
       {"added credential_process in [profile dev] of "}, {}},
      {"only the region", "[profile dev]\n" + want, "dev", "us-east-2",
       "[profile dev]\nregion = us-east-2\n" + want, {"added region in [profile dev] of "}, {}},
      {"shadowing keys", "[profile dev]\naws_access_key_id = A\nsso_session = s\n  role_arn = x\n",
       "dev", "",
       "[profile dev]\n# Added by qo aws configure\n" + want +
           "aws_access_key_id = A\nsso_session = s\n  role_arn = x\n",
       {"added credential_process in [profile dev] of "},
       {"aws_access_key_id", "sso_session"}},
      {"the later default", "[default]\nregion = x\n\n[profile default]\nregion = y\n", "default",
       "", "[default]\nregion = x\n\n[profile default]\n# Added by qo aws configure\n" +
               want + "region = y\n",
       {"added credential_process in [default] of "}, {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string path = tmp / "config";
    WriteAll(path, c.before);
    ::chmod(path.c_str(), 0640);
    Time now = *ParseRFC3339("2026-01-02T03:04:05Z");
    Result<ConfigChanges> got = WriteConfig({path, c.profile, kCommand, c.region, now});
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> warned;
    for (const std::string& w : got->warnings) {
      EXPECT_THAT(w, HasSubstr("so the AWS tools may not use qo's credentials. Remove it"));
      warned.push_back(w.substr(std::string("profile " + c.profile + " also sets ").size(),
                                w.find(',') - std::string("profile " + c.profile + " also sets ").size()));
    }
    EXPECT_EQ(warned, c.warnings) << c.name;
    if (c.after.empty()) {
      EXPECT_TRUE(got->changes.empty()) << c.name;
      EXPECT_EQ(ReadAll(path), c.before) << c.name;
      EXPECT_TRUE(Backups(tmp.str()).empty()) << c.name;
      continue;
    }
    EXPECT_EQ(ReadAll(path), c.after) << c.name;
    EXPECT_EQ(ModeOf(path), 0640u) << c.name;
    ASSERT_EQ(got->changes.size(), 2u) << c.name;
    EXPECT_EQ(got->changes[0], c.changes[0] + path) << c.name;
    std::vector<std::string> backups = Backups(tmp.str());
    ASSERT_EQ(backups.size(), 1u) << c.name;
    EXPECT_EQ(got->changes[1], "backup: " + backups[0]) << c.name;
    EXPECT_THAT(backups[0], HasSubstr(".qo-backup-2026"));
    EXPECT_EQ(ReadAll(backups[0]), c.before) << c.name;
    EXPECT_EQ(ModeOf(backups[0]), 0600u) << c.name;
    // The AWS CLI lets a later section of the same profile win.
    if (c.name.find("second") == std::string::npos) {
      EXPECT_EQ(AWSGet(path, "credential_process", c.profile), kCommand) << c.name;
    }
  }
}

TEST(AWSConfigTest, Outputs) {
  aws::Credentials c;
  c.access_key_id = "ASIA1";
  c.secret_access_key = "s'e";
  c.session_token = "t";
  c.expiration = *ParseRFC3339("2026-01-02T05:00:00.7Z");
  EXPECT_EQ(*CredentialProcessOutput(c),
            "{\"Version\":1,\"AccessKeyId\":\"ASIA1\",\"SecretAccessKey\":\"s'e\","
            "\"SessionToken\":\"t\",\"Expiration\":\"2026-01-02T05:00:00Z\"}\n");
  EXPECT_EQ(*EnvLines("sh", c),
            "export AWS_ACCESS_KEY_ID='ASIA1'\nexport AWS_SECRET_ACCESS_KEY='s'\\''e'\n"
            "export AWS_SESSION_TOKEN='t'\nexport AWS_CREDENTIAL_EXPIRATION='2026-01-02T05:00:00Z'\n");
  EXPECT_THAT(*EnvLines("fish", c), HasSubstr("set -gx AWS_SECRET_ACCESS_KEY 's\\'e';\n"));
}

}  // namespace
}  // namespace qo::integrations
