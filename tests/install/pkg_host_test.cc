// The real OS steps of the package actions, run for real (the tests run as
// root): a tool run as another user with only the given environment, the
// per-user unit removed as that user, and the runner's fixed search path.
#include "install/pkg_host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/pkg_systemd.h"
#include "install/support/pkg_fixture.h"
#include "platform/exec.h"

namespace qo::install {
namespace {

using ::testing::HasSubstr;

constexpr int kNobody = 65534;

class PkgHostTest : public PkgFixture {
 protected:
  void SetUp() override {
    PkgFixture::SetUp();
    ASSERT_EQ(::geteuid(), 0u) << "these tests change to another user: run as root";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    host_ = NewPkgHost();
    host_.log_file = [this](const scope::Paths&) -> Result<LogFile> {
      return LogFile{log_, [] {}};
    };
    Refresh();
  }
  // A folder that the user owns.
  std::string UserFolder(const std::string& name) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    return path;
  }
};

TEST_F(PkgHostTest, RunAsUserDropsToTheUserWithOnlyTheGivenEnvironment) {
  std::string out = UserFolder("out") + "/ids";
  ::setenv("QO_TEST_LEAK", "1", 1);
  Status ran = RunAsUser(
      Context::Background(), kNobody, kNobody,
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR=/run/user/65534"},
      "sh",
      {"-c", "id -u >" + out + "; id -g >>" + out + "; id -G >>" + out +
                 "; tr '\\0' '\\n' </proc/$$/environ >>" + out});
  ::unsetenv("QO_TEST_LEAK");
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ReadAll(out),
            "65534\n65534\n65534\n"
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
            "XDG_RUNTIME_DIR=/run/user/65534\n");

  // A failure names the tool and carries its output and exit status.
  Status failed = RunAsUser(Context::Background(), kNobody, kNobody, {}, "sh",
                            {"-c", "echo denied >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sh -c echo denied >&2; exit 3: exit status 3: denied");
  ASSERT_NE(As<platform::ExitStatus>(failed.error()), nullptr);
  EXPECT_EQ(As<platform::ExitStatus>(failed.error())->code, 3);

  // It ends with the context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Status slept = RunAsUser(ctx, kNobody, kNobody, {}, "sleep", {"30"});
  cancel();
  ASSERT_FALSE(slept);
  EXPECT_THAT(slept.error().Text(), HasSubstr("signal: Killed"));
  EXPECT_FALSE(RunAsUser(Context::Background(), kNobody, kNobody, {}, "no-such-tool", {}));
}

TEST_F(PkgHostTest, TheUsersOwnUnitIsRemovedAsTheUser) {
  std::string home = UserFolder("home");
  std::string units = home + "/.config/systemd/user";
  auto as_user = [&](const std::string& cmd) {
    ASSERT_TRUE(RunAsUser(Context::Background(), kNobody, kNobody,
                          {"PATH=/usr/bin:/bin"}, "sh", {"-c", cmd}));
  };
  Result<PkgRun> run = NewPkgRun(inv_);
  ASSERT_TRUE(run) << run.error().Text();
  run->OpenLog();
  SystemdActions actions(*run);

  // The unit and its link go.
  as_user("mkdir -p " + units + "/default.target.wants && echo x >" + units +
          "/quellora.service && ln -s ../quellora.service " + units +
          "/default.target.wants/quellora.service");
  actions.RemoveUserUnit(Context::Background(), home, kNobody);
  EXPECT_FALSE(fs::exists(fs::symlink_status(units + "/quellora.service")));
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(units + "/default.target.wants/quellora.service")));

  // A unit that is a link to root's file loses only the link.
  std::string roots = dir_ + "/roots-file";
  WriteAll(roots, "keep");
  as_user("ln -s " + roots + " " + units + "/quellora.service");
  actions.RemoveUserUnit(Context::Background(), home, kNobody);
  EXPECT_FALSE(fs::exists(fs::symlink_status(units + "/quellora.service")));
  EXPECT_EQ(ReadAll(roots), "keep");

  // A unit folder that links to root's folder: the user cannot delete there.
  std::string root_dir = dir_ + "/roots-units";
  WriteAll(root_dir + "/quellora.service", "keep");
  ASSERT_EQ(::chmod(root_dir.c_str(), 0755), 0);
  as_user("rm -rf " + units + " && ln -s " + root_dir + " " + units);
  log_->clear();
  actions.RemoveUserUnit(Context::Background(), home, kNobody);
  EXPECT_EQ(ReadAll(root_dir + "/quellora.service"), "keep");
  EXPECT_TRUE(Logged("WARN", "left a per-user unit alone")) << log_->str();
}

// As root the runner takes its tools from the fixed folders only, and the
// child's PATH is that list alone.
TEST_F(PkgHostTest, AsRootTheRunnerUsesTheFixedPath) {
  std::string fake = dir_ + "/fakebin";
  WriteAll(fake + "/true", "#!/bin/sh\nexit 9\n");
  ASSERT_EQ(::chmod((fake + "/true").c_str(), 0755), 0);
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (fake + ":" + old_path).c_str(), 1);
  platform::ExecRunner as_root(true);
  platform::ExecRunner plain(false);
  Status root_true = as_root.Run(Context::Background(), "true", {});
  Status plain_true = plain.Run(Context::Background(), "true", {});
  Status path = as_root.Run(Context::Background(), "sh", {"-c", "echo \"$PATH\"; exit 1"});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(root_true) << root_true.error().Text();
  EXPECT_FALSE(plain_true);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(),
            "sh -c echo \"$PATH\"; exit 1: exit status 1: /usr/sbin:/usr/bin:/sbin:/bin");
  ASSERT_NE(As<platform::ExitStatus>(path.error()), nullptr);
  EXPECT_EQ(As<platform::ExitStatus>(path.error())->code, 1);
}

TEST_F(PkgHostTest, ThePkgLogIsPrivateAndAppended) {
  scope::Paths machine;
  machine.log_file = dir_ + "/logs/daemon.log";
  for (int i = 0; i < 2; ++i) {
    Result<LogFile> log = OpenPkgLog(machine);
    ASSERT_TRUE(log) << log.error().Text();
    ASSERT_TRUE(log->writer->Write("line\n"));
    log->close();
  }
  std::string path = dir_ + "/logs/pkg.log";
  EXPECT_EQ(ReadAll(path), "line\nline\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // A link in its place is not followed.
  fs::remove(path);
  fs::create_symlink(dir_ + "/elsewhere", path);
  EXPECT_FALSE(OpenPkgLog(machine));
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  EXPECT_EQ(host_.file_owner(dir_ + "/logs"), 0);
  EXPECT_EQ(host_.user_gid(kNobody), kNobody);
  EXPECT_FALSE(host_.user_gid(987654));
}

}  // namespace
}  // namespace qo::install
