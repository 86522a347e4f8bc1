// A full disk under the state folder while sessions are refreshed, end to
// end against the local fake: the command whose refresh cannot be saved
// fails naming the write, the rotated tokens are not lost, and once there is
// space again the next command works without signing in again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = tmp_.Join("state");
    std::filesystem::create_directory(state_);
    const int uid = RunsAsOtherUser() ? kOtherUid : static_cast<int>(::getuid());
    const std::string mount = "mount -t tmpfs -o size=1m,mode=0700,uid=" +
                              std::to_string(uid) + ",gid=" + std::to_string(uid) +
                              " tmpfs " + state_;
    ASSERT_EQ(std::system(mount.c_str()), 0) << mount << ": this test needs root";
    mounted_ = true;
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) {
      return Dev(std::move(args));
    });
    // Sessions and service tokens last 15 s: each use of the session
    // refreshes it first.
    fake_.Control("POST", "/auth/lifetimes", {{"session", 15}, {"service", 15}});
    QoResult login = Dev({"auth", "login", "--device-code"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
  void TearDown() override {
    (void)Dev({"daemon", "stop"});
    if (mounted_) (void)std::system(("umount -l " + state_).c_str());
  }

  QoResult Dev(std::vector<std::string> args) {
    return RunQoDevelop(args, {{"HOME", home_.path()},
                               {"USER", "dev"},
                               {"QO_STATE_DIR", state_}});
  }

  // Fills the state folder's file system to its last byte.
  void Fill() {
    std::ofstream filler(state_ + "/filler", std::ios::binary);
    std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) {
    }
    filler.close();
    std::ofstream small(state_ + "/filler2", std::ios::binary);
    while (small.put('x')) {
    }
  }

  TempDir tmp_;
  TempDir home_;
  std::string state_;
  bool mounted_ = false;
  FakeService fake_;
};

TEST_F(FullDiskTest, ARefreshThatCannotBeSavedLosesNoToken) {
  const std::string ref = std::string(kVault) + "/open/plain";
  QoResult first = Dev({"vault", "secret", "get", ref});
  ASSERT_EQ(first.code, 0) << first.err;

  Fill();
  std::this_thread::sleep_for(std::chrono::seconds(17));
  QoResult full = Dev({"vault", "secret", "get", ref});
  EXPECT_EQ(full.code, 1) << full.out;
  std::string err = full.err;
  for (char& c : err) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(err, HasSubstr("no space left on device"));

  std::filesystem::remove(state_ + "/filler");
  std::filesystem::remove(state_ + "/filler2");
  QoResult again = Dev({"vault", "secret", "get", ref});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "{\"value\":\"nothing to hide\"}\n");

  // Every refresh presented a refresh token that had not been used before.
  std::multiset<std::string> presented;
  for (const auto& call : fake_.Calls("/authn/exchange")) {
    if (call["form"].value("grant_type", "") != "refresh_token") continue;
    const std::string token = call["form"].value("refresh_token", "");
    EXPECT_EQ(presented.count(token), 0u) << "a used refresh token came back";
    presented.insert(token);
  }
  EXPECT_GE(presented.size(), 2u);
}

}  // namespace
}  // namespace qo::testing
