// Homebrew's places and the program paths that units name, in a temporary
// prefix.
#include "frame/install_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frame/system.h"

namespace qo::frame {
namespace {

namespace fs = std::filesystem;

class InstallPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstallPathsTest, AHomebrewProgramAndItsLastingPath) {
  std::string cellar = dir_ + "/brew/Cellar/quellora/1.2.3/bin";
  fs::create_directories(cellar);
  std::ofstream(cellar + "/qo") << "";
  fs::create_directories(dir_ + "/brew/opt");
  fs::create_symlink("../Cellar/quellora/1.2.3", dir_ + "/brew/opt/quellora");
  fs::create_directories(dir_ + "/brew/bin");
  fs::create_symlink(cellar + "/qo", dir_ + "/brew/bin/qo");

  std::optional<HomebrewProgram> found = HomebrewInstall(dir_ + "/brew/bin/qo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->formula, "quellora");
  EXPECT_EQ(found->lasting, dir_ + "/brew/opt/quellora/bin/qo");

  System sys;
  sys.goos = "darwin";
  sys.executable = [&]() -> Result<std::string> { return cellar + "/qo"; };
  EXPECT_EQ(LastingExecutable(sys), dir_ + "/brew/opt/quellora/bin/qo");
  sys.goos = "windows";
  EXPECT_EQ(LastingExecutable(sys), cellar + "/qo");

  // Without the opt link: still Homebrew's, with no lasting path.
  fs::remove(dir_ + "/brew/opt/quellora");
  found = HomebrewInstall(cellar + "/qo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->lasting, "");
  // A program whose folder is not bin is not Homebrew's.
  fs::create_directories(dir_ + "/brew/Cellar/quellora/1.2.3/libexec");
  std::ofstream(dir_ + "/brew/Cellar/quellora/1.2.3/libexec/qo") << "";
  EXPECT_FALSE(HomebrewInstall(dir_ + "/brew/Cellar/quellora/1.2.3/libexec/qo"));
  EXPECT_FALSE(HomebrewInstall(dir_ + "/missing"));
  EXPECT_EQ(MachineExecutable(dir_ + "/brew/bin/qo"), cellar + "/qo");
  EXPECT_EQ(MachineExecutable(dir_ + "/missing"), dir_ + "/missing");
}

TEST_F(InstallPathsTest, CaskFolders) {
  EXPECT_EQ(BrewCaskroom(dir_), "");
  EXPECT_FALSE(CaskInstalled(dir_));
  fs::create_directories(dir_ + "/elsewhere");
  fs::create_directories(dir_ + "/opt/homebrew/Caskroom");
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/opt/homebrew/Caskroom/quellora");
  // A link is no cask folder for the uninstall, but it is for the updater.
  EXPECT_EQ(BrewCaskroom(dir_), "");
  EXPECT_TRUE(CaskInstalled(dir_));
  fs::create_directories(dir_ + "/usr/local/Caskroom/quellora");
  EXPECT_EQ(BrewCaskroom(dir_), "/usr/local/Caskroom/quellora");
}

}  // namespace
}  // namespace qo::frame
