#include "frame/fsutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qo::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qo-fsutil-XXXXXX");
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in the folder, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileTest, CreatesWithTheModeAskedWhateverTheUmask) {
  TempDir tmp;
  mode_t old_mask = umask(0077);
  Status shared = WriteFile(tmp / "service.unit", "unit", 0644);
  umask(old_mask);
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(ModeOf(tmp / "service.unit"), 0644);
  EXPECT_EQ(Read(tmp / "service.unit"), "unit");

  ASSERT_TRUE(WritePrivateFile(tmp / "state", std::string("a\0b", 3)));
  EXPECT_EQ(ModeOf(tmp / "state"), 0600);
  EXPECT_EQ(Read(tmp / "state"), std::string("a\0b", 3));
  EXPECT_THAT(Entries(tmp.path()), ElementsAre("service.unit", "state"));
}

TEST(WriteFileTest, ReplacesContentAndMode) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "f", "old old old", 0644));
  ASSERT_TRUE(WriteFile(tmp / "f", "new", 0600));
  EXPECT_EQ(Read(tmp / "f"), "new");
  EXPECT_EQ(ModeOf(tmp / "f"), 0600);
}

TEST(WriteFileTest, WritesThroughSymbolicLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  ASSERT_TRUE(WriteFile(tmp / "real/config", "old", 0640));
  // A link to a link, one relative, one absolute.
  fs::create_symlink(tmp / "real/config", tmp / "middle");
  fs::create_symlink("middle", tmp / "config");

  ASSERT_TRUE(WriteFile(tmp / "config", "new", 0640));
  EXPECT_TRUE(fs::is_symlink(tmp / "config"));
  EXPECT_TRUE(fs::is_symlink(tmp / "middle"));
  EXPECT_EQ(fs::read_symlink(tmp / "config"), "middle");
  EXPECT_EQ(Read(tmp / "real/config"), "new");
  EXPECT_THAT(Entries(tmp / "real"), ElementsAre("config"));
}

TEST(WriteFileTest, DanglingLinkGetsItsTargetCreated) {
  TempDir tmp;
  fs::create_symlink("target", tmp / "link");
  ASSERT_TRUE(WritePrivateFile(tmp / "link", "x"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(Read(tmp / "target"), "x");
}

TEST(WriteFileTest, MissingFolderIsNotCreated) {
  TempDir tmp;
  std::string dir = tmp / "missing";
  Status status = WriteFile(dir + "/config.jsonc", "{}", 0600);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(),
              StartsWith("creating a temporary file in " + dir + ": "));
  EXPECT_THAT(Entries(tmp.path()), IsEmpty());
}

TEST(WriteFileTest, FailedRenameLeavesNoTemporaryFileAndNamesIt) {
  TempDir tmp;
  // A target that is a folder with content: the rename fails for root too.
  fs::create_directories(tmp / "config.jsonc/inside");
  Status status = WriteFile(tmp / "config.jsonc", "{}", 0600);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(),
              StartsWith("replacing " + (tmp / "config.jsonc") + ": rename " +
                         (tmp / ".config.jsonc.tmp-")));
  EXPECT_THAT(status.error().Text(), HasSubstr("is a directory"));
  EXPECT_THAT(Entries(tmp.path()), ElementsAre("config.jsonc"));
  EXPECT_THAT(Entries(tmp / "config.jsonc"), ElementsAre("inside"));
}

// What a killed writer left goes with the next successful write of the same
// file; nothing else in the folder is touched.
TEST(WriteFileTest, RemovesStaleTemporariesOfTheSameFileOnly) {
  TempDir tmp;
  const std::string stale = ".config.jsonc.tmp-0123456789abcdef";
  struct Entry {
    std::string name;
    std::string kind;  // "file", "dir", "link"
    bool old;          // mtime two minutes ago
    bool stays;
  };
  const std::vector<Entry> entries = {
      {stale, "file", true, false},
      {".config.jsonc.tmp-fedcba9876543210", "file", false, true},  // in use
      {".config.jsonc.tmp-00000000000000aa", "link", true, true},
      {".config.jsonc.tmp-00000000000000bb", "dir", true, true},
      {".config.jsonc.tmp-0123", "file", true, true},  // not our name
      {".config.jsonc.tmp-0123456789ABCDEF", "file", true, true},
      {".other.jsonc.tmp-0123456789abcdef", "file", true, true},
      {"victim", "file", true, true},
  };
  auto set_old = [](const std::string& path) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path;
  };
  for (const Entry& e : entries) {
    std::string path = tmp / e.name;
    if (e.kind == "file") std::ofstream(path) << "left";
    if (e.kind == "dir") fs::create_directories(path);
    if (e.kind == "link") fs::create_symlink(tmp / "victim", path);
    if (e.old) set_old(path);
  }
  ASSERT_TRUE(WriteFile(tmp / "config.jsonc", "{}", 0600));
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), e.stays) << e.name;
  }
  EXPECT_EQ(Read(tmp / "victim"), "left");
  if (geteuid() == 0) {
    // Another account's file of that name stays.
    std::ofstream(tmp / stale) << "theirs";
    ASSERT_EQ(chown((tmp / stale).c_str(), 65534, 65534), 0);
    set_old(tmp / stale);
    ASSERT_TRUE(WriteFile(tmp / "config.jsonc", "{}", 0600));
    EXPECT_TRUE(fs::exists(tmp / stale));
  }
}

TEST(WriteFileTest, OverlongNameFailsBeforeTouchingTheTarget) {
  TempDir tmp;
  // The target's name fits; the temporary one does not.
  std::string target = tmp / std::string(250, 'n');
  std::ofstream(target) << "old";
  Status status = WriteFile(target, "new", 0600);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(),
              HasSubstr("creating a temporary file in " + tmp.path().string()));
  EXPECT_THAT(status.error().Text(), HasSubstr("file name too long"));
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(tmp.path()).size(), 1u);
}

TEST(PrivateDirTest, CreatesOwnerOnlyChainWhateverTheUmask) {
  TempDir tmp;
  mode_t old_mask = umask(0);
  Status status = PrivateDir(tmp / "a/b/c");
  umask(old_mask);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(ModeOf(tmp / "a"), 0700);
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0700);
  EXPECT_EQ(ModeOf(tmp / "a/b/c"), 0700);
}

TEST(PrivateDirTest, ForcesAnExistingFolderBackTo0700) {
  TempDir tmp;
  fs::create_directories(tmp / "state");
  chmod((tmp / "state").c_str(), 0755);
  ASSERT_TRUE(PrivateDir(tmp / "state"));
  EXPECT_EQ(ModeOf(tmp / "state"), 0700);
  ASSERT_TRUE(PrivateDir(tmp / "state"));
  EXPECT_EQ(ModeOf(tmp / "state"), 0700);
  // A parent it did not create keeps its mode.
  chmod(tmp.path().c_str(), 0755);
  ASSERT_TRUE(PrivateDir(tmp / "state"));
  EXPECT_EQ(ModeOf(tmp.path()), 0755);
}

// A folder that others share is never made private: doing so would lock
// them out (a /tmp as QO_STATE_DIR). One of this user's own is.
TEST(PrivateDirTest, SharedFoldersKeepTheirModeAndAreRefused) {
  struct Case {
    mode_t mode;
    int owner;  // -1: this process's user
    std::string shown;  // empty: made private
  };
  const uid_t other = geteuid() == 0 ? 65534 : 0;
  std::vector<Case> cases = {
      {01777, -1, "drwxrwxrwt"},
      {01770, -1, "drwxrwx--T"},
      {0777, -1, "drwxrwxrwx"},
      {0770, -1, ""},
      {0755, -1, ""},
  };
  if (geteuid() == 0) cases.push_back({0755, static_cast<int>(other), "drwxr-xr-x"});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " owner " << c.owner);
    TempDir tmp;
    std::string dir = tmp / "shared";
    fs::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.owner >= 0) {
      ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
    }
    Status status = PrivateDir(dir);
    if (c.shown.empty()) {
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(ModeOf(dir), 0700);
      continue;
    }
    ASSERT_FALSE(status);
    uid_t owner = c.owner >= 0 ? static_cast<uid_t>(c.owner) : geteuid();
    EXPECT_THAT(status.error().Text(),
                StartsWith(dir + " is a shared folder (mode " + c.shown +
                           ", owner uid " + std::to_string(owner) + "): "));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // A folder below it that qo makes is its own.
    ASSERT_TRUE(PrivateDir(dir + "/qo")) << dir;
    EXPECT_EQ(ModeOf(dir + "/qo"), 0700);
  }
}

TEST(PrivateDirTest, RefusesAFile) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "file", "", 0644));
  for (const std::string& dir : {tmp / "file", tmp / "file/sub"}) {
    Status status = PrivateDir(dir);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "creating " + dir + ": mkdir " +
                                         (tmp / "file") + ": not a directory");
  }
  EXPECT_EQ(ModeOf(tmp / "file"), 0644);
}

TEST(BackupTest, TimeStampedNameThenNumberedOnes) {
  TempDir tmp;
  setenv("TZ", "UTC0", 1);
  tzset();
  using namespace std::chrono;
  Time now = sys_days(year(2026) / January / 5) + hours(14) + minutes(30) +
             seconds(7) + milliseconds(900);
  // Redundant separators are cleaned from the name.
  std::string path = tmp.path().string() + "//.ssh/./config";
  fs::create_directories(tmp / ".ssh");
  std::string expected = tmp / ".ssh/config.qo-backup-20260105-143007";

  std::vector<std::string> names;
  for (const char* data : {"one", "two", "three"}) {
    Result<std::string> name = Backup(path, data, now);
    ASSERT_TRUE(name) << name.error().Text();
    names.push_back(*name);
  }
  EXPECT_THAT(names, ElementsAre(expected, expected + "-2", expected + "-3"));
  EXPECT_EQ(Read(expected), "one");
  EXPECT_EQ(Read(expected + "-3"), "three");
  EXPECT_EQ(ModeOf(expected), 0600);
  EXPECT_FALSE(fs::exists(tmp / ".ssh/config"));

  // The time zone of the process decides the stamp.
  setenv("TZ", "XST-2", 1);
  tzset();
  Result<std::string> shifted = Backup(path, "x", now);
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(shifted);
  EXPECT_EQ(*shifted, tmp / ".ssh/config.qo-backup-20260105-163007");
}

TEST(BackupTest, MissingFolder) {
  TempDir tmp;
  Result<std::string> name = Backup(tmp / "none/config", "x", Time());
  ASSERT_FALSE(name);
  EXPECT_THAT(name.error().Text(),
              StartsWith("creating the backup " + (tmp / "none/config")));
}

// --- UntrustedWriters --------------------------------------------------------

class UntrustedWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    dir_ = tmp_ / "a/b";
    fs::create_directories(dir_);
    chmod((tmp_ / "a").c_str(), 0755);
    chmod(dir_.c_str(), 0755);
    // The folders above the test's own must be clean for the cases to say
    // anything.
    Result<std::vector<Writer>> above = UntrustedWriters(dir_);
    ASSERT_TRUE(above) << above.error().Text();
    if (!above->empty()) {
      GTEST_SKIP() << "the temporary folder is writable by " << (*above)[0].sid
                   << " at " << (*above)[0].path;
    }
    file_ = dir_ + "/qo";
    ASSERT_TRUE(WriteFile(file_, "binary", 0755));
  }

  static std::string User(uid_t uid) {
    passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
  }
  static std::string Group(gid_t gid) {
    struct group* gr = getgrgid(gid);
    return "group " + (gr ? std::string(gr->gr_name) : std::to_string(gid));
  }

  static void ExpectWriters(const Result<std::vector<Writer>>& got,
                            const std::vector<Writer>& want) {
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].path, want[i].path) << i;
      EXPECT_EQ((*got)[i].sid, want[i].sid) << i;
      EXPECT_EQ((*got)[i].account, want[i].account) << i;
    }
  }

  TempDir tmp_;
  std::string dir_;
  std::string file_;
};

TEST_F(UntrustedWritersTest, RootOwnedChainHasNone) {
  ExpectWriters(UntrustedWriters(file_), {});
}

TEST_F(UntrustedWritersTest, ReportsOwnersAndWritableModesFromTheFileUp) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(file_.c_str(), kNobody, 0), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0757), 0);
  // The folder's group may add entries.
  ASSERT_EQ(chown(dir_.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
  // Above it: an owner, and a writable mode of root's own group, which counts
  // as root.
  std::string above = tmp_ / "a";
  ASSERT_EQ(chown(above.c_str(), kNobody, 0), 0);
  ASSERT_EQ(chmod(above.c_str(), 0775), 0);

  ExpectWriters(UntrustedWriters(file_), {{file_, "uid:65534", User(kNobody)},
                                          {file_, "other", "everyone"},
                                          {dir_, "gid:65534", Group(kNobody)},
                                          {above, "uid:65534", User(kNobody)}});
}

TEST_F(UntrustedWritersTest, StickyFolderAboveLimitsWritersToItsOwner) {
  std::string above = tmp_ / "a";
  ASSERT_EQ(chown(above.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(above.c_str(), 01777), 0);
  ExpectWriters(UntrustedWriters(file_), {});

  // The same mode on the file's own folder lets anyone add entries.
  ASSERT_EQ(chown(dir_.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  ExpectWriters(UntrustedWriters(file_), {{dir_, "gid:65534", Group(65534)},
                                          {dir_, "other", "everyone"}});

  // Without the sticky bit above, anyone may rename the folders away.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(above.c_str(), 0777), 0);
  ExpectWriters(UntrustedWriters(file_), {{above, "gid:65534", Group(65534)},
                                          {above, "other", "everyone"}});
}

TEST_F(UntrustedWritersTest, LinksAreFollowedAndTheirFoldersChecked) {
  std::string links = tmp_ / "links";
  fs::create_directories(links);
  ASSERT_EQ(chown(links.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(links.c_str(), 0755), 0);
  fs::create_symlink(file_, links + "/qo");
  // The link's folder can point the path elsewhere: it is reported after the
  // target's chain, which is clean.
  ExpectWriters(UntrustedWriters(links + "/qo"),
                {{links, "uid:65534", User(65534)}});

  // A link to a folder on the way.
  fs::create_symlink("a/b", tmp_ / "ab");
  ExpectWriters(UntrustedWriters(tmp_ / "ab/qo"), {});
}

// An access list in the kernel's form (what setfacl writes): entries of a
// tag, a permission set and an id, sorted by tag and id.
std::string AccessList(uint16_t group_perm, uint16_t mask_perm) {
  std::string out;
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    out += static_cast<char>(tag & 0xff);
    out += static_cast<char>(tag >> 8);
    out += static_cast<char>(perm & 0xff);
    out += static_cast<char>(perm >> 8);
    put32(id);
  };
  put32(2);
  entry(0x01, 7, 0xffffffff);  // owner rwx
  entry(0x02, 6, 65534);       // user nobody rw
  entry(0x04, group_perm, 0xffffffff);
  entry(0x08, 4, 65534);  // group nogroup r
  entry(0x10, mask_perm, 0xffffffff);
  entry(0x20, 5, 0xffffffff);  // others r-x
  return out;
}

TEST_F(UntrustedWritersTest, AccessListGrantsCount) {
  std::string acl = AccessList(/*group_perm=*/7, /*mask_perm=*/7);
  if (setxattr(file_.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
               0) != 0) {
    GTEST_SKIP() << "the file system takes no access lists: "
                 << std::strerror(errno);
  }
  // Root's group may write, the named group only read, the named user write.
  ExpectWriters(UntrustedWriters(file_), {{file_, "uid:65534", User(65534)}});
  // A mask without write takes the grant back.
  acl = AccessList(7, 5);
  ASSERT_EQ(setxattr(file_.c_str(), "system.posix_acl_access", acl.data(),
                     acl.size(), 0),
            0);
  ExpectWriters(UntrustedWriters(file_), {});
  // The owning group's grant counts as its group's.
  ASSERT_EQ(chown(file_.c_str(), 0, 65534), 0);
  ExpectWriters(UntrustedWriters(file_), {});
  acl = AccessList(6, 7);
  ASSERT_EQ(setxattr(file_.c_str(), "system.posix_acl_access", acl.data(),
                     acl.size(), 0),
            0);
  ExpectWriters(UntrustedWriters(file_), {{file_, "uid:65534", User(65534)},
                                          {file_, "gid:65534", Group(65534)}});
}

TEST_F(UntrustedWritersTest, UnreadablePath) {
  std::string missing = dir_ + "/none";
  Result<std::vector<Writer>> got = UntrustedWriters(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "reading the owner of " + missing + ": lstat " +
                                    missing + ": no such file or directory");
}

}  // namespace
}  // namespace qo::fsutil
