// The command's Browser, Editor and Directory over a test backend: their
// calls reach the backend at "http://qo-daemon" with the proxy headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <mutex>
#include <thread>

#include "daemon/support/fake_daemon.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "frame/system.h"
#include "vault/people.h"
#include "vault/vault.h"

namespace qo::vault {
namespace {

struct Call {
  std::string path;
  std::string host;
  std::vector<std::string> account;  // every QO-Account value
  std::vector<std::string> env;      // every QO-Env value
};

// A backend endpoint on a Unix socket answering one procedure of each
// builder's client, noting the header fields of every call.
class Endpoint {
 public:
  Endpoint() {
    auto router = std::make_shared<rpc::Router>();
    Route<orgsvc::ListOrganizationsRequest, orgsvc::ListOrganizationsResponse>(
        *router, "/quellora.orgsvc.v1.OrgService/ListOrganizations");
    Route<orgsvc::GetMembersByEmailRequest, orgsvc::GetMembersByEmailResponse>(
        *router, "/quellora.orgsvc.v1.OrgService/GetMembersByEmail",
        [](orgsvc::GetMembersByEmailResponse& answer) {
          answer.add_results()->add_members()->set_user_id("qor:d:usr:u1");
        });
    Route<vaultbrowse::SetNodeStarredRequest,
          vaultbrowse::SetNodeStarredResponse>(
        *router, "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred");
    server_ = std::make_unique<rpc::Server>(router);
    auto fd = localsock::Listen(socket_);
    EXPECT_TRUE(fd) << fd.error().Text();
    int listen_fd = fd->Release();
    serving_ =
        std::thread([this, listen_fd] { (void)server_->Serve(listen_fd); });
  }
  ~Endpoint() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
  }

  std::shared_ptr<daemon::Client> Backend() const {
    std::string socket = socket_;
    return std::make_shared<daemon::Client>(
        daemon::NewConnSender([socket](const Context& ctx) {
          return localsock::Dial(ctx, socket);
        }),
        "");
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  template <typename Req, typename Resp>
  void Route(rpc::Router& router, std::string path,
             std::function<void(Resp&)> fill = nullptr) {
    router.Unary<Req, Resp>(
        path,
        [this, path, fill](const Context& ctx, const Req&) -> Result<Resp> {
          Note(ctx, path);
          Resp answer;
          if (fill) fill(answer);
          return answer;
        });
  }
  void Note(const Context& ctx, std::string path) {
    Call call;
    call.path = std::move(path);
    if (const http::Headers* headers = rpc::RequestHeaders(ctx)) {
      call.host = headers->Get("Host");
      for (const auto& [key, value] : headers->entries()) {
        if (::strcasecmp(key.c_str(), "QO-Account") == 0) {
          call.account.push_back(value);
        }
        if (::strcasecmp(key.c_str(), "QO-Env") == 0) {
          call.env.push_back(value);
        }
      }
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  daemon::TempDir dir_;
  std::string socket_ = dir_.path() + "/api.sock";
  std::unique_ptr<rpc::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

class BuildersTest : public ::testing::Test {
 protected:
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
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/quellora.orgsvc.v1.OrgService/ListOrganizations");
  EXPECT_EQ(calls[1].path,
            "/quellora.vaultbrowse.v1.VaultBrowseService/SetNodeStarred");
  EXPECT_EQ(calls[2].path, "/quellora.orgsvc.v1.OrgService/GetMembersByEmail");
  for (const Call& call : calls) {
    EXPECT_EQ(call.host, "qo-daemon") << call.path;
    EXPECT_THAT(call.account, ::testing::ElementsAre("ops")) << call.path;
    EXPECT_THAT(call.env, ::testing::ElementsAre("stg")) << call.path;
  }
}

TEST_F(BuildersTest, AnUnknownEnvironmentBuildsNothing) {
  inv_.env_flag = "x";
  inv_.client.reset();  // a backend would be looked for only after the name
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
