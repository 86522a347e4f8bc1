// The command's Browser, Editor and Directory over a test backend: their
// calls reach the backend at "http://qo-daemon" with the proxy headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/support/proxy_endpoint.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "frame/system.h"
#include "vault/people.h"
#include "vault/vault.h"

namespace qo::vault {
namespace {

// A backend that answers one procedure of each builder's client.
class Endpoint : public daemon::ProxyEndpoint {
 public:
  // The routes are registered before Start(). Empty answers are enough for the organization
  // listing and the star, because the tests check only that those calls succeed.
  Endpoint() {
    Route<orgsvc::ListOrganizationsRequest, orgsvc::ListOrganizationsResponse>(
        "/quellora.orgsvc.v1.OrgService/ListOrganizations",
        "/quellora.orgsvc.v1.OrgService/ListOrganizations",
        [] { return orgsvc::ListOrganizationsResponse(); });
    // Find() needs a member in the answer to have an id to return, so this route gives one result
    // holding one user id.
    Route<orgsvc::GetMembersByEmailRequest, orgsvc::GetMembersByEmailResponse>(
        "/quellora.orgsvc.v1.OrgService/GetMembersByEmail",
        "/quellora.orgsvc.v1.OrgService/GetMembersByEmail", [] {
          orgsvc::GetMembersByEmailResponse answer;
          answer.add_results()->add_members()->set_user_id("qor:d:usr:u1");
          return answer;
        });
    Route<vaultbrowse::SetNodeStarredRequest,
          vaultbrowse::SetNodeStarredResponse>(
        "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred",
        "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred",
        [] { return vaultbrowse::SetNodeStarredResponse(); });
    Start();
  }
};

class BuildersTest : public ::testing::Test {
 protected:
  // The members are constructed before this body runs, so endpoint_ has started by the time
  // Backend() is asked for the client, although it is declared last. inv_ keeps a pointer to sys_,
  // not a copy, so sys_ has to outlive it: it is declared first and destroyed last.
  BuildersTest() {
    sys_.envs = &env::Builtin();
    inv_.sys = &sys_;
    inv_.env_flag = "stg";
    inv_.account = "ops";
    inv_.client = endpoint_.Backend();
  }

  frame::System sys_;
  frame::Invocation inv_;
  Endpoint endpoint_;
};

TEST_F(BuildersTest, CallsReachTheBackendWithTheProxyHeaders) {
  auto browser = BrowserOf(inv_);
  ASSERT_TRUE(browser) << browser.error().Text();
  ASSERT_TRUE(browser->OrgIDs(Context()));
  auto editor = EditorOf(inv_);
  ASSERT_TRUE(editor) << editor.error().Text();
  // Filled in by hand: a lookup of the root would be a call of its own, and the test expects
  // exactly three.
  Target root;
  root.vault_id = "7HdeF3kQm9WxLp2Z";
  root.root_node_id = "root";
  Status star = editor->Star(Context(), root, true);
  ASSERT_TRUE(star) << star.error().Text();
  auto directory = people::DirectoryOf(inv_);
  ASSERT_TRUE(directory) << directory.error().Text();
  auto id = directory->Find(Context(), "qor:d:org:o7", "a@b.c");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "qor:d:usr:u1");

  auto calls = endpoint_.Calls();
  // Stops the test on a wrong count before calls[0] to calls[2] are read. The order is that of the
  // steps above: browser, editor, directory.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "/quellora.orgsvc.v1.OrgService/ListOrganizations");
  EXPECT_EQ(calls[1].name,
            "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred");
  EXPECT_EQ(calls[2].name, "/quellora.orgsvc.v1.OrgService/GetMembersByEmail");
  for (const daemon::ProxyCall& call : calls) {
    EXPECT_EQ(call.host, "qo-daemon") << call.name;
    // ElementsAre matches the header's whole list of values, so "ops" sent twice fails just as a
    // missing header does.
    EXPECT_THAT(call.account, ::testing::ElementsAre("ops")) << call.name;
    EXPECT_THAT(call.env, ::testing::ElementsAre("stg")) << call.name;
  }
}

TEST_F(BuildersTest, AnUnknownEnvironmentBuildsNothing) {
  inv_.env_flag = "x";
  inv_.client.reset();  // a backend would be looked for only after the name
  // The three builders share this text word for word, so a change in the list of known
  // environments has to be made here too.
  const std::string want = "unknown environment \"x\": this qo knows prod, stg";
  auto browser = BrowserOf(inv_);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().Text(), want);
  auto editor = EditorOf(inv_);
  ASSERT_FALSE(editor);
  EXPECT_EQ(editor.error().Text(), want);
  auto directory = people::DirectoryOf(inv_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), want);
  EXPECT_TRUE(endpoint_.Calls().empty());
}

}  // namespace
}  // namespace qo::vault
