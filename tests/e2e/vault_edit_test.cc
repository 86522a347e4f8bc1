// Organising a vault's tree against the local fake of the service: mkdir,
// mv, rename, rmdir, default folders, and rm, whose delete of a record goes
// to the vault's approvers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::MatchesRegex;

const std::string V = "7HdeF3kQm9WxLp2Z";

class VaultEditTest : public SignedInTest {
 protected:
  size_t Count(const std::string& procedure) {
    return fake_.Calls("/quellora.vaultbrowse.v1.VaultBrowseService/" + procedure).size();
  }
  nlohmann::json Tree() { return fake_.Control("GET", "/vault/tree?vault=" + V); }
  // The node at the labels, or null.
  nlohmann::json At(const std::vector<std::string>& labels) {
    nlohmann::json children = Tree()["tree"];
    nlohmann::json node;
    for (const std::string& label : labels) {
      node = nullptr;
      for (const auto& child : children) {
        if (child["label"] == label) node = child;
      }
      if (node.is_null()) return node;
      children = node.value("children", nlohmann::json::array());
    }
    return node;
  }
  // Runs the command while its request waits, and ends the ticket with
  // `action` once the fake made it.
  QoResult EndWhileWaiting(std::vector<std::string> args, const std::string& procedure,
                           const std::string& action, nlohmann::json body = nlohmann::json::object()) {
    const size_t before = fake_.Calls(procedure).size();
    auto run = std::async(std::launch::async, [&] { return Dev(args); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string id;
    while (id.empty()) {
      nlohmann::json calls = fake_.Calls(procedure);
      if (calls.size() > before && calls.back().contains("ticket")) id = calls.back()["ticket"];
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(id.empty());
    while (!id.empty() &&
           fake_.Control("GET", "/tickets/" + id)["open_long_polls"].get<int>() < 1 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!id.empty()) fake_.Control("POST", "/tickets/" + id + "/" + action, body);
    QoResult r = run.get();
    last_ticket_ = id;
    return r;
  }
  std::string last_ticket_;
};

TEST_F(VaultEditTest, Mkdir) {
  QoResult a = Dev({"vault", "mkdir", V + "/a"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "Created " + V + "/a/.\n");
  QoResult again = Dev({"vault", "mkdir", V + "/a"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "qo: " + V + "/a exists\n");
  QoResult p = Dev({"vault", "mkdir", "-p", V + "/a"});
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.out, "Created " + V + "/a/.\n");
  EXPECT_EQ(Count("CreateFolder"), 1u);

  QoResult missing = Dev({"vault", "mkdir", V + "/x/y"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "qo: " + V + " holds no folder \"x\": add --parents to create it\n");
  EXPECT_TRUE(At({"x"}).is_null());
  QoResult parents = Dev({"vault", "mkdir", V + "/x/y", "--parents", "--output", "json"});
  ASSERT_EQ(parents.code, 0) << parents.err;
  nlohmann::json made = nlohmann::json::parse(parents.out);
  EXPECT_EQ(made["ref"], V + "/x/y");
  EXPECT_EQ(made["id"], At({"x", "y"})["node_id"]);

  const size_t before = Count("CreateFolder");
  QoResult record = Dev({"vault", "mkdir", V + "/demo/db/z"});
  EXPECT_EQ(record.code, 1);
  EXPECT_EQ(record.err, "qo: " + V + "/demo/db is a record, not a folder\n");
  EXPECT_EQ(Count("CreateFolder"), before);
}

TEST_F(VaultEditTest, MoveAndRename) {
  QoResult mv = Dev({"vault", "mv", V + "/demo/db", V + "/open"});
  ASSERT_EQ(mv.code, 0) << mv.err;
  EXPECT_EQ(mv.out, "Moved " + V + "/demo/db to " + V + "/open/db.\n");
  EXPECT_FALSE(At({"open", "db"}).is_null());

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"vault", "mv", V + "/demo", V + "/open/plain"},
       "qo: " + V + "/open/plain is a record: move into a folder\n"},
      {{"vault", "mv", V + "/demo", "7HdeF3kQm9WxLp2Y/x"}, ""},
      {{"vault", "rename", V + "/demo/otp", "a/b"},
       "qo: \"a/b\" is not a label: a label is not empty and holds no /\n"},
      {{"vault", "rename", V + "/demo/otp", ""},
       "qo: \"\" is not a label: a label is not empty and holds no /\n"},
  };
  // A node moves within its own vault only: a second vault for the check.
  nlohmann::json seed = nlohmann::json::parse(
      ReadFile(std::string(QO_SOURCE_DIR) + "/tests/fakeservice/seed.json"));
  seed["vaults"].push_back({{"vault_id", "7HdeF3kQm9WxLp2Y"}, {"label", "W"},
                            {"tree", {{{"node_id", "w-x"}, {"label", "x"},
                                       {"children", nlohmann::json::array()}}}}});
  seed["orgs"][0]["vaults"].push_back("7HdeF3kQm9WxLp2Y");
  seed["vaults"][0]["tree"][1]["children"].push_back(
      {{"node_id", "n-db"}, {"label", "db"}, {"kind", "generic-secret"}});
  seed["vaults"][0]["tree"][0]["children"].erase(0);
  fake_.Control("POST", "/vault/seed", seed);
  refusals[1].err = "qo: a node moves within its own vault only\n";
  for (const Refusal& r : refusals) {
    QoResult got = Dev(r.args);
    EXPECT_EQ(got.code, 1) << r.args[1];
    EXPECT_EQ(got.err, r.err);
  }
  EXPECT_EQ(Count("MoveNode"), 1u);
  EXPECT_EQ(Count("RenameNode"), 0u);

  // The service refuses a folder moved below itself; into the root is a move.
  ASSERT_EQ(Dev({"vault", "mkdir", V + "/demo/inner"}).code, 0);
  QoResult below = Dev({"vault", "mv", V + "/demo", V + "/demo/inner"});
  EXPECT_EQ(below.code, 1);
  EXPECT_THAT(below.err, ::testing::StartsWith("qo: moving " + V + "/demo to " + V +
                                               "/demo/inner: "));
  EXPECT_FALSE(At({"demo", "inner"}).is_null());
  QoResult to_root = Dev({"vault", "mv", V + "/demo/inner", V});
  ASSERT_EQ(to_root.code, 0) << to_root.err;
  EXPECT_EQ(to_root.out, "Moved " + V + "/demo/inner to " + V + "/inner.\n");
  EXPECT_FALSE(At({"inner"}).is_null());

  QoResult rename = Dev({"vault", "rename", V + "/demo/otp", "code", "--output", "json"});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(nlohmann::json::parse(rename.out),
            (nlohmann::json{{"id", "n-otp"}, {"ref", V + "/demo/code"}}));
}

TEST_F(VaultEditTest, Rmdir) {
  QoResult held = Dev({"vault", "rmdir", V + "/demo"});
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err, "qo: " + V +
                          "/demo holds 2 entries. Move them first, or add --force to move "
                          "them to lost+found\n");
  struct Refusal {
    std::string ref, err;
  } refusals[] = {
      {V + "/open/plain", "qo: " + V + "/open/plain is a record: qo vault rm deletes a record\n"},
      {V, "qo: a vault's root cannot be deleted\n"},
  };
  for (const Refusal& r : refusals) {
    QoResult got = Dev({"vault", "rmdir", r.ref});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, r.err);
  }
  QoResult force = Dev({"vault", "rmdir", V + "/demo", "--force"});
  ASSERT_EQ(force.code, 0) << force.err;
  EXPECT_EQ(force.out, "Deleted " + V + "/demo. Moved 2 entries to lost+found.\n");
  fake_.Control("POST", "/records", {{"path", V + "/two/a"}});
  fake_.Control("POST", "/records", {{"path", V + "/two/b"}});
  QoResult two = Dev({"vault", "rmdir", V + "/two", "--force", "--output", "json"});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(two.out, "{\n  \"moved_to_lost_found\": 2,\n  \"ref\": \"" + V + "/two\"\n}\n");
  EXPECT_FALSE(At({"lost+found", "db"}).is_null());
  EXPECT_FALSE(At({"lost+found", "otp"}).is_null());
  QoResult lf = Dev({"vault", "rmdir", V + "/lost+found"});
  EXPECT_EQ(lf.code, 1);
  EXPECT_EQ(lf.err, "qo: a vault's lost+found cannot be deleted\n");
  EXPECT_EQ(Count("DeleteFolder"), 2u);

  ASSERT_EQ(Dev({"vault", "mkdir", V + "/e"}).code, 0);
  QoResult empty = Dev({"vault", "rmdir", V + "/e", "--output", "json"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out),
            (nlohmann::json{{"moved_to_lost_found", 0}, {"ref", V + "/e"}}));
}

TEST_F(VaultEditTest, DefaultFolders) {
  QoResult none = Dev({"vault", "default-folder", V});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "Vault " + V + " has no default folder: new records go where they are created.\n");
  QoResult bad = Dev({"vault", "default-folder", V, "--category", "unspecified"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "qo: --category \"unspecified\": want secrets, crypto-wallets, identity, signing, "
            "infrastructure, connected-apps\n");
  EXPECT_EQ(Count("SetDefaultFolder"), 0u);
  QoResult set = Dev({"vault", "default-folder", V + "/open", "--category", "Crypto_Wallets"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "New Crypto_Wallets records created at the root of vault " + V +
                         " now go to " + V + "/open.\n");
  EXPECT_EQ(Tree()["default_folders"]["2"], "n-open");
  QoResult set_json = Dev({"vault", "default-folder", V + "/open", "--category", "secrets",
                           "--output", "json"});
  ASSERT_EQ(set_json.code, 0) << set_json.err;
  EXPECT_EQ(set_json.out, "{\n  \"category\": \"secrets\",\n  \"ref\": \"" + V + "/open\"\n}\n");
  QoResult list = Dev({"vault", "default-folder", V + "/demo"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "CATEGORY        FOLDER\nsecrets         " + V +
                          "/open\ncrypto-wallets  " + V + "/open\n");
  QoResult json = Dev({"vault", "default-folder", V, "--output", "json"});
  EXPECT_EQ(nlohmann::json::parse(json.out),
            (nlohmann::json::array({{{"category", "secrets"}, {"ref", V + "/open"}},
                                    {{"category", "crypto-wallets"}, {"ref", V + "/open"}}})));
}

TEST_F(VaultEditTest, RmGoesToTheApprovers) {
  const size_t before = fake_.Calls().size();
  QoResult folder = Dev({"vault", "rm", V + "/demo"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "qo: " + V + "/demo is a folder: qo vault rmdir deletes a folder\n");
  EXPECT_TRUE(fake_.Calls("/quellora.vaultuse.v1.VaultUseService/Delete").empty());
  (void)before;

  QoResult open = Dev({"vault", "rm", V + "/open/plain"});
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.out, "Deleted " + V + "/open/plain.\n");
  EXPECT_TRUE(At({"open", "plain"}).is_null());

  QoResult pending = Dev({"vault", "rm", V + "/demo/db", "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  EXPECT_THAT(pending.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  nlohmann::json call = fake_.Calls("/quellora.vaultuse.v1.VaultUseService/Delete").back();
  EXPECT_EQ(call["request"]["base"]["vaultId"], V);
  EXPECT_EQ(call["request"]["base"]["secretId"], "n-db");
  QoResult show = Dev({"vault", "ticket", "show", "--", id});
  EXPECT_THAT(show.out, ::testing::HasSubstr("what       delete " + V + "/demo/db\n"));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out, "Deleted record n-db.\n");
  EXPECT_TRUE(At({"demo", "db"}).is_null());

  QoResult denied = EndWhileWaiting({"vault", "rm", V + "/demo/otp"},
                                    "/quellora.vaultuse.v1.VaultUseService/Delete", "deny",
                                    {{"reason", "no"}});
  EXPECT_EQ(denied.code, 77);
  EXPECT_EQ(denied.err.substr(denied.err.rfind("qo: ")),
            "qo: request " + last_ticket_ + " was denied: no\n");
  QoResult approved = EndWhileWaiting({"vault", "rm", V + "/demo/otp"},
                                      "/quellora.vaultuse.v1.VaultUseService/Delete", "approve");
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(approved.out, "Deleted " + V + "/demo/otp.\n");
  EXPECT_TRUE(At({"demo", "otp"}).is_null());
}

}  // namespace
}  // namespace qo::testing
