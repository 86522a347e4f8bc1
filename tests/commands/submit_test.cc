// The command side of a submission: the path of a record to be made and its
// parent, the report of the record made, and submit over the in-process road
// to a stand-in engine that answers the ticket events each case needs.
#include "commands/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "commands/results.h"
#include "commands/vault_ref.h"
#include "daemon/inprocess.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/rawsign/v1/sign.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"
#include "vault/support/doubles.h"

namespace qo::commands {
namespace {

namespace orgsvc = ::quellora::orgsvc::v1;
namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaultcatalog = ::quellora::vaultcatalog::v1;
namespace vaulttypes = ::quellora::vaulttypes::v1;
namespace vuv1 = ::quellora::vaultuse::v1;

const std::string V = "7HdeF3kQm9WxLp2Z";

vaulttypes::Node Node(std::string id, std::string label, bool dir) {
  vaulttypes::Node n;
  n.set_node_id(std::move(id));
  n.set_label(std::move(label));
  n.set_is_dir(dir);
  if (!dir) n.mutable_record()->set_kind("generic-secret");
  return n;
}

// A vault of: demo/ {db, Db2}, top (a record); the root is n-root.
class Tree {
 public:
  Tree() {
    doubles_->On<vaultbrowse::DescribeVaultRequest, vaultbrowse::DescribeVaultResponse>(
        "DescribeVault", [](const auto&, int) {
          vaultbrowse::DescribeVaultResponse r;
          r.set_label("Demo");
          r.set_root_node_id("n-root");
          return Result<vaultbrowse::DescribeVaultResponse>(r);
        });
    doubles_->On<vaultbrowse::ListNodesRequest, vaultbrowse::ListNodesResponse>(
        "ListNodes", [](const vaultbrowse::ListNodesRequest& req, int) {
          const vaultbrowse::NodeLocator& at = req.base().locator();
          bool root = !req.base().has_locator();
          bool demo = at.parent_node_id() == "n-demo" ||
                      (at.label_path().segments_size() == 1 &&
                       at.label_path().segments(0) == "demo");
          vaultbrowse::ListNodesResponse r;
          if (root) {
            *r.add_children() = Node("n-demo", "demo", true);
            *r.add_children() = Node("n-top", "top", false);
          } else if (demo) {
            *r.add_children() = Node("n-db", "db", false);
            *r.add_children() = Node("n-db2", "Db2", false);
          }
          return Result<vaultbrowse::ListNodesResponse>(r);
        });
    doubles_->On<vaultbrowse::GetNodeRequest, vaultbrowse::GetNodeResponse>(
        "GetNode", [this](const vaultbrowse::GetNodeRequest& req, int)
                       -> Result<vaultbrowse::GetNodeResponse> {
          auto it = made_.find(req.base().locator().parent_node_id());
          if (it == made_.end()) {
            return Fail(Error::Rpc(Code::kNotFound, "no such node"));
          }
          return it->second;
        });
  }

  // A node that GetNode answers from now on.
  void Made(const vaulttypes::Node& node, std::vector<std::string> labels,
            bool truncated) {
    vaultbrowse::GetNodeResponse r;
    *r.mutable_node() = node;
    for (auto& l : labels) r.add_label_path(l);
    r.set_path_truncated(truncated);
    made_[node.node_id()] = r;
  }

  vault::Browser browser() const { return vault::Browser(doubles_, doubles_, doubles_); }
  vault::testing::Doubles& doubles() { return *doubles_; }

 private:
  std::shared_ptr<vault::testing::Doubles> doubles_ =
      std::make_shared<vault::testing::Doubles>();
  std::map<std::string, vaultbrowse::GetNodeResponse> made_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    sys_.home = [this]() -> Result<std::string> { return home_; };
    inv_.sys = &sys_;
    inv_.env_flag = "prod";
  }

  std::string home_ = ::testing::TempDir();
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
};

using NewRecordCommonTest = CommandTest;

TEST_F(NewRecordCommonTest, TheParentAndTheNameOrWhyNot) {
  struct Case {
    std::string path;
    std::string parent;     // the parent's display path, or the error after "!"
    std::string parent_id;  // requested_parent_node_id
    std::string name;
  } cases[] = {
      {V + "/demo/new", V + "/demo", "n-demo", "new"},
      // Only an exact label blocks the name.
      {V + "/demo/DB", V + "/demo", "n-demo", "DB"},
      {V + "/demo/db", "!" + V + "/demo already holds \"db\""},
      {V + "/demo/db/x", "!" + V + "/demo/db is a record, not a folder"},
      // The vault root: no parent id, and the root's children are checked.
      {V + "/fresh", V, "", "fresh"},
      {V + "//fresh/", V, "", "fresh"},
      {V + "/demo", "!" + V + " already holds \"demo\""},
      {V, "!a new record needs a path: <vault id>/<folder>/.../<name>"},
      {"qor:d:issuance:o/x/" + V + "/n9",
       "!a new record needs a path: <vault id>/<folder>/.../<name>"},
      {"https://app.quellora.com/orgs/o7/vaults/" + V + "/issuances/n9",
       "!a new record needs a path: <vault id>/<folder>/.../<name>"},
      {V + "/nope/new", "!not_found: " + V + " holds no \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Tree tree;
    auto got = NewRecordCommon(inv_, tree.browser(), c.path);
    if (c.parent.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.parent.substr(1));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->first.Display(), c.parent);
    EXPECT_EQ(got->second.requested_parent_node_id(), c.parent_id);
    EXPECT_EQ(got->second.name(), c.name);
    vuv1::CreateCommon only;
    only.set_name(c.name);
    only.set_requested_parent_node_id(c.parent_id);
    EXPECT_EQ(got->second.SerializeAsString(), only.SerializeAsString());
  }
}

using PrintNewRecordTest = CommandTest;

TEST_F(PrintNewRecordTest, TheAddressOfTheRecordMade) {
  struct Case {
    std::string name;
    bool has_created;
    std::string id;
    bool resolves;
    bool truncated;
    std::string want;
  } cases[] = {
      // Not resolvable yet: the parent's display path, "/" and the name.
      {"new", true, "n-new", false, false, V + "/demo/new"},
      {"new", false, "", false, false, V + "/demo/new"},
      {"new", true, "", false, false, V + "/demo/new"},
      // Resolved: the record's own path (it may have been renamed meanwhile).
      {"new", true, "n-new", true, false, V + "/demo/renamed"},
      // A path that cannot be shown: the record's web link.
      {"new", true, "n-new", true, true,
       "https://app.quellora.com/orgs/o7/vaults/" + V + "/issuances/n-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Tree tree;
    tree.doubles().On<orgsvc::ListOrganizationsRequest, orgsvc::ListOrganizationsResponse>(
        "ListOrganizations", [](const auto&, int) {
          orgsvc::ListOrganizationsResponse r;
          r.add_organizations()->set_id("qor:d:org:o7");
          return Result<orgsvc::ListOrganizationsResponse>(r);
        });
    tree.doubles().On<vaultcatalog::ListVaultsRequest, vaultcatalog::ListVaultsResponse>(
        "ListVaults", [](const auto&, int) {
          vaultcatalog::ListVaultsResponse r;
          r.add_vaults()->set_vault_id(V);
          return Result<vaultcatalog::ListVaultsResponse>(r);
        });
    if (c.resolves) tree.Made(Node("n-new", "renamed", false), {"demo", "renamed"}, c.truncated);
    auto parent = NewRecordCommon(inv_, tree.browser(), V + "/demo/" + c.name);
    ASSERT_TRUE(parent) << parent.error().Text();
    qodaemon::CreatedRecord created;
    created.set_record_id(c.id);
    created.set_revision(3);
    out_->clear();
    inv_.json = false;
    ASSERT_TRUE(PrintNewRecord(inv_, tree.browser(), parent->first, c.name,
                               c.has_created ? &created : nullptr));
    EXPECT_EQ(out_->str(), "Created " + c.want + ".\n");
    out_->clear();
    inv_.json = true;
    ASSERT_TRUE(PrintNewRecord(inv_, tree.browser(), parent->first, c.name,
                               c.has_created ? &created : nullptr));
    Json want = Json::object();
    want["id"] = c.id;
    want["ref"] = c.want;
    want["revision"] = c.has_created ? 3 : 0;
    EXPECT_EQ(out_->str(), want.dump(2) + "\n");
  }
}

using AddressTest = CommandTest;

TEST_F(AddressTest, ThePathOrTheWebLink) {
  const std::string base = "https://app.quellora.com/orgs/o7/vaults/";
  auto target = [](std::vector<std::string> labels, bool truncated,
                   std::optional<vaulttypes::Node> node) {
    vault::Target t;
    t.vault_id = V;
    t.labels = std::move(labels);
    t.truncated = truncated;
    t.node = std::move(node);
    return t;
  };
  struct Case {
    std::string name;
    vault::Target target;
    std::string link_base;
    std::string want;
  } cases[] = {
      {"a path that shows", target({"a", "b"}, false, Node("n-b", "b", false)), base,
       V + "/a/b"},
      {"a shared folder", target({"f"}, true, Node("f 1/x", "f", true)), base,
       base + "shared/" + V + "/f%201%2Fx"},
      {"a shared record", target({"r"}, true, Node("n:$&+=@~", "r", false)), base,
       base + V + "/issuances/n:$&+=@~"},
      {"a label with a slash", target({"a/b", "c"}, false, Node("n-c", "c", false)), base,
       base + V + "/issuances/n-c"},
      {"no link base", target({"r"}, true, Node("n-r", "r", false)), "", V + "/…/r"},
      // Never a link, even when the path is cut.
      {"the root", target({}, true, std::nullopt), base, V + "/…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Address(c.link_base, c.target), c.want);
  }
}

// A web link of the environment's own web application resolves whatever
// the letter case of its host; one of another host is refused before any
// call.
TEST_F(AddressTest, AWebLinksHostComparesWithoutCase) {
  Tree tree;
  vault::Browser browser = tree.browser();
  for (std::string host : {"app.quellora.com", "APP.Quellora.COM"}) {
    SCOPED_TRACE(host);
    Result<vault::Target> got = ResolveRef(
        inv_, browser, "https://" + host + "/orgs/o7/vaults/" + V + "/browse/demo/db");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Display(), V + "/demo/db");
    EXPECT_EQ(got->org_id, "o7");
  }
  Result<vault::Target> other = ResolveRef(
      inv_, browser, "https://app.elsewhere.example/orgs/o7/vaults/" + V + "/browse/demo/db");
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(),
              ::testing::StartsWith("the link is from app.elsewhere.example"));
}

TEST_F(AddressTest, TheLinkBaseOfAVault) {
  struct Case {
    std::string name;
    bool truncated;
    std::string org_id;  // known before
    bool org_listed;
    std::string want;
    std::string org_after;
  } cases[] = {
      {"a path that shows needs none", false, "", true, "", ""},
      {"the vault's org", true, "", true, "https://app.quellora.com/orgs/o7/vaults/", "o7"},
      {"an org from a link", true, "o 9", true, "https://app.quellora.com/orgs/o%209/vaults/",
       "o 9"},
      {"no org found", true, "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<vault::testing::Doubles>();
    bool listed = c.org_listed;
    shared->On<orgsvc::ListOrganizationsRequest, orgsvc::ListOrganizationsResponse>(
        "ListOrganizations", [](const auto&, int) {
          orgsvc::ListOrganizationsResponse r;
          r.add_organizations()->set_id("qor:d:org:o7");
          return Result<orgsvc::ListOrganizationsResponse>(r);
        });
    shared->On<vaultcatalog::ListVaultsRequest, vaultcatalog::ListVaultsResponse>(
        "ListVaults", [listed](const auto&, int) {
          vaultcatalog::ListVaultsResponse r;
          if (listed) r.add_vaults()->set_vault_id(V);
          return Result<vaultcatalog::ListVaultsResponse>(r);
        });
    vault::Browser browser(shared, shared, shared);
    vault::Target t;
    t.vault_id = V;
    t.labels = {"x"};
    t.truncated = c.truncated;
    t.node = Node("n-x", "x", false);
    t.org_id = c.org_id;
    EXPECT_EQ(LinkBase(inv_, browser, t), c.want);
    EXPECT_EQ(t.org_id, c.org_after);
  }
}

// Answers Submit with the events of the case, noting the request.
class StubEngine : public daemon::UnimplementedEngine {
 public:
  std::vector<qodaemon::TicketEvent> events;
  qodaemon::SubmitRequest seen;

  ::qo::Status Submit(const Context&, const qodaemon::SubmitRequest& req,
                      const Send<qodaemon::SubmitResponse>& send) override {
    seen = req;
    for (const auto& event : events) {
      qodaemon::SubmitResponse r;
      *r.mutable_event() = event;
      QO_TRY(send(r));
    }
    return Ok();
  }
};

class SubmitTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    road_.emplace(daemon::InProcess(engine_));
    inv_.account = "alice";
    inv_.reason = "rotate";
    inv_.client = std::make_shared<daemon::Client>(road_->client);
  }
  void TearDown() override {
    inv_.client.reset();
    road_->close();
  }

  static qodaemon::TicketEvent TicketEvent(std::string state, std::string reason,
                                           std::string warning = "") {
    qodaemon::TicketEvent e;
    e.mutable_ticket()->set_id("AAECAwQFBgcICQoLDA0ODw");
    e.mutable_ticket()->set_state(std::move(state));
    e.mutable_ticket()->set_reason(std::move(reason));
    e.set_warning(std::move(warning));
    return e;
  }
  static qodaemon::TicketEvent ResultEvent(qodaemon::TicketResult result,
                                           std::string warning = "") {
    qodaemon::TicketEvent e;
    *e.mutable_result() = std::move(result);
    e.set_warning(std::move(warning));
    return e;
  }

  Result<qodaemon::TicketResult> SubmitSignRaw() {
    vuv1::SignRawRequest request;
    request.mutable_base()->set_vault_id(V);
    return Submit(inv_, "/quellora.vaultuse.v1.VaultUseService/SignRaw", request,
                  "quellora.rawsign/sign", V + "/keys/k");
  }

  StubEngine engine_;
  std::optional<daemon::InProcessRoad> road_;
};

TEST_F(SubmitTest, TheRequestTheDaemonGets) {
  qodaemon::TicketResult output;
  output.set_output("sig");
  engine_.events = {ResultEvent(output)};
  inv_.no_wait = true;
  Result<qodaemon::TicketResult> got = SubmitSignRaw();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->output(), "sig");
  const qodaemon::SubmitRequest& seen = engine_.seen;
  EXPECT_EQ(seen.account(), "alice");
  EXPECT_EQ(seen.env(), "prod");
  EXPECT_EQ(seen.procedure(), "/quellora.vaultuse.v1.VaultUseService/SignRaw");
  vuv1::SignRawRequest sent;
  ASSERT_TRUE(sent.ParseFromString(seen.request()));
  EXPECT_EQ(sent.base().vault_id(), V);
  EXPECT_FALSE(sent.base().has_options());
  EXPECT_EQ(seen.function(), "quellora.rawsign/sign");
  EXPECT_EQ(seen.subject(), V + "/keys/k");
  EXPECT_EQ(seen.reason(), "rotate");
  EXPECT_TRUE(seen.no_wait());
}

TEST_F(SubmitTest, EventsToResultOrError) {
  qodaemon::TicketResult created;
  created.mutable_created()->set_record_id("n-new");
  auto ended = [](std::string state, std::string reason) {
    qodaemon::TicketResult r;
    r.mutable_ended()->set_id("AAECAwQFBgcICQoLDA0ODw");
    r.mutable_ended()->set_state(std::move(state));
    r.mutable_ended()->set_reason(std::move(reason));
    return r;
  };
  const std::string id = "AAECAwQFBgcICQoLDA0ODw";
  struct Case {
    std::string name;
    std::vector<qodaemon::TicketEvent> events;
    bool no_wait;
    std::string error;  // empty: the created record comes back
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"at once, warned", {ResultEvent(created, "mind this")}, false, "", 0, "",
       "mind this\n"},
      {"at once under --no-wait", {ResultEvent(created)}, true, "", 0, "", ""},
      {"pending under --no-wait", {TicketEvent("pending", "")}, true, "", 75,
       id + "\n", ""},
      {"denied", {TicketEvent("pending", ""), ResultEvent(ended("denied", "not today"))},
       false, "request " + id + " was denied: not today", 77, "",
       "Request " + id + " waits for approval. Ctrl-C stops waiting. The daemon keeps "
       "the request, and qo vault ticket watch " + id + " collects it.\n"},
      {"cancelled", {ResultEvent(ended("cancelled", ""))}, false,
       "request " + id + " was cancelled", 77, "", ""},
      {"expired", {ResultEvent(ended("expired", ""))}, false,
       "request " + id + " expired before anyone approved it", 1, "", ""},
      {"failed", {ResultEvent(ended("failed", "hsm down"))}, false,
       "request " + id + " failed: hsm down", 1, "", ""},
      {"no result", {TicketEvent("pending", "")}, false, "unexpected EOF", 1, "",
       "Request " + id + " waits for approval. Ctrl-C stops waiting. The daemon keeps "
       "the request, and qo vault ticket watch " + id + " collects it.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.events = c.events;
    inv_.no_wait = c.no_wait;
    inv_.wait = std::make_shared<frame::WaitState>();
    out_->clear();
    err_->clear();
    Result<qodaemon::TicketResult> got = SubmitSignRaw();
    EXPECT_EQ(out_->str(), c.out);
    EXPECT_EQ(err_->str(), c.err);
    if (c.error.empty() && c.code == 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->created().record_id(), "n-new");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(ExitCodeOf(got.error()).value_or(1), c.code);
  }
}

using PrintResultTest = CommandTest;

TEST_F(PrintResultTest, CreatedDeletedAndOutputs) {
  qodaemon::TicketResult created;
  created.mutable_created()->set_record_id("n-new");
  created.mutable_created()->set_revision(1);
  qodaemon::TicketResult deleted;
  deleted.set_deleted_record_id("n-old");
  qodaemon::TicketResult crx;
  crx.set_output(std::string("\x00\xff\x10sig", 6));
  ::quellora::enclaveservices::rawsign::v1::SignResult signature;
  signature.set_signature(std::string("\x00\xff\x10sig", 6));
  qodaemon::TicketResult signed_;
  signed_.set_output(signature.SerializeAsString());
  struct Case {
    std::string function;
    const qodaemon::TicketResult* result;
    std::string text;
    std::string json;
  } cases[] = {
      {"quellora.identity/create-secret", &created, "Created record n-new.\n",
       "{\n  \"id\": \"n-new\",\n  \"revision\": 1\n}\n"},
      {"delete", &deleted, "Deleted record n-old.\n", "{\n  \"id\": \"n-old\"\n}\n"},
      {"quellora.crx3/sign", &crx, "AP8Qc2ln\n", "{\n  \"output\": \"AP8Qc2ln\"\n}\n"},
      // A function with a printer of its own: the signature of its result.
      {"quellora.rawsign/sign", &signed_, "AP8Qc2ln\n", "{\n  \"signature\": \"AP8Qc2ln\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    for (bool json : {false, true}) {
      inv_.json = json;
      out_->clear();
      ASSERT_TRUE(PrintResult(inv_, c.function, *c.result));
      EXPECT_EQ(out_->str(), json ? c.json : c.text);
    }
  }
}

}  // namespace
}  // namespace qo::commands

namespace qo::commands {
namespace {

// Text that is not UTF-8 is refused before anything is sent: protobuf would
// encode it with a complaint, and the receiver would refuse the bytes.
TEST_F(SubmitTest, TextThatIsNotUTF8StaysHome) {
  qodaemon::TicketResult output;
  output.set_output("sig");
  struct Case {
    std::string name;
    std::string vault_id;
    std::string reason;
    std::string error;
  } cases[] = {
      {"in the request", "a\xff" "b", "rotate",
       "encoding the request: base.vault_id holds text that is not UTF-8"},
      {"in the submission", V, "a\xff" "b",
       "encoding the request: reason holds text that is not UTF-8"},
      {"valid text", V, "r\xc3\xa9sum\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.events = {ResultEvent(output)};
    engine_.seen.Clear();
    inv_.reason = c.reason;
    vuv1::SignRawRequest request;
    request.mutable_base()->set_vault_id(c.vault_id);
    Result<qodaemon::TicketResult> got =
        Submit(inv_, "/quellora.vaultuse.v1.VaultUseService/SignRaw", request,
               "quellora.rawsign/sign", V + "/keys/k");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(engine_.seen.reason(), c.reason);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(engine_.seen.procedure(), "");
  }
}

}  // namespace
}  // namespace qo::commands
