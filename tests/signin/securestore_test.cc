#include "signin/securestore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/strings.h"
#include "base/support/classic_sample.h"
#include "base/timefmt.h"
#include "signin/support/tools.h"

namespace qo::securestore {
namespace {

namespace fs = std::filesystem;
using signin::testing::Hex;
using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Sample = qo::testing::ClassicSample;
Sample TheSample() { return qo::testing::TheClassicSample(); }
constexpr std::string_view kSampleJSON = qo::testing::kClassicSampleText;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string KeyPath() const { return tmp_ / "state.key"; }
  std::string Dir() const { return tmp_ / "secure"; }
  Store MakeStore() const {
    return Store(Dir(), std::make_shared<statekey::FileKeeper>(KeyPath()));
  }
  TempDir tmp_;
};

TEST_F(StoreTest, FirstPutMakesTheKeyFoldersAndASealedFile) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Put("accounts/0123456789abcdef", TheSample()));
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(Dir() + "/accounts"), 0700u);
  const std::string file = Dir() + "/accounts/0123456789abcdef.enc";
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 4 + 12 + kSampleJSON.size() + 16);

  // An independent AES-256-GCM opens it with the raw key, the nonce of bytes
  // 4 to 15 and the entry name as additional data.
  const char* script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
data = open(sys.argv[2], 'rb').read()
assert data[:4] == b'qos1'
sys.stdout.buffer.write(AESGCM(key).decrypt(data[4:16], data[16:], sys.argv[3].encode()))
)";
  auto run = RunTool("python3 -c " + ShellQuote(script) + " " +
                     ShellQuote(KeyPath()) + " " + ShellQuote(file) +
                     " accounts/0123456789abcdef");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSampleJSON);

  Sample back;
  ASSERT_TRUE(store.Get("accounts/0123456789abcdef", back));
  EXPECT_EQ(back, TheSample());
}

TEST_F(StoreTest, ReadsLowerCaseNamesAndIgnoresUnknownMembers) {
  Store store = MakeStore();
  std::string json =
      R"({"name":"a\u003cb","blob":"AAE=","at":"2025-01-02T03:04:05.5Z",)"
      R"("span":1500000000,"tags":{"a":1,"b":2},"list":null,"more":true})";
  ASSERT_TRUE(store.PutSealed(
      "settings/x.y-z",
      crypto::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  Sample back;
  ASSERT_TRUE(store.Get("settings/x.y-z", back));
  EXPECT_EQ(back, TheSample());

  // A value of the wrong shape is the store's decoding error.
  struct Other {
    int name = 0;
    static constexpr auto ClassicFields() {
      return std::tuple{classicjson::Field("Name", &Other::name)};
    }
  } other;
  auto status = store.Get("settings/x.y-z", other);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(),
              HasSubstr("decoding settings/x.y-z: json: cannot unmarshal string"));
}

TEST_F(StoreTest, EntryNames) {
  Store store = MakeStore();
  for (std::string_view good : {"accounts/0123456789abcdef", "settings/a.b-c_d",
                                "_k/_n", "K9/9.."}) {
    EXPECT_TRUE(Store::CheckName(good)) << good;
  }
  for (std::string_view bad : {"accounts", "/name", "kind/", "a/b/c", ".k/n",
                               "k/.n", "-k/n", "k/-n", "a/b\n", "a b/c", "a/b c",
                               "k/n.enc/../x", ""}) {
    auto status = store.Put(bad, TheSample());
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().Text(),
              "invalid state entry name " + Quote(bad));
    Sample s;
    EXPECT_FALSE(store.Get(bad, s));
    EXPECT_FALSE(store.Delete(bad));
  }
  EXPECT_EQ(store.Put("a/b\n", TheSample()).error().Text(),
            R"(invalid state entry name "a/b\n")");
  EXPECT_EQ(store.List("a/b").error().Text(), R"(invalid kind "a/b")");
  EXPECT_EQ(store.List(".x").error().Text(), R"(invalid kind ".x")");
}

TEST_F(StoreTest, FilesThatAreNotTheEntry) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  ASSERT_TRUE(store.Put("accounts/b", Sample{}));
  const std::string a = Dir() + "/accounts/a.enc";
  const std::string b = Dir() + "/accounts/b.enc";
  Sample s;

  // Two writes of one value differ: a fresh nonce each time.
  std::string first = tmp_.Read("secure/accounts/a.enc");
  ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  EXPECT_NE(tmp_.Read("secure/accounts/a.enc"), first);

  fs::copy_file(a, b, fs::copy_options::overwrite_existing);
  EXPECT_EQ(store.Get("accounts/b", s).error().Text(),
            "the state key does not open accounts/b");

  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"", "accounts/b is not a qo state file"},
      {std::string("qos1") + std::string(11, '\0'),
       "accounts/b is not a qo state file"},
      {std::string("qos2") + std::string(28, '\0'),
       "accounts/b is not a qo state file"},
      {std::string("qos1") + std::string(12, '\0'),
       "the state key does not open accounts/b"},
      {std::string("qos1") + std::string(27, '\0'),
       "the state key does not open accounts/b"},
  };
  for (const Case& c : cases) {
    tmp_.Write("secure/accounts/b.enc", c.bytes);
    auto status = store.Get("accounts/b", s);
    ASSERT_FALSE(status) << c.bytes.size();
    EXPECT_EQ(status.error().Text(), c.want) << c.bytes.size();
  }
  EXPECT_EQ(s, Sample{}) << "a failed Get filled the value";
}

TEST_F(StoreTest, AnEntryThatDoesNotOpenNamesItsFileAndTheKeyDoesNot) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  const std::string file = Dir() + "/accounts/a.enc";
  EXPECT_EQ(store.FileOf("accounts/a"), file);
  Sample s;
  for (std::string bytes : {std::string(), std::string("qos1") + std::string(40, 'x')}) {
    tmp_.Write("secure/accounts/a.enc", bytes);
    auto status = store.Get("accounts/a", s);
    ASSERT_FALSE(status);
    const EntryFault* fault = As<EntryFault>(status.error());
    ASSERT_NE(fault, nullptr) << status.error().Text();
    EXPECT_EQ(fault->file, file);
  }
  // A missing entry and a lost key are no fault of one entry.
  EXPECT_EQ(As<EntryFault>(store.Get("accounts/none", s).error()), nullptr);
  fs::remove(KeyPath());
  Store fresh = MakeStore();
  auto lost = fresh.Get("accounts/a", s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(As<EntryFault>(lost.error()), nullptr) << lost.error().Text();
}

TEST_F(StoreTest, APutReplacesALinkAtTheEntryAndLeavesItsTargetAlone) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Put("tickets/aa", TheSample()));
  ASSERT_TRUE(store.Put("tickets/bb", Sample{}));
  const std::string sibling = tmp_.Read("secure/tickets/bb.enc");
  fs::remove(Dir() + "/tickets/aa.enc");
  fs::create_symlink("bb.enc", Dir() + "/tickets/aa.enc");
  Sample s;
  // Read through the link, the sibling's file does not open as this entry.
  EXPECT_FALSE(store.Get("tickets/aa", s));
  ASSERT_TRUE(store.Put("tickets/aa", TheSample()));
  EXPECT_FALSE(fs::is_symlink(Dir() + "/tickets/aa.enc"));
  EXPECT_EQ(tmp_.Read("secure/tickets/bb.enc"), sibling);
  ASSERT_TRUE(store.Get("tickets/bb", s));
  EXPECT_EQ(s, Sample{});
  ASSERT_TRUE(store.Get("tickets/aa", s));
  EXPECT_EQ(s, TheSample());
}

TEST_F(StoreTest, TheLongestNameFitsTheAtomicWriteAndOneMoreIsRefused) {
  Store store = MakeStore();
  EXPECT_EQ(kMaxNameBytes, 229u);
  for (size_t size : {kMaxNameBytes - 1, kMaxNameBytes, kMaxNameBytes + 1,
                      kMaxNameBytes + 2, size_t{251}, size_t{300}}) {
    SCOPED_TRACE(size);
    const std::string name = "tickets/" + std::string(size, 'a');
    Status put = store.Put(name, TheSample());
    if (size <= kMaxNameBytes) {
      ASSERT_TRUE(put) << put.error().Text();
      Sample s;
      ASSERT_TRUE(store.Get(name, s));
      EXPECT_EQ(s, TheSample());
      EXPECT_TRUE(store.Delete(name));
    } else {
      ASSERT_FALSE(put);
      EXPECT_THAT(put.error().Text(), HasSubstr("longer than 229 bytes"));
    }
  }
}

TEST_F(StoreTest, ListDeleteAndMissingEntries) {
  Store store = MakeStore();
  EXPECT_THAT(*store.List("tickets"), ElementsAre());
  ASSERT_TRUE(store.Put("tickets/b2", Sample{}));
  ASSERT_TRUE(store.Put("tickets/a1", Sample{}));
  tmp_.Write("secure/tickets/notes.txt", "x");
  fs::create_directory(Dir() + "/tickets/sub.enc");
  EXPECT_THAT(*store.List("tickets"), ElementsAre("a1", "b2"));

  Sample s;
  auto missing = store.Get("tickets/zz", s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_TRUE(store.Delete("tickets/zz"));
  EXPECT_TRUE(store.Delete("nokind/zz"));
  ASSERT_TRUE(store.Delete("tickets/a1"));
  EXPECT_THAT(*store.List("tickets"), ElementsAre("b2"));
}

TEST_F(StoreTest, AKeyGoneWithEntriesLeft) {
  {
    Store store = MakeStore();
    ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  }
  fs::remove(KeyPath());
  Store store = MakeStore();
  constexpr std::string_view kGone =
      "the state key is gone but the encrypted state remains: run qo auth "
      "logout --all to start over";
  Sample s;
  EXPECT_EQ(store.Get("accounts/a", s).error().Text(), kGone);
  EXPECT_EQ(store.Put("accounts/b", s).error().Text(), kGone);
  EXPECT_FALSE(fs::exists(KeyPath())) << "a key was made over the old state";
  EXPECT_THAT(*store.List("accounts"), ElementsAre("a"));
  // An entry deeper down counts as well.
  ASSERT_TRUE(store.Delete("accounts/a"));
  fs::create_directories(Dir() + "/x/y");
  tmp_.Write("secure/x/y/z.enc", "");
  EXPECT_EQ(store.Put("accounts/b", s).error().Text(), kGone);
}

TEST_F(StoreTest, GetNeverMakesAKey) {
  Store store = MakeStore();
  Sample s;
  EXPECT_TRUE(Is(store.Get("accounts/a", s).error(), kErrNotFound));
  EXPECT_TRUE(store.List("accounts"));
  EXPECT_FALSE(fs::exists(KeyPath()));
}

TEST_F(StoreTest, DestroyRemovesTheFolderAndTheKeyButNoLinkTarget) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  const std::string outside = tmp_.Write("outside", "keep me");
  fs::create_directories(tmp_ / "outdir");
  tmp_.Write("outdir/kept.enc", "x");
  fs::create_symlink(outside, Dir() + "/accounts/link.enc");
  fs::create_directory_symlink(tmp_ / "outdir", Dir() + "/dirlink");

  ASSERT_TRUE(store.Destroy());
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_FALSE(fs::exists(KeyPath()));
  EXPECT_EQ(tmp_.Read("outside"), "keep me");
  EXPECT_TRUE(fs::exists(tmp_ / "outdir/kept.enc"));

  Sample s;
  EXPECT_TRUE(Is(store.Get("accounts/a", s).error(), kErrNotFound));
  ASSERT_TRUE(store.Put("accounts/a", TheSample()));
  EXPECT_TRUE(fs::exists(KeyPath()));
  ASSERT_TRUE(store.Get("accounts/a", s));
  EXPECT_EQ(s, TheSample());
  // Destroying an empty store is no error.
  ASSERT_TRUE(store.Destroy());
  ASSERT_TRUE(store.Destroy());
}

TEST_F(StoreTest, TheKeepersErrorsPassUnchanged) {
  tmp_.Write("state.key", std::string(31, 'k'));
  Store store = MakeStore();
  EXPECT_EQ(store.Put("accounts/a", TheSample()).error().Text(),
            "the state key is 31 bytes, want 32");
  ::chmod(KeyPath().c_str(), 0644);
  EXPECT_THAT(store.Put("accounts/a", TheSample()).error().Text(),
              HasSubstr("must be a regular file of mode 0600, not -rw-r--r--"));
}

}  // namespace
}  // namespace qo::securestore
