// The Browser, the Editor and the Directory against the local fake of the
// service over HTTPS: the request bytes as the fake received them, the
// headers, and the behaviour over a seeded vault listed one item a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "daemon/browser.h"
#include "fakeservice/support/fake_service.h"
#include "frame/http.h"
#include "vault/people.h"
#include "vault/vault.h"

namespace qo::vault {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

// Both ids also stand as literals in Seed(), and their lengths are part of the expected bytes
// below: the 16 characters of V give the length byte 10, and the 12 of kOrg give 0c.
const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kOrg = "qor:d:org:o7";

// Writes two lowercase digits a byte, the high half first, so "a" (0x61) becomes "61".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, the byte ff is -1, and shifting it right by 4
  // would give a negative index into kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A vault with two children "b" under "a", a record below a cut folder, a
// folder of two entries, and an organisation with a repeated e-mail.
json Seed() {
  // The ids clash on purpose in one more place: u1 is both a member and the group_qor of "Ann's
  // group", so Names() has two candidates for one key. n1 and b2 differ in kind, a record and a
  // folder, yet share a label, so a path to them cannot tell them apart.
  return json::parse(R"({
    "orgs": [{
      "id": "qor:d:org:o7", "name": "Acme",
      "members": [
        {"user_id": "qor:d:usr:u1", "email": "ann@acme.test"},
        {"user_id": "qor:d:usr:u2", "email": "dup@acme.test"},
        {"user_id": "qor:d:usr:u3", "email": "dup@acme.test"}
      ],
      "groups": [
        {"group_qor": "qor:d:group:g1", "name": "Ops"},
        {"group_qor": "qor:d:usr:u1", "name": "Ann's group"}
      ],
      "vaults": ["7HdeF3kQm9WxLp2Z"]
    }],
    "vaults": [{
      "vault_id": "7HdeF3kQm9WxLp2Z", "label": "Test", "root_node_id": "root",
      "tree": [
        {"node_id": "a", "label": "a", "children": [
          {"node_id": "n1", "label": "b", "kind": "generic-secret"},
          {"node_id": "b2", "label": "b", "is_dir": true}
        ]},
        {"node_id": "deep", "label": "deep", "cut": true, "children": [
          {"node_id": "c", "label": "c", "children": [
            {"node_id": "x", "label": "x", "kind": "generic-secret"}
          ]}
        ]},
        {"node_id": "full", "label": "full", "children": [
          {"node_id": "e1", "label": "e1", "kind": "generic-secret"},
          {"node_id": "e2", "label": "e2", "kind": "totp"}
        ]}
      ]
    }]
  })");
}

// One fake serves the whole suite, so what a test does to it outlives that test. SetUp() therefore
// resets and seeds it again each time, and a test may change the vault freely.
class FakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeService(); }
  // These tests call the fake's procedures directly, with no sign-in, so
  // they turn its bearer-and-proof check off after each reset (a reset
  // turns it on again).
  static void Reset() {
    fake_->Control("POST", "/reset");
    fake_->Control("POST", "/auth", {{"check", false}});
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    // The reset has to come before the seeding: it brings back the fake's own seed, which
    // TheDefaultSeed relies on, and would throw this one away.
    Reset();
    fake_->Control("POST", "/vault/seed", Seed());
    http::ClientOptions options;
    // The fake is reached over HTTPS, so the client is given its CA file to verify the connection
    // against.
    options.ca_file = fake_->ca_file();
    auto client = http::Client::New(options);
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on with an
    // empty sender_.
    ASSERT_TRUE(client) << client.error().Text();
    sender_ = *client;
  }

  // Sets how many items the fake puts on one page of a procedure, which is named without its
  // service. A small size forces the clients to follow cursors: at size 2, the seed's three
  // members take two ListMembers calls.
  void PageSize(const std::string& procedure, int size) {
    fake_->Control("POST", "/vault/page-size",
                   {{"procedure", procedure}, {"size", size}});
  }

  // The options carry an interceptor that adds the proxy headers to each call of the client built
  // with them. An empty account leaves the qo-account header out, while qo-env is still sent.
  rpc::ClientOptions Headers(std::string account, std::string env) {
    rpc::ClientOptions options;
    options.interceptors.push_back(
        daemon::AccountHeader(std::move(account), std::move(env)));
    return options;
  }

  // The bodies of the calls of one procedure, in hex, as the fake got them.
  std::vector<std::string> Bodies(const std::string& path) {
    // The bodies keep the order in which the calls arrived and pile up during a test, which is why
    // the checks below take [0] and later [1] of the same procedure.
    std::vector<std::string> out;
    for (const json& call : fake_->Calls(path)) {
      auto body = Base64Decode(call.at("request_b64").get<std::string>());
      EXPECT_TRUE(body);
      out.push_back(Hex(*body));
    }
    return out;
  }

  // Owned by the suite: created in SetUpTestSuite() and deleted in TearDownTestSuite(). It is
  // static because those hooks run without a test object.
  static testing::FakeService* fake_;
  std::shared_ptr<http::RequestSender> sender_;
};
testing::FakeService* FakeTest::fake_ = nullptr;

// These prefixes end in a slash, so that appending a procedure's name gives the path as the fake
// records it.
const std::string kOrgs = "/quellora.orgsvc.v1.OrgService/";
const std::string kBrowse = "/quellora.vaultbrowse.v1.VaultBrowseService/";
const std::string kCatalog = "/quellora.vaultcatalog.v1.VaultCatalogService/";

// The expected bodies are protobuf wire bytes. A tag is the field number times 8 plus the wire
// type, so 0a is field 1 and 12 is field 2, both followed by a length. Comparing bytes pins the
// field numbers, the nesting and the order, so a renumbered field fails here even if both ends
// agree on it.
TEST_F(FakeTest, RequestBytes) {
  Browser browser = NewBrowser(sender_, fake_->url());
  Editor editor = NewEditor(sender_, fake_->url());
  people::Directory directory = people::NewDirectory(sender_, fake_->url());
  PageSize("ListMembers", 2);

  ASSERT_TRUE(browser.OrgIDs(Context()));
  // Field 2 with length 0: the inner message is sent even though it is empty, not left out.
  EXPECT_THAT(Bodies(kOrgs + "ListOrganizations"), ElementsAre("1200"));

  auto names = directory.Names(Context(), kOrg);
  ASSERT_TRUE(names) << names.error().Text();
  auto members = fake_->Calls(kOrgs + "ListMembers");
  // Three members at two a page: a full page, then a page of one.
  ASSERT_EQ(members.size(), 2u);
  // The length 0e is 14: a tag, a length byte and the 12 characters of the org id.
  EXPECT_EQ(Bodies(kOrgs + "ListMembers")[0],
            "120e0a0c716f723a643a6f72673a6f37");
  // The second request carries the fake's cursor (ff 00 "2") byte for byte.
  EXPECT_EQ(Bodies(kOrgs + "ListMembers")[1],
            "12170a0c716f723a643a6f72673a6f371207120512"
            "03ff0032");
  // Unlike ListMembers, this request has the org id in field 1 at the top level, with no message
  // around it.
  EXPECT_EQ(Bodies(kOrgs + "ListGroups")[0], "0a0c716f723a643a6f72673a6f37");

  auto nobody = directory.Find(Context(), kOrg, "a@b.c");
  ASSERT_FALSE(nobody);
  EXPECT_THAT(Bodies(kOrgs + "GetMembersByEmail"),
              ElementsAre("12150a0c716f723a643a6f72673a6f3712056140622e63"));

  auto root = browser.Resolve(Context(), ref::ByNode(V, ""));
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_TRUE(browser.Children(Context(), *root));
  // Listing the root names the vault alone. The length 12 is 18, a tag, a length byte and the 16
  // characters of V, which leaves no room for a node id.
  EXPECT_EQ(Bodies(kBrowse + "ListNodes")[0], "12120a10" + Hex(V));
  (void)browser.Resolve(Context(), *ref::Parse(V + "/a/b"));
  // The lookup of /a/b finds two nodes and fails, so its result is dropped; only the request
  // counts. It lists the parent directly by its path, as field 4 holding the label "a", without
  // listing the root first.
  EXPECT_EQ(Bodies(kBrowse + "ListNodes")[1],
            "12190a10" + Hex(V) + "120522030a0161");

  auto n1 = browser.Resolve(Context(), ref::ByNode(V, "n1"));
  ASSERT_TRUE(n1) << n1.error().Text();
  // The node id travels in field 3 of the inner message: 1a, length 02, then "n1". With its own
  // tag and length that message adds 6 bytes to the vault's 18, which makes 24, or 18 in hex.
  EXPECT_THAT(Bodies(kBrowse + "GetNode"),
              ElementsAre("12180a10" + Hex(V) + "12041a026e31"));
  // The request named only n1, yet the target knows the labels from the top of the vault down.
  EXPECT_THAT(n1->labels, ElementsAre("a", "b"));

  Status grant = editor.Grant(
      Context(), *n1, {"qor:d:usr:u1", "qor:d:group:g1"}, authz::TIER_USE);
  ASSERT_TRUE(grant) << grant.error().Text();
  // The length 36 is 54: 18 bytes for the vault, 4 for the node id, 14 and 16 for the two QORs,
  // and 2 for the tier. The QORs repeat field 3 in the order given, and the tier is field 4 with
  // the value 2.
  EXPECT_THAT(Bodies(kBrowse + "PutGrants"),
              ElementsAre("12360a10" + Hex(V) +
                          "12026e311a0c716f723a643a7573723a75311a0e716f723a643a"
                          "67726f75703a67312002"));
  auto grants = browser.Grants(Context(), *n1);
  ASSERT_TRUE(grants) << grants.error().Text();
  EXPECT_EQ(grants->size(), 2u);
}

TEST_F(FakeTest, EveryCallIsAPostOfProtoWithTheProxyHeaders) {
  for (std::string account : {"work", ""}) {
    SCOPED_TRACE("account \"" + account + "\"");
    // The round compares the complete call log at its end, so the calls of the round before have
    // to be gone. The reset drops the seed as well, hence the new seeding.
    Reset();
    fake_->Control("POST", "/vault/seed", Seed());
    // The extra slashes must not reach the request: the paths compared at the end still start with
    // a single one.
    std::string base = fake_->url() + "//";
    Browser browser = NewBrowser(sender_, base, Headers(account, "prod"));
    Editor editor = NewEditor(sender_, base, Headers(account, "prod"));
    people::Directory directory =
        people::NewDirectory(sender_, base, Headers(account, "prod"));
    auto vaults = browser.Vaults(Context());
    ASSERT_TRUE(vaults) << vaults.error().Text();
    ASSERT_EQ(vaults->size(), 1u);
    EXPECT_EQ((*vaults)[0].org_name, "Acme");
    EXPECT_EQ((*vaults)[0].summary.label(), "Test");
    ASSERT_TRUE(browser.Starred(Context(), kOrg));
    ASSERT_TRUE(browser.Shared(Context(), kOrg));
    // The root named by its own id is looked up with DescribeVault, not GetNode, as the list of
    // paths below shows.
    auto root = browser.Resolve(Context(), ref::ByNode(V, "root"));
    ASSERT_TRUE(root) << root.error().Text();
    ASSERT_TRUE(editor.Star(Context(), *root, true));
    ASSERT_TRUE(directory.Find(Context(), kOrg, "Ops"));

    json calls = fake_->Calls();
    std::vector<std::string> paths;
    for (const json& call : calls) {
      std::string path = call.at("path");
      paths.push_back(path);
      EXPECT_EQ(call.at("method"), "POST") << path;
      EXPECT_THAT(call.at("headers").at("content-type"),
                  ElementsAre("application/proto"))
          << path;
      EXPECT_THAT(call.at("headers").at("qo-env"), ElementsAre("prod")) << path;
      // Without an account the header has to be absent, not present with an empty value.
      if (account.empty()) {
        EXPECT_FALSE(call.at("headers").contains("qo-account")) << path;
      } else {
        EXPECT_THAT(call.at("headers").at("qo-account"), ElementsAre("work"))
            << path;
      }
    }
    // Vaults() makes the first two calls, the orgs and then the vaults of the only org; each later
    // step adds one. Starred and shared nodes are read from the catalog service, while a star is
    // set through the browse service. Find() with "Ops" reads the groups and never asks for
    // members.
    EXPECT_THAT(
        paths,
        ElementsAre(kOrgs + "ListOrganizations", kCatalog + "ListVaults",
                    kCatalog + "ListStarredNodes",
                    kCatalog + "ListSharedWithMe", kBrowse + "DescribeVault",
                    kBrowse + "SetNodeStarred", kOrgs + "ListGroups"));
  }
}

TEST_F(FakeTest, ASeededVaultOneItemAPage) {
  // With one item a page, a listing of two or more items takes several calls, so a client that
  // stopped after the first page would fail the checks below.
  for (const char* procedure :
       {"ListNodes", "ListGroups", "ListMembers", "ListVaults", "ListGrants"}) {
    PageSize(procedure, 1);
  }
  Browser browser = NewBrowser(sender_, fake_->url());
  Editor editor = NewEditor(sender_, fake_->url());
  people::Directory directory = people::NewDirectory(sender_, fake_->url());

  // The two nodes labeled "b" arrive on different pages. Stopping at the first match would return
  // n1 and hide that the path is ambiguous.
  auto twice = browser.Resolve(Context(), *ref::Parse(V + "/a/b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(),
            "2 nodes in " + V + "/a are labeled \"b\": name one by its link");
  // One call for each child of /a. The root's own listing would have added more.
  EXPECT_EQ(fake_->Calls(kBrowse + "ListNodes").size(), 2u);

  auto none = browser.Resolve(Context(), *ref::Parse(V + "/a/zz"));
  ASSERT_FALSE(none);
  // The RPC message is compared on its own and the code separately, since callers can tell a
  // missing node from other failures by the code.
  EXPECT_EQ(FindRpc(none.error())->RpcMessage(), V + "/a holds no \"zz\"");
  EXPECT_EQ(CodeOf(none.error()), Code::kNotFound);

  auto unknown =
      browser.Resolve(Context(), ref::ByNode("AAAAAAAAAAAAAAAA", ""));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(FindRpc(unknown.error())->RpcMessage(),
            "this account sees no vault AAAAAAAAAAAAAAAA: qo vault ls lists "
            "the vaults");
  EXPECT_EQ(CodeOf(unknown.error()), Code::kNotFound);
  fake_->Control("POST", "/fail",
                 {{"path", kBrowse + "DescribeVault"},
                  {"code", "permission_denied"},
                  {"message", "not yours"}});
  auto denied = browser.Describe(Context(), V);
  ASSERT_FALSE(denied);
  EXPECT_EQ(CodeOf(denied.error()), Code::kPermissionDenied);
  // The text joins three parts: what was being done, the code's name and the message the service
  // gave.
  EXPECT_EQ(denied.error().Text(),
            "reading vault " + V + ": permission_denied: not yours");

  auto cut = browser.Resolve(Context(), ref::ByNode(V, "x"));
  ASSERT_TRUE(cut) << cut.error().Text();
  // The bytes e2 80 a6 are the ellipsis in UTF-8. It takes the place of the cut part of the path:
  // "deep" is not shown, only c and x below it. A path with such a gap cannot be used to open the
  // node, which PathOpens() reports.
  EXPECT_EQ(cut->Display(), V + "/\xe2\x80\xa6/c/x");
  EXPECT_FALSE(cut->PathOpens());

  auto root = browser.Resolve(Context(), ref::ByNode(V, ""));
  ASSERT_TRUE(root) << root.error().Text();
  auto top = editor.Mkdir(Context(), *root, "new");
  ASSERT_TRUE(top) << top.error().Text();
  // The target that Mkdir() returned serves at once as the next parent, with no lookup in between,
  // and the new target's path builds on it.
  auto below = editor.Mkdir(Context(), *top, "inner");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(below->Display(), V + "/new/inner");
  auto listed = browser.Children(Context(), *top);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].label(), "inner");
  auto inner = browser.Children(Context(), *below);
  ASSERT_TRUE(inner) << inner.error().Text();
  // A folder without children is a success with an empty list, not an error.
  EXPECT_TRUE(inner->empty());

  auto full = browser.Resolve(Context(), *ref::Parse(V + "/full"));
  ASSERT_TRUE(full) << full.error().Text();
  auto removed = editor.Rmdir(Context(), *full);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Removing a folder does not delete its contents: e1 and e2 are counted here and found again
  // under another parent below.
  EXPECT_EQ(removed->reparented_child_count(), 2u);
  // The tree is read from the fake itself, so this check does not depend on the Browser's view of
  // the vault.
  json tree = fake_->Control("GET", "/vault/tree?vault=" + V);
  std::vector<std::string> lost;
  for (const json& node : tree.at("tree")) {
    EXPECT_NE(node.at("label"), "full");
    // value() falls back to false for nodes without this key, where at() would throw.
    if (node.value("is_lost_found", false)) {
      for (const json& child : node.at("children"))
        lost.push_back(child.at("label"));
    }
  }
  EXPECT_THAT(lost, ElementsAre("e1", "e2"));

  auto db = browser.Resolve(Context(), ref::ByNode(V, "n1"));
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE(editor.Move(Context(), *db, *root));
  const json moves = fake_->Calls(kBrowse + "MoveNode");
  ASSERT_EQ(moves.size(), 1u);
  // A move to the root names no destination: the request holds only the vault and the node being
  // moved. The JSON is compared by value, so the order of keys does not matter.
  EXPECT_EQ(moves[0].at("request"), json::parse(R"({"base": {"vaultId": ")" +
                                                V + R"(", "nodeId": "n1"}})"));
  ASSERT_TRUE(editor.Star(Context(), *root, true));
  // A star does name the root by its node id, whereas listing the root leaves the id out.
  EXPECT_EQ(fake_->Calls(kBrowse + "SetNodeStarred")[0].at("request"),
            json::parse(R"({"base": {"vaultId": ")" + V +
                        R"(", "nodeId": "root", "starred": true}})"));

  fake_->Control("POST", "/fail",
                 {{"path", kBrowse + "SetDefaultFolder"},
                  {"code", "failed_precondition"},
                  {"message", "no"}});
  Status folder = editor.SetDefaultFolder(
      Context(), *top, vaulttypes::RESOURCE_CATEGORY_SECRETS);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "setting the default folder of vault " + V +
                                       ": failed_precondition: no");

  // Two members match, so Find() returns no id at all and its error lists both QORs to choose
  // from.
  auto dup = directory.Find(Context(), kOrg, "dup@acme.test");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "2 members have the email dup@acme.test: name one by its QOR "
            "(qor:d:usr:u2, qor:d:usr:u3)");
  auto nobody = directory.Find(Context(), kOrg, "x@acme.test");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Text(),
            "no member of the org has the email x@acme.test");
  auto ann = directory.Find(Context(), kOrg, "ANN@acme.test");
  ASSERT_TRUE(ann) << ann.error().Text();
  EXPECT_EQ(*ann, "qor:d:usr:u1");
  auto ops = directory.Find(Context(), kOrg, "Ops");
  ASSERT_TRUE(ops) << ops.error().Text();
  EXPECT_EQ(*ops, "qor:d:group:g1");
  auto lower = directory.Find(Context(), kOrg, "ops");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Text(),
            "no group of the org is named \"ops\". Name a member by email, or "
            "anyone by QOR");
  auto names = directory.Names(Context(), kOrg);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(names->at("qor:d:usr:u1"), "Ann's group");
  EXPECT_EQ(names->at("qor:d:usr:u2"), "dup@acme.test");
  EXPECT_EQ(names->at("qor:d:group:g1"), "Ops");

  // A listing failing on a later page gives that error and nothing else.
  fake_->Control("POST", "/fail",
                 {{"path", kOrgs + "ListMembers"},
                  {"skip", 2},
                  {"code", "unavailable"},
                  {"message", "gone"}});
  // The skip of 2 lets two ListMembers calls through and fails the third, which at one member a
  // page is the last page of three. The two members already read are not returned.
  auto broken = directory.Names(Context(), kOrg);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "listing the members of org " + kOrg + ": unavailable: gone");
}

// The fake's own seed holds what later tests build on.
TEST_F(FakeTest, TheDefaultSeed) {
  // Drops what SetUp() seeded and leaves the fake's own seed, which uses the same V and kOrg.
  Reset();
  Browser browser = NewBrowser(sender_, fake_->url());
  people::Directory directory = people::NewDirectory(sender_, fake_->url());
  auto vaults = browser.Vaults(Context());
  ASSERT_TRUE(vaults) << vaults.error().Text();
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].org_id, kOrg);
  EXPECT_EQ((*vaults)[0].summary.vault_id(), V);
  for (const char* path : {"/demo/db", "/demo/otp", "/open/plain"}) {
    auto target = browser.Resolve(Context(), *ref::Parse(V + path));
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_FALSE(target->IsDir()) << path;
    EXPECT_EQ(target->node->record().kind(),
              std::string(path) == "/demo/otp" ? "totp" : "generic-secret");
  }
  auto dev = directory.Find(Context(), kOrg, "dev@example.test");
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_EQ(*dev, "qor:d:usr:u1");
}

// The browse service's own sharing listings are never called.
TEST_F(FakeTest, SharingIsReadFromTheCatalog) {
  Browser browser = NewBrowser(sender_, fake_->url());
  // The failing lookup also asks what is shared with the account. The checks below show that this
  // goes to the catalog, once for the single org in the seed.
  auto org = browser.OrgOf(Context(), "AAAAAAAAAAAAAAAA");
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().Text(),
            "no org of this account holds vault AAAAAAAAAAAAAAAA");
  EXPECT_TRUE(fake_->Calls(kBrowse + "ListSharedWithMe").empty());
  EXPECT_EQ(fake_->Calls(kCatalog + "ListSharedWithMe").size(), 1u);
  auto held = browser.OrgOf(Context(), V);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, kOrg);
}

}  // namespace
}  // namespace qo::vault
