// The az driver for root: az looked for only in the system folders, never
// on the caller's PATH, and run with those folders as its PATH.
#include "commands/az.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "frame/system.h"

namespace qo::commands {
namespace {

namespace fs = std::filesystem;
namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

class AzForRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qo-az-root-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // az only in /opt/a, which the caller's PATH names.
    Stub("/opt/a/az");
    sys_.goos = "linux";
    sys_.admin = true;
    sys_.root = root_;
    sys_.err = err_;
    sys_.look_path = [this](std::string_view) -> Result<std::string> {
      return root_ + "/opt/a/az";
    };
    inv_.sys = &sys_;
    inv_.ctx = Context::Background();
    session_.set_client_id("client-1");
    session_.set_tenant_id("tenant-1");
    session_.set_token_file(root_ + "/ent.jwt");
    std::ofstream(root_ + "/ent.jwt") << "a.b.c";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // An az that records its PATH and arguments.
  void Stub(const std::string& at) {
    fs::create_directories(fs::path(root_ + at).parent_path());
    std::ofstream(root_ + at) << "#!/bin/sh\nprintf '%s\\n' \"$PATH\" \"$@\" > \"$(dirname "
                                 "\"$0\")/called\"\n";
    fs::permissions(root_ + at, fs::perms(0755));
  }

  std::string root_;
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
  qodaemon::AzureSession session_;
};

TEST_F(AzForRootTest, AzOnlyInAnotherFolderIsNotUsed) {
  Result<std::string> path = AzPath(inv_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "az is not on PATH (/usr/sbin:/usr/bin:/sbin:/bin for root)");
  EXPECT_TRUE(Is(path.error(), kErrNoAz));

  bool signed_in = true;
  ASSERT_TRUE(SignInAz(inv_, session_, &signed_in));
  EXPECT_FALSE(signed_in);
  EXPECT_EQ(err_->str(), "az is not on PATH (/usr/sbin:/usr/bin:/sbin:/bin for root), so qo "
                         "did not sign it in.\n");
  SignOutAz(inv_, {session_});
  EXPECT_EQ(err_->str(), "az is not on PATH (/usr/sbin:/usr/bin:/sbin:/bin for root), so qo "
                         "did not sign it in.\n");
  EXPECT_FALSE(fs::exists(root_ + "/opt/a/called"));
}

TEST_F(AzForRootTest, AzInASystemFolderRunsWithThoseFoldersAsPath) {
  Stub("/usr/bin/az");
  Result<std::string> path = AzPath(inv_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, root_ + "/usr/bin/az");
  SignOutAz(inv_, {session_});
  EXPECT_EQ(err_->str(), "");
  std::ifstream called(root_ + "/usr/bin/called");
  std::string all((std::istreambuf_iterator<char>(called)), {});
  EXPECT_EQ(all, "/usr/sbin:/usr/bin:/sbin:/bin\nlogout\n--username\nclient-1\n");
}

}  // namespace
}  // namespace qo::commands
