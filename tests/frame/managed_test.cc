// The managed update-notice preference, read from property lists that
// python3's plistlib wrote in XML and in binary form.
#include "frame/managed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qo::frame {
namespace {

namespace fs = std::filesystem;

class ManagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-managed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_EQ(std::system("command -v python3 >/dev/null"), 0)
        << "python3 is missing: scripts/setup installs it";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes {"UpdateNotice": value} (a Python literal) with plistlib.
  void Write(const std::string& rel, const std::string& value, bool binary) {
    std::string path = Folder() + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::string command =
        "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
        "{\"UpdateNotice\": " + value + "}" +
        (binary ? ", fmt=plistlib.FMT_BINARY" : "") + "))' > '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string Folder() const { return root_ + "/Library/Managed Preferences"; }

  std::string root_;
};

TEST_F(ManagedTest, TheUsersFileDecidesThenTheMachines) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    fs::remove_all(root_ + "/Library");
    Write("alice/com.quellora.qo.plist", "\" Yes \"", binary);
    Write("com.quellora.qo.plist", "False", binary);
    EXPECT_FALSE(NoticeOff(root_, "alice"));
    EXPECT_TRUE(NoticeOff(root_, "bob"));
    EXPECT_TRUE(NoticeOff(root_, ""));
    // A name that is not a plain name never reads a user's file.
    Write("../x/com.quellora.qo.plist", "True", binary);
    EXPECT_TRUE(NoticeOff(root_, "../x"));
    EXPECT_TRUE(NoticeOff(root_, ".."));
    struct Case {
      std::string value;
      bool off;
    } cases[] = {{"0", true}, {"7", false}, {"0.0", true}, {"\"No\"", true},
                 {"\"TRUE\"", false}, {"\"maybe\"", false}, {"[1]", false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      fs::remove_all(root_ + "/Library");
      Write("com.quellora.qo.plist", c.value, binary);
      EXPECT_EQ(NoticeOff(root_, "alice"), c.off);
    }
  }
}

TEST_F(ManagedTest, ADamagedUserFileLeavesItToTheMachine) {
  Write("com.quellora.qo.plist", "False", false);
  fs::create_directories(Folder() + "/alice");
  std::ofstream(Folder() + "/alice/com.quellora.qo.plist") << "<plist><dict><key>Upd";
  EXPECT_TRUE(NoticeOff(root_, "alice"));
  EXPECT_EQ(ManagedBool(Folder() + "/alice/com.quellora.qo.plist", "UpdateNotice"),
            std::nullopt);
  EXPECT_EQ(ManagedBool(Folder() + "/missing.plist", "UpdateNotice"), std::nullopt);
  EXPECT_EQ(ManagedBool(Folder() + "/com.quellora.qo.plist", "Other"), std::nullopt);
  EXPECT_FALSE(NoticeOff(root_ + "/nowhere", "alice"));
}

}  // namespace
}  // namespace qo::frame
