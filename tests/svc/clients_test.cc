// The unary service clients against a stand-in server on 127.0.0.1: what goes
// on the wire, and the errors of the server, the transport and the deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "rpc/error.h"
#include "svc/orgsvc.h"
#include "svc/support/stub.h"
#include "svc/vault.h"
#include "svc/vaultuse.h"

namespace qo::svc {
namespace {

using svctest::CannedResponse;
using svctest::StubServer;
using ::testing::HasSubstr;

std::shared_ptr<http::RequestSender> Sender() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  auto client = http::Client::New({});
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

// The requests the stub has seen, once `n` have arrived (or it gives up).
std::vector<svctest::SeenRequest> AwaitSeen(StubServer& stub, size_t n) {
  for (int i = 0; i < 500 && stub.Seen().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stub.Seen();
}

// One typed call of a client, with its request's and response's encodings.
struct Case {
  std::string label;
  std::string path;
  std::string request;   // the encoded request the call sends
  std::string response;  // an encoded response the stub gives
  std::function<Result<std::string>(std::shared_ptr<http::RequestSender>,
                                    const std::string&, const Context&)>
      call;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    orgsvc::ListGroupsRequest request;
    request.set_org_qor("qor:org:1");
    request.mutable_page()->mutable_direction_or_cursor()->set_cursor("c1");
    orgsvc::ListGroupsResponse response;
    response.add_groups()->set_name("admins");
    response.set_next_cursor("c2");
    cases.push_back(
        {"org", "/quellora.orgsvc.v1.OrgService/ListGroups",
         request.SerializeAsString(), response.SerializeAsString(),
         [request](auto sender, const std::string& base,
                   const Context& ctx) -> Result<std::string> {
           QO_ASSIGN_OR_RETURN(
               auto answer,
               NewOrgServiceClient(sender, base).ListGroups(ctx, request));
           return answer.SerializeAsString();
         }});
  }
  {
    vaultbrowse::GetNodeRequest request;
    request.mutable_base()->set_vault_id("v1");
    vaultbrowse::GetNodeResponse response;
    response.add_label_path("Finance");
    response.set_path_truncated(true);
    cases.push_back(
        {"browse", "/quellora.vaultbrowse.v1.VaultBrowseService/GetNode",
         request.SerializeAsString(), response.SerializeAsString(),
         [request](auto sender, const std::string& base,
                   const Context& ctx) -> Result<std::string> {
           QO_ASSIGN_OR_RETURN(
               auto answer,
               NewVaultBrowseServiceClient(sender, base).GetNode(ctx, request));
           return answer.SerializeAsString();
         }});
  }
  {
    vaultcatalog::ListVaultsRequest request;
    request.mutable_base()->set_org_qor("qor:org:2");
    vaultcatalog::ListVaultsResponse response;
    response.add_vaults()->set_label("Ops");
    cases.push_back(
        {"catalog", "/quellora.vaultcatalog.v1.VaultCatalogService/ListVaults",
         request.SerializeAsString(), response.SerializeAsString(),
         [request](auto sender, const std::string& base,
                   const Context& ctx) -> Result<std::string> {
           QO_ASSIGN_OR_RETURN(auto answer,
                               NewVaultCatalogServiceClient(sender, base)
                                   .ListVaults(ctx, request));
           return answer.SerializeAsString();
         }});
  }
  {
    vaultuse::PollTicketRequest request;
    request.mutable_base()->set_vault_id("v3");
    request.mutable_base()->set_ticket_id(std::string("\x01\xff", 2));
    request.set_no_block(true);
    vaultuse::PollTicketResponse response;
    response.mutable_outcome()->mutable_status()->mutable_expired();
    cases.push_back(
        {"vaultuse", "/quellora.vaultuse.v1.VaultUseService/PollTicket",
         request.SerializeAsString(), response.SerializeAsString(),
         [request](auto sender, const std::string& base,
                   const Context& ctx) -> Result<std::string> {
           QO_ASSIGN_OR_RETURN(
               auto answer,
               NewVaultUseServiceClient(sender, base).PollTicket(ctx, request));
           return answer.SerializeAsString();
         }});
  }
  {
    // The raw form: the bytes go out and come back as they are.
    const std::string request = std::string("\x12\x03\x0a\x01\x76", 5);
    const std::string response = std::string("\x0a\x00", 2);
    cases.push_back(
        {"bytes", "/quellora.vaultuse.v1.VaultUseService/Delete", request,
         response,
         [request](auto sender, const std::string& base,
                   const Context& ctx) -> Result<std::string> {
           return NewVaultUseServiceClient(sender, base)
               .CallBytes(ctx, "Delete", request);
         }});
  }
  return cases;
}

class ClientWireTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClientWireTest, OnePostWithTheConnectHeadersAndTheBinaryBody) {
  const Case& c = GetParam();
  StubServer stub(CannedResponse{.body = c.response});
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::minutes(5));
  Result<std::string> answer = c.call(Sender(), stub.Url() + "///", ctx);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, c.response);
  auto seen = stub.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "POST " + c.path + " HTTP/1.1");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/proto");
  EXPECT_EQ(seen[0].headers.Get("Connect-Protocol-Version"), "1");
  EXPECT_FALSE(seen[0].headers.Has("Content-Encoding"));
  EXPECT_FALSE(seen[0].headers.Has("Connect-Content-Encoding"));
  // Five minutes, less what has gone by: a count of milliseconds.
  std::string timeout = seen[0].headers.Get("Connect-Timeout-Ms");
  ASSERT_FALSE(timeout.empty());
  EXPECT_EQ(timeout.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LE(std::stoll(timeout), 300000);
  EXPECT_GT(std::stoll(timeout), 0);
  EXPECT_EQ(seen[0].body, c.request);
}

TEST_P(ClientWireTest, WithoutADeadlineNoTimeoutHeader) {
  const Case& c = GetParam();
  StubServer stub(CannedResponse{.body = c.response});
  ASSERT_TRUE(c.call(Sender(), stub.Url(), Context()));
  auto seen = stub.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.Has("Connect-Timeout-Ms"));
}

TEST_P(ClientWireTest, AServerErrorKeepsItsCodeAndMessage) {
  const Case& c = GetParam();
  StubServer stub(
      CannedResponse{.status = 404,
                     .content_type = "application/json",
                     .body = R"({"code":"not_found","message":"no"})"});
  Result<std::string> answer = c.call(Sender(), stub.Url(), Context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(static_cast<int>(CodeOf(answer.error())), 5);
  const Error* rpc = FindRpc(answer.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->RpcMessage(), "no");
  EXPECT_TRUE(rpc::FromServer(answer.error()));
  EXPECT_EQ(stub.Seen().size(), 1u);
}

TEST_P(ClientWireTest, AClosedPortIsUnavailable) {
  const Case& c = GetParam();
  std::string url = "http://127.0.0.1:" + std::to_string(svctest::ClosedPort());
  Result<std::string> answer = c.call(Sender(), url, Context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(CodeOf(answer.error()), Code::kUnavailable);
  EXPECT_FALSE(rpc::FromServer(answer.error()));
}

TEST_P(ClientWireTest, ADeadlineBeforeTheAnswerIsDeadlineExceeded) {
  const Case& c = GetParam();
  StubServer stub(CannedResponse{.hold = true});
  // Long enough for the request to reach the stub on a loaded machine; the
  // stub never answers, so the deadline always ends the call.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
  Result<std::string> answer = c.call(Sender(), stub.Url(), ctx);
  ASSERT_FALSE(answer);
  EXPECT_EQ(CodeOf(answer.error()), Code::kDeadlineExceeded);
  EXPECT_FALSE(rpc::FromServer(answer.error()));
  EXPECT_EQ(AwaitSeen(stub, 1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientWireTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

// The procedures come from the registered service definitions.
TEST(ServiceClientTest, ProceduresFollowTheServiceDefinitions) {
  struct Row {
    std::string first, last;
    size_t count, idempotent;
    std::vector<Procedure> procedures;
  };
  std::vector<Row> rows = {
      {"/quellora.orgsvc.v1.OrgService/", "", 132, 76,
       NewOrgServiceClient(nullptr, "http://qo-daemon").procedures()},
      {"/quellora.vaultbrowse.v1.VaultBrowseService/DescribeVault",
       "/quellora.vaultbrowse.v1.VaultBrowseService/SetDefaultFolder", 15, 9,
       NewVaultBrowseServiceClient(nullptr, "http://qo-daemon").procedures()},
      {"/quellora.vaultcatalog.v1.VaultCatalogService/ListVaults",
       "/quellora.vaultcatalog.v1.VaultCatalogService/ListStarredNodes", 3, 3,
       NewVaultCatalogServiceClient(nullptr, "http://qo-daemon").procedures()},
      {"/quellora.vaultuse.v1.VaultUseService/Create",
       "/quellora.vaultuse.v1.VaultUseService/ListExecutorOptions", 60, 0,
       NewVaultUseServiceClient(nullptr, "http://qo-daemon").procedures()},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.procedures.size(), row.count) << row.first;
    size_t idempotent = 0;
    for (const Procedure& p : row.procedures) {
      idempotent += p.idempotent;
      ASSERT_NE(p.Method(), nullptr) << p.path;
      EXPECT_EQ(p.path, "/" + p.Method()->service()->full_name() + "/" + p.name);
      EXPECT_EQ(p.input, p.Method()->input_type()->full_name());
      EXPECT_EQ(p.output, p.Method()->output_type()->full_name());
      EXPECT_EQ(p.server_streaming, p.Method()->server_streaming());
    }
    EXPECT_EQ(idempotent, row.idempotent) << row.first;
    EXPECT_THAT(row.procedures.front().path, ::testing::StartsWith(row.first));
    if (!row.last.empty()) {
      EXPECT_EQ(row.procedures.back().path, row.last);
    }
  }
  OrgServiceClient orgs = NewOrgServiceClient(nullptr, "http://qo-daemon");
  for (const char* name : {"ListOrganizations", "ListMembers", "ListGroups",
                           "GetMembersByEmail"}) {
    EXPECT_NE(orgs.Find(name), nullptr) << name;
  }
}

// The schema is looked at on first use, once for a client and the copies
// made of it before then, also when several threads use it at once; a
// service the schema does not have leaves the client without procedures.
TEST(ServiceClientTest, CopiesAndThreadsShareOneLookOfTheSchema) {
  OrgServiceClient orgs = NewOrgServiceClient(nullptr, "http://qo-daemon");
  OrgServiceClient copy = orgs;
  std::vector<const Procedure*> found(8, nullptr);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < found.size(); ++i) {
      threads.emplace_back([&, i] {
        found[i] = (i % 2 == 0 ? orgs : copy).Find("ListGroups");
      });
    }
  }
  for (const Procedure* p : found) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, found[0]);
  }
  EXPECT_EQ(found[0]->path, "/quellora.orgsvc.v1.OrgService/ListGroups");
  EXPECT_EQ(copy.service(), "quellora.orgsvc.v1.OrgService");

  ServiceClient unknown(nullptr, "http://qo-daemon", "no/such/file.proto",
                        "NoSuchService");
  EXPECT_TRUE(unknown.procedures().empty());
  EXPECT_EQ(unknown.service(), "NoSuchService");
  auto call = unknown.CallBytes(Context(), "Anything", "");
  ASSERT_FALSE(call);
  EXPECT_EQ(CodeOf(call.error()), Code::kUnimplemented);
}

TEST(ServiceClientTest, TrailingSlashesGoAndAPathStays) {
  struct Row {
    std::string given, kept;
  };
  for (const Row& row : std::vector<Row>{
           {"http://qo-daemon", "http://qo-daemon"},
           {"http://qo-daemon/", "http://qo-daemon"},
           {"http://qo-daemon///", "http://qo-daemon"},
           {"https://api.example/v2//", "https://api.example/v2"},
       }) {
    EXPECT_EQ(NewOrgServiceClient(nullptr, row.given).base_url(), row.kept);
  }
}

TEST(ServiceClientTest, AWrongMethodOrTypeSendsNothing) {
  StubServer stub(CannedResponse{});
  OrgServiceClient orgs = NewOrgServiceClient(Sender(), stub.Url());
  auto unknown = orgs.Call<orgsvc::ListGroupsResponse>(
      Context(), "ListGroupz", orgsvc::ListGroupsRequest());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(CodeOf(unknown.error()), Code::kUnimplemented);
  auto mismatched = orgs.Call<orgsvc::ListGroupsResponse>(
      Context(), "ListMembers", orgsvc::ListGroupsRequest());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(CodeOf(mismatched.error()), Code::kInternal);
  EXPECT_THAT(mismatched.error().Text(),
              HasSubstr("quellora.orgsvc.v1.ListMembersRequest"));
  EXPECT_TRUE(stub.Seen().empty());
}

// A server stream is reached only through Stream and a unary method only
// through Call or CallBytes; the wrong one sends nothing.
TEST(ServiceClientTest, TheCallMustMatchTheStreamingKind) {
  StubServer stub(CannedResponse{});
  VaultUseServiceClient client = NewVaultUseServiceClient(Sender(), stub.Url());
  std::vector<std::string> streams;
  for (const Procedure& p : client.procedures()) {
    if (p.server_streaming) streams.push_back(p.name);
  }
  EXPECT_EQ(streams, std::vector<std::string>{"WatchTicket"});

  auto unary = client.Call<vaultuse::WatchTicketResponse>(
      Context(), "WatchTicket", vaultuse::WatchTicketRequest());
  ASSERT_FALSE(unary);
  EXPECT_EQ(CodeOf(unary.error()), Code::kInternal);
  EXPECT_THAT(unary.error().Text(),
              HasSubstr("/quellora.vaultuse.v1.VaultUseService/WatchTicket"));
  auto bytes = client.CallBytes(Context(), "WatchTicket", "");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(CodeOf(bytes.error()), Code::kInternal);
  auto stream = client.Stream<vaultuse::PollTicketResponse>(
      Context(), "PollTicket", vaultuse::PollTicketRequest());
  ASSERT_FALSE(stream);
  EXPECT_EQ(CodeOf(stream.error()), Code::kInternal);
  EXPECT_THAT(stream.error().Text(),
              HasSubstr("/quellora.vaultuse.v1.VaultUseService/PollTicket"));
  auto unknown = client.CallBytes(Context(), "NoSuchMethod", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(CodeOf(unknown.error()), Code::kUnimplemented);
  auto mismatched = client.Stream<vaultuse::PollTicketResponse>(
      Context(), "WatchTicket", vaultuse::WatchTicketRequest());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(CodeOf(mismatched.error()), Code::kInternal);
  EXPECT_TRUE(stub.Seen().empty());
}

TEST(ServiceClientTest, DetailsResolveByTypeName) {
  orgsvc::Group group;
  group.set_name("ops");
  std::string body =
      R"({"code":"permission_denied","message":"denied","details":[)"
      R"({"type":"quellora.orgsvc.v1.Group","value":")" +
      Base64Encode(group.SerializeAsString(), Base64Alphabet::kStandard,
                   false) +
      R"("},{"type":"no.such.Type","value":"AA"}]})";
  StubServer stub(CannedResponse{
      .status = 403, .content_type = "application/json", .body = body});
  auto answer = NewOrgServiceClient(Sender(), stub.Url())
                    .ListGroups(Context(), orgsvc::ListGroupsRequest());
  ASSERT_FALSE(answer);
  EXPECT_EQ(CodeOf(answer.error()), Code::kPermissionDenied);
  const rpc::ErrorInfo* info = rpc::Info(answer.error());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->details.size(), 2u);
  auto resolved = DetailMessage(info->details[0]);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  const auto* as_group = dynamic_cast<const orgsvc::Group*>(resolved->get());
  ASSERT_NE(as_group, nullptr);
  EXPECT_EQ(as_group->name(), "ops");
  auto unknown = DetailMessage(info->details[1]);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "unknown error detail type \"no.such.Type\"");
  EXPECT_EQ(DetailMessages(answer.error()).size(), 1u);
}

}  // namespace
}  // namespace qo::svc
