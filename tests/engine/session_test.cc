// Sessions against the local fake of the service: an engine on an injected
// clock signs a person in with a device code, and its proxied calls carry
// service tokens from the session, refreshed once when due, and fail the
// same way when the server ends the sign-in; a service account's calls carry
// its own credential's tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "engine/maker.h"
#include "engine/support/fixture.h"
#include "frame/config.h"
#include "frame/env.h"
#include "frame/system.h"
#include "signin/serviceaccount.h"
#include "fakeservice/support/fake_service.h"
#include "signin/authn/key.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace v1 = ::dadovizorevorire::qodaemon::v1;

constexpr const char* kListOrganizations =
    "/quellora.orgsvc.v1.OrgService/ListOrganizations";

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Control("POST", "/auth/user",
                  {{"sub", "usr_dev"}, {"email", "dev@example.test"}, {"user_qor", "qor:d:usr:u1"}});
    fake_.Control("POST", "/auth/device", {{"approve", true}, {"interval", 1}});
    fake_.Control("POST", "/auth", {{"check", true}});
  }

  // An engine whose "local" environment is the fake.
  void MakeEngine(engine::Options options = {}) {
    options.now = [this] {
      std::lock_guard lock(clock_mu_);
      return clock_;
    };
    options.sleep = [](const Context&, Duration) -> Status { return Ok(); };
    fx_ = std::make_unique<EngineFixture>(std::move(options));
    fx_->resolver->Add(
        {"local", fake_.url(), fake_.url(), fake_.url(), fake_.ca_file(), std::nullopt});
  }

  void SetClock(Time t) {
    std::lock_guard lock(clock_mu_);
    clock_ = t;
  }

  account::Record SignIn() {
    v1::SignInRequest request;
    request.set_env("local");
    request.set_device_code(true);
    std::vector<v1::SignInResponse> steps;
    Result<v1::Account> account = fx_->engine->SignIn(
        Context::Background(), request, [&](const v1::SignInResponse& step) { steps.push_back(step); });
    EXPECT_TRUE(account.has_value()) << account.error().Text();
    // One code step, before the account the engine answers.
    EXPECT_EQ(steps.size(), 1u);
    if (!steps.empty()) EXPECT_TRUE(steps[0].has_code());
    Result<account::Record> record =
        fx_->engine->book().Get(account::ID(fake_.url(), "usr_dev"));
    EXPECT_TRUE(record.has_value());
    return record ? *record : account::Record{};
  }

  int Refreshes() {
    int n = 0;
    for (const auto& call : fake_.Calls("/authn/exchange")) {
      if (call["form"].value("grant_type", "") == "refresh_token") ++n;
    }
    return n;
  }

  // `n` proxied listings at once; their statuses and bodies.
  std::vector<std::pair<int, std::string>> Listings(int n,
                                                    std::map<std::string, std::string> headers = {
                                                        {"QO-Env", "local"}}) {
    std::vector<std::pair<int, std::string>> answers(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        Result<http::Response> r =
            fx_->Call("POST", kListOrganizations, "application/json", "{}", headers);
        if (!r) {
          answers[i] = {-1, r.error().Text()};
          return;
        }
        Result<std::string> body = http::ReadBody(*r);
        answers[i] = {r->status, body ? *body : body.error().Text()};
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  }

  FakeService fake_;
  std::mutex clock_mu_;
  Time clock_ = Clock::Real().Now();
  std::unique_ptr<EngineFixture> fx_;
};

TEST_F(SessionTest, ADueSessionIsRefreshedOnceForConcurrentCalls) {
  MakeEngine();
  // A session of 2 minutes; the refreshed ones last an hour. Service tokens
  // are never cached, so every call asks for the session.
  fake_.Control("POST", "/auth/lifetimes", {{"session", 120}});
  account::Record signed_in = SignIn();
  fake_.Control("POST", "/auth/lifetimes", {{"session", 3600}, {"service", 100}});
  struct Case {
    Duration left;
    int refreshes;
  } cases[] = {{std::chrono::minutes(2) + std::chrono::seconds(1), 0},
               {std::chrono::minutes(2), 1}};
  for (const Case& c : cases) {
    SetClock(signed_in.session_expires - c.left);
    int before = Refreshes();
    for (const auto& [status, body] : Listings(16)) {
      EXPECT_EQ(status, 200) << body;
    }
    EXPECT_EQ(Refreshes() - before, c.refreshes) << c.left.count();
  }
  // The refreshed record, and a cached client that kept its key.
  Result<account::Record> now = fx_->engine->book().Get(signed_in.id);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->session, signed_in.session);
  EXPECT_NE(now->refresh, signed_in.refresh);
  EXPECT_EQ(now->dpop_key, signed_in.dpop_key);
  EXPECT_EQ(fx_->engine->ClientsBuilt(), 1);
}

TEST_F(SessionTest, ARefusedRefreshEndsTheSession) {
  MakeEngine();
  account::Record signed_in = SignIn();
  fake_.Control("POST", "/auth/expire", {{"token", signed_in.refresh}});
  Time refused_at = signed_in.session_expires - std::chrono::minutes(1);
  SetClock(refused_at);
  auto answers = Listings(1);
  EXPECT_EQ(answers[0].first, 401) << answers[0].second;
  nlohmann::json error = nlohmann::json::parse(answers[0].second, nullptr, false);
  EXPECT_EQ(error["code"], "unauthenticated");
  EXPECT_EQ(error["message"],
            "the server ended the sign-in: run qo auth login --env local to sign in again");

  Result<account::Record> cleared = fx_->engine->book().Get(signed_in.id);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->session, "");
  EXPECT_EQ(cleared->refresh, "");
  EXPECT_EQ(cleared->session_expires, refused_at);
  EXPECT_TRUE(account::IsZero(cleared->refresh_expires));
  // The account stays listed, its session at the refusal's time.
  Result<std::vector<v1::Account>> listed = fx_->engine->Accounts();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_expires_at().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(refused_at.time_since_epoch()).count());

  // From now on a call fails before anything reaches the server.
  size_t calls = fake_.Calls().size();
  answers = Listings(1);
  error = nlohmann::json::parse(answers[0].second, nullptr, false);
  EXPECT_EQ(error["code"], "unauthenticated");
  EXPECT_THAT(error["message"].get<std::string>(), StartsWith("the session ended at "));
  EXPECT_THAT(error["message"].get<std::string>(),
              HasSubstr(": run qo auth login --env local to sign in again"));
  EXPECT_EQ(fake_.Calls().size(), calls);
}

TEST_F(SessionTest, ARefreshThatCannotBeSavedKeepsTheRotatedTokens) {
  MakeEngine();
  fake_.Control("POST", "/auth/lifetimes", {{"session", 120}});
  account::Record signed_in = SignIn();
  fake_.Control("POST", "/auth/lifetimes", {{"session", 3600}, {"service", 100}});
  // The disk fills: the refresh rotates the tokens, their save fails, and
  // the call that refreshed says why.
  fx_->store->FailPuts("accounts/", "writing accounts: no space left on device");
  SetClock(signed_in.session_expires - std::chrono::minutes(1));
  auto answers = Listings(1);
  EXPECT_NE(answers[0].first, 200);
  EXPECT_THAT(answers[0].second, HasSubstr("no space left on device"));
  EXPECT_EQ(Refreshes(), 1);
  // The stored record still has the used refresh token; the engine goes on
  // with the new one, from memory, while the disk stays full.
  Result<account::Record> stored = fx_->engine->book().Get(signed_in.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->refresh, signed_in.refresh);
  answers = Listings(1);
  EXPECT_EQ(answers[0].first, 200) << answers[0].second;
  // Due again: the refresh presents the newest token, never a used one.
  Result<engine::Engine::SessionToken> live =
      fx_->engine->Session(Context::Background(), signed_in.id, false);
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  EXPECT_NE(live->token, signed_in.session);
  SetClock(live->expires - std::chrono::minutes(1));
  answers = Listings(1);
  EXPECT_NE(answers[0].first, 200);
  EXPECT_EQ(Refreshes(), 2);

  // Space again: the next call saves the newest tokens, and the account
  // goes on as if nothing happened.
  fx_->store->ClearFailPuts();
  answers = Listings(1);
  EXPECT_EQ(answers[0].first, 200) << answers[0].second;
  stored = fx_->engine->book().Get(signed_in.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->refresh, signed_in.refresh);
  std::set<std::string> presented;
  for (const auto& call : fake_.Calls("/authn/exchange")) {
    if (call["form"].value("grant_type", "") != "refresh_token") continue;
    EXPECT_TRUE(presented.insert(call["form"].value("refresh_token", "")).second)
        << "a refresh token was presented twice";
  }
  EXPECT_GE(presented.size(), 2u);
}

TEST_F(SessionTest, TheServerURLMustBeHttpsWithAHostOnly) {
  MakeEngine();
  for (const std::string url : {"http://127.0.0.1:1", "https://127.0.0.1:1/api"}) {
    fx_->resolver->Add({"local", url, url, url, "", std::nullopt});
    v1::SignInRequest request;
    request.set_env("local");
    request.set_device_code(true);
    Result<v1::Account> account =
        fx_->engine->SignIn(Context::Background(), request, [](const v1::SignInResponse&) {});
    ASSERT_FALSE(account.has_value()) << url;
    EXPECT_EQ(CodeOf(account.error()), Code::kInvalidArgument) << url;
    EXPECT_EQ(FindRpc(account.error())->RpcMessage(),
              "the server URL \"" + url + "\": want https://host[:port]");
  }
}

TEST_F(SessionTest, AnAccountOfAnotherEnvironmentIsForwardedForIt) {
  MakeEngine();
  account::Record signed_in = SignIn();
  // "prod" holds no account: the selector names the only match elsewhere.
  for (const auto& [status, body] :
       Listings(1, {{"QO-Env", "prod"}, {"QO-Account", signed_in.name}})) {
    EXPECT_EQ(status, 200) << body;
  }
  nlohmann::json calls = fake_.Calls(kListOrganizations);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["subject"], "usr_dev") << calls[0];
  EXPECT_EQ(calls[0]["verdict"], "ok");
  // Without a selector, "prod" has no default and nothing is sent.
  auto refused = Listings(1, {{"QO-Env", "prod"}});
  EXPECT_EQ(refused[0].first, 400) << refused[0].second;
  EXPECT_EQ(fake_.Calls(kListOrganizations).size(), 1u);
}

class ServiceAccountSessionTest : public SessionTest {
 protected:
  static constexpr const char* kQor = "qor:d:sa:ci";

  // A service account whose key the fake knows when `registered`.
  engine::ServiceAccount Account(bool registered) {
    std::string pem = Shell("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null");
    if (registered) {
      std::string pub = Shell("printf '%s' '" + pem + "' | openssl ec -pubout 2>/dev/null");
      fake_.Control("POST", "/serviceaccounts/keys", {{"qor", kQor}, {"kid", "k1"}, {"pem", pub}});
    }
    Result<std::shared_ptr<authn::Key>> key = authn::ParseKey(kQor, "k1", pem);
    EXPECT_TRUE(key.has_value());
    engine::ServiceAccount account;
    account.record.id = account::ID(fake_.url(), kQor);
    account.record.env = "local";
    account.record.name = kQor;
    account.record.server_url = fake_.url();
    if (key) account.credential = *key;
    account.refused = [this] { ++refused_; };
    return account;
  }

  std::atomic<int> refused_ = 0;
};

TEST_F(ServiceAccountSessionTest, TheProxyActsAsTheServiceAccount) {
  engine::Options options;
  options.service_account = Account(true);
  MakeEngine(std::move(options));
  fx_->Linked("local", "someone");
  for (const auto& [status, body] :
       Listings(2, {{"QO-Env", "prod"}, {"QO-Account", "someone"}})) {
    EXPECT_EQ(status, 200) << body;
  }
  nlohmann::json calls = fake_.Calls(kListOrganizations);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call["subject"], kQor) << call;
  EXPECT_EQ(refused_, 0);
}

TEST_F(ServiceAccountSessionTest, ARefusedCredentialIsExplainedAndReportedOnce) {
  engine::Options options;
  options.service_account = Account(false);
  MakeEngine(std::move(options));
  for (const auto& [status, body] : Listings(8)) {
    EXPECT_EQ(status, 401) << body;
    nlohmann::json error = nlohmann::json::parse(body, nullptr, false);
    EXPECT_EQ(error["code"], "unauthenticated");
    EXPECT_EQ(error["message"], std::string("the server refused the sign-in of service account ") + kQor);
  }
  EXPECT_EQ(refused_, 1);
}


// The engine as the daemon and the in-process road get it: the store in the
// state folder, the environment settings read from the settings file, and
// the service account it acts as.
TEST_F(ServiceAccountSessionTest, TheMakerBuildsTheIdentitysEngine) {
  env::EnableDevelopEnvironments();
  config::EnableDevelopKeys();
  std::string dir = std::filesystem::temp_directory_path() / "qo-maker-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  frame::System sys = frame::RealSystem();
  scope::Paths paths;
  paths.config_file = dir + "/config.jsonc";
  paths.state_dir = dir + "/state";
  paths.state_dir_from_env = true;
  std::filesystem::create_directories(paths.state_dir);
  auto logged = std::make_shared<StringWriter>();

  auto build = [&](bool service) {
    daemon::EngineRequest request;
    request.sys = &sys;
    request.paths = paths;
    request.log = logging::NewCLI(logged, logging::Level::kWarn);
    if (service) {
      engine::ServiceAccount account = Account(true);
      auto acts_for = std::make_shared<signin::ServiceAccount>();
      acts_for->record = {account.record.id, account.record.env, account.record.name,
                          account.record.server_url};
      acts_for->credential = account.credential;
      request.service_account = true;
      request.acts_for = acts_for;
    }
    return engine::MakeEngine(request);
  };

  // A settings file that does not parse: a warning, and no server for the
  // local environment.
  std::ofstream(paths.config_file) << "{ not json";
  Result<daemon::BuiltEngine> broken = build(false);
  ASSERT_TRUE(broken.has_value());
  daemon::InProcessRoad road = daemon::InProcess(*broken->api, broken->mount);
  http::Request list;
  list.method = "POST";
  list.url = std::string("http://qo-daemon") + kListOrganizations;
  list.headers.Set("Content-Type", "application/json");
  list.headers.Set("QO-Env", "local");
  list.body = "{}";
  v1::SignInRequest request;
  request.set_env("local");
  request.set_device_code(true);
  Result<rpc::Stream<v1::SignInResponse>> stream =
      road.client.API().CallStream<v1::SignInResponse>(Context::Background(), "SignIn",
                                                       request);
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(stream->Receive());
  ASSERT_TRUE(stream->Err().has_value());
  EXPECT_EQ(CodeOf(*stream->Err()), Code::kFailedPrecondition) << stream->Err()->Text();
  stream->Close();
  road.close();
  EXPECT_THAT(logged->str(), HasSubstr("the config does not parse: the environment "
                                       "settings take their defaults"));

  std::ofstream(paths.config_file, std::ios::trunc)
      << nlohmann::json({{"server", {{"url", fake_.url()}, {"ca_file", fake_.ca_file()}}}}).dump();
  Result<daemon::BuiltEngine> built = build(true);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->start(Context::Background()).has_value());
  road = daemon::InProcess(*built->api, built->mount);
  Result<http::Response> answer = road.client.HTTP()->Send(list);
  ASSERT_TRUE(answer.has_value());
  Result<std::string> body = http::ReadBody(*answer);
  EXPECT_EQ(answer->status, 200) << (body ? *body : "");
  nlohmann::json calls = fake_.Calls(kListOrganizations);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["subject"], kQor);
  Result<std::vector<std::string>> envs = built->account_envs();
  ASSERT_TRUE(envs.has_value());
  EXPECT_TRUE(envs->empty());
  road.close();
  EXPECT_TRUE(built->wait_stopped(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qo::testing
