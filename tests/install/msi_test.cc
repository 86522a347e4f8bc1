// The Windows Installer's actions on a Windows seam with a recording host:
// the order of the steps, the refusal of an install folder that others can
// change, and the uninstall of nothing.
#include "install/msi.h"

#include "base/strings.h"
#include "daemon/service/task.h"
#include "install/support/pkg_fixture.h"

namespace qo::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Recorder {
  std::vector<std::string> calls;
  std::optional<Error> user_tasks_error;
  std::vector<std::string> user_tasks;
  std::map<std::string, std::string> task_failures;
  bool installed = false;
};

class FakeService : public MSIService {
 public:
  FakeService(std::shared_ptr<Recorder> r, service::ServiceConfig cfg)
      : r_(std::move(r)), cfg_(std::move(cfg)) {}
  Status Disable(const Context&) override {
    r_->calls.push_back("service disable");
    return Ok();
  }
  Status Enable(const Context&) override {
    r_->calls.push_back("service enable " + cfg_.account + " " + cfg_.exe + " " +
                        Join(cfg_.args, " "));
    return Ok();
  }
  Result<bool> Installed() override {
    r_->calls.push_back("service installed");
    return r_->installed;
  }

 private:
  std::shared_ptr<Recorder> r_;
  service::ServiceConfig cfg_;
};

class FakeTasks : public MSITasks {
 public:
  explicit FakeTasks(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Status Delete(const Context&, std::string_view name) override {
    r_->calls.push_back("task delete " + std::string(name));
    auto it = r_->task_failures.find(std::string(name));
    if (it != r_->task_failures.end()) return Fail(Error::New(it->second));
    return Ok();
  }
  Status Register(const Context&, std::string_view folder, std::string_view name,
                  std::string_view xml) override {
    r_->calls.push_back("task register " + std::string(folder) + " " +
                        std::string(name));
    registered = std::string(xml);
    return Ok();
  }
  Result<std::vector<std::string>> UserTasks(const Context&) override {
    r_->calls.push_back("task list");
    if (r_->user_tasks_error) return Fail(*r_->user_tasks_error);
    return r_->user_tasks;
  }
  std::string registered;

 private:
  std::shared_ptr<Recorder> r_;
};

class MSITest : public PkgFixture {
 protected:
  void SetUp() override {
    PkgFixture::SetUp();
    sys_.goos = "windows";
    sys_.sid = "S-1-5-18";
    vars_ = {{"ProgramData", "C:\\ProgramData"}};
    exe_ = "C:\\Program Files\\Quellora\\qo\\qo.exe";
    tasks_ = std::make_shared<FakeTasks>(rec_);
    msi_.service = [this](const service::ServiceConfig& cfg) {
      rec_->calls.push_back("service for " + cfg.name);
      return std::unique_ptr<MSIService>(new FakeService(rec_, cfg));
    };
    msi_.tasks = tasks_;
    msi_.stop_under = [this](std::string_view folder) -> Result<std::vector<int>> {
      rec_->calls.push_back("stop under " + std::string(folder));
      return std::vector<int>{};
    };
    msi_.prepare_dirs = [this](const scope::Paths&) {
      rec_->calls.push_back("prepare dirs");
      return Ok();
    };
    msi_.wait_service = [this](const Context&, const scope::Paths&) {
      rec_->calls.push_back("wait service");
      return Ok();
    };
    msi_.log_file = [this](const scope::Paths&) -> Result<LogFile> {
      rec_->calls.push_back("log");
      return LogFile{log_, [] {}};
    };
    sys_.untrusted_writers =
        [this](std::string_view path) -> Result<std::vector<fsutil::Writer>> {
      rec_->calls.push_back("writers " + std::string(path));
      return writers_;
    };
    sys_.msi = std::make_shared<const MSIHost>(msi_);
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeTasks> tasks_;
  MSIHost msi_;
  std::vector<fsutil::Writer> writers_;
};

TEST_F(MSITest, NotElevatedIsRefusedBeforeAnyStep) {
  sys_.admin = false;
  for (auto run : {RunMSIInstall, RunMSIUninstall, RunMSIUndoInstall}) {
    Status refused = run(inv_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "qo msi needs an administrator: the MSI runs it as SYSTEM");
  }
  EXPECT_THAT(rec_->calls, IsEmpty());
  EXPECT_EQ(log_->str(), "");
  sys_.goos = "linux";
  EXPECT_EQ(RunMSIInstall(inv_).error().Text(), "qo msi runs on Windows only");
}

TEST_F(MSITest, InstallInOrder) {
  rec_->user_tasks = {"Quellora-S-1-5-21-1-2-3-1001"};
  Status installed = RunMSIInstall(inv_);
  ASSERT_TRUE(installed) << installed.error().Text();
  std::string daemon = "C:\\Program Files\\Quellora\\qo\\qo-daemon.exe";
  EXPECT_THAT(rec_->calls,
              ElementsAre("prepare dirs", "log", "writers " + daemon, "task list",
                          "task delete Quellora-S-1-5-21-1-2-3-1001",
                          "service for QuelloraMachine",
                          "service enable NT SERVICE\\QuelloraMachine " + daemon +
                              " daemon run --machine",
                          "wait service",
                          "task register C:\\ProgramData\\Quellora\\qo Quellora"));
  EXPECT_EQ(tasks_->registered, service::AllUsersTaskXML(daemon));
  const LogLine* done = Find("installed");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->fields, Json({{"service", "QuelloraMachine"}, {"task", "Quellora"}}));
}

TEST_F(MSITest, AnInstallFolderOthersCanChangeIsRefused) {
  writers_ = {{"C:\\Program Files\\Quellora\\qo", "S-1-5-21-9-9-9-1001", "HOST\\alice"}};
  Status refused = RunMSIInstall(inv_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the machine service would run C:\\Program "
            "Files\\Quellora\\qo\\qo-daemon.exe, which these accounts can change: "
            "HOST\\alice (C:\\Program Files\\Quellora\\qo): install qo under "
            "C:\\Program Files, or with the MSI");
  const LogLine* line = Find(
      "install refused: accounts other than administrators can change the "
      "install folder");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_EQ(line->fields["writer_sids"], Json::array({"S-1-5-21-9-9-9-1001"}));
  for (const std::string& call : rec_->calls) {
    EXPECT_EQ(call.find("service"), std::string::npos) << call;
    EXPECT_EQ(call.find("task"), std::string::npos) << call;
  }
}

TEST_F(MSITest, UninstallOfNothing) {
  rec_->task_failures["Quellora"] = "ERROR: The system cannot find the file specified.";
  ASSERT_TRUE(RunMSIUninstall(inv_));
  const LogLine* none = Find("no task removed");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->fields["task"], "Quellora");
  const LogLine* done = Find("uninstalled");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->fields, Json({{"ended_pids", Json::array()}}));
  EXPECT_THAT(rec_->calls,
              ElementsAre("prepare dirs", "log", "service for QuelloraMachine",
                          "service installed", "task delete Quellora", "task list",
                          "stop under C:\\Program Files\\Quellora\\qo"));

  // Undo leaves the users' tasks and the processes alone.
  rec_->calls.clear();
  rec_->installed = true;
  ASSERT_TRUE(RunMSIUndoInstall(inv_));
  EXPECT_THAT(rec_->calls,
              ElementsAre("prepare dirs", "log", "service for QuelloraMachine",
                          "service installed", "service disable",
                          "task delete Quellora"));
}

}  // namespace
}  // namespace qo::install
