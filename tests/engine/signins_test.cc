// The engine's hooks for the AWS, Azure and SSH integrations, through a
// double of the hooks and against the local fake of the service: the
// connected-app sign-in, the AWS trade of a released sign-in (once per
// ticket), the Azure and SSH uses when a ticket ends and when it is
// collected, and the drop of sign-in tickets at a logout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/base64.h"
#include "base/hex.h"
#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/fake_account.h"
#include "engine/support/fixture.h"
#include "fakeservice/support/fake_service.h"
#include "frame/logging.h"
#include "tickets/state.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using testing::FakeService;

// The full path of a procedure is what the fake files its recorded calls under, so Calls() takes
// kSignIn or kCancel. The /script control names the same sign-in by its bare name,
// SignInConnectedApp.
const std::string kVault = "7HdeF3kQm9WxLp2Z";
const std::string kSignIn = "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp";
const std::string kCancel = "/quellora.vaultuse.v1.VaultUseService/Cancel";
// A ceiling for waits on background work, not an expected duration: the helpers that use it return
// as soon as their condition holds.
constexpr auto kLong = std::chrono::seconds(30);

// One fake serves the whole test process and is not destroyed at exit, so nothing can call into a
// dead object during shutdown. Its scripts and recorded calls outlive a test, which is why SetUp
// starts with a reset.
FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// The integrations as a test sees them: what each hook was given, answers
// set by the test, and a gate that holds the AWS trade.
class Hooks final : public Integrations {
 public:
  // The trade is recorded and announced before it waits at the gate, so WaitForTrades can see a
  // trade that is still held. The wait gives up the mutex, which leaves the other hooks and
  // Release free to run in the meantime.
  Result<AWSCredentials> TradeAWS(const Context&, const tickets::Pending& ticket,
                                  std::string_view released) override {
    // The trade (and its STS calls) runs outside every engine lock.
    for (int kind = 0; kind <= static_cast<int>(LockKind::kStore); ++kind) {
      // EXPECT and not ASSERT, since a fatal gtest assertion returns void and can't be used in a
      // function with a result. The loop names the offending lock kind and goes on to the next.
      EXPECT_EQ(HeldByThisThread(static_cast<LockKind>(kind)), 0)
          << LockName(static_cast<LockKind>(kind));
    }
    std::unique_lock lock(mu);
    traded.emplace_back(released);
    trading_ids.push_back(ticket.id);
    cv.notify_all();
    // With hold_trade at its default of false this passes at once. There is no timeout here, so a
    // test that raises the flag has to call Release before it can expect the ticket to end.
    cv.wait(lock, [&] { return !hold_trade; });
    // Checked after the trade has been recorded, so a failed trade still counts in `traded`.
    if (!trade_error.empty()) return Fail(Error::New(trade_error));
    AWSCredentials c;
    c.access_key_id = "ASIAEXAMPLE";
    c.secret_access_key = "secret";
    c.session_token = "token";
    return c;
  }
  // The session is built from the ticket's stamp, while the credentials are compared with those
  // TradeAWS made up, which ties the two hooks together: what was traded is what gets saved.
  Result<v1::AWSSession> SaveAWS(const tickets::Pending& ticket,
                                 const AWSCredentials& c) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(c.access_key_id, "ASIAEXAMPLE");
    v1::AWSSession s;
    s.set_profile(ticket.aws->profile);
    s.set_account(ticket.account_name);
    s.set_role_arn(ticket.aws->role_arn);
    saved_aws.push_back(s);
    return s;
  }
  std::optional<v1::AWSSession> LiveAWS(std::string_view profile) override {
    std::lock_guard lock(mu);
    for (const v1::AWSSession& s : saved_aws) {
      // The profile has to match letter for letter here. With aws_live false a saved session
      // counts as ended although saved_aws still holds it, which is how a test ends a session
      // before its ticket is collected.
      if (s.profile() == profile && aws_live) return s;
    }
    return std::nullopt;
  }
  Result<v1::AzureSession> SaveAzure(const Context&, const tickets::Pending& ticket,
                                     std::string_view released) override {
    std::lock_guard lock(mu);
    // Recorded before either failure is considered, so a blocked or expired attempt counts too. A
    // ticket that is blocked once and then written shows two entries.
    azure_saves.emplace_back(released);
    if (azure_blocked) {
      Error cause = Error::New("open /home/dev/.azure/token: permission denied");
      // Three layers: the outer text is what a ticket is expected to show as its reason, the cause
      // with "permission denied" is expected in the log, and the typed payload carries the path
      // and the cause as data.
      return Fail(Error::WithCause("qo cannot write the token file of profile " +
                                       ticket.azure->profile,
                                   cause)
                      .WithPayload(BlockedTokenFile{.path = "/home/dev/.azure/token", .cause = cause}));
    }
    // Reached only when azure_blocked is false, so a test that wants the expiry must clear the
    // block first. The prefix goes in front of the error's own text, giving "keeping the sign-in:
    // the JWT expired before qo wrote it".
    if (jwt_expired) return Fail(Wrap(Error::From(kErrJWTExpired), "keeping the sign-in"));
    v1::AzureSession s;
    s.set_profile(ticket.azure->profile);
    s.set_tenant_id(ticket.azure->tenant_id);
    s.set_token_file("/home/dev/.azure/" + ticket.azure->profile);
    // The entry repeats the ids of the ticket that made it, so that a later comparison can tell
    // whether the live session still belongs to that ticket. There is room for one entry: the next
    // save replaces it.
    AzureEntry e{.profile = ticket.azure->profile,
                 .account_id = ticket.account_id,
                 .vault_id = ticket.vault_id,
                 .app_id = ticket.azure->app_id,
                 .tenant_id = ticket.azure->tenant_id,
                 .client_id = ticket.azure->client_id,
                 .session = s};
    live_azure = e;
    return s;
  }
  // The profile asked for is ignored and the one entry is returned as it stands. Comparing it with
  // the ticket is thus left to the caller, which lets a test alter the entry's client or the case
  // of its profile.
  std::optional<AzureEntry> LiveAzure(std::string_view) override {
    std::lock_guard lock(mu);
    return live_azure;
  }
  Result<v1::SSHCertificate> CacheSSH(const tickets::Pending& ticket,
                                      std::string_view released) override {
    std::lock_guard lock(mu);
    // The refusal comes before the recording, the other way round from SaveAzure, so cached_ssh
    // lists accepted certificates and no refused ones.
    if (!ssh_error.empty()) return Fail(Error::New(ssh_error));
    cached_ssh.emplace_back(released);
    v1::SSHCertificate cert;
    cert.set_principal(ticket.ssh->principal);
    cert.add_principals("dev");
    return cert;
  }
  // Builds its answer from the ticket alone and touches no shared field, so it needs no lock.
  Result<v1::TicketResult> SSHCertResult(const tickets::Pending& ticket) override {
    v1::TicketResult r;
    r.mutable_ssh_certificate()->set_principal(ticket.ssh->principal);
    return r;
  }

  // Tests the running count and not an event, so it also succeeds when the n trades began before
  // the call.
  void WaitForTrades(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLong, [&] { return traded.size() >= n; }));
  }
  // The flag changes under the mutex so that a trade between checking the flag and going to sleep
  // can't miss the wake-up.
  void Release() {
    std::lock_guard lock(mu);
    hold_trade = false;
    cv.notify_all();
  }

  // Held by the hooks that touch the fields below, because the engine may call them from its own
  // threads while the test reads the records.
  std::mutex mu;
  std::condition_variable cv;
  bool hold_trade = false;
  std::string trade_error;
  std::vector<std::string> traded;
  std::vector<std::string> trading_ids;
  std::vector<v1::AWSSession> saved_aws;
  bool aws_live = true;
  std::vector<std::string> azure_saves;
  bool azure_blocked = false;
  bool jwt_expired = false;
  std::optional<AzureEntry> live_azure;
  std::string ssh_error;
  std::vector<std::string> cached_ssh;
};

// An engine whose accounts reach the fake over a plain sender (the fake's
// bearer check stays off), started on its own life.
struct SignInEngine {
  // The members are initialized in the order they are declared, so `logs` exists by the time the
  // lambda that builds the options for `f` hands it to the logger. Moving `logs` below `f` would
  // pass an unconstructed pointer.
  explicit SignInEngine(std::shared_ptr<Integrations> hooks)
      : logs(std::make_shared<StringWriter>()), f([&] {
          Options o;
          o.integrations = std::move(hooks);
          o.log = logging::NewCLI(logs, logging::Level::kDebug);
          o.ticket_client = [](const account::Record& rec) {
            return testing::FakeAccountClient(Fake(), rec);
          };
          return o;
        }()) {
    // The requests built in SignIn name an environment but no account, so they depend on this
    // account being linked and made the default. Both are done before Start.
    account = f.Linked("local", "dev", "dev@example.test");
    EXPECT_TRUE(f.engine->book().SetDefault(account));
    auto [ctx, cancel] = WithCancel(Context::Background());
    end = cancel;
    EXPECT_TRUE(f.engine->Start(ctx));
  }
  // Cancels the engine's context first and then waits up to ten seconds for it to stop. This runs
  // before the members are destroyed, so the engine can wind down while its fixture and log still
  // exist.
  ~SignInEngine() {
    end();
    f.engine->WaitStopped(std::chrono::seconds(10));
  }

  // A sign-in whose ticket `stamp` marks as an AWS, Azure or SSH one.
  Result<Submitted> SignIn(const std::function<void(tickets::Pending&)>& stamp,
                           std::string function = "quellora.wif/sign-in-app") {
    // An AWS request serves for all three kinds of ticket, since AppSignIn::Of reduces it to what
    // a sign-in needs. What makes the ticket an AWS, Azure or SSH one is the stamp: the Azure
    // stamp on this request gives an Azure ticket.
    v1::AWSLoginRequest req;
    req.set_env("local");
    req.set_vault_id(kVault);
    req.set_app_id("app-1");
    req.set_reason("deploy");
    req.set_subject(kVault + "/apps/aws");
    ::quellora::enclaveservices::connectedapp::v1::SignInAppInput input;
    // Asking for the mutable sub-message is enough to mark it as present, though it stays empty.
    // The first test looks for that key in the recorded input.
    input.mutable_oidc();
    return f.engine->SignInApp(Context::Background(), AppSignIn::Of(req), input, function,
                               stamp);
  }
  // A gated sign-in, approved at the fake with the released bytes.
  std::string Approved(const std::function<void(tickets::Pending&)>& stamp,
                       const std::string& released = "the sign-in") {
    // A helper that returns a value can't stop the test, so a failure is reported here and an
    // empty id returned. The approval reaches the fake alone; the engine has to find out by
    // itself, so the ticket may still be pending when this returns.
    Result<Submitted> s = SignIn(stamp);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s || !s->ticket) return "";
    Fake().Control("POST", "/tickets/" + s->ticket->id() + "/approve",
                   {{"result", {{"clearValue", Base64Encode(released)}}}});
    return s->ticket->id();
  }
  // The ticket once its end is recorded.
  v1::Ticket Ended(const std::string& id) {
    // The ticket is resolved in the background, so this polls every 20 ms until its state is no
    // longer "pending". A failed lookup counts as not yet. On timeout the empty ticket returned
    // has an empty state, which also fails the caller's comparison.
    auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      Result<v1::Ticket> t = f.engine->Ticket(id);
      if (t && t->state() != "pending") return *t;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "ticket " << id << " did not end";
    return {};
  }
  // Reads the record straight from the store, past the engine, so a test can see fields that a
  // handed-out ticket doesn't show. The key is "tickets/" and the hex of the parsed id. An id that
  // doesn't parse and a missing record both give nullopt.
  std::optional<Json> Stored(const std::string& id) {
    Result<std::string> raw = tickets::ParseTicketID(id);
    return raw ? f.store->Peek("tickets/" + HexEncode(*raw)) : std::nullopt;
  }

  std::shared_ptr<StringWriter> logs;
  testing::EngineFixture f;
  account::Record account;
  CancelFunc end;
};

// Each of these three stamps sets a single action on the ticket. The one-hour duration comes back
// from the store as a count of nanoseconds.
void AWS(tickets::Pending& p, std::string profile = "work") {
  p.aws = tickets::AWSAction{std::move(profile), "app-1", "eu-west-1",
                             "arn:aws:iam::1:role/dev", "", std::chrono::hours(1)};
}
void Azure(tickets::Pending& p, std::string profile = "work") {
  p.azure = tickets::AzureAction{std::move(profile), "app-1", "tenant-1", "client-1"};
}
// The first value is the principal's id and the second its name. It is the name that the hooks put
// into the certificate and the ticket result.
void SSH(tickets::Pending& p) { p.ssh = tickets::SSHAction{"principal-1", "dev@host"}; }

class SignInsTest : public ::testing::Test {
 protected:
  // The reset comes first because it would undo the controls that follow. The script makes a
  // sign-in answer with a ticket; a test that wants a result at once scripts the procedure again.
  // Tests that loop over cases call this once more for each case.
  void SetUp() override {
    Fake().Control("POST", "/reset");
    Fake().Control("POST", "/auth", {{"check", false}});
    Fake().Control("POST", "/hold", {{"hold_ms", 200}});
    Fake().Control("POST", "/script", {{"procedure", "SignInConnectedApp"}, {"script", "ticket"}});
  }
  // Shared with the engine, so a test can change answers and read records while the engine runs. A
  // loop that wants fresh records must replace it before building the next SignInEngine, which
  // takes the pointer it is given.
  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
};

TEST_F(SignInsTest, AConnectedAppSignInIsSubmittedAndStampedBeforeItIsKept) {
  SignInEngine t(hooks_);
  Result<Submitted> s = t.SignIn([](tickets::Pending& p) { AWS(p, "Work"); },
                                 "quellora.saml2/sign-in-app");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->ticket);
  EXPECT_EQ(s->ticket->function(), "quellora.saml2/sign-in-app");
  EXPECT_EQ(s->ticket->subject(), kVault + "/apps/aws");
  EXPECT_EQ(s->ticket->aws_profile(), "Work");
  // The stamp must have run before the record was written: the stored ticket already carries the
  // action, with the profile spelled "Work" as given and not lowercased.
  std::optional<Json> stored = t.Stored(s->ticket->id());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["aws"]["profile"], "Work");
  // One hour in nanoseconds: 3600 s times 1,000,000,000.
  EXPECT_EQ((*stored)["aws"]["duration"], 3600000000000LL);

  json calls = Fake().Calls(kSignIn);
  ASSERT_EQ(calls.size(), 1u);
  const json& base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["appId"], "app-1");
  EXPECT_FALSE(base.contains("issuerId"));
  EXPECT_TRUE(base["input"].contains("oidc")) << base.dump();
  EXPECT_EQ(base["options"]["justification"], "deploy");
  // The key id sent with the request and the one stored with the ticket must agree, or the ticket
  // would hold the wrong key for opening what comes back.
  EXPECT_EQ(calls[0]["recipient"]["key_id"], (*stored)["recipient_key_id"]);

  // An account this engine does not have.
  v1::AzureLoginRequest other;
  other.set_account("nobody");
  other.set_env("local");
  Result<Submitted> refused = t.f.engine->SignInApp(
      Context::Background(), AppSignIn::Of(other), {}, "quellora.wif/sign-in-app", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kFailedPrecondition);
}

TEST_F(SignInsTest, AnAWSSignInReleasedAtOnceIsTradedAndSaved) {
  // Replaces the script from SetUp: the service now answers with the released bytes themselves, so
  // SignIn yields a result and there is no ticket to follow.
  Fake().Control("POST", "/script",
                 {{"procedure", "SignInConnectedApp"},
                  {"script", "result"},
                  {"result", {{"clearValue", Base64Encode("the sign-in")}}}});
  {
    // The inner scope stops this engine before the one without integrations starts. The script
    // stays in force, so that second engine also gets its release at once.
    SignInEngine t(hooks_);
    Result<Submitted> s = t.SignIn([](tickets::Pending& p) { AWS(p); });
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->result);
    EXPECT_EQ(s->result->aws_session().profile(), "work");
    EXPECT_EQ(s->result->aws_session().role_arn(), "arn:aws:iam::1:role/dev");
    EXPECT_THAT(hooks_->traded, ElementsAre("the sign-in"));
    // A sign-in that is released at once leaves no ticket record behind.
    EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
  }
  // Without the integration a released sign-in is refused, not dropped
  // silently.
  SignInEngine bare(std::make_shared<Integrations>());
  Result<Submitted> s = bare.SignIn([](tickets::Pending& p) { AWS(p); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "this release of qo cannot use a released AWS sign-in");
}

TEST_F(SignInsTest, TwoResolutionsOfAReleasedAWSSignInTradeOnce) {
  SignInEngine t(hooks_);
  // Raised before the approval, since the follower could otherwise finish the trade before the
  // test looks.
  hooks_->hold_trade = true;
  const std::string id = t.Approved([](tickets::Pending& p) { AWS(p); });
  ASSERT_FALSE(id.empty());
  hooks_->WaitForTrades(1);  // the follower trades, outside the ticket lock
  // A check meanwhile meets the trade mark and leaves the ticket alone.
  Result<v1::Ticket> shown = t.f.engine->ShowTicket(Context::Background(), id);
  ASSERT_TRUE(shown) << shown.error().Text();
  // The service has approved the ticket already, but it stays pending until the trade is over. A
  // check that traded as well would show up as a second entry in `traded` below.
  EXPECT_EQ(shown->state(), "pending");
  hooks_->Release();
  EXPECT_EQ(t.Ended(id).state(), "released");
  EXPECT_EQ(hooks_->traded.size(), 1u);
  EXPECT_THAT(hooks_->traded, ElementsAre("the sign-in"));
  EXPECT_EQ(hooks_->saved_aws.size(), 1u);
  // Neither the outcome nor the recipient key is kept.
  std::optional<Json> stored = t.Stored(id);
  ASSERT_TRUE(stored);
  // The session is saved by now, so a later Wait can answer from LiveAWS and needs neither the
  // released bytes nor the key to open them.
  EXPECT_FALSE(stored->contains("outcome"));
  EXPECT_FALSE(stored->contains("recipient_key")) << stored->dump();

  Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->aws_session().profile(), "work");
  EXPECT_FALSE(r->kept());
  // Collection removes the record, so a ticket's result is handed out once.
  EXPECT_FALSE(t.Stored(id));
}

TEST_F(SignInsTest, TheEndsOfAnAWSSignIn) {
  struct Case {
    std::string name;
    std::string trade_error;
    bool live;
    std::string state;   // recorded at the end
    std::string reason;  // of the handed-out ticket
  };
  // The recorded state and the collected one can differ. A failed trade is recorded as "failed". A
  // session that ends after a good trade leaves the ticket recorded as "released", yet collecting
  // it gives "failed" with advice to log in again.
  const std::vector<Case> cases = {
      {"the trade fails", "STS refused the token", true, "failed", "STS refused the token"},
      {"the session ended before collection", "", false, "released",
       "the AWS session of profile work ended: run qo aws login work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // New hooks for the case, configured before the engine is built, so no saved session or trade
    // error is carried over from the case before.
    hooks_ = std::make_shared<Hooks>();
    hooks_->trade_error = c.trade_error;
    hooks_->aws_live = c.live;
    SignInEngine t(hooks_);
    const std::string id = t.Approved([](tickets::Pending& p) { AWS(p); });
    EXPECT_EQ(t.Ended(id).state(), c.state);
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_ended()) << r->DebugString();
    EXPECT_EQ(r->ended().state(), "failed");
    EXPECT_EQ(r->ended().reason(), c.reason);
    EXPECT_FALSE(t.Stored(id));
  }
}

// A token file that can't be written is treated as a passing trouble and not as the end of the
// sign-in: the ticket counts as released, carries the trouble as its reason and keeps the outcome
// for another try.
TEST_F(SignInsTest, AnAzureSignInWhoseTokenFileIsBlockedKeepsTheOutcome) {
  hooks_->azure_blocked = true;
  SignInEngine t(hooks_);
  const std::string id = t.Approved([](tickets::Pending& p) { Azure(p); });
  v1::Ticket ended = t.Ended(id);
  EXPECT_EQ(ended.state(), "released");
  EXPECT_EQ(ended.reason(), "qo cannot write the token file of profile work");
  EXPECT_EQ(ended.azure_profile(), "work");
  std::optional<Json> stored = t.Stored(id);
  ASSERT_TRUE(stored);
  // The retry depends on this: without the kept outcome there would be nothing to write at
  // collection.
  EXPECT_TRUE(stored->contains("outcome"));
  EXPECT_THAT(t.logs->str(),
              HasSubstr("an azure token file can't be written: the ticket keeps the sign-in"));
  EXPECT_THAT(t.logs->str(), HasSubstr("permission denied"));

  // Collecting it writes the file again from the kept outcome.
  hooks_->azure_blocked = false;
  Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->azure_session().token_file(), "/home/dev/.azure/work");
  // The same bytes twice: once when the ticket ended and the write was blocked, once when Wait
  // tried again.
  EXPECT_THAT(hooks_->azure_saves, ElementsAre("the sign-in", "the sign-in"));
  EXPECT_FALSE(t.Stored(id));
}

TEST_F(SignInsTest, AKeptAzureSignInWhoseTokenExpiredFailsAtCollection) {
  hooks_->azure_blocked = true;
  SignInEngine t(hooks_);
  const std::string id = t.Approved([](tickets::Pending& p) { Azure(p); });
  ASSERT_EQ(t.Ended(id).state(), "released");
  // The block must go before the expiry can show, as SaveAzure looks at it first. The first
  // attempt thus fails on the file and the second on the token's age.
  hooks_->azure_blocked = false;
  hooks_->jwt_expired = true;
  Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_ended());
  EXPECT_EQ(r->ended().state(), "failed");
  EXPECT_EQ(r->ended().reason(), "keeping the sign-in: the JWT expired before qo wrote it");
  // Unlike a blocked file, an expired token can't be cured by another try, so the ticket is
  // removed along with the kept sign-in.
  EXPECT_FALSE(t.Stored(id));
}

TEST_F(SignInsTest, AReleasedAzureSignInIsHandedOutWhileItsSessionLives) {
  struct Case {
    std::string name;
    std::function<void(Hooks&)> after;  // what happens to the session
    std::string reason;                 // empty: the session is handed out
  };
  // At collection the live entry is held against the ticket. Client "client-2" against the
  // ticket's "client-1" means another sign-in took the profile over, and no entry at all means the
  // session ended. The two get different reasons but the same state, "failed".
  const std::vector<Case> cases = {
      {"the session is the ticket's", [](Hooks&) {}, ""},
      {"a later sign-in replaced it",
       [](Hooks& h) { h.live_azure->client_id = "client-2"; },
       "a later sign-in replaced the Azure session of profile Work: run qo azure login Work"},
      {"it ended", [](Hooks& h) { h.live_azure.reset(); },
       "the Azure session of profile Work ended: run qo azure login Work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hooks_ = std::make_shared<Hooks>();
    SignInEngine t(hooks_);
    const std::string id = t.Approved([](tickets::Pending& p) { Azure(p, "Work"); });
    ASSERT_EQ(t.Ended(id).state(), "released");
    // The file is written when the ticket ends; nothing is kept for later.
    EXPECT_FALSE(t.Stored(id)->contains("outcome"));
    {
      // The block ends before Wait is called because LiveAzure takes this same mutex; holding it
      // across the call would leave the hook waiting for the test.
      std::lock_guard lock(hooks_->mu);
      ASSERT_TRUE(hooks_->live_azure);
      hooks_->live_azure->profile = "work";  // profiles compare ignoring case
      c.after(*hooks_);
    }
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.reason.empty()) {
      EXPECT_EQ(r->azure_session().tenant_id(), "tenant-1");
    } else {
      ASSERT_TRUE(r->has_ended());
      EXPECT_EQ(r->ended().state(), "failed");
      EXPECT_EQ(r->ended().reason(), c.reason);
    }
    EXPECT_FALSE(t.Stored(id));
  }
}

TEST_F(SignInsTest, AReleasedSSHCertificateIsCachedWhenItsTicketEnds) {
  struct Case {
    std::string name;
    std::string ssh_error;
    bool clear_keys;  // the request asked for its result in the clear
    std::string state;
    std::string reason;
  };
  // The second case is refused by the CacheSSH hook, whose text becomes the ticket's reason
  // unchanged. The third fails on how the result arrived: the stamp says it was asked for in the
  // clear, but it comes back sealed.
  const std::vector<Case> cases = {
      {"cached", "", false, "released", ""},
      {"refused", "the server returned a plain key, not a certificate", false, "failed",
       "the server returned a plain key, not a certificate"},
      {"sealed although asked in the clear", "", true, "failed",
       "the result is sealed, and qo asked for one in the clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hooks_ = std::make_shared<Hooks>();
    hooks_->ssh_error = c.ssh_error;
    SignInEngine t(hooks_);
    const std::string id = t.Approved(
        [&](tickets::Pending& p) {
          SSH(p);
          if (c.clear_keys) {
            // The key and its id go together; a ticket without them is one that asked for its
            // result in the clear.
            p.DropRecipientKey();
            p.recipient_key_id.clear();
          }
        },
        "the certificate");
    v1::Ticket ended = t.Ended(id);
    EXPECT_EQ(ended.state(), c.state);
    EXPECT_EQ(ended.reason(), c.reason);
    // Holds for the failed cases as well: an SSH ticket keeps no released bytes for a second try.
    EXPECT_FALSE(t.Stored(id)->contains("outcome"));
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.state == "released") {
      EXPECT_EQ(r->ssh_certificate().principal(), "dev@host");
      EXPECT_THAT(hooks_->cached_ssh, ElementsAre("the certificate"));
    } else {
      EXPECT_EQ(r->ended().reason(), c.reason);
    }
  }
}

// Four tickets separate the filter's conditions: the profile in another case, a different profile,
// the same profile name for Azure, and a matching AWS ticket that has already ended.
TEST_F(SignInsTest, ALogoutDropsTheSignInTicketsOfItsProfile) {
  SignInEngine t(hooks_);
  auto pending = [&](const std::function<void(tickets::Pending&)>& stamp) {
    Result<Submitted> s = t.SignIn(stamp);
    EXPECT_TRUE(s && s->ticket);
    return s && s->ticket ? s->ticket->id() : "";
  };
  const std::string work = pending([](tickets::Pending& p) { AWS(p, "Work"); });
  const std::string home = pending([](tickets::Pending& p) { AWS(p, "home"); });
  const std::string azure = pending([](tickets::Pending& p) { Azure(p, "work"); });
  const std::string released = t.Approved([](tickets::Pending& p) { AWS(p, "work"); });
  // It must have ended before the drop. Were it still pending, it would be cancelled too and the
  // counts below would be off.
  ASSERT_EQ(t.Ended(released).state(), "released");

  Result<std::vector<std::string>> dropped = t.f.engine->DropSignIns(
      Context::Background(), kDroppedAWSSession, AWSSignInsOf("WORK"));
  ASSERT_TRUE(dropped) << dropped.error().Text();
  // "WORK" matches both "Work" and "work", but the list names just the ticket that was pending and
  // got cancelled. The ended one is deleted without being listed.
  EXPECT_THAT(*dropped, ElementsAre(work));
  EXPECT_FALSE(t.Stored(work));
  EXPECT_FALSE(t.Stored(released));  // deleted, nothing to cancel
  EXPECT_TRUE(t.Stored(home));
  EXPECT_TRUE(t.Stored(azure));
  json cancels = Fake().Calls(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["reason"], "qo aws logout or configure dropped the profile's session");
  // The fake records a header as a list of strings, hence the index and the conversion. The bound
  // keeps a logout from waiting more than ten seconds on this cancel.
  EXPECT_LE(std::stoi(cancels[0]["headers"]["connect-timeout-ms"][0].get<std::string>()), 10000);

  // A cancel the service refuses is logged; the ticket goes all the same.
  Fake().Control("POST", "/fail", {{"path", kCancel}, {"code", "unavailable"}});
  dropped = t.f.engine->DropSignIns(Context::Background(), kDroppedAzureSession,
                                    AzureSignInsOf(""));
  ASSERT_TRUE(dropped) << dropped.error().Text();
  // The ticket whose cancel failed is gone from the store but is not reported as dropped. The log
  // entries checked below are where its id can still be found.
  EXPECT_TRUE(dropped->empty());
  EXPECT_FALSE(t.Stored(azure));
  EXPECT_TRUE(t.Stored(home));
  EXPECT_THAT(t.logs->str(), HasSubstr("a sign-in stays pending on the server"));
  EXPECT_THAT(t.logs->str(), HasSubstr(azure));
}

}  // namespace
}  // namespace qo::engine
