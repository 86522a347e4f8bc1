/*
 * Sets the engine up and makes the API clients that its calls go through. The constructor fills
 * unset options, builds the SSH, AWS and Azure areas from them and joins these behind one
 * Integrations object. Start records the life and launches background tasks, which Go counts.
 * Those tasks hold a plain pointer to the engine, so its owner must end the life and wait in
 * WaitStopped before destroying it. Client resolves the account's environment, stacks the senders
 * and caches the result under mu_, and Explain turns refused credentials into advice for the user.
 */
#include "engine/engine.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "frame/humantime.h"
#include "frame/transport.h"
#include "engine/aws/sessions.h"
#include "engine/azure/area.h"
#include "engine/ssh/area.h"

namespace qo::engine {
namespace {

// Being local to this file, the key can be set only through WithEnding and read only through
// Ending.
const ContextKey<bool> kEndingKey;

// A sender that refuses to run while the calling thread holds the engine
// mutex or a trust mutex (checked in builds with QO_DCHECK).
class NetworkSender : public http::RequestSender {
 public:
  NetworkSender(std::shared_ptr<http::RequestSender> base, std::string what)
      : base_(std::move(base)), what_(std::move(what)) {}
  Result<http::Response> Send(const http::Request& request) override {
    AssertMayCallNetwork(what_);
    return base_->Send(request);
  }

 private:
  std::shared_ptr<http::RequestSender> base_;
  std::string what_;
};

// Two absent certificates are equal, while an absent and a present one differ. Both PEM texts are
// compared, so a new key under the same certificate also counts as a change.
bool SameCert(const std::optional<http::ClientCert>& a,
              const std::optional<http::ClientCert>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->cert_pem == b->cert_pem && a->key_pem == b->key_pem;
}

// These are the two values PlainClient passes to NewHTTPClient. Other changes in the environment
// do not make a cached client stale.
bool SameTransport(const env::Env& a, const env::Env& b) {
  return a.ca_file == b.ca_file && SameCert(a.client_cert, b.client_cert);
}

}  // namespace

// The default drops succeed with empty results, so an integration that keeps nothing does not make
// the removal of an account fail.
Result<std::vector<std::string>> Integrations::DropAWS(std::string_view) {
  return std::vector<std::string>{};
}

Result<Integrations::AzureDrop> Integrations::DropAzure(const std::string*) {
  return AzureDrop{};
}

Status Integrations::DropSSH(std::string_view) { return Ok(); }

Context WithEnding(const Context& ctx) {
  return WithValue(ctx, kEndingKey, true);
}

// A context without the mark yields a null pointer, which reads as false.
bool Ending(const Context& ctx) {
  const bool* mark = ctx.Value(kEndingKey);
  return mark != nullptr && *mark;
}

namespace {

// The integrations of an engine: SSH certificates from its SSH area, AWS
// sessions from its AWS area, Azure sessions from its Azure area.
class SSHIntegrations : public Integrations {
 public:
  SSHIntegrations(std::shared_ptr<sshcerts::Area> area,
                  std::shared_ptr<awssessions::Area> aws,
                  std::shared_ptr<azure::Area> azure)
      : area_(std::move(area)), aws_(std::move(aws)), azure_(std::move(azure)) {}
  Result<AWSCredentials> TradeAWS(const Context& ctx, const tickets::Pending& ticket,
                                  std::string_view released) override {
    return aws_->TradeAWS(ctx, ticket, released);
  }
  Result<v1::AWSSession> SaveAWS(const tickets::Pending& ticket,
                                 const AWSCredentials& credentials) override {
    return aws_->SaveAWS(ticket, credentials);
  }
  std::optional<v1::AWSSession> LiveAWS(std::string_view profile) override {
    std::optional<awssessions::Cache> live = aws_->LiveAWS(profile);
    if (!live) return std::nullopt;
    return live->Session();
  }
  Result<std::vector<std::string>> DropAWS(std::string_view account_id) override {
    return aws_->DropAWS(account_id);
  }
  // Azure: the engine's Azure area.
  Result<v1::AzureSession> SaveAzure(const Context& ctx, const tickets::Pending& ticket,
                                     std::string_view released) override {
    return azure_->Save(ctx, ticket, released);
  }
  std::optional<AzureEntry> LiveAzure(std::string_view profile) override {
    return azure_->Live(profile);
  }
  // A null pointer matches every entry, but a pointer to an empty string matches only entries
  // whose account id is empty.
  Result<AzureDrop> DropAzure(const std::string* account_id) override {
    std::optional<std::string> id;
    if (account_id != nullptr) id = *account_id;
    QO_ASSIGN_OR_RETURN(azure::Area::Dropped dropped,
                        azure_->Drop([&](const AzureEntry& e) {
                          return !id || e.account_id == *id;
                        }));
    return AzureDrop{std::move(dropped.sessions), std::move(dropped.undeleted)};
  }
  void ExpireTokens() override { azure_->ExpireTokens(); }
  Result<v1::SSHCertificate> CacheSSH(const tickets::Pending& ticket,
                                      std::string_view released) override {
    return area_->CacheSSH(ticket, released);
  }
  Result<v1::TicketResult> SSHCertResult(const tickets::Pending& ticket) override {
    return area_->SSHCertResult(ticket);
  }
  Status DropSSH(std::string_view account_id) override {
    return area_->DropSSH(account_id);
  }

 private:
  std::shared_ptr<sshcerts::Area> area_;
  std::shared_ptr<awssessions::Area> aws_;
  std::shared_ptr<azure::Area> azure_;
};

}  // namespace

std::shared_ptr<Engine> New(Options options) {
  return std::make_shared<Engine>(std::move(options));
}

// Members are initialised in the order of their declaration and book_ reads opts_.store, so opts_
// must stay declared ahead of it. The defaults come before the areas because each area gets its
// own copy of the clock and the logger; one set later would not reach them.
Engine::Engine(Options options)
    : opts_(std::move(options)), book_(opts_.store) {
  if (!opts_.log) opts_.log = logging::Discard();
  if (!opts_.now) opts_.now = [] { return Clock::Real().Now(); };
  if (!opts_.envs) opts_.envs = &env::Builtin();
  if (!opts_.settings) opts_.settings = [] { return env::Settings{}; };
  ssh_ = std::make_shared<sshcerts::Area>(sshcerts::Area::Options{
      opts_.store, opts_.key_stores ? opts_.key_stores : SoftwareOnly(),
      opts_.now, opts_.log});
  aws_ = std::make_shared<awssessions::Area>(awssessions::Area::Options{
      opts_.store, opts_.now, opts_.log, opts_.sts,
      [this](const Context& ctx, Duration d) { return Sleep(ctx, d); },
      [] {
        // This makes the same lock check for STS exchanges that NetworkSender makes for service
        // calls.
        AssertMayCallNetwork("an AWS STS exchange");
        return Ok();
      }});
  // Passing Go as the task runner puts the sweep among the tasks WaitStopped waits for. The
  // callbacks hold a plain pointer to this engine, so none may run after it is gone.
  azure_ = std::make_shared<azure::Area>(azure::Area::Options{
      .store = opts_.store,
      .now = opts_.now,
      .log = opts_.log,
      .token_dir = opts_.token_dir,
      .machine = opts_.machine,
      .sleep = [this](const Context& ctx, Duration d) { return Sleep(ctx, d); },
      .stopped = [this] { return Stopped(); },
      .go = [this](std::function<void()> task) { Go(std::move(task)); },
      .arm = nullptr,
      .files = {}});
  // A supplied object replaces only this adapter. The areas are still built, because calls such as
  // AzureSessions and SSHCerts use them directly.
  if (!opts_.integrations) {
    opts_.integrations = std::make_shared<SSHIntegrations>(ssh_, aws_, azure_);
  }
  book_.OnAside([this](const account::Aside& aside) {
    WarnAside("a stored account does not open; qo leaves it aside", aside);
  });
}

// The area is shared and its callbacks point back at this engine, so its timer is disarmed before
// the members are destroyed.
Engine::~Engine() { azure_->Stop(); }

void Engine::ServeSSHCerts(std::shared_ptr<ssh::Keyring> agent) {
  ssh_->ServeSSHCerts(std::move(agent));
}

Result<std::vector<v1::SSHCertificate>> Engine::SSHCerts() {
  return ssh_->SSHCerts();
}

// The life is stored first because the sweep asks Stopped(), which reads it. The inner block
// releases mu_ before that, since Stopped() takes the same mutex.
Status Engine::Start(const Context& life) {
  {
    std::lock_guard lock(mu_);
    life_ = life;
  }
  // Answers to this device's verification requests that came while no
  // engine ran are read in the background.
  Go([this, life] { CheckOpenRequests(life); });
  opts_.integrations->ExpireTokens();
  // A failure here does not undo the steps above: tasks already started keep running, so the
  // caller must still end the life and wait for them.
  return Resume();
}

// Taking and releasing mu_ first lets a thread inside a section under it finish, with any task it
// starts there, before the count is read. With no tasks running the answer is true at once, even
// for a zero wait.
bool Engine::WaitStopped(Duration longest) {
  { std::lock_guard lock(mu_); }
  std::unique_lock lock(running_mu_);
  return running_cv_.wait_for(lock, longest, [&] { return running_ == 0; });
}

bool Engine::Stopped() const {
  std::lock_guard lock(mu_);
  return life_.Done();
}

int Engine::ClientsBuilt() const {
  std::lock_guard lock(mu_);
  return clients_built_;
}

// The task is counted before its thread exists, so a WaitStopped right after Go cannot see zero.
// The task must not throw, because an exception leaving the thread ends the process.
void Engine::Go(std::function<void()> task) {
  {
    std::lock_guard lock(running_mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(running_mu_);
    --running_;
    // Notifying with running_mu_ held keeps WaitStopped from returning, and its caller from
    // destroying the condition variable, until notify_all is done.
    running_cv_.notify_all();
  }).detach();
}

// The mutex comes back unlocked, and mu_ is already released when the caller locks it. Two calls
// with "a1" return the same object.
std::shared_ptr<Mutex> Engine::RefreshLock(std::string_view account_id) {
  std::lock_guard lock(mu_);
  auto it = refresh_mu_.find(account_id);
  if (it == refresh_mu_.end()) {
    it = refresh_mu_
             .emplace(std::string(account_id),
                      std::make_shared<Mutex>(LockKind::kRefresh))
             .first;
  }
  return it->second;
}

// Trust locks have a map of their own, so saving a device entry does not wait for a session
// refresh of the same account.
std::shared_ptr<Mutex> Engine::TrustLock(std::string_view account_id) {
  std::lock_guard lock(mu_);
  auto it = trust_locks_.find(account_id);
  if (it == trust_locks_.end()) {
    it = trust_locks_
             .emplace(std::string(account_id),
                      std::make_shared<Mutex>(LockKind::kTrust))
             .first;
  }
  return it->second;
}

// The settings function is called at each resolve and its answer is not cached, so changed
// settings count from the next call.
Result<env::Env> Engine::ResolveEnv(std::string_view name) const {
  env::Settings settings = opts_.settings();
  Result<env::Env> env = opts_.envs->Resolve(name, settings);
  if (!env) {
    return Fail(Error::Rpc(Code::kFailedPrecondition, std::move(env).error()));
  }
  return env;
}

// This sender carries neither an account's token nor the version gate; a caller that needs the
// gate adds it with Guarded.
Result<std::shared_ptr<http::RequestSender>> Engine::PlainClient(
    const env::Env& env) const {
  Result<std::shared_ptr<http::RequestSender>> client =
      transport::NewHTTPClient(env.ca_file, env.client_cert);
  if (!client) {
    return Fail(
        Error::Rpc(Code::kFailedPrecondition, std::move(client).error()));
  }
  return std::shared_ptr<http::RequestSender>(
      std::make_shared<NetworkSender>(*std::move(client), "a service call"));
}

// The gate function and the environment name are copied into the check, so it does not depend on
// the engine staying alive.
std::shared_ptr<http::RequestSender> Engine::Guarded(
    std::shared_ptr<http::RequestSender> client, std::string env) const {
  if (!opts_.admit) return client;
  return transport::Guard(
      std::move(client),
      [admit = *opts_.admit, env = std::move(env)](
          const http::Request& request) -> Status {
        // A request that ends something must go out even when the gate would refuse this version,
        // or a removed account could leave its tickets pending.
        if (Ending(request.ctx)) return Ok();
        return admit(env);
      });
}

Error Engine::SessionEnded(const account::Record& record, Time now) const {
  return Error::Rpc(
      Code::kUnauthenticated,
      fmt::format("the session ended {}: run qo auth login --env {} to sign "
                  "in again",
                  humantime::At(now, record.session_expires), record.env));
}

Result<AccountClient> Engine::Client(const account::Record& record) {
  bool service = IsServiceAccount(record);
  // A person's session with a refresh token passes even after its expiry, since it can still be
  // renewed; without one it fails before any client is built.
  if (!service && record.refresh.empty()) {
    Time now = Now();
    // The exact moment of expiry counts as ended: with an expiry of 12:00:00, a call at 12:00:00
    // fails and one at 11:59:59 goes on.
    if (!(now < record.session_expires)) return Fail(SessionEnded(record, now));
  }
  Result<env::Env> env = opts_.envs->Resolve(record.env, opts_.settings());
  if (!env) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           Wrapf(std::move(env).error(), "account {}",
                                 record.id)));
  }
  // The lock is held from the lookup to the insert, so two callers for one account cannot each
  // build a client.
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(record.id); it != clients_.end()) {
    // A new DPoP key or transport makes the cached client stale. Otherwise the client returned
    // carries the record it was built from, not the one passed in.
    if (it->second.rec.dpop_key == record.dpop_key &&
        SameTransport(it->second.env, *env)) {
      return it->second;
    }
  }
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> plain,
                      PlainClient(*env));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> authed,
                      AuthedFor(record, plain));
  // The plain sender already has a lock check; this outer one also covers the authenticating layer
  // and gives the assertion its own wording.
  std::shared_ptr<http::RequestSender> sender =
      std::make_shared<NetworkSender>(std::move(authed), "an account's call");
  if (opts_.admit) sender = Guarded(std::move(sender), env->name);
  auto use = std::make_shared<svc::VaultUseServiceClient>(
      svc::NewVaultUseServiceClient(sender, record.server_url));
  AccountClient client{record, *env, std::move(sender), std::move(use)};
  // This overwrites a stale client, but callers still using the old one keep its senders alive
  // through their shared pointers.
  clients_[record.id] = client;
  ++clients_built_;
  return client;
}

Result<AccountClient> Engine::Selected(std::string_view selector,
                                       std::string_view env) {
  Result<account::Record> record = Pick(selector, env);
  if (!record) {
    return Fail(
        Error::Rpc(Code::kFailedPrecondition, std::move(record).error()));
  }
  return Client(*record);
}

Error Engine::Explain(const account::Record& record, Error error) const {
  // Service accounts are handled first because they cannot follow the advice below to run qo auth
  // login.
  if (IsServiceAccount(record)) {
    if (CredentialRefused(error)) return RefusedServiceAccount(record);
    return error;
  }
  // Either sign is enough: the engine's own finding that the session ended, or the server's
  // refusal of the credential. Other errors pass through unchanged.
  if (Is(error, kErrSessionEnded) || CredentialRefused(error)) {
    return Error::Rpc(
        Code::kUnauthenticated,
        fmt::format("the server no longer accepts the session: run qo auth "
                    "login --env {} to sign in again",
                    record.env));
  }
  return error;
}

}  // namespace qo::engine

