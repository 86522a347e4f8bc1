// The stored org trust state: the entry's canonical form, the merge of two
// scopes that worked on the same state, the save that writes nothing, and
// the choice of an org by a --org value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/support/fixture.h"
#include "engine/trust/trust.h"
#include "frame/logging.h"

namespace qo::engine::trust {
namespace {

using ::testing::HasSubstr;
using testing::EngineFixture;

constexpr const char* kAcme = "qor:test:org:acme1";
constexpr const char* kBeta = "qor:test:org:beta2";

// Counts the writes of one entry name.
class CountingStore : public testing::MemStore {
 public:
  Status Put(std::string_view name, const Json& value) override {
    if (name.starts_with("orgtrust/")) ++trust_writes;
    return MemStore::Put(name, value);
  }
  int trust_writes = 0;
};

struct TrustFixture {
  TrustFixture()
      : logs(std::make_shared<StringWriter>()),
        store(std::make_shared<CountingStore>()),
        f([&] {
          Options o;
          o.store = store;
          o.log = logging::NewCLI(logs, logging::Level::kDebug);
          return o;
        }()),
        // The merge sends nothing: a connection that never reaches a server.
        state(*f.engine, [](const account::Record& r) -> Result<AccountClient> {
          return AccountClient{r, {}, nullptr, nullptr};
        }) {
    rec = f.Linked("local", "alice");
  }

  Scope Open() {
    Result<Scope> scope = state.Open(rec);
    EXPECT_TRUE(scope) << scope.error().Text();
    return scope ? std::move(*scope) : Scope{};
  }
  Json Stored() { return store->Peek(StateName(rec.id)).value_or(Json()); }

  std::shared_ptr<StringWriter> logs;
  std::shared_ptr<CountingStore> store;
  EngineFixture f;
  State state;
  account::Record rec;
};

TEST(TrustState, EntryCanonicalFormKeepsTheOrderAndLeavesOutTheEmpty) {
  Entry e;
  EXPECT_EQ(EncodeEntry(nullptr), "null");
  EXPECT_EQ(EncodeEntry(&e), "{}");
  e.anchor = "A";
  e.pinned_at = Time(std::chrono::milliseconds(1500));
  e.key = "K";
  e.identity_sum = "S";
  e.since = Time(std::chrono::seconds(2));
  e.request = OpenRequest{};
  e.request->id = "r1";
  e.request->link_token = "t";
  e.request->created_at = Time(std::chrono::seconds(3));
  EXPECT_EQ(EncodeEntry(&e),
            R"({"anchor":"QQ==","pinned_at":"1970-01-01T00:00:01.5Z","key":"Sw==",)"
            R"("identity_sum":"Uw==","since":"1970-01-01T00:00:02Z",)"
            R"("request":{"id":"r1","link_token":"t","created_at":"1970-01-01T00:00:03Z"}})");
  Result<Entry> back = EntryFromJSON(EntryJSON(e));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(EncodeEntry(&*back), EncodeEntry(&e));
}

TEST(TrustState, MergeCases) {
  // No stored entry: a save that added Acme writes Acme alone.
  {
    TrustFixture t;
    Scope s = t.Open();
    s.EntryOf(kAcme).anchor = "pin";
    ASSERT_TRUE(t.state.Save(s));
    Json stored = t.Stored();
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[kAcme].dump(), R"({"anchor":"cGlu"})");
  }
  // Two scopes: the first's Acme wins, the second's Beta is kept, one debug
  // line names Acme.
  {
    TrustFixture t;
    Scope first = t.Open();
    Scope second = t.Open();
    first.EntryOf(kAcme).anchor = "first";
    second.EntryOf(kAcme).anchor = "second";
    second.EntryOf(kBeta).anchor = "beta";
    ASSERT_TRUE(t.state.Save(first));
    ASSERT_TRUE(t.state.Save(second));
    Json stored = t.Stored();
    EXPECT_EQ(stored[kAcme].dump(), R"({"anchor":"Zmlyc3Q="})");
    EXPECT_EQ(stored[kBeta].dump(), R"({"anchor":"YmV0YQ=="})");
    EXPECT_THAT(t.logs->str(), HasSubstr("another flow changed an org's trust state"));
    EXPECT_THAT(t.logs->str(), HasSubstr(kAcme));
    EXPECT_EQ(second.entries.at(kAcme).anchor, "first");
  }
  // A scope that changed nothing writes nothing; an org only looked at is "{}".
  {
    TrustFixture t;
    Scope s = t.Open();
    s.EntryOf(kAcme).anchor = "pin";
    ASSERT_TRUE(t.state.Save(s));
    EXPECT_EQ(t.store->trust_writes, 1);
    Scope again = t.Open();
    ASSERT_TRUE(t.state.Save(again));
    EXPECT_EQ(t.store->trust_writes, 1);
    Scope looked = t.Open();
    (void)looked.EntryOf(kBeta);
    ASSERT_TRUE(t.state.Save(looked));
    EXPECT_EQ(t.Stored()[kBeta].dump(), "{}");
  }
  // An identity replaced between open and save: nothing is written, no error.
  {
    TrustFixture t;
    t.rec.user_qor = "qor:test:user:alice";
    Scope s = t.Open();
    s.EntryOf(kAcme).anchor = "pin";
    IdentityChoice made = t.f.engine->IdentityFor(t.rec, true);
    ASSERT_TRUE(made.entry.identity);
    ASSERT_TRUE(t.f.engine->SaveDevice(t.rec.id, made.entry, true));
    ASSERT_TRUE(t.state.Save(s));
    EXPECT_TRUE(t.Stored().is_null());
    EXPECT_EQ(t.store->trust_writes, 0);
    EXPECT_THAT(t.logs->str(), HasSubstr("the device identity changed during an org trust call"));
  }
}

TEST(TrustOrgs, PickingAnOrg) {
  const std::vector<Org> orgs = {
      {"qor:test:org:acme1", "Acme"},
      {"qor:test:org:zeta", "beta2"},  // named like Beta's last segment
      {"qor:test:org:beta2", "Beta"},
  };
  struct Case {
    std::string selector;
    std::string want;  // the id picked, or the error
  };
  const std::vector<Case> cases = {
      {"qor:test:org:acme1", "qor:test:org:acme1"},
      {"acme1", "qor:test:org:acme1"},
      {"ACME", "qor:test:org:acme1"},
      {"beta2", "qor:test:org:beta2"},  // the id wins over the earlier name
      {"nope",
       "no single org is named nope: use --org with one of acme1 (Acme), beta2 (Beta), "
       "zeta (beta2)"},
  };
  for (const Case& c : cases) {
    Result<Org> got = PickOrg(orgs, c.selector);
    if (got) {
      EXPECT_EQ(got->id, c.want) << c.selector;
    } else {
      EXPECT_EQ(got.error().RpcMessage(), c.want) << c.selector;
      EXPECT_EQ(CodeOf(got.error()), Code::kNotFound);
    }
  }
  Result<Org> several = PickOrg(orgs, "");
  ASSERT_FALSE(several);
  EXPECT_EQ(CodeOf(several.error()), Code::kInvalidArgument);
  EXPECT_EQ(several.error().RpcMessage(),
            "the account belongs to several orgs: use --org with one of acme1 (Acme), "
            "beta2 (Beta), zeta (beta2)");
  Result<Org> none = PickOrg({}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), Code::kFailedPrecondition);
}

}  // namespace
}  // namespace qo::engine::trust
