// The people directory over test doubles.
#include "vault/people.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/error.h"
#include "support/doubles.h"

namespace qo::people {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using vault::testing::Doubles;

// Twelve bytes long, and the wire bytes expected in the Names test carry that length (\x0c) and
// spell the id out, so a change here has to be repeated there.
const std::string kOrg = "qor:d:org:o7";

// Each test installs handlers on the doubles, calls the directory, then reads back the recorded
// requests. The directory holds the same doubles, so a handler installed later takes effect on the
// next lookup, and calling Members or Groups again replaces the earlier answer.
class DirectoryTest : public ::testing::Test {
 protected:
  // GetMembersByEmail answers `results`, each a list of (user id, email).
  void Members(
      std::vector<std::vector<std::pair<std::string, std::string>>> results) {
    // The handler captures its own copy of the results, because it runs after this helper has
    // returned.
    d_->On<orgsvc::GetMembersByEmailRequest, orgsvc::GetMembersByEmailResponse>(
        "GetMembersByEmail", [results](const auto&, int) {
          orgsvc::GetMembersByEmailResponse answer;
          for (const auto& members : results) {
            auto* result = answer.add_results();
            // The email on the result differs from whatever was asked for, so the lookups pass
            // only if Find takes its answer from the members and ignores this field.
            result->set_email("not compared");
            for (const auto& [id, email] : members) {
              auto* member = result->add_members();
              member->set_user_id(id);
              member->set_email(email);
            }
          }
          return answer;
        });
  }
  // Groups (qor, name), one per page; the cursor names the next one.
  void Groups(std::vector<std::pair<std::string, std::string>> groups) {
    d_->On<orgsvc::ListGroupsRequest, orgsvc::ListGroupsResponse>(
        "ListGroups", [groups](const auto& req, int) {
          const std::string& cursor = req.page().direction_or_cursor().cursor();
          // A cursor is the bytes 0xff and 0x00 followed by one digit, the index of the group to
          // serve: a final '2' gives 2. With a single digit the helper can page through at most
          // ten groups.
          size_t at = cursor.empty() ? 0 : cursor[2] - '0';
          orgsvc::ListGroupsResponse page;
          // An empty group list leaves the page without a group or a cursor, which ends the
          // listing after one call.
          if (at < groups.size()) {
            auto* group = page.add_groups();
            group->set_group_qor(groups[at].first);
            group->set_name(groups[at].second);
          }
          if (at + 1 < groups.size()) {
            // The length 2 keeps the zero byte, where a plain C string would stop after 0xff. Page
            // 0 appends '1', page 1 appends '2'. A cursor that was cut at the zero byte or treated
            // as text would not come back intact.
            page.set_next_cursor(std::string("\xff\x00", 2) + char('1' + at));
          }
          return page;
        });
  }

  // Declared before the directory because members are initialized in declaration order and the
  // directory is built from this pointer.
  std::shared_ptr<Doubles> d_ = std::make_shared<Doubles>();
  Directory dir_{d_};
};

TEST_F(DirectoryTest, AQORIsTakenAsItIs) {
  // The last two words show that the prefix alone decides: "qor:a@b" is not treated as an email,
  // and a bare "qor:" is not rejected.
  for (const char* word : {"qor:d:usr:u1", "qor:a@b", "qor:"}) {
    auto id = dir_.Find(Context(), kOrg, word);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, word);
  }
  EXPECT_THAT(d_->Calls(), IsEmpty());
}

// The address is sent with the case the user typed, and the member is accepted although the answer
// spells it in lower case. Find leaves the matching to the service.
TEST_F(DirectoryTest, MembersByEmail) {
  Members({{{"qor:d:usr:u1", "ann@acme.test"}}});
  auto found = dir_.Find(Context(), kOrg, "ANN@acme.test");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, "qor:d:usr:u1");
  auto calls = d_->Calls("GetMembersByEmail");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0].As<orgsvc::GetMembersByEmailRequest>();
  EXPECT_EQ(req.base().organization_id(), kOrg);
  EXPECT_THAT(req.base().emails(), ElementsAre("ANN@acme.test"));

  // The outer list of results has one entry for each result of the answer, the inner one an entry
  // for each member in it.
  struct Case {
    std::vector<std::vector<std::pair<std::string, std::string>>> results;
    std::string want;  // the id, or the error
    bool ok;
  };
  // Members are counted by distinct id across the whole answer: u2 and u3 give the same error
  // whether they arrive in two results or in one. No results and two results without members both
  // mean that nobody was found. A member without an id is an error even when a usable one stands
  // beside it, so an incomplete answer never yields an id.
  const std::vector<Case> cases = {
      {{{{"qor:d:usr:u2", "d"}}, {{"qor:d:usr:u3", "d"}}},
       "2 members have the email dup@acme.test: name one by its QOR "
       "(qor:d:usr:u2, qor:d:usr:u3)",
       false},
      {{{{"qor:d:usr:u2", "d"}, {"qor:d:usr:u3", "d"}}},
       "2 members have the email dup@acme.test: name one by its QOR "
       "(qor:d:usr:u2, qor:d:usr:u3)",
       false},
      {{}, "no member of the org has the email dup@acme.test", false},
      {{{}, {}}, "no member of the org has the email dup@acme.test", false},
      // One member listed twice is one member.
      {{{{"qor:d:usr:u2", "d"}}, {{"qor:d:usr:u2", "d"}}},
       "qor:d:usr:u2",
       true},
      {{{{"qor:d:usr:u2", "d"}, {"", "d"}}},
       "a member with the email dup@acme.test has no id in org " + kOrg,
       false},
  };
  for (const Case& c : cases) {
    Members(c.results);
    auto id = dir_.Find(Context(), kOrg, "dup@acme.test");
    if (c.ok) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
  // The return type is spelled out so that the handler can give back a failure in place of a
  // response.
  d_->On<orgsvc::GetMembersByEmailRequest, orgsvc::GetMembersByEmailResponse>(
      "GetMembersByEmail",
      [](const auto&, int) -> Result<orgsvc::GetMembersByEmailResponse> {
        return Fail(rpc::NewError(Code::kPermissionDenied, "no"));
      });
  auto failed = dir_.Find(Context(), kOrg, "x@acme.test");
  ASSERT_FALSE(failed);
  // Only the prefix added by Find is compared. The code check that follows proves that adding this
  // context keeps the code of the original error.
  EXPECT_THAT(
      failed.error().Text(),
      ::testing::StartsWith("finding a member by email in org " + kOrg + ": "));
  EXPECT_EQ(CodeOf(failed.error()), Code::kPermissionDenied);
}

TEST_F(DirectoryTest, GroupsByName) {
  Groups({{"qor:d:group:g1", "Ops"},
          {"qor:d:group:g2", "Dev"},
          {"qor:d:group:g3", "Dev"}});
  auto ops = dir_.Find(Context(), kOrg, "Ops");
  ASSERT_TRUE(ops) << ops.error().Text();
  EXPECT_EQ(*ops, "qor:d:group:g1");
  auto calls = d_->Calls("ListGroups");
  // "Ops" is on the first page, yet all three are read: a name is known to be unique only after
  // the last page, as "Dev" on pages two and three shows.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].As<orgsvc::ListGroupsRequest>().org_qor(), kOrg);
  // The first request leaves the page field unset instead of sending one with an empty cursor.
  EXPECT_FALSE(calls[0].As<orgsvc::ListGroupsRequest>().has_page());
  // The literal is split because "\x002" would be read as a single hex escape. The explicit length
  // 3 keeps the zero byte.
  EXPECT_EQ(calls[2]
                .As<orgsvc::ListGroupsRequest>()
                .page()
                .direction_or_cursor()
                .cursor(),
            std::string("\xff\x00"
                        "2",
                        3));

  // Group names are compared with case, so "ops" does not find "Ops".
  auto lower = dir_.Find(Context(), kOrg, "ops");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Text(),
            "no group of the org is named \"ops\". Name a member by email, or "
            "anyone by QOR");
  auto dev = dir_.Find(Context(), kOrg, "Dev");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Text(),
            "2 groups are named \"Dev\": name one by its QOR (qor:d:group:g2, "
            "qor:d:group:g3)");
  // The prefix test is case-sensitive too, so this word is not passed through as an identifier.
  auto upper = dir_.Find(Context(), kOrg, "QOR:d:group:g1");
  ASSERT_FALSE(upper);  // looked up as a group name

  // A group that matches by name but has an empty QOR must produce an error, not a successful
  // empty id.
  Groups({{"", "Ops"}});
  auto empty = dir_.Find(Context(), kOrg, "Ops");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "the group \"Ops\" of org " + kOrg + " has no QOR");
}

TEST_F(DirectoryTest, Names) {
  d_->On<orgsvc::ListMembersRequest, orgsvc::ListMembersResponse>(
      "ListMembers", [](const auto&, int call) {
        orgsvc::ListMembersResponse page;
        auto* member = page.add_members();
        member->set_user_id(call == 0 ? "qor:d:usr:u1" : "shared-key");
        member->set_email(call == 0 ? "ann@acme.test" : "bob@acme.test");
        if (call == 0) page.set_next_cursor(std::string("\xff\x00", 2));
        return page;
      });
  // "shared-key" is also the id of the second member. The expected map shows that the group's name
  // wins over bob's email, and that entries are ordered by id.
  Groups({{"qor:d:group:g1", "Ops"}, {"shared-key", "Team"}});
  auto names = dir_.Names(Context(), kOrg);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, ElementsAre(Pair("qor:d:group:g1", "Ops"),
                                  Pair("qor:d:usr:u1", "ann@acme.test"),
                                  Pair("shared-key", "Team")));
  auto members = d_->Calls("ListMembers");
  ASSERT_EQ(members.size(), 2u);
  // Protobuf wire bytes: field 2 holds 14 bytes (\x0e), in which field 1 holds the 12 bytes of the
  // org id. No page is sent on the first call.
  EXPECT_EQ(members[0].As<orgsvc::ListMembersRequest>().SerializeAsString(),
            "\x12\x0e\x0a\x0cqor:d:org:o7");
  // The nested message grows from 14 to 22 bytes (\x16), since the page adds 8: three nested
  // headers of two bytes each and the two cursor bytes. The total of 24 is passed explicitly so
  // that the final zero byte is compared.
  EXPECT_EQ(
      members[1].As<orgsvc::ListMembersRequest>().SerializeAsString(),
      std::string(
          "\x12\x16\x0a\x0cqor:d:org:o7\x12\x06\x12\x04\x12\x02\xff\x00", 24));

  // When the groups cannot be listed, Names fails as a whole and does not return a map of members
  // only.
  d_->On<orgsvc::ListGroupsRequest, orgsvc::ListGroupsResponse>(
      "ListGroups", [](const auto&, int) -> Result<orgsvc::ListGroupsResponse> {
        return Fail(rpc::NewError(Code::kUnavailable, "down"));
      });
  auto failed = dir_.Names(Context(), kOrg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(
      failed.error().Text(),
      ::testing::StartsWith("listing the groups of org " + kOrg + ": "));
}

}  // namespace
}  // namespace qo::people
