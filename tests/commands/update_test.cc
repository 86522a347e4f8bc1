// qo update names the installer of this copy and its update step, from the
// files below the seam's root and rpm's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "commands/runs.h"
#include "frame/invocation.h"

namespace qo::commands {
namespace {

namespace fs = std::filesystem;

// Fails the command lines it is told to: with an exit status, or as a tool
// that could not be run.
class Runner : public platform::Runner {
 public:
  Status Run(const Context&, std::string_view name,
             const std::vector<std::string>& args) override {
    std::string line(name);
    for (const std::string& arg : args) line += " " + arg;
    calls.push_back(line);
    if (auto it = exits.find(line); it != exits.end()) {
      return Fail(Error::New(line + ": exit status " + std::to_string(it->second))
                      .WithPayload(platform::ExitStatus{it->second}));
    }
    if (missing) return Fail(Error::New(line + ": rpm is not in PATH"));
    return Ok();
  }
  std::vector<std::string> calls;
  std::map<std::string, int> exits;
  bool missing = false;
};

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "";
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    sys_.out = out_;
    sys_.err = out_;
    sys_.root = root_;
    sys_.getenv = [](std::string_view) { return std::string(); };
    sys_.executable = [this]() -> Result<std::string> { return exe_; };
    sys_.runner = runner_;
    inv_.sys = &sys_;
    inv_.ctx = Context::Background();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Update() {
    Status result = RunUpdate(inv_, {});
    EXPECT_FALSE(result);
    EXPECT_EQ(out_->str(), "");
    return result ? "" : result.error().Text();
  }

  std::string root_, exe_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
  frame::System sys_;
  frame::Invocation inv_;
};

TEST_F(UpdateTest, TheLinuxPackages) {
  exe_ = root_ + "/usr/bin/qo";
  Touch(exe_);
  Touch(root_ + "/usr/lib/systemd/system/quellora-machine.service");
  Touch(root_ + "/var/lib/dpkg/info/quellora-headless.list");
  EXPECT_EQ(Update(),
            "this qo comes from the Quellora deb: run sudo apt-get update && "
            "sudo apt-get install quellora-headless");
  EXPECT_TRUE(runner_->calls.empty());

  fs::remove_all(root_ + "/var/lib/dpkg");
  fs::create_directories(root_ + "/var/lib/rpm");
  runner_->exits["rpm -qf /usr/bin/qo"] = 1;
  EXPECT_EQ(Update(),
            "this qo comes from the Quellora tarball: run curl -fLO "
            "https://get.quellora.com/qo/latest/linux-headless-amd64 && sudo tar "
            "-xzf linux-headless-amd64 -C / --strip-components=1 && sudo qo pkg "
            "install");
  EXPECT_EQ(runner_->calls, std::vector<std::string>{"rpm -qf /usr/bin/qo"});
  const std::string rpm =
      "this qo comes from the Quellora rpm: run sudo dnf upgrade --refresh "
      "quellora-headless";
  runner_->exits.clear();
  EXPECT_EQ(Update(), rpm);
  runner_->missing = true;
  EXPECT_EQ(Update(), rpm);
}

TEST_F(UpdateTest, OtherHostsAndCopies) {
  sys_.goos = "darwin";
  exe_ = root_ + "/Library/Quellora/bin/qo";
  Touch(exe_);
  EXPECT_EQ(Update(),
            "this qo comes from the Quellora installer: download and open "
            "https://get.quellora.com/qo/latest/macos");
  fs::create_directories(root_ + "/usr/local/Caskroom/quellora");
  EXPECT_EQ(Update(),
            "this qo comes from the Homebrew cask: run brew upgrade --cask quellora");

  sys_.goos = "freebsd";
  EXPECT_EQ(Update(),
            "qo cannot tell what installed it. To update, build it again: "
            "Quellora publishes no qo for freebsd/amd64");

  sys_.goos = "linux";
  sys_.goarch = "arm64";
  exe_ = root_ + "/somewhere/qo";
  Touch(exe_);
  EXPECT_EQ(Update(),
            "qo cannot tell what installed it. To update, download the newest qo "
            "from https://get.quellora.com/qo/latest/linux-headless-arm64");

  sys_.goos = "windows";
  sys_.goarch = "amd64";
  sys_.getenv = [this](std::string_view name) {
    return name == "ProgramFiles" ? root_ + "/pf" : std::string();
  };
  exe_ = root_ + "/pf/Quellora/qo/qo.exe";
  Touch(exe_);
  EXPECT_EQ(Update(),
            "this qo comes from the Quellora installer: download and open "
            "https://get.quellora.com/qo/latest/windows-amd64");
}

}  // namespace
}  // namespace qo::commands
