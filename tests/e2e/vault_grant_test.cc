// qo vault grant ls, add and rm against the local fake of the service:
// grantees named by e-mail, group name and qor identifier, and the
// refusals that come before any change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/protoc_decode.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kBrowse = "/quellora.vaultbrowse.v1.VaultBrowseService/";

class VaultGrantTest : public SignedInTest {
 protected:
  size_t Count(const std::string& procedure) { return fake_.Calls(kBrowse + procedure).size(); }
  void Seed(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json seed = nlohmann::json::parse(
        ReadFile(std::string(QO_SOURCE_DIR) + "/tests/fakeservice/seed.json"));
    edit(seed);
    fake_.Control("POST", "/vault/seed", seed);
  }
};

TEST_F(VaultGrantTest, AddListAndRemove) {
  QoResult add = Dev({"vault", "grant", "add", V + "/demo", "--to", "Ops", "--to",
                      "ops@example.test"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Granted view on " + V + "/demo to Ops, ops@example.test.\n");
  nlohmann::json puts = fake_.Calls(kBrowse + "PutGrants");
  ASSERT_EQ(puts.size(), 1u);
  nlohmann::json base = puts[0]["request"]["base"];
  EXPECT_EQ(base["granteeIds"], (nlohmann::json{"qor:d:group:g1", "qor:d:usr:u2"}));
  EXPECT_EQ(base["tier"], "TIER_VIEW");
  EXPECT_EQ(base["nodeId"], "n-demo");

  QoResult ls = Dev({"vault", "grant", "ls", V + "/demo"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_EQ(ls.out, "TIER  KIND   GRANTEE\nedit  user   dev@example.test\n"
                    "view  group  Ops\nview  user   ops@example.test\n");
  QoResult json = Dev({"vault", "grant", "ls", V + "/demo", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::ordered_json rows = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(KeysInOrder(json.out, "[1]"), (std::vector<std::string>{"grantee_id", "grantee", "kind", "tier",
                                            "granted_by", "updated"}));

  // Without the people of the org the ids show, and the listing succeeds.
  fake_.Control("POST", "/fail", {{"path", "/quellora.orgsvc.v1.OrgService/ListMembers"},
                                  {"code", "permission_denied"}});
  QoResult ids = Dev({"vault", "grant", "ls", V + "/demo"});
  ASSERT_EQ(ids.code, 0) << ids.err;
  EXPECT_EQ(ids.out, "TIER  KIND   GRANTEE\nedit  user   qor:d:usr:u1\n"
                     "view  group  qor:d:group:g1\nview  user   qor:d:usr:u2\n");

  QoResult rm = Dev({"vault", "grant", "rm", V + "/demo", "--to", "Ops"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "Removed the grants of Ops on " + V + "/demo.\n");
  EXPECT_EQ(Count("DeleteGrant"), 1u);
}

TEST_F(VaultGrantTest, RefusalsBeforeAnyChange) {
  const size_t before = fake_.Calls().size();
  QoResult tier = Dev({"vault", "grant", "add", V + "/demo", "--to", "Ops", "--tier", "Edit"});
  EXPECT_EQ(tier.code, 1);
  EXPECT_EQ(tier.err, "qo: --tier \"Edit\": want view, use or edit\n");
  EXPECT_EQ(fake_.Calls().size(), before);

  QoResult parent = Dev({"vault", "grant", "rm", V + "/demo/db", "--to", "dev@example.test"});
  EXPECT_EQ(parent.code, 1);
  EXPECT_EQ(parent.err, "qo: dev@example.test has no grant on " + V +
                            "/demo/db: qo vault grant ls lists them\n");
  QoResult nobody = Dev({"vault", "grant", "rm", V + "/demo", "--to", "Ops", "--to",
                         "nobody@example.test"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "qo: no member of the org has the email nobody@example.test\n");
  EXPECT_EQ(Count("DeleteGrant"), 0u);

  QoResult own = Dev({"vault", "grant", "ls", V + "/open"});
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_EQ(own.out, "");
  EXPECT_EQ(own.err, V + "/open has no grants of its own.\n");

  Seed([](nlohmann::json& seed) {
    seed["orgs"][0]["groups"].push_back({{"group_qor", "qor:d:group:g2"}, {"name", "Ops"}});
    seed["vaults"][0]["grants"].push_back(
        {{"node_id", "n-open"}, {"grantee_id", "qor:d:sa:s1"}, {"tier", 2}});
  });
  QoResult sa = Dev({"vault", "grant", "ls", V + "/open"});
  ASSERT_EQ(sa.code, 0) << sa.err;
  EXPECT_EQ(sa.out, "TIER  KIND             GRANTEE\nuse   service account  qor:d:sa:s1\n");
  QoResult two = Dev({"vault", "grant", "add", V + "/demo", "--to", "Ops"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "qo: 2 groups are named \"Ops\": name one by its QOR "
                     "(qor:d:group:g1, qor:d:group:g2)\n");
  EXPECT_EQ(Count("PutGrants"), 0u);
}

}  // namespace
}  // namespace qo::testing
