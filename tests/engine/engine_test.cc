// The engine's account operations, its clients and its proxy, on the
// in-process road.

#include "engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "engine/support/fixture.h"
#include "rpc/error.h"

namespace qo::engine {
namespace {

using ::testing::HasSubstr;
using testing::EngineFixture;

struct Answer {
  int status = 0;
  std::string body;
  std::optional<rpc::WireError> error;
};

Answer Read(Result<http::Response> response) {
  EXPECT_TRUE(response) << response.error().Text();
  if (!response) return {};
  Answer a;
  a.status = response->status;
  a.body = *http::ReadBody(*response);
  a.error = rpc::ParseErrorJson(a.body);
  return a;
}

constexpr std::string_view kListOrgs =
    "/quellora.orgsvc.v1.OrgService/ListOrganizations";

TEST(EngineProxy, RefusesWhatItDoesNotForward) {
  EngineFixture f;
  struct Case {
    std::string method, path, type;
    size_t body_size;
    int status;
    Code code;
    std::string message;
  } cases[] = {
      {"POST", std::string(kListOrgs), "application/proto", 0, 400,
       Code::kFailedPrecondition,
       "no account is linked in local: run qo auth login --env local"},
      {"GET", std::string(kListOrgs), "", 0, 501, Code::kUnimplemented,
       "the daemon does not forward GET "
       "/quellora.orgsvc.v1.OrgService/ListOrganizations"},
      {"POST", std::string(kListOrgs), "application/json; charset=utf-8", 0,
       400, Code::kInvalidArgument,
       "the daemon forwards unary Connect calls only, not "
       "\"application/json; charset=utf-8\""},
      {"POST", std::string(kListOrgs), "application/connect+proto", 0, 400,
       Code::kInvalidArgument,
       "the daemon forwards unary Connect calls only, not "
       "\"application/connect+proto\""},
      {"POST", "/quellora.vaultbrowse.v1.VaultBrowseService/CreateFolder",
       "application/proto", 1 << 20, 400, Code::kFailedPrecondition,
       "no account is linked in local: run qo auth login --env local"},
      {"POST", "/quellora.vaultbrowse.v1.VaultBrowseService/CreateFolder",
       "application/proto", (1 << 20) + 1, 429, Code::kResourceExhausted,
       "the call is larger than the daemon forwards (1 MiB)"},
      {"POST", std::string(kListOrgs), "application/proto", 3 << 20, 429,
       Code::kResourceExhausted,
       "the call is larger than the daemon forwards (1 MiB)"},
  };
  for (const Case& c : cases) {
    Answer a = Read(f.Call(c.method, c.path, c.type,
                           std::string(c.body_size, 'x'),
                           {{"QO-Env", "local"}}));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body_size;
    ASSERT_TRUE(a.error) << a.body;
    EXPECT_EQ(a.error->code, c.code) << c.message;
    EXPECT_EQ(a.error->message, c.message);
  }
  // A forwarded call without the environment's header says so.
  Answer no_env = Read(f.Call(
      "POST", "/quellora.vaultbrowse.v1.VaultBrowseService/CreateFolder",
      "application/proto", "", {}));
  EXPECT_EQ(no_env.status, 400);
  ASSERT_TRUE(no_env.error) << no_env.body;
  EXPECT_EQ(no_env.error->code, Code::kInvalidArgument);
  EXPECT_EQ(no_env.error->message,
            "the QO-Env header is missing: name the environment of the call");
  Answer a = Read(f.Call(
      "POST", "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret",
      "application/proto", "", {{"QO-Env", "local"}}));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");

  // The engine's own procedures share the road: an empty account list.
  Answer accounts = Read(f.Call(
      "GET",
      "/dadovizorevorire.qodaemon.v1.DaemonService/ListAccounts?connect=v1&"
      "encoding=json&message=%7B%7D",
      "", ""));
  EXPECT_EQ(accounts.status, 200);
  EXPECT_EQ(accounts.body, "{}");
}

TEST(EngineAccounts, ListAndUse) {
  EngineFixture f;
  auto empty = f.engine->Accounts();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto no_name = f.engine->UseAccount("", "prod");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(CodeOf(no_name.error()), Code::kInvalidArgument);
  EXPECT_EQ(no_name.error().RpcMessage(), "name an account");

  account::Record stg = f.Linked("stg", "ops", "ops@example.test");
  f.Linked("prod", "dev");
  auto used = f.engine->UseAccount("OPS@example.test", "prod");
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->env(), "stg");
  EXPECT_TRUE(used->is_default());
  EXPECT_EQ(*f.engine->book().Default("stg"), stg.id);
  EXPECT_EQ(*f.engine->book().Default("prod"), "");

  auto missing = f.engine->UseAccount("nobody", "prod");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), Code::kNotFound);

  auto envs = f.engine->AccountEnvs();
  ASSERT_TRUE(envs);
  EXPECT_EQ(*envs, (std::vector<std::string>{"prod", "stg"}));
}

TEST(EngineAccounts, TheProtoOfARecord) {
  EngineFixture f;
  account::Record r = f.Linked("prod", "dev", "dev@example.test");
  r.session_expires = *ParseRFC3339("2027-01-01T00:00:00Z");
  r.dpop_fallback = "the engine has no hardware key store";
  v1::Account a = f.engine->Proto(r, false);
  EXPECT_EQ(a.session_expires_at().seconds(),
            r.session_expires.time_since_epoch().count() / 1'000'000'000);
  EXPECT_EQ(a.sign_in_key(), "software key");
  EXPECT_EQ(a.sign_in_key_fallback(), "the engine has no hardware key store");

  r.refresh = "refresh";
  r.refresh_expires = *ParseRFC3339("2027-02-01T00:00:00Z");
  r.dpop_store = "TPM";
  a = f.engine->Proto(r, true);
  EXPECT_EQ(a.session_expires_at().seconds(),
            r.refresh_expires.time_since_epoch().count() / 1'000'000'000)
      << "with a refresh token the account lasts as long as that";
  EXPECT_EQ(a.sign_in_key(), "TPM");
  EXPECT_TRUE(a.is_default());

  f.store->FailGet("identity/" + r.id, "the state key does not open it");
  auto listed = f.engine->Proto(r);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->device_key_error(),
            "reading the device identity: the state key does not open it");
}

TEST(EngineClients, AnEndedSessionWithoutRefreshFailsBeforeAnyCall) {
  Time now = *ParseRFC3339("2027-03-01T15:00:00Z");
  Options options;
  options.now = [now] { return now; };
  EngineFixture f(std::move(options));
  account::Record r = f.Linked("prod", "dev");
  r.session_expires = now - std::chrono::minutes(5);
  auto client = f.engine->Client(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(CodeOf(client.error()), Code::kUnauthenticated);
  EXPECT_THAT(client.error().RpcMessage(),
              HasSubstr("run qo auth login --env prod to sign in again"));
  EXPECT_THAT(client.error().RpcMessage(), HasSubstr("the session ended "));
  EXPECT_EQ(f.engine->ClientsBuilt(), 0);
}

TEST(EngineClients, AnUnknownEnvironmentNamesTheAccount) {
  EngineFixture f;
  account::Record r = f.Linked("gone", "dev");
  r.refresh = "r";
  auto client = f.engine->Client(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(CodeOf(client.error()), Code::kFailedPrecondition);
  EXPECT_THAT(client.error().Text(),
              HasSubstr("account " + r.id + ": unknown environment \"gone\""));
}

TEST(EngineClients, TheGateLetsAnEndingRequestThrough) {
  Options options;
  int asked = 0;
  options.admit = [&asked](std::string_view) -> Status {
    ++asked;
    return Fail(Error::Rpc(Code::kFailedPrecondition, "too old"));
  };
  EngineFixture f(std::move(options));
  struct Sent : http::RequestSender {
    int count = 0;
    Result<http::Response> Send(const http::Request&) override {
      ++count;
      http::Response r;
      r.status = 200;
      r.body = std::make_unique<StringReader>("");
      return r;
    }
  };
  auto sent = std::make_shared<Sent>();
  auto guarded = f.engine->Guarded(sent, "prod");
  http::Request request;
  request.url = "https://api.example.test/x";
  auto refused = guarded->Send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().RpcMessage(), "too old");
  EXPECT_EQ(sent->count, 0);
  request.ctx = WithEnding(Context());
  EXPECT_TRUE(guarded->Send(request));
  EXPECT_EQ(sent->count, 1);
  EXPECT_EQ(asked, 1);
}

TEST(EngineClientsDeathTest, ASendUnderATrustLockAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EngineFixture f;
  auto plain = f.engine->PlainClient(*f.engine->ResolveEnv("local"));
  ASSERT_TRUE(plain);
  EXPECT_DEATH(
      {
        std::shared_ptr<Mutex> trust = f.engine->TrustLock("acct");
        std::lock_guard lock(*trust);
        http::Request request;
        request.url = "https://127.0.0.1:1/";
        (void)(*plain)->Send(request);
      },
      "sent while a trust lock is held");
}

}  // namespace
}  // namespace qo::engine
