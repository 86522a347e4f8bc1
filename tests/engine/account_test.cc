// The account book: ids, the record's stored form, selection, defaults and
// removal.

#include "engine/account/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "engine/support/memstore.h"

namespace qo::account {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Record Make(std::string env, std::string name, std::string email = "",
            std::string user = "") {
  Record r;
  r.env = std::move(env);
  r.name = std::move(name);
  r.email = std::move(email);
  r.user_id = user.empty() ? r.env + "-" + r.name : std::move(user);
  r.server_url = "https://api.example.test";
  r.id = ID(r.server_url, r.user_id);
  return r;
}

struct BookTest : ::testing::Test {
  std::shared_ptr<testing::MemStore> store =
      std::make_shared<testing::MemStore>();
  Book book{store};

  void Save(const Record& r) { ASSERT_TRUE(book.Save(r)); }
  std::vector<std::string> Names() {
    auto all = book.All();
    EXPECT_TRUE(all) << all.error().Text();
    std::vector<std::string> names;
    for (const Record& r : *all) names.push_back(r.env + "/" + r.name);
    return names;
  }
};

TEST(AccountID, MatchesTheDigestOfTheLowerCasedURLAndTheUser) {
  struct Case {
    const char* url;
    const char* user;
    const char* id;
  } cases[] = {
      // hashlib.sha256(url.rstrip('/').lower() + b'\0' + sub)[:8]
      {"https://API.Example.test//", "user-1", "822265611578eb69"},
      {"https://api.example.test", "user-1", "822265611578eb69"},
      {"https://API.Example.test//", "User-1", "b22ccba1e868325f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ID(c.url, c.user), c.id) << c.url << " " << c.user;
  }
}

TEST(AccountRecord, WritesItsKeysInOrderAndLeavesOutTheEmptyOnes) {
  Record r = Make("local", "dev");
  r.session = "s";
  r.session_expires = *ParseRFC3339("2027-01-02T03:04:05.5Z");
  r.dpop_key = std::string("\x01\x02", 2);
  r.linked_at = *ParseRFC3339("2027-01-01T00:00:00Z");
  Json j = ToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "env", "name", "email", "user_id",
                                "server_url", "session", "session_expires",
                                "dpop_key", "linked_at"));
  EXPECT_EQ(j["session_expires"], "2027-01-02T03:04:05.5Z");
  EXPECT_EQ(j["dpop_key"], "AQI=");

  r.user_qor = "qor:user:1";
  r.refresh = "r";
  r.refresh_expires = r.session_expires;
  r.dpop_store = "software key";
  r.dpop_public = "pub";
  r.dpop_fallback = "why";
  j = ToJSON(r);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("id", "env", "name", "email", "user_id", "user_qor",
                          "server_url", "session", "session_expires",
                          "refresh", "refresh_expires", "dpop_key",
                          "dpop_store", "dpop_public", "dpop_fallback",
                          "linked_at"));
  auto back = FromJSON(j);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(ToJSON(*back), j);
}

TEST(AccountRecord, RefusesAFieldOfTheWrongType) {
  Json j = ToJSON(Make("prod", "a"));
  j["session_expires"] = 5;
  EXPECT_FALSE(FromJSON(j));
  j = ToJSON(Make("prod", "a"));
  j["dpop_key"] = "not base64!";
  EXPECT_FALSE(FromJSON(j));
}

TEST_F(BookTest, AllSortsByEnvironmentThenNameInByteOrder) {
  Save(Make("stg", "a"));
  Save(Make("prod", "home"));
  Save(Make("prod", "Work"));
  EXPECT_THAT(Names(), ElementsAre("prod/Work", "prod/home", "stg/a"));
}

TEST_F(BookTest, SelectFollowsTheRules) {
  Save(Make("prod", "Work", "Dev@Example.test"));
  Save(Make("prod", "home", "same@example.test"));
  Save(Make("prod", "other", "same@example.test"));
  Save(Make("stg", "staging", "st@example.test"));
  Save(Make("stg", "s1", "multi@example.test"));
  Save(Make("dev", "s2", "multi@example.test"));
  struct Case {
    const char* selector;
    const char* env;
    const char* picked;  // name, or empty for an error
    const char* error;
  } cases[] = {
      {"Work", "prod", "Work", ""},
      {"work", "prod", "", "no account named \"work\" (linked: "},
      {"DEV@example.TEST", "prod", "Work", ""},
      {"staging", "prod", "staging", ""},
      {"same@example.test", "prod", "",
       "\"same@example.test\" names 2 accounts in prod: use a name (home "
       "(prod), other (prod))"},
      {"multi@example.test", "prod", "",
       "\"multi@example.test\" names accounts in several environments: add "
       "--env (s2 (dev), s1 (stg))"},
      {"", "prod", "",
       "no default account in prod: run qo auth switch <account> (linked: "
       "Work (prod), home (prod), other (prod))"},
      {"", "none", "",
       "no account is linked in none: run qo auth login --env none"},
  };
  for (const Case& c : cases) {
    auto got = book.Select(c.selector, c.env);
    if (*c.picked) {
      ASSERT_TRUE(got) << c.selector << ": " << got.error().Text();
      EXPECT_EQ(got->name, c.picked) << c.selector;
    } else {
      ASSERT_FALSE(got) << c.selector;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.selector;
    }
  }
}

TEST_F(BookTest, AnEmptyBookNamesNone) {
  auto got = book.Select("work", "prod");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no account named \"work\" (linked: none)");
}

TEST_F(BookTest, TheDefaultIsChosenOnlyByItsEntry) {
  Record only = Make("prod", "only");
  Save(only);
  EXPECT_FALSE(book.Select("", "prod")) << "a lone account is no default";
  ASSERT_TRUE(book.SetDefault(only));
  auto got = book.Select("", "prod");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, only.id);
  EXPECT_TRUE(*book.IsDefault(only));
}

TEST_F(BookTest, RemovingTheDefaultMovesItOnlyToALastAccount) {
  Record a = Make("prod", "a"), b = Make("prod", "b"), c = Make("prod", "c");
  Save(a);
  Save(b);
  Save(c);
  ASSERT_TRUE(book.SetDefault(a));
  ASSERT_TRUE(book.Remove(a));
  EXPECT_FALSE(store->Has("settings/default-account.prod"))
      << "two left: no default";
  ASSERT_TRUE(book.SetDefault(b));
  ASSERT_TRUE(book.Remove(c));
  EXPECT_EQ(*book.Default("prod"), b.id) << "a non-default goes alone";
  ASSERT_TRUE(book.Remove(b));
  EXPECT_FALSE(store->Has("settings/default-account.prod"));

  Record x = Make("stg", "x"), y = Make("stg", "y");
  Save(x);
  Save(y);
  ASSERT_TRUE(book.SetDefault(x));
  ASSERT_TRUE(book.Remove(x));
  EXPECT_EQ(*book.Default("stg"), y.id) << "one left: it becomes the default";
}

TEST_F(BookTest, GetKeepsTheStoresNotFound) {
  auto got = book.Get("0000000000000000");
  ASSERT_FALSE(got);
  EXPECT_TRUE(book.NotFound(got.error()));
  EXPECT_THAT(got.error().Text(), HasSubstr("reading account 0000000000000000"));
}

TEST_F(BookTest, NameTakenIgnoresTheAccountItself) {
  Record a = Make("prod", "a");
  Save(a);
  EXPECT_FALSE(*book.NameTaken("a", a.id, "prod"));
  EXPECT_TRUE(*book.NameTaken("a", "other-id", "prod"));
  EXPECT_FALSE(*book.NameTaken("a", "other-id", "stg"));
}

}  // namespace
}  // namespace qo::account
