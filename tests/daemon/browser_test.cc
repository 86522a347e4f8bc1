// The command's proxy road over its backend: the proxy headers, the base
// URL and the paths the backend sees.
#include "daemon/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/env.h"
#include "frame/system.h"
#include "support/proxy_endpoint.h"
#include "svc/orgsvc.h"
#include "svc/vault.h"

namespace qo::daemon {
namespace {

namespace orgsvc = ::quellora::orgsvc::v1;
namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaultcatalog = ::quellora::vaultcatalog::v1;

// A backend that answers one procedure of each service.
class Endpoint : public ProxyEndpoint {
 public:
  // Ties each full request path to the short name that tests read back as ProxyCall.name. The
  // routes are in place before Start, so no request can come in ahead of them. The organization
  // carries a name so that CallAll can see the response body, not just a success, come through the
  // proxy road.
  Endpoint() {
    Route<orgsvc::ListOrganizationsRequest, orgsvc::ListOrganizationsResponse>(
        "/quellora.orgsvc.v1.OrgService/ListOrganizations", "ListOrganizations",
        [] {
          orgsvc::ListOrganizationsResponse response;
          response.add_organizations()->set_name("Acme");
          return response;
        });
    Route<vaultcatalog::ListVaultsRequest, vaultcatalog::ListVaultsResponse>(
        "/quellora.vaultcatalog.v1.VaultCatalogService/ListVaults",
        "ListVaults", [] { return vaultcatalog::ListVaultsResponse(); });
    // Refuses, so that CallAll can check that an error of the backend keeps its code and its bare
    // message on the way back.
    Route<vaultbrowse::DescribeVaultRequest,
          vaultbrowse::DescribeVaultResponse>(
        "/quellora.vaultbrowse.v1.VaultBrowseService/DescribeVault",
        "DescribeVault", []() -> Result<vaultbrowse::DescribeVaultResponse> {
          return Fail(rpc::NewError(Code::kNotFound, "no"));
        });
    Start();
  }
};

// The three clients of a command, made on its proxy road.
struct Clients {
  svc::OrgServiceClient orgs;
  svc::VaultCatalogServiceClient catalog;
  svc::VaultBrowseServiceClient browse;
  const svc::OrgServiceClient& Orgs() const { return orgs; }
  const svc::VaultCatalogServiceClient& Catalog() const { return catalog; }
  const svc::VaultBrowseServiceClient& Browse() const { return browse; }
};
// Makes the three clients from one ProxyRoad, so they share its sender and its options, and with
// them the headers of the invocation. A failure of ProxyRoadOf is returned before a client is
// made, which is how an unknown environment name surfaces.
Result<Clients> BrowserOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(ProxyRoad road, ProxyRoadOf(inv));
  return Clients{
      svc::NewOrgServiceClient(road.sender, kProxyBaseURL, road.options),
      svc::NewVaultCatalogServiceClient(road.sender, kProxyBaseURL,
                                        road.options),
      svc::NewVaultBrowseServiceClient(road.sender, kProxyBaseURL,
                                       road.options)};
}

class BrowserTest : public ::testing::Test {
 protected:
  BrowserTest() {
    sys_.envs = &env::Builtin();
    inv_.sys = &sys_;
    // Has to be a name that env::Builtin() knows; an unknown one makes ProxyRoadOf fail, as the
    // last test shows.
    inv_.env_flag = "stg";
    inv_.client = endpoint_.Backend();
  }

  // One call of each client.
  void CallAll(const Clients& browser) {
    // An ASSERT in here leaves CallAll but not the test that called it. The callers' check for 3
    // calls covers that: if this first call failed, the endpoint would have seen at most one.
    auto orgs = browser.Orgs().ListOrganizations(
        Context(), orgsvc::ListOrganizationsRequest());
    ASSERT_TRUE(orgs) << orgs.error().Text();
    ASSERT_EQ(orgs->organizations_size(), 1);
    EXPECT_EQ(orgs->organizations(0).name(), "Acme");
    auto vaults = browser.Catalog().ListVaults(
        Context(), vaultcatalog::ListVaultsRequest());
    ASSERT_TRUE(vaults) << vaults.error().Text();
    auto vault = browser.Browse().DescribeVault(
        Context(), vaultbrowse::DescribeVaultRequest());
    ASSERT_FALSE(vault);
    EXPECT_EQ(CodeOf(vault.error()), Code::kNotFound);
    EXPECT_EQ(FindRpc(vault.error())->RpcMessage(), "no");
  }

  frame::System sys_;
  frame::Invocation inv_;
  // Already built and started when the fixture's constructor body asks it for Backend(), because
  // members are initialised before that body runs.
  Endpoint endpoint_;
};

TEST_F(BrowserTest, WithoutAnAccountOnlyTheEnvironmentGoesAlong) {
  auto browser = BrowserOf(inv_);
  ASSERT_TRUE(browser) << browser.error().Text();
  // The URL names no real machine: the sender of the road carries the request to the endpoint, and
  // the name only shows up as the host of the call.
  EXPECT_EQ(browser->Orgs().base_url(), "http://qo-daemon");
  CallAll(*browser);
  auto calls = endpoint_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const ProxyCall& call : calls) {
    EXPECT_EQ(call.host, "qo-daemon") << call.name;
    // The account and env of a call are lists of values. An empty list means that no account came
    // along, and ElementsAre("stg") also rules out a second value beside the right one.
    EXPECT_THAT(call.account, ::testing::IsEmpty()) << call.name;
    EXPECT_THAT(call.env, ::testing::ElementsAre("stg")) << call.name;
  }
}

TEST_F(BrowserTest, WithAnAccountBothHeadersGoAlong) {
  inv_.account = "ops";
  auto browser = BrowserOf(inv_);
  ASSERT_TRUE(browser) << browser.error().Text();
  CallAll(*browser);
  auto calls = endpoint_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The endpoint lists the calls in the order in which CallAll makes them.
  EXPECT_EQ(calls[0].name, "ListOrganizations");
  EXPECT_EQ(calls[1].name, "ListVaults");
  EXPECT_EQ(calls[2].name, "DescribeVault");
  for (const ProxyCall& call : calls) {
    EXPECT_THAT(call.account, ::testing::ElementsAre("ops")) << call.name;
    EXPECT_THAT(call.env, ::testing::ElementsAre("stg")) << call.name;
  }
}

TEST_F(BrowserTest, TheHeadersReplaceTheCallersOwn) {
  inv_.account = "ops";
  auto browser = BrowserOf(inv_);
  ASSERT_TRUE(browser) << browser.error().Text();
  rpc::CallOptions options;
  // Sets one foreign account and two foreign environments. Were the road to add its headers to
  // these, env would read prod, dev and stg; the checks below want stg alone, so the old values
  // must be removed first.
  options.headers.Add("QO-Account", "someone-else");
  options.headers.Add("QO-Env", "prod");
  options.headers.Add("QO-Env", "dev");
  ASSERT_TRUE(browser->Orgs().ListOrganizations(
      Context(), orgsvc::ListOrganizationsRequest(), options));
  auto calls = endpoint_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].account, ::testing::ElementsAre("ops"));
  EXPECT_THAT(calls[0].env, ::testing::ElementsAre("stg"));
}

TEST_F(BrowserTest, AnUnknownEnvironmentFailsBeforeTheBackend) {
  inv_.env_flag = "nope";
  inv_.client.reset();  // a backend would be looked for only after the name
  auto browser = BrowserOf(inv_);
  ASSERT_FALSE(browser);
  EXPECT_THAT(browser.error().Text(),
              ::testing::StartsWith("unknown environment \"nope\""));
  // The failure came from the name alone, without a request to the endpoint.
  EXPECT_TRUE(endpoint_.Calls().empty());
}

}  // namespace
}  // namespace qo::daemon
