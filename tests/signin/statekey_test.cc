#include "signin/statekey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qo::statekey {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qo-statekey-XXXXXX");
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void WriteBytes(const std::string& path, const std::string& data,
                mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A writer check that records the paths it was asked about and answers
// with `answer`.
struct FakeWriters {
  std::vector<std::string> asked;
  std::vector<fsutil::Writer> answer;
  std::optional<Error> fail;
  WritersFunc Func() {
    return [this](std::string_view path)
               -> Result<std::vector<fsutil::Writer>> {
      asked.emplace_back(path);
      if (fail) return Fail(*fail);
      return answer;
    };
  }
};

TEST(FileKeeperTest, CreateThenLoadGivesTheSameKeyInAPrivateFile) {
  TempDir tmp;
  std::string dir = tmp / "state/nested";
  FileKeeper keeper(dir + "/state.key");
  Result<Key> made = keeper.Create();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->size(), 32u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/state.key"), 0600u);
  std::string on_disk = ReadBytes(dir + "/state.key");
  EXPECT_EQ(on_disk, std::string(made->begin(), made->end()));

  Result<Key> loaded = keeper.Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, *made);

  // A second key replaces the first and differs from it.
  Result<Key> again = keeper.Create();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *made);
  EXPECT_EQ(*keeper.Load(), *again);
  // No temporary file is left beside the key.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

TEST(FileKeeperTest, MissingKeyAndDestroy) {
  TempDir tmp;
  FileKeeper keeper(tmp / "state.key");
  Result<Key> missing = keeper.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().Text(), "no state key exists");

  EXPECT_TRUE(keeper.Destroy());  // nothing to remove is no error
  ASSERT_TRUE(keeper.Create());
  ASSERT_TRUE(keeper.Destroy());
  EXPECT_FALSE(fs::exists(tmp / "state.key"));
  EXPECT_TRUE(Is(keeper.Load().error(), kErrNotFound));
}

TEST(FileKeeperTest, WrongLengthsAndUnreadableFiles) {
  TempDir tmp;
  for (size_t size : {0u, 31u, 33u, 5000u}) {
    std::string path = tmp / ("k" + std::to_string(size));
    WriteBytes(path, std::string(size, 'x'));
    Result<Key> got = FileKeeper(path).Load();
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().Text(),
              "the state key is " + std::to_string(size) + " bytes, want 32");
  }
  // A folder where the key should be is not a key file.
  fs::create_directory(tmp / "dir.key");
  Result<Key> got = FileKeeper(tmp / "dir.key").Load();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(),
              HasSubstr("dir.key must be a regular file of mode 0600, not d"));
  EXPECT_FALSE(Is(got.error(), kErrNotFound));
  // Nor can a folder be removed as a key.
  Status removed = FileKeeper(tmp / "dir.key").Destroy();
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(), StartsWith("removing the state key: "));
}

TEST(FileKeeperTest, ProtectionTexts) {
  EXPECT_EQ(FileKeeper("/s/state.key").Protection(),
            "a file with an ACL for this user alone, /s/state.key");
  EXPECT_EQ(FileKeeper("/s/state.key", true).Protection(),
            "a 0600 file that only root can reach, /s/state.key");
  EXPECT_FALSE(FileKeeper("/s/state.key").HardwareOrKeyring());
  EXPECT_FALSE(FileKeeper("/s/state.key", true).HardwareOrKeyring());
}

TEST(RootOnlyTest, ModesOfTheKeyFile) {
  TempDir tmp;
  struct Case {
    std::string name;
    mode_t mode;
    std::string shown;  // empty: accepted
  };
  const Case cases[] = {
      {"a", 0600, ""},           {"b", 0400, ""},
      {"c", 0640, "-rw-r-----"}, {"d", 0700, "-rwx------"},
      {"e", 0604, "-rw----r--"}, {"f", 0660, "-rw-rw----"},
  };
  for (const Case& c : cases) {
    std::string path = tmp / c.name;
    WriteBytes(path, std::string(32, 'k'), c.mode);
    FakeWriters writers;
    Result<Key> got = FileKeeper(path, true, writers.Func()).Load();
    if (c.shown.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(std::string(got->begin(), got->end()), std::string(32, 'k'));
      EXPECT_EQ(writers.asked, std::vector<std::string>{path});
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "the state key " + path +
                                        " must be a regular file of mode "
                                        "0600, not " +
                                        c.shown + ": run chmod 600 " + path);
      EXPECT_TRUE(writers.asked.empty());
    }
  }
}

TEST(RootOnlyTest, OtherKindsOfFileAreRefused) {
  TempDir tmp;
  WriteBytes(tmp / "real", std::string(32, 'k'));
  fs::create_symlink(tmp / "real", tmp / "link");
  fs::create_directory(tmp / "dir");
  chmod((tmp / "dir").c_str(), 0700);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string shown;
  };
  for (const Case& c : {Case{"link", "Lrwxrwxrwx"}, Case{"dir", "drwx------"},
                        Case{"fifo", "prw-------"}}) {
    FakeWriters writers;
    Result<Key> got = FileKeeper(tmp / c.name, true, writers.Func()).Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "the state key " + (tmp / c.name) +
                                      " must be a regular file of mode 0600, "
                                      "not " +
                                      c.shown);
  }
  // A plain keeper refuses them the same way: it never follows the link.
  for (const Case& c : {Case{"link", "Lrwxrwxrwx"}, Case{"dir", "drwx------"},
                        Case{"fifo", "prw-------"}}) {
    Result<Key> got = FileKeeper(tmp / c.name).Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "the state key " + (tmp / c.name) +
                                      " must be a regular file of mode 0600, "
                                      "not " +
                                      c.shown);
  }
}

// A user's key that others can read (a restored backup, a careless copy)
// must not go on protecting the store without a word.
TEST(FileKeeperTest, RefusesAKeyFileOthersCanReach) {
  TempDir tmp;
  struct Case {
    std::string name;
    mode_t mode;
    std::string shown;  // empty: accepted
  };
  const Case cases[] = {
      {"a", 0600, ""},           {"b", 0400, ""},
      {"c", 0644, "-rw-r--r--"}, {"d", 0700, "-rwx------"},
      {"e", 0602, "-rw-----w-"},
  };
  for (const Case& c : cases) {
    std::string path = tmp / c.name;
    WriteBytes(path, std::string(32, 'k'), c.mode);
    Result<Key> got = FileKeeper(path).Load();
    if (c.shown.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "the state key " + path +
                                        " must be a regular file of mode "
                                        "0600, not " +
                                        c.shown + ": run chmod 600 " + path);
    }
  }
}

TEST(FileKeeperTest, RefusesAKeyFileOfAnotherUser) {
  TempDir tmp;
  std::string path = tmp / "state.key";
  WriteBytes(path, std::string(32, 'k'));
  const uid_t other = geteuid() == 0 ? 65534 : 0;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
  } else {
    // Without root no file can be given away; a root-owned file stands in.
    path = "/etc/hostname";
  }
  Result<Key> got = FileKeeper(path).Load();
  ASSERT_FALSE(got);
  if (geteuid() == 0) {
    EXPECT_EQ(got.error().Text(),
              "the state key " + path + " belongs to uid 65534, not to this "
              "user (uid 0)");
  } else {
    EXPECT_THAT(got.error().Text(), HasSubstr("the state key /etc/hostname"));
  }
}

TEST(RootOnlyTest, MissingKeyChecksTheFolderFirst) {
  TempDir tmp;
  FakeWriters writers;
  Result<Key> got = FileKeeper(tmp / "state.key", true, writers.Func()).Load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrNotFound));
  EXPECT_EQ(writers.asked, std::vector<std::string>{tmp.str()});

  // An untrusted folder is reported in place of the missing key.
  writers.answer = {{tmp.str(), "uid:1000", "ana"},
                    {"/", "gid:27", "group sudo"}};
  got = FileKeeper(tmp / "state.key", true, writers.Func()).Load();
  ASSERT_FALSE(got);
  EXPECT_FALSE(Is(got.error(), kErrNotFound));
  EXPECT_EQ(got.error().Text(),
            "the machine identity's state key must be root's alone, and "
            "these accounts can change " +
                tmp.str() + ": ana (" + tmp.str() + "), group sudo (/)");
}

TEST(RootOnlyTest, UntrustedWritersOfThePresentKeyAndFailingChecks) {
  TempDir tmp;
  std::string path = tmp / "state.key";
  WriteBytes(path, std::string(32, 'k'));
  FakeWriters writers;
  writers.answer = {{path, "other", "everyone"}};
  Result<Key> got = FileKeeper(path, true, writers.Func()).Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "the machine identity's state key must be root's alone, and "
            "these accounts can change " +
                path + ": everyone (" + path + ")");

  FakeWriters failing;
  failing.fail = Error::New("reading the owner of /x: boom");
  got = FileKeeper(path, true, failing.Func()).Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "checking who can change the state key: reading the owner of /x: "
            "boom");
  EXPECT_TRUE(Holds(got.error(), *failing.fail));
}

TEST(RootOnlyTest, CreateRefusesAnUntrustedFolder) {
  TempDir tmp;
  std::string dir = tmp / "machine";
  FakeWriters writers;
  writers.answer = {{dir, "uid:1000", "ana"}};
  Result<Key> made = FileKeeper(dir + "/state.key", true, writers.Func()).Create();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Text(),
              HasSubstr("these accounts can change " + dir + ": ana"));
  EXPECT_FALSE(fs::exists(dir + "/state.key"));
  EXPECT_EQ(writers.asked, std::vector<std::string>{dir});

  FakeWriters trusted;
  FileKeeper keeper(dir + "/state.key", true, trusted.Func());
  Result<Key> ok = keeper.Create();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*keeper.Load(), *ok);
}

TEST(RootOnlyTest, RealWriterCheckOnAPrivateFolder) {
  // Run as root in a private folder under a root-owned temp folder, the
  // real check passes; as another user it names that user.
  TempDir tmp;
  FileKeeper keeper(tmp / "m/state.key", true);
  Result<Key> made = keeper.Create();
  if (geteuid() == 0 && made) {
    EXPECT_TRUE(keeper.Load());
  } else {
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().Text(),
                HasSubstr("the machine identity's state key must be root's"));
  }
}

TEST(DpapiKeeperTest, FilesWithoutDpapi) {
  TempDir tmp;
  DpapiKeeper keeper(tmp / "state.key.dpapi");
  EXPECT_EQ(keeper.Protection(), "DPAPI, " + (tmp / "state.key.dpapi"));
  EXPECT_TRUE(keeper.HardwareOrKeyring());
  EXPECT_TRUE(Is(keeper.Load().error(), kErrNotFound));
  EXPECT_TRUE(keeper.Destroy());

  WriteBytes(tmp / "state.key.dpapi", "");
  EXPECT_EQ(keeper.Load().error().Text(),
            "opening the state key with DPAPI: empty input");
  WriteBytes(tmp / "state.key.dpapi", "blob");
  EXPECT_THAT(keeper.Load().error().Text(),
              StartsWith("opening the state key with DPAPI: "));
  Result<Key> made = keeper.Create();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Text(),
              StartsWith("protecting the state key with DPAPI: "));
  EXPECT_EQ(ReadBytes(tmp / "state.key.dpapi"), "blob");  // untouched
  EXPECT_TRUE(keeper.Destroy());
  EXPECT_FALSE(fs::exists(tmp / "state.key.dpapi"));
}

TEST(DpapiKeeperTest, TransformRoundTripAndFailureMapping) {
  TempDir tmp;
  std::string path = tmp / "s/state.key.dpapi";
  // A stand-in transform: the blob is "P" and the bytes flipped.
  DpapiTransform flip = [](std::span<const uint8_t> in,
                           bool protect) -> Result<Key> {
    Key out;
    if (protect) out.push_back('P');
    else if (in[0] != 'P') return Failf("bad blob");
    for (size_t i = protect ? 0 : 1; i < in.size(); ++i) out.push_back(~in[i]);
    return out;
  };
  DpapiKeeper keeper(path, flip);
  Result<Key> made = keeper.Create();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->size(), 32u);
  std::string blob = ReadBytes(path);
  ASSERT_EQ(blob.size(), 33u);  // the file holds the blob, not the key
  EXPECT_EQ(blob[0], 'P');
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(*keeper.Load(), *made);

  // A blob that opens to the wrong length.
  WriteBytes(path, "P" + std::string(31, 'x'));
  EXPECT_EQ(keeper.Load().error().Text(), "the state key is 31 bytes, want 32");

  // Access denied is the locked-session error, the cause still reachable.
  Error denied = Error::New("Access is denied.").WithPayload(WindowsError{5});
  DpapiKeeper locked(path, [&](std::span<const uint8_t>, bool) -> Result<Key> {
    return Fail(denied);
  });
  Result<Key> got = locked.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "Windows refused to open the qo state key in this session. Sign "
            "in to Windows on this computer with your password. An ssh key "
            "alone does not unlock the key.");
  EXPECT_TRUE(Holds(got.error(), denied));
  EXPECT_NE(As<LockedSession>(got.error()), nullptr);
  EXPECT_NE(As<LockedSession>(locked.Create().error()), nullptr);

  Error other = Error::New("The data is invalid.").WithPayload(WindowsError{13});
  DpapiKeeper broken(path, [&](std::span<const uint8_t>, bool) -> Result<Key> {
    return Fail(other);
  });
  EXPECT_EQ(broken.Load().error().Text(),
            "opening the state key with DPAPI: The data is invalid.");
  EXPECT_EQ(broken.Create().error().Text(),
            "protecting the state key with DPAPI: The data is invalid.");
}

TEST(KeychainKeeperTest, UnavailableInThisBuild) {
  KeychainKeeper keeper("com.quellora.qo", "/state");
  EXPECT_THAT(keeper.Protection(), StartsWith("unavailable: "));
  EXPECT_FALSE(keeper.HardwareOrKeyring());
  Result<Key> loaded = keeper.Load();
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(Is(loaded.error(), kErrNotFound));
  EXPECT_EQ(keeper.Protection(), "unavailable: " + loaded.error().Text());
  EXPECT_FALSE(keeper.Create());
  EXPECT_FALSE(keeper.Destroy());
}

TEST(ChoiceTest, ForOSAndTheSeam) {
  auto win = ForOS("windows", "/st//x/", true);
  auto* dpapi = dynamic_cast<DpapiKeeper*>(win.get());
  ASSERT_NE(dpapi, nullptr);
  EXPECT_EQ(dpapi->Path(), "/st/x/state.key.dpapi");
  ASSERT_NE(dynamic_cast<DpapiKeeper*>(ForOS("windows", "/s", false).get()),
            nullptr);

  auto machine = ForOS("darwin", "/var/qo/./m", true);
  auto* file = dynamic_cast<FileKeeper*>(machine.get());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->RootOnly());
  EXPECT_EQ(file->Path(), "/var/qo/m/state.key");

  auto mac = ForOS("darwin", "/Users/ana/qo", false);
  auto* keychain = dynamic_cast<KeychainKeeper*>(mac.get());
  ASSERT_NE(keychain, nullptr);
  EXPECT_EQ(keychain->Service(), "com.quellora.qo");
  EXPECT_EQ(keychain->Account(), "/Users/ana/qo");

  auto linux_user = ForOS("linux", "/home/ana/.local/state/qo", false);
  file = dynamic_cast<FileKeeper*>(linux_user.get());
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->RootOnly());
  EXPECT_EQ(file->Path(), "/home/ana/.local/state/qo/state.key");

  // The seam: QO_STATE_DIR gives a plain file keeper whatever the system.
  frame::System sys;
  sys.goos = "windows";
  scope::Paths paths;
  paths.machine = true;
  paths.state_dir = "/tmp/qo-env/";
  paths.state_dir_from_env = true;
  auto env = StateKeeper(sys, paths);
  file = dynamic_cast<FileKeeper*>(env.get());
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->RootOnly());
  EXPECT_FALSE(env->HardwareOrKeyring());
  EXPECT_EQ(file->Path(), "/tmp/qo-env/state.key");

  paths.state_dir_from_env = false;
  EXPECT_NE(dynamic_cast<DpapiKeeper*>(StateKeeper(sys, paths).get()),
            nullptr);
  // The machine identity's check uses the seam's writer function.
  TempDir tmp;
  sys.goos = "linux";
  paths.state_dir = tmp.str();
  FakeWriters writers;
  writers.answer = {{tmp.str(), "uid:5", "mallory"}};
  sys.untrusted_writers = writers.Func();
  Result<Key> got = StateKeeper(sys, paths)->Load();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("mallory"));
}

}  // namespace
}  // namespace qo::statekey
