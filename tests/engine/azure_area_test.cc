/*
 * Drives one Area through saving, listing, sweeping and logging out of token files in a throwaway
 * folder under /tmp. The fixture hands the area a fake clock, sleep, stop flag and timer, each
 * backed by a member that a test reads or changes, so no test waits for real time. A test builds a
 * token with JWT, wraps it with Released, saves it under a Ticket and compares the file on disk,
 * the store entry and the log. Sweeps run through ExpireTokens or through fire_, the callback
 * armed last. NewArea copies files_, so a replaced file function counts only for areas built
 * afterwards.
 */
#include "engine/azure/area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/file.h"
#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/memstore.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::engine::azure {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Seconds since 1970, 2027-01-15T08:00:00Z. A token with exp kNow + 3600 is therefore stored with
// the expiry 09:00:00Z.
constexpr int64_t kNow = 1'800'000'000;

// JWT segments are base64url without padding, hence the URL alphabet and the false.
std::string Segment(std::string_view json) {
  return Base64Encode(json, Base64Alphabet::kUrl, false);
}

// The third segment is a fixed text, not a signature over the first two, so these tokens only suit
// code that reads the payload without verifying it. The doubled braces are fmt's escape for
// literal ones; jti and exp are the only parts filled in.
std::string JWT(int64_t exp, std::string_view jti = "0123456789abcdef0123456789abcdef") {
  return Segment(R"({"alg":"RS256"})") + "." +
         Segment(fmt::format(R"({{"jti":"{}","exp":{},"aud":"api://AzureADTokenExchange"}})",
                             jti, exp)) +
         ".c2lnbmF0dXJl";
}

// Save takes the release as serialized protobuf bytes and not as a bare token, so the JWT is put
// into the oidc field first.
std::string Released(const std::string& jwt) {
  ::quellora::enclaveservices::connectedapp::v1::SignInAppResult result;
  result.mutable_oidc()->set_token(jwt);
  return result.SerializeAsString();
}

// The ids are the ones the first test later asks Session for. An id for the ticket itself is
// optional, and it changes which command a failed write recommends.
tickets::Pending Ticket(std::string profile, std::string id = "") {
  tickets::Pending t;
  t.id = std::move(id);
  t.account_id = "acc_1";
  t.account_name = "dev@example.test";
  t.vault_id = "vlt_1";
  t.azure = tickets::AzureAction{std::move(profile), "app_1", "tenant-1", "client-1"};
  return t;
}

// A file that can't be opened also reads as empty, so an empty result alone does not prove that
// the file is there.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Areas built one after another in a test share the folder, the store and the log, so a later one
// finds what an earlier one left. The hooks capture the fixture, so an area must not be used after
// its test.
class AzureAreaTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, which is why the template is a local array.
  // dir_ is only named here and not created: two tests depend on it being absent at first.
  AzureAreaTest() {
    char tmpl[] = "/tmp/qo-azure-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/azure";
  }
  // Restores the owner's rights first, since a folder without them can't be emptied. The
  // error_code forms keep a missing dir_ from throwing out of the destructor.
  ~AzureAreaTest() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<Area> NewArea(bool machine = false) {
    Area::Options o;
    o.store = store_;
    o.now = [this] { return Time(seconds(now_.load())); };
    o.log = logging::NewCLI(log_, logging::Level::kInfo);
    o.token_dir = dir_;
    o.machine = machine;
    // Records the wait in milliseconds and returns at once, so the backoff can be checked as a
    // list of numbers.
    o.sleep = [this](const Context&, Duration d) {
      sleeps_.push_back(duration_cast<milliseconds>(d).count());
      return Ok();
    };
    o.stopped = [this] { return stopped_.load(); };
    // Keeps the latest callback only, but the delay of each timer, cut to whole seconds. The
    // returned function is the cancel: it merely counts, and fire_ stays callable. armed_ minus
    // disarmed_ is thus the number of timers not yet cancelled.
    o.arm = [this](Duration d, std::function<void()> fn) -> std::function<void()> {
      ++armed_;
      timers_.push_back(duration_cast<seconds>(d).count());
      fire_ = std::move(fn);
      return [this] { ++disarmed_; };
    };
    o.files = files_;
    return std::make_shared<Area>(std::move(o));
  }

  // The log lines with this message.
  int Logged(std::string_view message) {
    // Counts matches and not lines, so the message should be a text that occurs once in a log
    // line.
    std::string all = log_->str();
    int n = 0;
    for (size_t at = all.find(message); at != std::string::npos;
         at = all.find(message, at + 1)) {
      ++n;
    }
    return n;
  }

  std::string root_, dir_;
  std::shared_ptr<testing::MemStore> store_ = std::make_shared<testing::MemStore>();
  std::shared_ptr<StringWriter> log_ = std::make_shared<StringWriter>();
  std::atomic<int64_t> now_{kNow};
  std::atomic<bool> stopped_{false};
  std::vector<int64_t> sleeps_;
  std::vector<int64_t> timers_;
  int armed_ = 0, disarmed_ = 0;
  std::function<void()> fire_;
  Files files_;
};

// Follows one session from save to logout. The session keeps the profile as written, Dev, while
// the file and the entry use lower case, dev.jwt and azure/dev. That is how a logout of DEV finds
// them.
TEST_F(AzureAreaTest, SaveWritesTheFileAndTheEntry) {
  auto area = NewArea();
  std::string jwt = JWT(kNow + 3600);
  Result<v1::AzureSession> saved = area->Save(Context::Background(), Ticket("Dev"),
                                              Released(jwt));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->profile(), "Dev");
  EXPECT_EQ(saved->account(), "dev@example.test");
  EXPECT_EQ(saved->token_file(), dir_ + "/dev.jwt");
  EXPECT_EQ(saved->expires_at().seconds(), kNow + 3600);
  EXPECT_EQ(Slurp(dir_ + "/dev.jwt"), jwt);
  EXPECT_EQ(ModeOf(dir_ + "/dev.jwt"), 0600u);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  std::optional<Json> entry = store_->Peek("azure/dev");
  ASSERT_TRUE(entry);
  // Compares the complete list of keys, so a field added to the entry fails here. None of them
  // holds the token, which belongs in the file alone.
  std::vector<std::string> keys;
  for (auto& [k, v] : entry->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "account_id", "account_name",
                                            "vault_id", "app_id", "tenant_id",
                                            "client_id", "expires_at"}));
  EXPECT_EQ((*entry)["expires_at"], "2027-01-15T09:00:00Z");
  // One timer, at the expiry.
  EXPECT_EQ(timers_, std::vector<int64_t>{3600});
  EXPECT_EQ(Logged("azure token file written"), 1);
  // Takes the 12 characters after the first dot, the start of the payload, and expects them
  // nowhere in the log. This also catches a token that is logged only in part.
  EXPECT_EQ(log_->str().find(jwt.substr(jwt.find('.') + 1, 12)), std::string::npos);

  // The session answers for the exact profile only; the logout of any case
  // drops it.
  v1::GetAzureSessionRequest ask;
  ask.set_profile("Dev");
  ask.set_vault_id("vlt_1");
  ask.set_app_id("app_1");
  ask.set_tenant_id("tenant-1");
  ask.set_client_id("client-1");
  EXPECT_TRUE(area->Session(ask, "acc_1"));
  // Only the profile changes from here on. dev leads to the same entry as Dev but differs from the
  // name saved in it, so the refusal speaks of other settings; other has no entry at all and gets
  // a different text.
  ask.set_profile("dev");
  EXPECT_EQ(area->Session(ask, "acc_1").error().Text(),
            "not_found: the Azure session of profile dev is for other settings than "
            "the profile's: run qo azure login dev");
  ask.set_profile("other");
  EXPECT_EQ(area->Session(ask, "acc_1").error().Text(),
            "not_found: no Azure session for profile other: run qo azure login other");
  Result<Area::Dropped> dropped = area->Logout("DEV");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->sessions.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ + "/dev.jwt"));
  EXPECT_FALSE(store_->Has("azure/dev"));
  // Nothing is left, so no timer is armed again.
  EXPECT_EQ(armed_, 1);
}

// Four saves that must fail. The first three also check that no token file is left behind.
TEST_F(AzureAreaTest, ExpiredTokens) {
  auto area = NewArea();
  // An exp equal to the clock counts as expired already. This is found before anything is written,
  // so not even the folder exists afterwards.
  Result<v1::AzureSession> past =
      area->Save(Context::Background(), Ticket("ent"), Released(JWT(kNow)));
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), kErrJWTExpired));
  EXPECT_EQ(past.error().Text(),
            "the JWT expired before qo wrote it: run qo azure login ent again");
  EXPECT_FALSE(fs::exists(dir_));

  // Expiring while the file is written: the file goes again.
  files_.rename = [this](const std::string& from, const std::string& to) -> Status {
    // Moves the clock from kNow to kNow + 10 in the middle of the save, past the exp of kNow + 5.
    // The token still holds when the save begins, so only a second look at the clock after the
    // write can notice.
    now_ += 10;
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", to, errno));
    return Ok();
  };
  area = NewArea();
  Result<v1::AzureSession> during =
      area->Save(Context::Background(), Ticket("ent"), Released(JWT(kNow + 5)));
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), kErrJWTExpired));
  EXPECT_FALSE(fs::exists(dir_ + "/ent.jwt"));
  EXPECT_FALSE(store_->Has("azure/ent"));

  // A store that refuses the entry: the file goes too.
  files_ = {};
  // The rename hook has moved the clock on by 10 s; from here a token with exp kNow + 60 has its
  // full minute again.
  now_ = kNow;
  store_->FailPuts("azure/", "the store is full");
  area = NewArea();
  Result<v1::AzureSession> unsaved =
      area->Save(Context::Background(), Ticket("ent"), Released(JWT(kNow + 60)));
  ASSERT_FALSE(unsaved);
  EXPECT_THAT(unsaved.error().Text(), HasSubstr("the store is full"));
  EXPECT_FALSE(fs::exists(dir_ + "/ent.jwt"));

  // An exp past what qo's clock holds.
  store_->ClearFailPuts();
  // The number still fits an int64_t, so it parses. What must be refused is turning it into a
  // time, and the error names the value.
  Result<v1::AzureSession> far = area->Save(Context::Background(), Ticket("ent"),
                                            Released(JWT(1'000'000'000'000)));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Text(),
            "reading the app's JWT: parsing the payload: exp 1000000000000 is out of "
            "range");
}

// The rename never succeeds, so the save goes through its whole backoff and then takes the
// fallback of writing the target file directly.
TEST_F(AzureAreaTest, BlockedRenameRetriesThenWritesInPlace) {
  int renames = 0, in_place = 0;
  files_.rename = [&](const std::string&, const std::string& to) -> Status {
    ++renames;
    return Fail(PathError("rename", to, EBUSY));
  };
  files_.write_in_place = [&](const std::string& path, std::string_view data) -> Status {
    ++in_place;
    std::ofstream(path, std::ios::binary) << data;
    return Ok();
  };
  auto area = NewArea();
  std::string jwt = JWT(kNow + 600);
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("ent"), Released(jwt)));
  // The waits double from 50 ms to 1600 ms, 3150 ms in all. Six waits lie between seven tries,
  // which gives the 7 renames below; the in-place write follows the last try without another wait.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{50, 100, 200, 400, 800, 1600}));
  EXPECT_EQ(renames, 7);
  EXPECT_EQ(in_place, 1);
  EXPECT_EQ(Slurp(dir_ + "/ent.jwt"), jwt);
  // No temporary file stays behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(AzureAreaTest, BlockedWriteNamesTheNextCommand) {
  files_.rename = [](const std::string&, const std::string& to) -> Status {
    return Fail(PathError("rename", to, EBUSY));
  };
  // The fallback fails for another reason than the rename. The error below must carry this later
  // one, permission denied, and not the EBUSY.
  files_.write_in_place = [](const std::string& path, std::string_view) -> Status {
    return Fail(PathError("open", path, EACCES));
  };
  struct Case {
    bool machine;
    std::string id;
    std::string next;
  };
  // Without a ticket id the advice is a new login with --force; with one it is to watch that
  // ticket again. A machine area adds --machine, before --force in the login and at the end of the
  // watch command.
  for (const Case& c : {Case{false, "", "qo azure login dev --force"},
                        Case{true, "", "qo azure login dev --machine --force"},
                        Case{false, "tk_1", "qo vault ticket watch tk_1"},
                        Case{true, "tk_1", "qo vault ticket watch tk_1 --machine"}}) {
    auto area = NewArea(c.machine);
    Result<v1::AzureSession> saved =
        area->Save(Context::Background(), Ticket("dev", c.id), Released(JWT(kNow + 600)));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(),
              fmt::format("the token file {}/dev.jwt can't be written: permission "
                          "denied. Close the program that has the file open, then run {}",
                          dir_, c.next));
    // The command is also a field of the typed error, so a caller need not cut it out of the text.
    // Both have to name the same one.
    const BlockedTokenFile* blocked = As<BlockedTokenFile>(saved.error());
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(blocked->next, c.next);
    // A failed write must not leave a session in the store whose token file does not exist.
    EXPECT_FALSE(store_->Has("azure/dev"));
  }
}

TEST_F(AzureAreaTest, RealWritesNeitherFollowLinksNorKeepModes) {
  auto area = NewArea();
  ASSERT_TRUE(fs::create_directories(dir_));
  std::string outside = root_ + "/x";
  std::ofstream(outside) << "outside";
  // A link already sits under the token file's name. A write through it would change the file
  // outside; the save has to replace the link itself, as a rename over it does.
  fs::create_symlink(outside, dir_ + "/ent.jwt");
  std::string jwt = JWT(kNow + 600);
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("ent"), Released(jwt)));
  EXPECT_EQ(Slurp(outside), "outside");
  EXPECT_FALSE(fs::is_symlink(dir_ + "/ent.jwt"));
  EXPECT_EQ(Slurp(dir_ + "/ent.jwt"), jwt);

  // The in-place write of an existing 0644 file leaves it 0600; a link
  // there is refused.
  std::string wide = dir_ + "/wide.jwt";
  // Longer than the new text on purpose: without truncation the file would end up as "new content
  // that is longer".
  std::ofstream(wide) << "old content that is longer";
  ::chmod(wide.c_str(), 0644);
  ASSERT_TRUE(Files::Real().write_in_place(wide, "new"));
  EXPECT_EQ(Slurp(wide), "new");
  EXPECT_EQ(ModeOf(wide), 0600u);
  std::string link = dir_ + "/link.jwt";
  fs::create_symlink(outside, link);
  // An in-place write opens the existing path and can't swap the link for a file as the save above
  // did, so refusing is the only way to spare the target.
  EXPECT_FALSE(Files::Real().write_in_place(link, "new"));
  EXPECT_EQ(Slurp(outside), "outside");
  // Erasing never goes through a link either.
  EXPECT_FALSE(EraseToken(link));
  EXPECT_EQ(Slurp(outside), "outside");
  EXPECT_TRUE(EraseToken(wide));
  EXPECT_EQ(Slurp(wide), "");
}

// A token file stays only while a readable entry with a later expiry belongs to it. The three
// files that must go have none: a leftover temporary file, a .jwt without an entry and one whose
// entry can't be read.
TEST_F(AzureAreaTest, SweepDeletesStaleFilesAndKeepsLiveOnes) {
  auto area = NewArea();
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("ent"), Released(JWT(kNow + 600))));
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("two"), Released(JWT(kNow + 300))));
  std::ofstream(dir_ + "/.ent.jwt.tmp-x") << "x";
  std::ofstream(dir_ + "/old.jwt") << "x";
  // An entry that does not read: listed nowhere, its file is stale.
  ASSERT_TRUE(store_->Put("azure/bad", Json("not an object")));
  std::ofstream(dir_ + "/bad.jwt") << "x";
  Result<std::vector<v1::AzureSession>> sessions = area->Sessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 2u);
  area->ExpireTokens();
  EXPECT_TRUE(fs::exists(dir_ + "/ent.jwt"));
  EXPECT_TRUE(fs::exists(dir_ + "/two.jwt"));
  EXPECT_FALSE(fs::exists(dir_ + "/.ent.jwt.tmp-x"));
  EXPECT_FALSE(fs::exists(dir_ + "/old.jwt"));
  EXPECT_FALSE(fs::exists(dir_ + "/bad.jwt"));
  // The timer is at the earliest live expiry, and the old one went first.
  EXPECT_EQ(timers_.back(), 300);
  EXPECT_EQ(disarmed_, armed_ - 1);

  // Past the first expiry its file goes, the session stays listed.
  now_ = kNow + 300;
  // Plays the timer going off. At kNow + 300 the token of two is exactly due, while ent, with exp
  // kNow + 600, has 300 s left, so the next delay is 300 again.
  fire_();
  EXPECT_FALSE(fs::exists(dir_ + "/two.jwt"));
  EXPECT_EQ(timers_.back(), 300);
  EXPECT_EQ(area->Sessions()->size(), 2u);
  EXPECT_FALSE(area->Live("two"));
  EXPECT_TRUE(area->Live("ent"));

  // The logout of everything takes the unreadable entry too.
  ASSERT_TRUE(area->Logout(""));
  EXPECT_FALSE(store_->Has("azure/bad"));
  EXPECT_FALSE(fs::exists(dir_ + "/ent.jwt"));
  // Taken after the logout, so that only the sweep below could still change the count.
  int before = armed_;
  // Nothing after the stop.
  stopped_ = true;
  area->ExpireTokens();
  EXPECT_EQ(armed_, before);
}

TEST_F(AzureAreaTest, UndeletableFilesAreErasedReportedAndRetried) {
  bool resist = true;
  // Captures resist by reference, so the test can let deletions succeed later without building a
  // new area.
  files_.remove = [&](const std::string& path) -> Status {
    if (resist) return Fail(PathError("remove", path, EACCES));
    return Files::Real().remove(path);
  };
  auto area = NewArea();
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("ent"), Released(JWT(kNow + 600))));
  ASSERT_TRUE(area->Save(Context::Background(), Ticket("two"), Released(JWT(kNow + 600))));
  // A file that can't be deleted does not fail the logout. The answer lists it with the reason and
  // tells whether its content was wiped.
  Result<Area::Dropped> dropped = area->Logout("ent");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->undeleted.size(), 1u);
  EXPECT_EQ(dropped->undeleted[0].path(), dir_ + "/ent.jwt");
  EXPECT_EQ(dropped->undeleted[0].reason(), "permission denied");
  EXPECT_TRUE(dropped->undeleted[0].erased());
  EXPECT_EQ(Slurp(dir_ + "/ent.jwt"), "");
  // Retried within 30 s while the live one lasts longer.
  EXPECT_EQ(timers_.back(), 30);
  // The warning comes once for a file and not once for each retry: both timer runs below fail
  // again and the count stays 1, until the file of two raises it to 2.
  EXPECT_EQ(Logged("an azure token file can't be deleted"), 1);
  fire_();
  fire_();
  EXPECT_EQ(Logged("an azure token file can't be deleted"), 1);
  // Another profile's logout reports only its own file.
  Result<Area::Dropped> other = area->Logout("two");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->undeleted.size(), 1u);
  EXPECT_EQ(other->undeleted[0].path(), dir_ + "/two.jwt");
  EXPECT_EQ(Logged("an azure token file can't be deleted"), 2);
  resist = false;
  fire_();
  EXPECT_FALSE(fs::exists(dir_ + "/ent.jwt"));
  EXPECT_FALSE(fs::exists(dir_ + "/two.jwt"));
  // Both files are gone and no session is left, so there is nothing to wait for and the last timer
  // has been cancelled too.
  EXPECT_EQ(disarmed_, armed_);

  // An unreadable folder fails the sweep and arms the retry.
  files_.list = [](const std::string& dir) -> Result<std::vector<std::string>> {
    return Fail(PathError("open", dir, EACCES));
  };
  area = NewArea();
  // A folder that can't be listed must not pass for an empty one, which would end the retries
  // while token files may still be there.
  area->ExpireTokens();
  EXPECT_EQ(Logged("deleting the expired azure token files failed"), 1);
  EXPECT_EQ(timers_.back(), 30);
}

// A missing folder is a normal state, unlike the unreadable one above: the sweep arms no retry,
// and listing and logout succeed with empty results.
TEST_F(AzureAreaTest, NoFolderNoTimer) {
  auto area = NewArea();
  area->ExpireTokens();
  EXPECT_EQ(armed_, 0);
  EXPECT_TRUE(area->Sessions()->empty());
  EXPECT_TRUE(area->Logout("")->sessions.empty());
}

}  // namespace
}  // namespace qo::engine::azure
