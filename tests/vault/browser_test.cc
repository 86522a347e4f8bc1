// The Browser and the Editor over test doubles: which calls they make, what
// the requests carry, and every text they give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "rpc/error.h"
#include "support/doubles.h"
#include "vault/vault.h"

namespace qo::vault {
namespace {

using testing::Doubles;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// At namespace scope, so the scripted lambdas can use it without a capture.
const std::string V = "7HdeF3kQm9WxLp2Z";

vaulttypes::Node NodeOf(std::string id, std::string label, bool dir) {
  vaulttypes::Node node;
  node.set_node_id(std::move(id));
  node.set_label(std::move(label));
  node.set_is_dir(dir);
  return node;
}

// DescribeVault of any vault: label "Ops", root node "root".
void ScriptDescribe(Doubles& d) {
  // The answer echoes the vault id of the request, so one script serves any vault a test names.
  d.On<vaultbrowse::DescribeVaultRequest, vaultbrowse::DescribeVaultResponse>(
      "DescribeVault", [](const auto& req, int) {
        vaultbrowse::DescribeVaultResponse vault;
        vault.set_vault_id(req.base().vault_id());
        vault.set_label("Ops");
        vault.set_root_node_id("root");
        return vault;
      });
}

// Makes each call of the method fail with the given code. Scripting a method again replaces its
// earlier handler, which several tests use to change an answer halfway. Req and Resp must be named
// by the caller, since no argument lets the compiler deduce them.
template <typename Req, typename Resp>
void ScriptError(Doubles& d, const std::string& method, Code code) {
  d.On<Req, Resp>(method, [code](const Req&, int) -> Result<Resp> {
    return Fail(rpc::NewError(code, "the service's words"));
  });
}

// A listing of `pages` pages of one item each; the call `fail_at` (from 0)
// fails instead.
template <typename Req, typename Resp, typename Add>
void ScriptPages(Doubles& d, const std::string& method, int pages, int fail_at,
                 Add add) {
  // Captures by value, because the handler runs long after this function has returned.
  d.On<Req, Resp>(method, [=](const Req&, int call) -> Result<Resp> {
    if (call == fail_at) {
      return Fail(rpc::NewError(Code::kUnavailable, "page lost"));
    }
    Resp page;
    add(page, call);
    // The last page carries no cursor, which ends the listing: with 5 pages, calls 0 to 3 set one
    // and call 4 does not. The explicit length 2 keeps the NUL byte in the cursor, so a client
    // that treats cursors as C strings or text would fail the comparison.
    if (call + 1 < pages)
      page.set_next_cursor(std::string("\xff\x00", 2) + std::to_string(call));
    return page;
  });
}

// Drops the value and keeps the error, so that operations returning a Result can stand in one
// table with those returning a Status.
template <typename T>
Status StatusOf(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// Gives each test fresh doubles with DescribeVault already scripted, plus a Browser and an Editor
// on top of them. Tests script further methods, call the object and then read back the recorded
// requests.
class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() { ScriptDescribe(*d_); }

  // ListNodes answers the children of the folder the request names: by
  // label path ("a/b"), by id ("#id"), or the root ("").
  void Tree(std::map<std::string, std::vector<vaulttypes::Node>> tree) {
    // The tree is copied into the handler and outlives the caller's temporary. Each answer is a
    // single page without a cursor, so a listing of the tree takes one call.
    d_->On<vaultbrowse::ListNodesRequest, vaultbrowse::ListNodesResponse>(
        "ListNodes", [tree](const auto& req, int) {
          // Stays empty when the request has no locator, which is how the root is asked for.
          // Labels "a" and "b" give "a/b", and the id f1 gives "#f1", so a test's key also fixes
          // the way the folder must be addressed.
          std::string key;
          const auto& base = req.base();
          if (base.has_locator() && base.locator().has_label_path()) {
            const auto& segments = base.locator().label_path().segments();
            key =
                Join(std::vector<std::string>(segments.begin(), segments.end()),
                     "/");
          } else if (base.has_locator()) {
            key = "#" + base.locator().parent_node_id();
          }
          vaultbrowse::ListNodesResponse page;
          // A folder missing from the tree answers as an empty page, not as an error.
          if (auto it = tree.find(key); it != tree.end()) {
            for (const auto& node : it->second) *page.add_children() = node;
          }
          return page;
        });
  }

  // The root has no node of its own: both node and labels stay unset, and its id comes from
  // root_node_id.
  Target Root() {
    Target root;
    root.vault_id = V;
    root.root_node_id = "root";
    return root;
  }
  // Needs at least one label, since the last one becomes the node's label. The labels are moved
  // into the target first and read back from there, as the parameter is no longer usable after the
  // move.
  Target Folder(std::string id, std::vector<std::string> labels) {
    Target t = Root();
    t.labels = std::move(labels);
    t.node = NodeOf(std::move(id), t.labels.back(), true);
    return t;
  }

  // Must be declared before browser_ and editor_, whose initializers read it. One object stands
  // behind all the clients, so the calls land in one record and their order can be checked.
  std::shared_ptr<Doubles> d_ = std::make_shared<Doubles>();
  Browser browser_{d_, d_, d_};
  Editor editor_{d_};
};

TEST_F(BrowserTest, APathOfOneLabelListsTheRoot) {
  // The siblings differ in case and in a trailing space. Labels must match exactly, or this lookup
  // would find more than one node and fail.
  Tree({{"",
         {NodeOf("n1", "db", false), NodeOf("n2", "Db", false),
          NodeOf("n3", "db ", false)}}});
  auto target = browser_.Resolve(Context(), *ref::Parse(V + "/db"));
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_THAT(d_->Methods(), ElementsAre("DescribeVault", "ListNodes"));
  const auto& list =
      d_->Calls("ListNodes")[0].As<vaultbrowse::ListNodesRequest>();
  EXPECT_EQ(list.base().vault_id(), V);
  // The parent of a single label is the root, which is asked for by leaving the locator out. The
  // first request carries no page settings either.
  EXPECT_FALSE(list.base().has_locator());
  EXPECT_FALSE(list.base().has_page());
  EXPECT_EQ(target->NodeID(), "n1");
  EXPECT_EQ(target->vault_label, "Ops");
  EXPECT_EQ(target->root_node_id, "root");
  EXPECT_THAT(target->labels, ElementsAre("db"));
  EXPECT_EQ(target->Display(), V + "/db");
  EXPECT_TRUE(target->PathOpens());
  EXPECT_FALSE(target->IsDir());
  // A plain path names no org, and resolving it does not go looking for one: the two calls checked
  // above are all it makes.
  EXPECT_TRUE(target->org_id.empty());
}

TEST_F(BrowserTest, ADeeperPathListsItsParentByLabels) {
  // The key is "a", not "a/c": the service is asked for the parent's children, and the last label
  // is matched against the answer on this side.
  Tree({{"a", {NodeOf("n3", "c", true)}}});
  auto target = browser_.Resolve(Context(), *ref::Parse(V + "/a/c"));
  ASSERT_TRUE(target) << target.error().Text();
  const auto& list =
      d_->Calls("ListNodes")[0].As<vaultbrowse::ListNodesRequest>();
  EXPECT_THAT(list.base().locator().label_path().segments(), ElementsAre("a"));
  EXPECT_THAT(target->labels, ElementsAre("a", "c"));
  EXPECT_TRUE(target->IsDir());
}

TEST_F(BrowserTest, PathErrors) {
  // Two nodes share the label "b", while "B" must not be counted, so the message says 2 and not 3.
  Tree({{"a",
         {NodeOf("b1", "b", false), NodeOf("b2", "b", true),
          NodeOf("B", "B", false)}}});
  auto twice = browser_.Resolve(Context(), *ref::Parse(V + "/a/b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(),
            "2 nodes in " + V + "/a are labeled \"b\": name one by its link");
  // The ambiguity is found on this side and carries no specific code, whereas the missing label
  // below reports kNotFound, as a service would.
  EXPECT_EQ(CodeOf(twice.error()), Code::kUnknown);
  auto none = browser_.Resolve(Context(), *ref::Parse(V + "/a/zz"));
  ASSERT_FALSE(none);
  EXPECT_EQ(FindRpc(none.error())->RpcMessage(), V + "/a holds no \"zz\"");
  EXPECT_EQ(CodeOf(none.error()), Code::kNotFound);
}

TEST_F(BrowserTest, TheRootTakesOneDescribe) {
  // Forms that all end at the root: a bare id, a vault reference, a link with or without "shared",
  // and two that spell out the node id "root". That id equals the root_node_id from DescribeVault,
  // so no GetNode is needed.
  for (std::string text :
       {V, "qor:d:vault:o/" + V, "qor:d:issuance:o/x/" + V + "/root",
        "https://app/orgs/o7/vaults/" + V,
        "https://app/orgs/o7/vaults/shared/" + V,
        "https://app/orgs/o7/vaults/shared/" + V + "/root"}) {
    SCOPED_TRACE(text);
    // New doubles for each form, because the call record would otherwise hold the calls of the
    // earlier rounds.
    auto d = std::make_shared<Doubles>();
    ScriptDescribe(*d);
    Browser browser(d, d, d);
    auto target = browser.Resolve(Context(), *ref::Parse(text));
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_THAT(d->Methods(), ElementsAre("DescribeVault"));
    EXPECT_TRUE(target->IsRoot());
    EXPECT_TRUE(target->IsDir());
    EXPECT_EQ(target->NodeID(), "root");
    EXPECT_EQ(target->Display(), V);
    EXPECT_THAT(target->labels, IsEmpty());
  }
}

TEST_F(BrowserTest, ANodeIDTakesGetNode) {
  d_->On<vaultbrowse::GetNodeRequest, vaultbrowse::GetNodeResponse>(
      "GetNode", [](const auto&, int) {
        vaultbrowse::GetNodeResponse answer;
        *answer.mutable_node() = NodeOf("n9", "x", false);
        answer.add_label_path("c");
        answer.add_label_path("x");
        // Says that folders above "c" were left out of the label path, which is why the display
        // below starts with an ellipsis and the path cannot be opened again.
        answer.set_path_truncated(true);
        return answer;
      });
  auto target = browser_.Resolve(
      Context(), *ref::Parse("qor:d:issuance:o/x/" + V + "/n9"));
  ASSERT_TRUE(target) << target.error().Text();
  const auto& get = d_->Calls("GetNode")[0].As<vaultbrowse::GetNodeRequest>();
  EXPECT_EQ(get.base().vault_id(), V);
  // The locator field is named for a parent, but here it carries the id of the wanted node itself.
  EXPECT_EQ(get.base().locator().parent_node_id(), "n9");
  EXPECT_EQ(target->Display(), V + "/\u2026/c/x");
  EXPECT_EQ(target->Display(), V + "/\xe2\x80\xa6/c/x");
  EXPECT_FALSE(target->PathOpens());
  EXPECT_EQ(target->NodeID(), "n9");
}

// An answer without the node would make the reference name the root.
TEST_F(BrowserTest, AnAnswerWithoutItsNodeIsRefused) {
  d_->On<vaultbrowse::GetNodeRequest, vaultbrowse::GetNodeResponse>(
      "GetNode", [](const auto&, int) {
        vaultbrowse::GetNodeResponse answer;
        answer.add_label_path("x");
        return answer;
      });
  auto target = browser_.Resolve(Context(), ref::ByNode(V, "n9"));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Text(),
            "reading node n9 of vault " + V + ": the answer names no node");

  // The same rule for a listing: the label matches, but a child without an id is refused rather
  // than returned.
  Tree({{"", {NodeOf("", "db", false)}}});
  auto child = browser_.Resolve(Context(), *ref::Parse(V + "/db"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Text(),
            "listing " + V + ": the answer holds \"db\" without a node id");
}

TEST_F(BrowserTest, DescribeErrors) {
  ScriptError<vaultbrowse::DescribeVaultRequest,
              vaultbrowse::DescribeVaultResponse>(*d_, "DescribeVault",
                                                  Code::kNotFound);
  // An empty node id still goes through DescribeVault first, so an unseen vault fails there.
  auto unseen = browser_.Resolve(Context(), ref::ByNode(V, ""));
  ASSERT_FALSE(unseen);
  EXPECT_EQ(CodeOf(unseen.error()), Code::kNotFound);
  // For kNotFound the service's words are replaced with a hint at the listing command. Other
  // codes, such as the denial below, keep those words behind a prefix that names the vault.
  EXPECT_EQ(
      FindRpc(unseen.error())->RpcMessage(),
      "this account sees no vault " + V + ": qo vault ls lists the vaults");
  ScriptError<vaultbrowse::DescribeVaultRequest,
              vaultbrowse::DescribeVaultResponse>(*d_, "DescribeVault",
                                                  Code::kPermissionDenied);
  auto denied = browser_.Describe(Context(), V);
  ASSERT_FALSE(denied);
  EXPECT_EQ(CodeOf(denied.error()), Code::kPermissionDenied);
  EXPECT_THAT(denied.error().Text(),
              ::testing::StartsWith("reading vault " + V + ": "));
  EXPECT_THAT(denied.error().Text(),
              ::testing::EndsWith("the service's words"));
}

// Children refuses a record and Record refuses a folder from what the target already holds. The
// root counts as a folder although it has no node.
TEST_F(BrowserTest, KindChecksMakeNoCall) {
  Target record = Root();
  record.labels = {"db"};
  record.node = NodeOf("n1", "db", false);
  auto children = browser_.Children(Context(), record);
  ASSERT_FALSE(children);
  EXPECT_EQ(children.error().Text(),
            V + "/db is a record, not a folder: qo vault stat shows it");
  for (const Target& dir : {Root(), Folder("f1", {"a"})}) {
    auto got = browser_.Record(Context(), dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), dir.Display() + " is a folder, not a record");
  }
  // Checked last, so that it covers all three refusals above.
  EXPECT_THAT(d_->Calls(), IsEmpty());
}

TEST_F(BrowserTest, ChildrenAndRecordRequests) {
  // The second key is "#f1", so Children must address a folder by its id. Asking by the label "a"
  // would find no entry and return an empty list.
  Tree({{"", {NodeOf("n1", "a", true)}}, {"#f1", {NodeOf("n2", "b", false)}}});
  auto root = browser_.Children(Context(), Root());
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_EQ(root->size(), 1u);
  auto folder = browser_.Children(Context(), Folder("f1", {"a"}));
  ASSERT_TRUE(folder) << folder.error().Text();
  ASSERT_EQ(folder->size(), 1u);
  EXPECT_EQ((*folder)[0].node_id(), "n2");
  auto lists = d_->Calls("ListNodes");
  EXPECT_FALSE(
      lists[0].As<vaultbrowse::ListNodesRequest>().base().has_locator());
  EXPECT_EQ(lists[1]
                .As<vaultbrowse::ListNodesRequest>()
                .base()
                .locator()
                .parent_node_id(),
            "f1");

  Target record = Folder("n2", {"a", "b"});
  // Folder marks its node as a directory, and Record would refuse it without a call.
  record.node->set_is_dir(false);
  // GetRecord has no script yet, so the double gives an empty answer, which counts as success.
  ASSERT_TRUE(browser_.Record(Context(), record));
  const auto& get =
      d_->Calls("GetRecord")[0].As<vaultbrowse::GetRecordRequest>();
  EXPECT_EQ(get.base().vault_id(), V);
  EXPECT_EQ(get.base().node_id(), "n2");
  // Zero is what protobuf reports for an unset number: no particular revision is asked for.
  EXPECT_EQ(get.base().revision(), 0u);
  ScriptError<vaultbrowse::GetRecordRequest, vaultbrowse::GetRecordResponse>(
      *d_, "GetRecord", Code::kNotFound);
  auto failed = browser_.Record(Context(), record);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              ::testing::StartsWith("reading " + V + "/a/b: "));
  EXPECT_EQ(CodeOf(failed.error()), Code::kNotFound);
}

// Calls 0 and 1 deliver g0 and g1, then call 2 fails. The items already gathered are dropped, so a
// caller cannot mistake a partial list of grants for the whole one.
TEST_F(BrowserTest, AFailingThirdPageGivesItsErrorAndNoItems) {
  ScriptPages<vaultbrowse::ListGrantsRequest, vaultbrowse::ListGrantsResponse>(
      *d_, "ListGrants", 5, 2, [](auto& page, int call) {
        page.add_grants()->set_grantee_id("g" + std::to_string(call));
      });
  auto grants = browser_.Grants(Context(), Root());
  ASSERT_FALSE(grants);
  EXPECT_EQ(CodeOf(grants.error()), Code::kUnavailable);
  EXPECT_THAT(grants.error().Text(),
              ::testing::StartsWith("listing the grants on " + V + ": "));
  auto calls = d_->Calls("ListGrants");
  // Three calls and not five: the listing stops at the failure and does not try that page again.
  ASSERT_EQ(calls.size(), 3u);
  const auto& first = calls[0].As<vaultbrowse::ListGrantsRequest>();
  EXPECT_EQ(first.base().node_id(), "root");
  EXPECT_FALSE(first.base().has_page_params());
  const auto& second = calls[1].As<vaultbrowse::ListGrantsRequest>();
  // The cursor from call 0 must come back byte for byte, including 0xff and the NUL. The limit
  // stays unset, leaving the page size to the service.
  EXPECT_EQ(second.base().page_params().direction_or_cursor().cursor(),
            std::string("\xff\x00", 2) + "0");
  EXPECT_EQ(second.base().page_params().limit(), 0u);
}

TEST_F(BrowserTest, AListingThatNeverEndsStopsAtAThousandCalls) {
  // With 1 << 30 pages there is a next cursor throughout the test, and fail_at -1 matches no call.
  // The client's own cap must end the loop, and it gives an error instead of the thousand items
  // gathered.
  ScriptPages<vaultcatalog::ListStarredNodesRequest,
              vaultcatalog::ListStarredNodesResponse>(
      *d_, "ListStarredNodes", 1 << 30, -1,
      [](auto& page, int) { page.add_nodes()->set_vault_id(V); });
  auto starred = browser_.Starred(Context(), "qor:d:org:o7");
  ASSERT_FALSE(starred);
  EXPECT_EQ(starred.error().Text(),
            "listing your stars in org qor:d:org:o7: the listing did not end");
  EXPECT_EQ(d_->Calls("ListStarredNodes").size(), 1000u);
}

TEST_F(BrowserTest, ChildKeepsTheParentsLabels) {
  Target parent = Folder("f1", {"a"});
  parent.truncated = true;
  parent.org_id = "o7";
  parent.vault_label = "Ops";
  // Two children are made from one parent to show that Child works on a copy. If it appended to
  // the parent's labels, the second child would be a/b/c.
  Target b = parent.Child(NodeOf("n2", "b", false));
  Target c = parent.Child(NodeOf("n3", "c", true));
  EXPECT_THAT(parent.labels, ElementsAre("a"));
  EXPECT_THAT(b.labels, ElementsAre("a", "b"));
  EXPECT_THAT(c.labels, ElementsAre("a", "c"));
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.org_id, "o7");
  EXPECT_EQ(c.vault_label, "Ops");
  EXPECT_EQ(c.root_node_id, "root");
  EXPECT_EQ(b.NodeID(), "n2");
}

// A path opens again when its text leads back to the same labels. The labels "a/b" and "c" print
// like the three labels a, b and c, so such a path must not be offered as a reference; a truncated
// path lacks its upper folders.
TEST(Target, DisplayAndPathOpens) {
  struct Case {
    std::vector<std::string> labels;
    bool truncated;
    std::string display;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false, V, true},
           {{"a", "b"}, false, V + "/a/b", true},
           {{"a", "b"}, true, V + "/\u2026/a/b", false},
           {{"a/b", "c"}, false, V + "/a/b/c", false},
           {{"a", "c/"}, false, V + "/a/c/", false},
       }) {
    Target t;
    t.vault_id = V;
    t.labels = c.labels;
    t.truncated = c.truncated;
    EXPECT_EQ(t.Display(), c.display);
    EXPECT_EQ(t.PathOpens(), c.opens) << c.display;
  }
}

// Organisations: the request bytes, the order of the answer, the org of a
// vault.
class OrgsTest : public BrowserTest {
 protected:
  // Runs after the base constructor, so DescribeVault stays scripted as well. The three orgs
  // differ in what they hold: o1 has nothing, o2 has one vault and one shared node, and o3 has the
  // shared node alone.
  OrgsTest() {
    d_->On<
        orgsvc::ListOrganizationsRequest,
        orgsvc::ListOrganizationsResponse>("ListOrganizations", [](const auto&,
                                                                   int) {
      orgsvc::ListOrganizationsResponse orgs;
      for (const char* id : {"qor:d:org:o1", "qor:d:org:o2", "qor:d:org:o3"}) {
        auto* org = orgs.add_organizations();
        org->set_id(id);
        // Characters 10 and 11 of the id are its last two, giving "Org o1". The string comes first
        // in the sum, so each character is appended and not added as a number.
        org->set_name(std::string("Org ") + id[10] + id[11]);
      }
      return orgs;
    });
    d_->On<vaultcatalog::ListVaultsRequest, vaultcatalog::ListVaultsResponse>(
        "ListVaults", [](const auto& req, int) {
          vaultcatalog::ListVaultsResponse vaults;
          if (req.base().org_qor() == "qor:d:org:o2") {
            vaults.add_vaults()->set_vault_id("held");
          }
          return vaults;
        });
    d_->On<vaultcatalog::ListSharedWithMeRequest,
           vaultcatalog::ListSharedWithMeResponse>(
        "ListSharedWithMe", [](const auto& req, int) {
          vaultcatalog::ListSharedWithMeResponse shared;
          if (req.base().org_qor() != "qor:d:org:o1") {
            shared.add_shared_nodes()->set_vault_id("shared");
          }
          return shared;
        });
  }
};

TEST_F(OrgsTest, TheOrgOfAVault) {
  auto held = browser_.OrgOf(Context(), "held");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, "qor:d:org:o2");
  const auto& list =
      d_->Calls("ListOrganizations")[0].As<orgsvc::ListOrganizationsRequest>();
  // Field 2 with length 0: an empty message that is present on the wire, which differs from
  // sending no bytes at all. The length argument keeps the trailing NUL.
  EXPECT_EQ(list.SerializeAsString(), std::string("\x12\x00", 2));

  auto shared = browser_.OrgOf(Context(), "shared");
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(*shared, "qor:d:org:o2");  // o3 shares it too, but later

  auto none = browser_.OrgOf(Context(), "gone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no org of this account holds vault gone");

  // The vaults of all orgs come back as one list, each entry tagged with its org's id and name.
  // Shared nodes are not part of it, hence a size of 1.
  auto vaults = browser_.Vaults(Context());
  ASSERT_TRUE(vaults);
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].org_id, "qor:d:org:o2");
  EXPECT_EQ((*vaults)[0].org_name, "Org o2");
  auto ids = browser_.OrgIDs(Context());
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids,
              ElementsAre("qor:d:org:o1", "qor:d:org:o2", "qor:d:org:o3"));
}

// A failure in one org ends the search at once. The message names o1, the first org asked,
// although "held" belongs to o2: skipping a failed org could report a vault as missing when it was
// merely not seen.
TEST_F(OrgsTest, ListingErrorsNameWhatWasListed) {
  ScriptError<vaultcatalog::ListVaultsRequest,
              vaultcatalog::ListVaultsResponse>(*d_, "ListVaults",
                                                Code::kInternal);
  auto vaults = browser_.VaultByID(Context(), "held");
  ASSERT_FALSE(vaults);
  EXPECT_THAT(
      vaults.error().Text(),
      ::testing::StartsWith("listing the vaults of org qor:d:org:o1: "));
  EXPECT_EQ(CodeOf(vaults.error()), Code::kInternal);
  ScriptError<vaultcatalog::ListSharedWithMeRequest,
              vaultcatalog::ListSharedWithMeResponse>(*d_, "ListSharedWithMe",
                                                      Code::kInternal);
  auto shared = browser_.Shared(Context(), "qor:d:org:o1");
  ASSERT_FALSE(shared);
  EXPECT_THAT(shared.error().Text(),
              ::testing::StartsWith(
                  "listing what others shared with you in org qor:d:org:o1: "));
  ScriptError<orgsvc::ListOrganizationsRequest,
              orgsvc::ListOrganizationsResponse>(*d_, "ListOrganizations",
                                                 Code::kUnauthenticated);
  auto orgs = browser_.OrgIDs(Context());
  ASSERT_FALSE(orgs);
  EXPECT_THAT(orgs.error().Text(),
              ::testing::StartsWith("listing the organizations: "));
  EXPECT_EQ(CodeOf(orgs.error()), Code::kUnauthenticated);
}

// The Editor: one request per operation, built from the targets.
TEST_F(BrowserTest, EditorRequests) {
  d_->On<vaultbrowse::CreateFolderRequest, vaultbrowse::CreateFolderResponse>(
      "CreateFolder", [](const auto& req, int call) {
        vaultbrowse::CreateFolderResponse made;
        made.set_node_id("new" + std::to_string(call));
        // A decoy: the new target must take its place from the parent passed to Mkdir, not from
        // this field.
        made.set_parent_node_id("ignored");
        (void)req;
        return made;
      });
  auto top = editor_.Mkdir(Context(), Root(), "a");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_THAT(top->labels, ElementsAre("a"));
  EXPECT_TRUE(top->IsDir());
  EXPECT_EQ(top->NodeID(), "new0");
  // Uses the target just returned as the parent, so its id "new0" must reach the second request's
  // locator, checked below.
  auto below = editor_.Mkdir(Context(), *top, "b");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_THAT(below->labels, ElementsAre("a", "b"));
  auto creates = d_->Calls("CreateFolder");
  const auto& first = creates[0].As<vaultbrowse::CreateFolderRequest>();
  EXPECT_EQ(first.base().vault_id(), V);
  EXPECT_EQ(first.base().label(), "a");
  // As with listings, a parent that is the root is expressed by leaving the locator out.
  EXPECT_FALSE(first.base().has_locator());
  EXPECT_EQ(first.base().initial_grants_size(), 0);
  EXPECT_EQ(creates[1]
                .As<vaultbrowse::CreateFolderRequest>()
                .base()
                .locator()
                .parent_node_id(),
            "new0");

  Target record = Folder("n1", {"a", "db"});
  // The destination follows the same rule: no locator for the root, the folder's id otherwise. The
  // moved node itself goes in node_id.
  ASSERT_TRUE(editor_.Move(Context(), record, Root()));
  ASSERT_TRUE(editor_.Move(Context(), record, Folder("d1", {"d"})));
  auto moves = d_->Calls("MoveNode");
  EXPECT_EQ(moves[0].As<vaultbrowse::MoveNodeRequest>().base().node_id(), "n1");
  EXPECT_FALSE(
      moves[0].As<vaultbrowse::MoveNodeRequest>().base().has_locator());
  EXPECT_EQ(moves[1]
                .As<vaultbrowse::MoveNodeRequest>()
                .base()
                .locator()
                .parent_node_id(),
            "d1");

  ASSERT_TRUE(editor_.Star(Context(), Root(), true));
  const auto& star =
      d_->Calls("SetNodeStarred")[0].As<vaultbrowse::SetNodeStarredRequest>();
  // Starring needs a node id even for the root, so root_node_id is sent here, unlike the parent
  // fields above that leave the root out.
  EXPECT_EQ(star.base().node_id(), "root");
  EXPECT_TRUE(star.base().starred());

  ASSERT_TRUE(editor_.Grant(Context(), record,
                            {"qor:d:usr:u1", "qor:d:group:g1", "qor:d:sa:s1"},
                            authz::TIER_USE));
  auto puts = d_->Calls("PutGrants");
  // Three grantees travel in one request, in the order given, rather than in one request each.
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0].As<vaultbrowse::PutGrantsRequest>();
  EXPECT_THAT(put.base().grantee_ids(),
              ElementsAre("qor:d:usr:u1", "qor:d:group:g1", "qor:d:sa:s1"));
  EXPECT_EQ(put.base().tier(), authz::TIER_USE);
  EXPECT_TRUE(put.base().idp_id().empty());
  EXPECT_FALSE(put.has_envelope());

  ASSERT_TRUE(editor_.Revoke(Context(), record, "qor:d:usr:u1"));
  const auto& revoke =
      d_->Calls("DeleteGrant")[0].As<vaultbrowse::DeleteGrantRequest>();
  EXPECT_EQ(revoke.base().grantee_id(), "qor:d:usr:u1");
  EXPECT_EQ(revoke.base().node_id(), "n1");

  ASSERT_TRUE(editor_.Rename(Context(), record, "db2"));
  EXPECT_EQ(d_->Calls("RenameNode")[0]
                .As<vaultbrowse::RenameNodeRequest>()
                .base()
                .new_label(),
            "db2");
  ASSERT_TRUE(editor_.SetDefaultFolder(Context(), Root(),
                                       vaulttypes::RESOURCE_CATEGORY_SECRETS));
  const auto& folder = d_->Calls("SetDefaultFolder")[0]
                           .As<vaultbrowse::SetDefaultFolderRequest>();
  EXPECT_EQ(folder.base().node_id(), "root");
  // Pins the number of the category as sent on the wire, apart from its name in the schema.
  EXPECT_EQ(folder.base().category(), 1);
  // The folder to delete is named through the locator's parent_node_id, which holds its own id and
  // not that of its parent.
  ASSERT_TRUE(editor_.Rmdir(Context(), Folder("f1", {"a"})));
  EXPECT_EQ(d_->Calls("DeleteFolder")[0]
                .As<vaultbrowse::DeleteFolderRequest>()
                .base()
                .locator()
                .parent_node_id(),
            "f1");
}

TEST_F(BrowserTest, AFolderWithoutAnIDIsRefused) {
  auto made = editor_.Mkdir(Context(), Root(), "a");  // an empty answer
  // A folder whose id is unknown could not be named in a later request, so Mkdir fails even though
  // the call itself succeeded.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(),
            "creating " + V + "/a: the answer names no folder id");
}

TEST_F(BrowserTest, EditorErrors) {
  ScriptError<vaultbrowse::SetNodeStarredRequest,
              vaultbrowse::SetNodeStarredResponse>(*d_, "SetNodeStarred",
                                                   Code::kPermissionDenied);
  ScriptError<vaultbrowse::CreateFolderRequest,
              vaultbrowse::CreateFolderResponse>(*d_, "CreateFolder",
                                                 Code::kPermissionDenied);
  ScriptError<vaultbrowse::MoveNodeRequest, vaultbrowse::MoveNodeResponse>(
      *d_, "MoveNode", Code::kPermissionDenied);
  ScriptError<vaultbrowse::RenameNodeRequest, vaultbrowse::RenameNodeResponse>(
      *d_, "RenameNode", Code::kPermissionDenied);
  ScriptError<vaultbrowse::DeleteFolderRequest,
              vaultbrowse::DeleteFolderResponse>(*d_, "DeleteFolder",
                                                 Code::kPermissionDenied);
  ScriptError<vaultbrowse::SetDefaultFolderRequest,
              vaultbrowse::SetDefaultFolderResponse>(*d_, "SetDefaultFolder",
                                                     Code::kPermissionDenied);
  ScriptError<vaultbrowse::PutGrantsRequest, vaultbrowse::PutGrantsResponse>(
      *d_, "PutGrants", Code::kPermissionDenied);
  ScriptError<vaultbrowse::DeleteGrantRequest,
              vaultbrowse::DeleteGrantResponse>(*d_, "DeleteGrant",
                                                Code::kPermissionDenied);
  // A truncated target, so each message that shows its path must include the ellipsis and not
  // pretend that x lies directly under the vault.
  Target cut = Folder("f1", {"x"});
  cut.truncated = true;
  const std::string shown = V + "/\u2026/x";
  // All eight operations run while this table is built, before the loop looks at a result. Mkdir
  // names the folder to be made, hence the added "/n"; Move names both ends; SetDefaultFolder
  // names just the vault.
  std::vector<std::pair<Status, std::string>> cases = {
      {editor_.Star(Context(), cut, false), "starring " + shown},
      {StatusOf(editor_.Mkdir(Context(), cut, "n")),
       "creating " + shown + "/n"},
      {editor_.Move(Context(), cut, Root()), "moving " + shown + " to " + V},
      {editor_.Rename(Context(), cut, "y"), "renaming " + shown},
      {StatusOf(editor_.Rmdir(Context(), cut)), "deleting " + shown},
      {editor_.SetDefaultFolder(Context(), cut,
                                vaulttypes::RESOURCE_CATEGORY_SECRETS),
       "setting the default folder of vault " + V},
      {editor_.Grant(Context(), cut, {"qor:d:usr:u1"}, authz::TIER_VIEW),
       "granting access to " + shown},
      {editor_.Revoke(Context(), cut, "qor:d:usr:u1"),
       "removing a grant on " + shown},
  };
  for (const auto& [status, context] : cases) {
    ASSERT_FALSE(status) << context;
    // The colon is part of the comparison, so nothing may stand between the expected context and
    // the cause. Adding the context must also leave the service's code readable, as the next check
    // shows.
    EXPECT_THAT(status.error().Text(), ::testing::StartsWith(context + ": "));
    EXPECT_EQ(CodeOf(status.error()), Code::kPermissionDenied) << context;
  }
}

}  // namespace
}  // namespace qo::vault
