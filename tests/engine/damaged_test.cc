// Damaged records in a real secure store on disk: a ticket or account
// record that does not open is left where it is, named once in the log and
// in the listings, and never takes the other records, the start or the
// sign-out of every account down with it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "daemon/aside.h"
#include "engine/support/fixture.h"
#include "base/io.h"
#include "engine/engine.h"
#include "engine/maker.h"
#include "engine/tickets/pending.h"
#include "frame/logging.h"
#include "signin/securestore.h"
#include "signin/statekey.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode, because a sealed file holds arbitrary bytes that must come back unchanged for the
// later comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes past the store, straight into the file. The stream closes on return, so the next reader
// sees the complete content.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One damage done to an entry's file, with the other healthy entry's file
// at hand.
struct Damage {
  std::string name;
  // Gets the store besides the two paths because some damages need it: they replace what is sealed
  // and leave the sealing itself intact.
  std::function<void(securestore::Store&, const std::string& entry,
                     const std::string& file, const std::string& other_file)>
      apply;
};

// The first four break the file under the entry, the last two seal bad content properly. A failure
// to open and a failure to parse must both end the same way, with the record left aside.
std::vector<Damage> Damages() {
  return {
      {"truncated to 10 bytes",
       [](auto&, auto&, const std::string& f, auto&) {
         WriteAll(f, ReadAll(f).substr(0, 10));
       }},
      {"emptied", [](auto&, auto&, const std::string& f, auto&) { WriteAll(f, ""); }},
      {"one bit flipped",
       [](auto&, auto&, const std::string& f, auto&) {
         std::string bytes = ReadAll(f);
         // Changes a byte in the middle and keeps the length, so the file looks complete from
         // outside.
         bytes[bytes.size() / 2] ^= 0x10;
         WriteAll(f, bytes);
       }},
      {"the other record's file",
       [](auto&, auto&, const std::string& f, const std::string& other) {
         // This file is whole and properly sealed, only under the wrong entry. It has to be
         // refused because of that, or the healthy record would be served twice.
         WriteAll(f, ReadAll(other));
       }},
      {"sealed around bytes that are not JSON",
       [](securestore::Store& s, const std::string& entry, auto&, auto&) {
         // Sealed by the store itself, so opening succeeds and only the parsing of the JSON can
         // fail.
         std::string text = "not json";
         ASSERT_TRUE(s.PutSealed(entry, crypto::ByteView(
                                            reinterpret_cast<const uint8_t*>(text.data()),
                                            text.size())));
       }},
      {"sealed around JSON of another shape",
       [](securestore::Store& s, const std::string& entry, auto&, auto&) {
         // Valid JSON with the wrong types: id is a number and state an array, where a ticket
         // holds text such as "denied".
         std::string text = R"({"id":5,"state":["x"]})";
         ASSERT_TRUE(s.PutSealed(entry, crypto::ByteView(
                                            reinterpret_cast<const uint8_t*>(text.data()),
                                            text.size())));
       }},
  };
}

// Works on a real folder, so that a second OpenStore over the same files can play a daemon that
// starts again. A test opens a store first, then builds an engine over it, and does both again
// after the damage.
class DamagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side apart. The folder is still
    // removed first, as an interrupted run may have left one of the same name.
    dir_ = fs::temp_directory_path() /
           ("qo-damaged-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Secure() const { return (dir_ / "secure").string(); }
  // Lies beside the secure folder and not in it, so a test can delete the key and keep the sealed
  // files.
  std::string KeyFile() const { return (dir_ / "state.key").string(); }

  // A fresh store over the folder, as a new daemon opens it.
  securestore::Store* OpenStore() {
    auto store = std::make_unique<securestore::Store>(
        Secure(), std::make_shared<statekey::FileKeeper>(KeyFile()));
    // Taken before the store moves into store_, which owns it from then on. raw_ thus has to be
    // used only with the latest OpenStore; an engine built earlier still shares the store it was
    // given.
    raw_ = store.get();
    store_ = OverSecureStore(std::move(store));
    return raw_;
  }

  // Needs a store from OpenStore. Each engine gets a new log, so counted warnings come from the
  // latest engine only.
  std::shared_ptr<Engine> NewEngine() {
    log_ = std::make_shared<StringWriter>();
    Options options;
    options.store = store_;
    options.log = logging::NewCLI(log_, logging::Level::kInfo);
    // A fixed clock at 56 times 365 days after 1970, the same instant that Ended writes into its
    // tickets, so for the engine they have only just ended.
    options.now = [] { return Time(std::chrono::hours(24 * 365 * 56)); };
    return New(std::move(options));
  }

  // An engine over a new, empty store and state key.
  std::shared_ptr<Engine> FreshEngine() {
    fs::remove_all(Secure());
    fs::remove(KeyFile());
    OpenStore();
    return NewEngine();
  }

  static account::Record Account(std::string id, std::string name) {
    account::Record r;
    r.id = std::move(id);
    r.env = "local";
    r.name = std::move(name);
    return r;
  }

  // A ticket that has its final state already, so Wait can answer from what is stored. raw is the
  // binary id, which names the store entry; p.id is its encoded form, the one a caller passes to
  // Wait.
  tickets::Pending Ended(std::string raw, std::string subject) {
    tickets::Pending p;
    p.ticket_id = std::move(raw);
    p.id = tickets::EncodeID(p.ticket_id);
    p.account_id = "0123456789abcdef";
    p.account_name = "dev";
    p.vault_id = "7HdeF3kQm9WxLp2Z";
    p.function = "quellora.identity/release";
    p.subject = std::move(subject);
    p.state = "denied";
    p.reason = "no";
    p.submitted_at = Time(std::chrono::hours(24 * 365 * 56));
    p.ended_at = p.submitted_at;
    return p;
  }

  int Count(const std::string& text, const std::string& part) const {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + 1)) {
      ++n;
    }
    return n;
  }

  fs::path dir_;
  securestore::Store* raw_ = nullptr;
  std::shared_ptr<Store> store_;
  std::shared_ptr<StringWriter> log_;
};

// For each damage two tickets are stored and one is broken. A new engine must then start, list and
// hand out the healthy one and report the other without touching its file.
TEST_F(DamagedTest, ADamagedTicketIsLeftAsideAndTheRestIsServed) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(Secure());
    fs::remove(KeyFile());
    OpenStore();
    tickets::Pending healthy = Ended("\x01\x02", "healthy");
    tickets::Pending broken = Ended("\x03\x04", "broken");
    ASSERT_TRUE(store_->Put(tickets::EntryName(healthy.ticket_id), tickets::ToJSON(healthy)));
    ASSERT_TRUE(store_->Put(tickets::EntryName(broken.ticket_id), tickets::ToJSON(broken)));
    const std::string entry = tickets::EntryName(broken.ticket_id);
    const std::string file = raw_->FileOf(entry);
    damage.apply(*raw_, entry, file, raw_->FileOf(tickets::EntryName(healthy.ticket_id)));
    // Read after the damage: from here on the file must stay as it is, neither repaired nor
    // deleted.
    const std::string bytes = ReadAll(file);

    // A new daemon over the damaged store starts and lists the rest.
    OpenStore();
    std::shared_ptr<Engine> engine = NewEngine();
    auto [life, end] = WithCancel(Context::Background());
    ASSERT_TRUE(engine->Start(life));
    // The second round shows that the listing names the file each time, although the log warns
    // only once. aside is new in each round, so its size of 1 is not carried over.
    for (int round = 0; round < 2; ++round) {
      std::vector<account::Aside> aside;
      Result<std::vector<v1::Ticket>> listed = engine->Tickets(&aside);
      ASSERT_TRUE(listed) << listed.error().Text();
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].subject(), "healthy");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].entry, entry);
      EXPECT_EQ(aside[0].file, file);
    }
    // The healthy ticket is still handed out.
    Result<v1::TicketResult> collected =
        engine->Wait(Context::Background(), healthy.id);
    ASSERT_TRUE(collected) << collected.error().Text();
    EXPECT_EQ(collected->ended().state(), "denied");
    // One warning naming the file, however often it was read; the file is
    // as the damage left it.
    EXPECT_EQ(Count(log_->str(), "a stored ticket does not open; qo leaves it aside"), 1)
        << log_->str();
    EXPECT_THAT(log_->str(), HasSubstr(file));
    EXPECT_EQ(ReadAll(file), bytes);
    // Ends the context the engine was started with and waits for its work to finish, because the
    // next damage deletes the folder under it.
    end();
    engine->WaitStopped(std::chrono::seconds(5));
  }
}

TEST_F(DamagedTest, ADamagedAccountIsLeftAsideAndSigningOutOfAllStillWorks) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    std::shared_ptr<Engine> engine = FreshEngine();
    account::Record good = Account("00000000000000aa", "good");
    account::Record bad = Account("00000000000000bb", "bad");
    ASSERT_TRUE(engine->book().Save(good));
    ASSERT_TRUE(engine->book().Save(bad));
    ASSERT_TRUE(engine->book().SetDefault(good));
    // The ticket belongs to the account that will not open, so signing out of all also has to get
    // past a ticket whose owner can't be read.
    tickets::Pending ticket = Ended("\x05", "of bad");
    ticket.account_id = bad.id;
    ASSERT_TRUE(store_->Put(tickets::EntryName(ticket.ticket_id), tickets::ToJSON(ticket)));
    const std::string entry = "accounts/" + bad.id;
    const std::string file = raw_->FileOf(entry);
    damage.apply(*raw_, entry, file, raw_->FileOf("accounts/" + good.id));

    // A new store and engine hold nothing from the saves above, so the damaged file is really
    // read. The engine is not started: listing and signing out do not need it.
    OpenStore();
    engine = NewEngine();
    std::vector<account::Aside> aside;
    Result<std::vector<v1::Account>> listed = engine->Accounts(&aside);
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name(), "good");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].file, file);
    EXPECT_THAT(log_->str(), HasSubstr("a stored account does not open; qo leaves it aside"));

    Result<v1::UnenrollResponse> gone = engine->Unenroll(Context::Background());
    ASSERT_TRUE(gone) << gone.error().Text();
    // Only the account that could be read counts as removed. The other appears as a warning with
    // its file, and is deleted all the same with the folder and the state key.
    ASSERT_EQ(gone->removed_accounts_size(), 1);
    EXPECT_EQ(gone->removed_accounts(0).name(), "good");
    EXPECT_THAT(gone->warnings(), ::testing::Contains(HasSubstr(file)));
    EXPECT_FALSE(fs::exists(Secure()));
    EXPECT_FALSE(fs::exists(KeyFile()));
  }
}

// The daemon keeps the account records it has opened while their files
// stay the same: a record damaged or rewritten on disk after it was read
// (by hand, or by another process over the same folder) is read again.
TEST_F(DamagedTest, ARecordDamagedOrRewrittenAfterItWasReadIsReadAgain) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    std::shared_ptr<Engine> engine = FreshEngine();
    account::Record good = Account("00000000000000aa", "good");
    account::Record bad = Account("00000000000000bb", "bad");
    ASSERT_TRUE(engine->book().Save(good));
    ASSERT_TRUE(engine->book().Save(bad));
    // Opens both records once, so the engine has them in hand when the damage comes. Without this
    // the test would only cover a first read.
    Result<std::vector<account::Record>> before = engine->book().All();
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(before->size(), 2u);

    const std::string entry = "accounts/" + bad.id;
    const std::string file = raw_->FileOf(entry);
    damage.apply(*raw_, entry, file, raw_->FileOf("accounts/" + good.id));
    // Same engine, same store, nothing reopened: the change must be noticed from the file. The
    // flipped bit leaves the size as it was, so a look at the size alone would not do.
    std::vector<account::Aside> aside;
    Result<std::vector<account::Record>> after = engine->book().All(&aside);
    ASSERT_TRUE(after) << after.error().Text();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].name, "good");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].file, file);
  }

  // Another store over the same folder and key renames a record.
  std::shared_ptr<Engine> engine = FreshEngine();
  account::Record rec = Account("00000000000000aa", "before");
  ASSERT_TRUE(engine->book().Save(rec));
  ASSERT_TRUE(engine->book().SetDefault(rec));
  // An empty name selects the default account, set just above.
  Result<account::Record> first = engine->book().Select("", "local");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->name, "before");
  // Plays another process: a store and a key keeper of its own over the same files, sharing
  // nothing in memory with the engine.
  account::Book other(OverSecureStore(std::make_unique<securestore::Store>(
      Secure(), std::make_shared<statekey::FileKeeper>(KeyFile()))));
  rec.name = "after";
  ASSERT_TRUE(other.Save(rec));
  // The engine has already read this record as "before", so only a new look at the file can give
  // "after".
  Result<account::Record> second = engine->book().Select("", "local");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->name, "after");
  ASSERT_TRUE(other.Remove(rec));
  // A removal from outside must be noticed too, or the engine would go on using an account that
  // was signed out.
  EXPECT_FALSE(engine->book().Select("", "local"));
}

TEST_F(DamagedTest, ADamagedAccountIsSignedOutByItsIdAndReplacedBySigningInAgain) {
  OpenStore();
  std::shared_ptr<Engine> engine = NewEngine();
  account::Record bad;
  bad.id = "00000000000000bb";
  bad.env = "local";
  bad.name = "bad";
  ASSERT_TRUE(engine->book().Save(bad));
  const std::string file = raw_->FileOf("accounts/" + bad.id);
  // Nothing can be read from an empty file, neither name nor environment. The id still works as a
  // selector because it is part of the entry name, accounts/ plus the id.
  WriteAll(file, "");
  Result<v1::RemoveAccountResponse> removed =
      engine->RemoveAccount(Context::Background(), bad.id, "local");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_THAT(removed->warnings(),
              ElementsAre("the stored account " + file + " did not open: qo removed it"));
  EXPECT_FALSE(fs::exists(file));
  // A selector that names nothing stays the book's refusal.
  Result<v1::RemoveAccountResponse> none =
      engine->RemoveAccount(Context::Background(), "nobody", "local");
  // Accepting the id of a damaged record must not turn each unknown selector into a success.
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), Code::kNotFound);

  // Saving the same account over a damaged record replaces it.
  ASSERT_TRUE(engine->book().Save(bad));
  WriteAll(file, "garbage");
  // Saving must not depend on the old content being readable, or a damaged record would keep its
  // account from signing in again.
  ASSERT_TRUE(engine->book().Save(bad));
  Result<account::Record> back = engine->book().Get(bad.id);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->name, "bad");
}

TEST_F(DamagedTest, TheListingAnswersNameTheFilesLeftAside) {
  OpenStore();
  // Gives the fixture this test's store, so the calls through its daemon client read the very
  // files damaged below.
  testing::EngineFixture fx(Options{.store = store_});
  account::Record rec;
  rec.id = "00000000000000aa";
  rec.env = "local";
  rec.name = "good";
  ASSERT_TRUE(fx.engine->book().Save(rec));
  tickets::Pending ticket = Ended("\x09", "t");
  ASSERT_TRUE(store_->Put(tickets::EntryName(ticket.ticket_id), tickets::ToJSON(ticket)));
  const std::string account_file = raw_->FileOf("accounts/" + rec.id);
  const std::string ticket_file = raw_->FileOf(tickets::EntryName(ticket.ticket_id));
  // Damaged while the engine is running, one file emptied and one overwritten, before either
  // record has been listed.
  WriteAll(account_file, "");
  WriteAll(ticket_file, "x");
  const daemon::DaemonAPI& api = fx.road->client.API();
  Result<v1::ListTicketsResponse> tickets =
      api.Call<v1::ListTicketsResponse>(Context::Background(), "ListTickets",
                                        v1::ListTicketsRequest());
  ASSERT_TRUE(tickets) << tickets.error().Text();
  // The call succeeds with an empty list, which alone would look as if there were no tickets; that
  // is why the answer also names the file.
  EXPECT_EQ(tickets->tickets_size(), 0);
  EXPECT_THAT(daemon::AsideOf(*tickets), ElementsAre(ticket_file));
  Result<v1::ListAccountsResponse> accounts =
      api.Call<v1::ListAccountsResponse>(Context::Background(), "ListAccounts",
                                         v1::ListAccountsRequest());
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_THAT(daemon::AsideOf(*accounts), ElementsAre(account_file));
  EXPECT_EQ(daemon::AsideLine("tickets", {ticket_file}),
            "qo left aside 1 stored tickets that do not open: " + ticket_file);
  // No files give an empty text and not a line that counts 0.
  EXPECT_EQ(daemon::AsideLine("tickets", {}), "");
}

TEST_F(DamagedTest, ALostStateKeyNeitherStopsTheStartNorTheSignOutOfAll) {
  OpenStore();
  std::shared_ptr<Engine> engine = NewEngine();
  account::Record rec;
  rec.id = "00000000000000aa";
  rec.env = "local";
  rec.name = "good";
  ASSERT_TRUE(engine->book().Save(rec));
  tickets::Pending ticket = Ended("\x07", "t");
  ASSERT_TRUE(store_->Put(tickets::EntryName(ticket.ticket_id), tickets::ToJSON(ticket)));
  // Only the key goes. The sealed files stay, but none of them can be opened any more, so the
  // store as a whole is unusable and not just one record.
  fs::remove(KeyFile());

  OpenStore();
  engine = NewEngine();
  auto [life, end] = WithCancel(Context::Background());
  // Starting must succeed even so, as the sign-out that clears this state goes through the engine.
  ASSERT_TRUE(engine->Start(life));
  // What needs the store names the way out.
  Result<std::vector<v1::Ticket>> listed = engine->Tickets();
  // One damaged ticket is left aside, but a lost key fails the listing: an empty list would hide
  // that tickets are still stored.
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Text(), HasSubstr("run qo auth logout --all to start over"));
  Result<v1::UnenrollResponse> gone = engine->Unenroll(Context::Background());
  ASSERT_TRUE(gone) << gone.error().Text();
  // No account could be read, so none is reported as removed. The folder is deleted all the same,
  // and a warning tells why the list is empty.
  EXPECT_EQ(gone->removed_accounts_size(), 0);
  EXPECT_THAT(gone->warnings(), ::testing::Contains(HasSubstr("state key is gone")));
  EXPECT_FALSE(fs::exists(Secure()));
  end();
  engine->WaitStopped(std::chrono::seconds(5));
}

}  // namespace
}  // namespace qo::engine
