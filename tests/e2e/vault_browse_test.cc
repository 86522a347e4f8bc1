// qo vault ls, stat, shared, starred and star against the local fake of the
// service: vaults, folders, links above hidden labels, the facts of a
// record, and the listings of what others shared and what the person
// starred.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/protoc_decode.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixteen characters long, so the ID column in the table below is 16 wide plus a two-space gap.
// The tests build their expected output from this value, which has to match the id of the first
// vault in the seed file.
const std::string V = "7HdeF3kQm9WxLp2Z";

class VaultBrowseTest : public SignedInTest {
 protected:
  // Fixes the time zone for each run. The stat test expects a record created at 15:04:05Z to print
  // as 3:04 PM, which would shift with the zone of the machine running the tests.
  QoResult Run(std::vector<std::string> args) {
    return Dev(std::move(args), {{"TZ", "UTC"}});
  }
  // Taken before a run as a mark: an equal count afterwards shows that the command made no logged
  // call, and CallsSince accepts the same number as its starting index.
  size_t CallCount() { return fake_.Calls().size(); }
  // The calls logged since `from`, by procedure.
  std::vector<std::string> CallsSince(size_t from) {
    // One snapshot of the whole log, from which the first `from` entries are skipped. A mark equal
    // to the log's length gives an empty vector.
    nlohmann::json calls = fake_.Calls();
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i]["path"]);
    return out;
  }
  // The vault seed with the tree changed by `edit`.
  void Seed(const std::function<void(nlohmann::json&)>& edit) {
    // The file is parsed anew on each call, so `edit` starts from the seed on disk and not from
    // what an earlier Seed in the same test left behind.
    nlohmann::json seed = nlohmann::json::parse(ReadFile(std::string(QO_SOURCE_DIR) +
                                                         "/tests/fakeservice/seed.json"));
    edit(seed);
    fake_.Control("POST", "/vault/seed", seed);
  }
};

TEST_F(VaultBrowseTest, VaultsAndFolders) {
  QoResult vaults = Run({"vault", "ls"});
  ASSERT_EQ(vaults.code, 0) << vaults.err;
  EXPECT_EQ(vaults.out, "ID                LABEL  ORG\n" + V + "  Demo   Acme\n");
  QoResult json = Run({"vault", "ls", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  // Key order is checked on the raw text, because a plain nlohmann::json sorts object keys when it
  // parses and would hide a change of order.
  EXPECT_EQ(KeysInOrder(json.out, "[0]"), (std::vector<std::string>{"id", "label", "org", "org_id",
                                                     "custody", "status", "access"}));
  EXPECT_EQ(list[0]["org_id"], "qor:d:org:o7");
  EXPECT_EQ(list[0]["custody"], "threshold");
  EXPECT_EQ(list[0]["status"], "active");
  EXPECT_EQ(list[0]["access"], "edit");

  // The unchanged count after the failed run shows that --kind without a folder is refused before
  // any logged call to the service.
  const size_t before = CallCount();
  QoResult kind = Run({"vault", "ls", "--kind", "totp"});
  EXPECT_EQ(kind.code, 1);
  EXPECT_EQ(kind.err, "qo: --kind selects the records of a folder: name the folder\n");
  EXPECT_EQ(CallCount(), before);

  QoResult root = Run({"vault", "ls", V});
  ASSERT_EQ(root.code, 0) << root.err;
  EXPECT_EQ(root.out, "folder  " + V + "/demo/\nfolder  " + V + "/open/\n");
  QoResult totp = Run({"vault", "ls", V + "/demo", "--kind", "totp"});
  ASSERT_EQ(totp.code, 0) << totp.err;
  EXPECT_EQ(totp.out, "totp  " + V + "/demo/otp\n");

  ASSERT_EQ(Run({"vault", "mkdir", V + "/e"}).code, 0);
  // An empty folder is a success: the notice goes to stderr and stdout stays empty, so a script
  // reading the listing sees no stray line.
  QoResult empty = Run({"vault", "ls", V + "/e"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, V + "/e is empty.\n");
  // In JSON an empty folder still gives a `nodes` array, not null or a missing key. The comparison
  // covers the exact bytes, including the two-space indent and the final newline.
  QoResult empty_json = Run({"vault", "ls", V + "/e", "--output", "json"});
  ASSERT_EQ(empty_json.code, 0) << empty_json.err;
  EXPECT_EQ(empty_json.out, "{\n  \"nodes\": [],\n  \"ref\": \"" + V + "/e\",\n  \"vault_id\": \"" +
                                V + "\"\n}\n");
}

// A signed 64-bit count of nanoseconds since 1970 ends at about 9.22e18, in the year 2262. The
// time used here is 10,000,000,000 seconds, or 1e19 nanoseconds, so a conversion through such a
// count would overflow instead of returning the same date.
TEST_F(VaultBrowseTest, ATimePastWhatNanosecondsHold) {
  fake_.Control("POST", "/records",
                {{"path", V + "/open/late"}, {"kind", "generic-secret"},
                 {"modified", "2286-11-20T17:46:40Z"}});
  QoResult r = Run({"vault", "ls", V + "/open", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json nodes = nlohmann::json::parse(r.out)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1]["label"], "late");
  EXPECT_EQ(nodes[1]["updated"], "2286-11-20T17:46:40Z");
  // Checks the expected text independently of qo: the system's date command turns 10000000000
  // seconds into the same string.
  QoResult date = RunArgv({"/bin/date", "-u", "-d", "@10000000000", "+%FT%TZ"}, {});
  EXPECT_EQ(date.out, "2286-11-20T17:46:40Z\n");
  // The other node in the folder has no `updated` key at all in the listing, rather than an empty
  // or 1970 value.
  EXPECT_FALSE(nodes[0].contains("updated"));
}

TEST_F(VaultBrowseTest, LinksWhereThePathCannotShow) {
  Seed([](nlohmann::json& seed) {
    nlohmann::json& tree = seed["vaults"][0]["tree"];
    // Brace depth matters in these literals: a list of string-keyed pairs becomes an object, and
    // one more pair of braces around it makes the array that `children` needs. An empty list is
    // spelled array() because bare braces would not give a JSON array.
    tree.push_back({{"node_id", "n-cut"}, {"label", "cut"}, {"cut", true},
                    {"children", {{{"node_id", "n-in"}, {"label", "in"},
                                   {"children", {{{"node_id", "n-sub"}, {"label", "sub"},
                                                  {"children", nlohmann::json::array()}},
                                                 {{"node_id", "n-rec"}, {"label", "rec"},
                                                  {"kind", "generic-secret"}}}}}}}});
    // The label "a/b" contains the path separator, so mixed/a/b would read as a record b inside a
    // folder a. Its sibling "fine" has no such problem.
    tree.push_back({{"node_id", "n-mixed"}, {"label", "mixed"},
                    {"children", {{{"node_id", "n-slash"}, {"label", "a/b"},
                                   {"kind", "generic-secret"}},
                                  {{"node_id", "n-fine"}, {"label", "fine"},
                                   {"children", nlohmann::json::array()}}}}});
  });
  const std::string base = fake_.url() + "/orgs/o7/vaults/";
  // The folder is named by link because the label above it is cut. Its children cannot be written
  // as paths either, so the folder n-sub prints as a shared/ link and the record n-rec as an
  // issuances/ link.
  QoResult below = Run({"vault", "ls", base + "shared/" + V + "/n-in"});
  ASSERT_EQ(below.code, 0) << below.err;
  EXPECT_EQ(below.out, "folder          " + base + "shared/" + V + "/n-sub\n" +
                           "generic-secret  " + base + V + "/issuances/n-rec\n");
  // The choice between path and link is made for each entry: a/b falls back to a link while fine,
  // in the same folder, keeps its path.
  QoResult mixed = Run({"vault", "ls", V + "/mixed"});
  ASSERT_EQ(mixed.code, 0) << mixed.err;
  EXPECT_EQ(mixed.out, "generic-secret  " + base + V + "/issuances/n-slash\n" +
                           "folder          " + V + "/mixed/fine/\n");
}

TEST_F(VaultBrowseTest, InspectingVaultsFoldersAndRecords) {
  QoResult vault = Run({"vault", "stat", V});
  ASSERT_EQ(vault.code, 0) << vault.err;
  EXPECT_EQ(vault.out, "vault    Demo\nid       " + V +
                           "\ncustody  threshold\nstatus   active\nroot     n-root\naccess   edit\n");
  QoResult folder = Run({"vault", "stat", V + "/demo"});
  ASSERT_EQ(folder.code, 0) << folder.err;
  EXPECT_EQ(folder.out, "path       " + V + "/demo\nid         n-demo\nkind       folder\n");

  // With no access value in the seed, the text form leaves out the whole access line, while the
  // JSON form below keeps the key with an empty string.
  Seed([](nlohmann::json& seed) { seed["vaults"][0].erase("access"); });
  // The reply is kept because it carries the record's id, which the expected output needs. No
  // modified time is given, and stat then prints the start of 1970 as the updated time.
  nlohmann::json made = fake_.Control(
      "POST", "/records",
      {{"path", V + "/open/rec"}, {"kind", "totp"}, {"team_signatures", 2},
       {"created", "2020-01-02T15:04:05Z"}});
  QoResult five = Run({"vault", "stat", V});
  ASSERT_EQ(five.code, 0) << five.err;
  EXPECT_EQ(five.out, "vault    Demo\nid       " + V +
                          "\ncustody  threshold\nstatus   active\nroot     n-root\n");
  QoResult five_json = Run({"vault", "stat", V, "--output", "json"});
  ASSERT_EQ(five_json.code, 0);
  EXPECT_EQ(nlohmann::json::parse(five_json.out)["access"], "");

  QoResult record = Run({"vault", "stat", V + "/open/rec"});
  ASSERT_EQ(record.code, 0) << record.err;
  EXPECT_EQ(record.out, "path       " + V + "/open/rec\nid         " + made["id"].get<std::string>() +
                            "\nkind       totp\nrevision   1\ncreated    Jan 2, 2020 at 3:04 PM\n"
                            "updated    Jan 1, 1970 at 12:00 AM\n"
                            "signatures 2 team signatures, not verified by this version\n");
  // JSON keeps the creation time to the second in UTC, where the text form drops the seconds. The
  // text's "not verified" appears here as `verified` being false.
  QoResult json = Run({"vault", "stat", V + "/open/rec", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(KeysInOrder(json.out), (std::vector<std::string>{"node", "record", "ref", "vault_id"}));
  EXPECT_EQ(KeysInOrder(json.out, R"(["record"])"), (std::vector<std::string>{"created", "kind", "revision",
                                                           "team_signatures", "updated",
                                                           "verified"}));
  EXPECT_EQ(doc["record"]["created"], "2020-01-02T15:04:05Z");
  EXPECT_EQ(doc["record"]["team_signatures"], 2);
  EXPECT_EQ(doc["record"]["verified"], false);

  // Posts to the same path again, now with a body that fails to decode as a record. Only the start
  // of the message is compared, so the decoder's own wording may change.
  fake_.Control("POST", "/records", {{"path", V + "/open/rec"}, {"issuance_b64", "AAAA"}});
  QoResult bad = Run({"vault", "stat", V + "/open/rec"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("qo: decoding the record: "));
}

TEST_F(VaultBrowseTest, SharedAndStarred) {
  // The empty case has to run before the Seed call below, which gives the account a shared node.
  QoResult none = Run({"vault", "shared"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No one shared a folder or a record with you.\n");
  QoResult none_json = Run({"vault", "shared", "--output", "json"});
  ASSERT_EQ(none_json.code, 0);
  EXPECT_EQ(none_json.out, "[]\n");

  // A node of a vault the account does not list shows its vault's label
  // as the listing gives it.
  Seed([](nlohmann::json& seed) {
    // This id differs from V only in its last character, Y instead of Z, so a lookup has to
    // compare the whole id to find the right label.
    seed["vaults"].push_back({{"vault_id", "7HdeF3kQm9WxLp2Y"}, {"label", "Elsewhere"},
                              {"root_node_id", "x-root"},
                              {"tree", {{{"node_id", "x-doc"}, {"label", "doc"},
                                         {"kind", "generic-secret"}}}}});
    seed["orgs"][0]["shared"] = {{{"vault_id", "7HdeF3kQm9WxLp2Y"}, {"node_id", "x-doc"}}};
  });
  QoResult shared = Run({"vault", "shared", "--output", "json"});
  ASSERT_EQ(shared.code, 0) << shared.err;
  nlohmann::ordered_json rows = nlohmann::ordered_json::parse(shared.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(KeysInOrder(shared.out, "[0]"), (std::vector<std::string>{"vault_id", "vault", "org_id", "node"}));
  EXPECT_EQ(rows[0]["vault"], "Elsewhere");
  EXPECT_EQ(rows[0]["org_id"], "qor:d:org:o7");

  QoResult star = Run({"vault", "star", V + "/demo/db"});
  ASSERT_EQ(star.code, 0) << star.err;
  EXPECT_EQ(star.out, "Starred " + V + "/demo/db.\n");
  // Marked after the star command, so that the check below covers only the calls made by
  // `starred`.
  const size_t before = CallCount();
  QoResult starred = Run({"vault", "starred"});
  ASSERT_EQ(starred.code, 0) << starred.err;
  EXPECT_EQ(starred.out, "KIND            VAULT  NAME  REF\ngeneric-secret  Demo   db    " + V +
                             "/demo/db\n");
  // The kind, vault and name in the table must come without a GetNode call, so listing stars does
  // not cost one lookup per starred node.
  for (const std::string& path : CallsSince(before)) {
    EXPECT_THAT(path, ::testing::Not(HasSubstr("GetNode")));
  }
  QoResult unstar = Run({"vault", "unstar", V + "/demo/db"});
  ASSERT_EQ(unstar.code, 0) << unstar.err;
  EXPECT_EQ(unstar.out, "Unstarred " + V + "/demo/db.\n");
  // Empty again after the unstar, so db was the only star. As with an empty folder, the notice
  // goes to stderr and the exit code is 0.
  QoResult after = Run({"vault", "starred"});
  ASSERT_EQ(after.code, 0);
  EXPECT_EQ(after.err, "You starred no folder or record. qo vault star adds one.\n");
}

// The schema is registered on first use: neither `qo version` nor a listing
// (whose procedures come from the static service table) puts a schema file
// into protobuf's registry, while `qo vault stat` of a vault (the control,
// whose words come from the schema's enums) does. The loader binds a function
// on its first call, so its report names every registering call the program
// makes.
TEST_F(VaultBrowseTest, VersionRegistersNoSchemaFile) {
  // LD_DEBUG=bindings makes the loader write its report to stderr, which is why r.err is searched
  // and why the failure message is cut to 2000 characters. The check relies on lazy binding: if
  // all symbols were bound at startup, they would be reported whether called or not.
  auto registering = [this](std::vector<std::string> args) {
    QoResult r = Dev(std::move(args), {{"LD_DEBUG", "bindings"}});
    EXPECT_EQ(r.code, 0) << r.err.substr(0, 2000);
    // Without this check a missing report would give an empty list, and the IsEmpty expectations
    // below would pass without testing anything.
    EXPECT_THAT(r.err, HasSubstr("binding file ")) << "no loader report";
    std::vector<std::string> calls;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      // Bindings from the program itself, not from libprotobuf's own start.
      if (line.find("qo-develop [0] to ") == std::string::npos) continue;
      // Matches by substring because the report shows mangled C++ names. Repeats are kept, since
      // callers only ask whether the list is empty.
      for (const char* symbol : {"AssignDescriptors", "AddDescriptorsRunner"}) {
        if (line.find(symbol) != std::string::npos) calls.push_back(symbol);
      }
    }
    return calls;
  };
  EXPECT_THAT(registering({"version"}), ::testing::IsEmpty());
  EXPECT_THAT(registering({"vault", "ls", V}), ::testing::IsEmpty());
  // Shows that the filter can find these symbols at all. If protobuf renamed them, this
  // expectation would fail while the two above still passed.
  EXPECT_THAT(registering({"vault", "stat", V}),
              ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace qo::testing
