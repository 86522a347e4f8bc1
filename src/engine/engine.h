// The engine: the one object that acts for the linked accounts of this
// device. The daemon owns one for its whole life; a command run with
// --standalone or under a service account builds its own in process.
//
// It keeps the account book in the protected store, gives each account an
// API client whose calls carry DPoP-bound service tokens, signs people in,
// refreshes their sessions before they end, keeps one device identity per
// account, and forwards the commands' read and organise calls to the
// service (the proxy).
//
// Locks (see engine/lockorder.h): `mu_` guards the maps and the life only;
// the per-account refresh and trust mutexes live in maps under `mu_`, are
// never removed, and are taken only once `mu_` is released. Building a
// client happens under `mu_` and sends nothing; no network call runs under
// `mu_` or a trust mutex.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "aws/sts.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "engine/account/account.h"
#include "engine/lockorder.h"
#include "engine/tickets/follower.h"
#include "engine/tickets/pending.h"
#include "frame/env.h"
#include "frame/http.h"
#include "frame/logging.h"
#include "frame/versiongate.h"
#include "recipient/recipient.h"
#include "rpc/router.h"
#include "signin/authn/credential.h"
#include "signin/cliauth/dpop.h"
#include "signin/devicekey/identity.h"
#include "signin/devicekey/stores.h"
#include "signin/flows/call.h"
#include "signin/hwkey/hwkey.h"
#include "ssh/keyring.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"
#include "quellora/vaultuse/v1/envelope_recipient.pb.h"
#include "quellora/vaultuse/v1/release_result.pb.h"
#include "svc/vaultuse.h"

namespace qo::engine {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

// The protected store as the engine uses it: the book's four operations and
// the destruction of the whole store with its state key.
class Store : public account::Store {
 public:
  virtual Status Destroy() = 0;
};

// AWS credentials that a released sign-in was traded for at STS; the
// secret parts are wiped when the value goes.
using AWSCredentials = aws::Credentials;

// A profile's live Azure sign-in as the integration keeps it: what made it
// and the session it gives.
struct AzureEntry {
  std::string profile;
  std::string account_id;
  std::string account_name;
  std::string vault_id;
  std::string app_id;
  std::string tenant_id;
  std::string client_id;
  Time expires_at{};  // unset: an entry that cannot be read
  v1::AzureSession session;
};
// Whether the entry was made by the ticket's Azure sign-in: the same
// profile (ignoring case), account, vault, app, tenant and client.
bool AzureMadeByTicket(const AzureEntry& entry, const tickets::Pending& ticket);

// The payload of an error whose Azure token file cannot be written: the
// ticket keeps the sign-in, so that collecting it writes the file again.
struct BlockedTokenFile {
  std::string path;
  Error cause;
  std::string next;  // the command to run once the file is free
};
// An Azure token that had expired before qo could write it.
inline constexpr Sentinel kErrJWTExpired{"the JWT expired before qo wrote it"};

// What the engine asks of the integrations (AWS, Azure, SSH): the drops
// when an account or the whole device goes, the timer at start, and the use
// of a released sign-in or certificate when its ticket is resolved or
// collected. The defaults keep nothing: no profiles, no sessions, no files,
// and they refuse every released sign-in and certificate.
class Integrations {
 public:
  virtual ~Integrations() = default;
  // Trades a released AWS sign-in for credentials at STS, with its own
  // deadline and retries.
  virtual Result<AWSCredentials> TradeAWS(const Context& ctx,
                                          const tickets::Pending& ticket,
                                          std::string_view released);
  // Keeps the credentials as the profile's cached session.
  virtual Result<v1::AWSSession> SaveAWS(const tickets::Pending& ticket,
                                         const AWSCredentials& credentials);
  // The profile's cached session while it has not expired.
  virtual std::optional<v1::AWSSession> LiveAWS(std::string_view profile);
  // Writes the profile's token file and cache entry from a released Azure
  // sign-in; a file that cannot be written fails with a BlockedTokenFile
  // payload, an expired token with kErrJWTExpired.
  virtual Result<v1::AzureSession> SaveAzure(const Context& ctx,
                                             const tickets::Pending& ticket,
                                             std::string_view released);
  // The profile's live Azure entry (none when missing, expired or its
  // token file is gone).
  virtual std::optional<AzureEntry> LiveAzure(std::string_view profile);
  // Checks, stores and serves a released SSH certificate.
  virtual Result<v1::SSHCertificate> CacheSSH(const tickets::Pending& ticket,
                                              std::string_view released);
  // The result with the stored certificate of a released SSH ticket.
  virtual Result<v1::TicketResult> SSHCertResult(const tickets::Pending& ticket);

  // Deletes the account's cached AWS sessions; the profiles' names.
  virtual Result<std::vector<std::string>> DropAWS(std::string_view account_id);
  // Deletes the Azure entries the filter keeps (nullptr keeps all); the
  // sessions that had an expiry and the token files left behind.
  struct AzureDrop {
    std::vector<v1::AzureSession> sessions;
    std::vector<v1::UndeletedTokenFile> undeleted;
  };
  virtual Result<AzureDrop> DropAzure(const std::string* account_id);
  virtual Status DropSSH(std::string_view account_id);
  // Arms the sweep of expired Azure token files.
  virtual void ExpireTokens() {}
};

// The reasons of the AWS and Azure logouts' drops of sign-in tickets.
inline constexpr std::string_view kDroppedAWSSession =
    "qo aws logout or configure dropped the profile's session";
inline constexpr std::string_view kDroppedAzureSession =
    "qo azure logout or configure dropped the profile's session";
// Picks the AWS (or Azure) sign-in tickets of the profile, or of every
// profile when it is empty; names compare ignoring case.
using TicketPick = std::function<bool(const tickets::Pending&)>;
TicketPick AWSSignInsOf(std::string profile);
TicketPick AzureSignInsOf(std::string profile);

// A connected app's sign-in as the AWS and Azure logins ask for it.
struct AppSignIn {
  std::string account;
  std::string env;
  std::string vault_id;
  std::string app_id;
  std::string reason;
  std::string subject;

  // From any login request with these fields.
  template <typename Request>
  static AppSignIn Of(const Request& r) {
    return {r.account(), r.env(),    r.vault_id(),
            r.app_id(),  r.reason(), r.subject()};
  }
};

// A request that ends something (a ticket cancelled while its account
// goes) passes the version gate.
Context WithEnding(const Context& ctx);
bool Ending(const Context& ctx);

// "the session ended": the session credential has no usable session.
inline constexpr Sentinel kErrSessionEnded{"the session ended"};

// The service account an in-process engine acts for, alone: its record
// lives in memory only and never enters the book.
struct ServiceAccount {
  account::Record record;  // id, env, name (the qor id) and server URL
  // What proves the service account in the first exchange.
  std::shared_ptr<authn::Credential> credential;
  // Runs at most once, when the server refuses the credential.
  std::function<void()> refused;
};

// ---- Device identity ----------------------------------------------------

// Where the engine's hardware and named key stores come from ("TPM",
// "Secure Enclave", "software key").
using KeyStores = devicekey::KeyStores;

// The default key stores: no hardware. Hardware fails with "no hardware key
// store: the engine has no hardware key store"; Named opens only the
// software store ("no hardware key store: the engine knows no key store
// named %q" for any other name).
std::shared_ptr<const KeyStores> SoftwareOnly();

// One account's device entry ("identity/<account id>"): its device identity,
// or why it has none. At most one is set; an entry never written has
// neither.
struct DeviceEntry {
  std::optional<devicekey::Identity> identity;  // "identity", left out when absent
  std::string missing;                          // "missing", left out when empty
};
Result<Json> ToJSON(const DeviceEntry& entry);
Result<DeviceEntry> DeviceEntryFromJSON(const Json& json);

// What a sign-in stores for the account's device: the entry, the identity
// made now (its key is deleted again if the entry is not saved) and the
// identity it replaces (whose key is deleted once the entry is saved).
struct IdentityChoice {
  DeviceEntry entry;
  std::optional<devicekey::Identity> made;
  std::optional<devicekey::Identity> replaced;
};

// The user's qor id that the identity's self-delegation names, once the
// identity checks out; empty when it does not.
std::string IdentityUser(const devicekey::Identity& identity);

// ---------------------------------------------------------------------------
struct AccountClient;

struct Options {
  std::shared_ptr<Store> store;  // required
  std::shared_ptr<logging::Logger> log;
  std::function<Time()> now;
  const env::Resolver* envs = nullptr;
  std::function<env::Settings()> settings;
  std::string token_dir;
  std::vector<std::string> token_readers;
  std::function<Status(const Context&, Duration)> sleep;
  std::optional<frame::AdmitFunc> admit;
  std::optional<ServiceAccount> service_account;
  bool machine = false;
  std::shared_ptr<Integrations> integrations;
  // The STS settings of each AWS exchange (the region is the profile's);
  // empty settings when unset.
  std::function<aws::STS()> sts;
  // SoftwareOnly() when unset.
  std::shared_ptr<const KeyStores> key_stores;

  // Tickets: a stand-in for the account clients that submissions, polls and
  // cancellations use (tests); the account's own client when empty.
  std::function<Result<AccountClient>(const account::Record&)>
      ticket_client;
};

// One account's cached connection: the record it was built from, the
// resolved environment, the authenticated sender (service tokens and DPoP
// proofs, behind the version gate) and the vault use client over it. Other
// service clients of the account are built over `http`.
struct AccountClient {
  account::Record rec;
  env::Env env;
  std::shared_ptr<http::RequestSender> http;
  std::shared_ptr<svc::VaultUseServiceClient> use;
};

// The 14 read procedures and the 8 organise procedures the proxy forwards.
const std::vector<std::string>& ProxyProcedures();
const std::vector<std::string>& ProxyWrites();

// What a submission gives the daemon's handler for its first event: the
// pending ticket, or the result when the service answered at once, and a
// warning for the command (possibly empty).
struct Submitted {
  std::optional<v1::Ticket> ticket;
  std::optional<v1::TicketResult> result;
  std::string warning;
};

// What the removal of an account did to its tickets.
struct DroppedTickets {
  std::vector<std::string> cancelled;  // ids cancelled on the service
  std::vector<std::string> warnings;   // those that stay pending there
};

class Engine;
namespace trust {
class PreparedSet;
}
namespace sshcerts {
class Area;
}
namespace awssessions {
class Area;
}
namespace azure {
class Area;
}
// Mounts the engine's proxy on each path of ProxyProcedures and then of
// ProxyWrites, with its own answer to a body over the server's cap.
void MountProxy(rpc::Router& router, Engine& engine);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // SSH: the daemon's agent keyring, which serves the accounts' stored
  // certificates from now on, and the list of every stored one.
  void ServeSSHCerts(std::shared_ptr<ssh::Keyring> agent);
  Result<std::vector<v1::SSHCertificate>> SSHCerts();
  // Asks the principal for a certificate of the account's SSH key (made at
  // the first request) for the request's duration.
  Result<Submitted> SSHCert(const Context& ctx, const v1::SSHCertRequest& req);

  // AWS sessions: a login submits the sign-in as a ticket with its AWS
  // action; the cached sessions are served, listed and dropped by profile.
  Result<Submitted> AWSLogin(const Context& ctx, const v1::AWSLoginRequest& req);
  Result<v1::GetAWSCredentialsResponse> GetAWSCredentials(
      const v1::GetAWSCredentialsRequest& req);
  Result<std::vector<v1::AWSSession>> AWSSessions();
  Result<std::vector<std::string>> AWSLogout(const Context& ctx,
                                             std::string_view profile);

  // Azure: the sign-in whose JWT becomes the profile's token file, the
  // live session of a profile, every kept session, and the logout of one
  // profile (empty: all).
  Result<Submitted> AzureLogin(const Context& ctx, const v1::AzureLoginRequest& request);
  Result<v1::AzureSession> AzureSession(const v1::GetAzureSessionRequest& request);
  Result<std::vector<v1::AzureSession>> AzureSessions();
  Result<v1::AzureLogoutResponse> AzureLogout(const Context& ctx,
                                              std::string_view profile);
  azure::Area& AzureArea() { return *azure_; }

  // Records the life, starts the background tasks and resumes held work.
  Status Start(const Context& life);
  // Waits until every task the engine started has ended (the caller ends
  // the life first); false when some are still running after `longest`.
  bool WaitStopped(Duration longest);

  // Account operations of the internal protocol.
  Result<std::vector<v1::Account>> Accounts(
      std::vector<account::Aside>* aside = nullptr);
  Result<std::vector<std::string>> AccountEnvs();
  Result<v1::Account> UseAccount(std::string_view selector,
                                 std::string_view env);
  Result<v1::RemoveAccountResponse> RemoveAccount(const Context& ctx,
                                                  std::string_view selector,
                                                  std::string_view env);
  Result<v1::UnenrollResponse> Unenroll(const Context& ctx);
  // Removes an account record that does not open, named by its id or its
  // file: its entry, its tickets and its device entries go.
  Result<v1::RemoveAccountResponse> RemoveAsideAccount(
      const Context& ctx, std::string_view selector, std::string_view env);

  // Signs a person in (browser, or device code), showing each step the
  // person must take with `show`.
  using ShowStep = std::function<void(const v1::SignInResponse&)>;
  Result<v1::Account> SignIn(const Context& ctx,
                             const v1::SignInRequest& request,
                             const ShowStep& show);

  // The proxy's HTTP handler for one path (a write when `write`).
  rpc::Router::HttpFn Proxy(bool write);
  // The proxy's answer to a call larger than it forwards.
  static Error ProxyTooLarge();

  // Environment and clients.
  Result<env::Env> ResolveEnv(std::string_view name) const;
  Result<std::shared_ptr<http::RequestSender>> PlainClient(
      const env::Env& env) const;
  std::shared_ptr<http::RequestSender> Guarded(
      std::shared_ptr<http::RequestSender> client, std::string env) const;
  Result<AccountClient> Client(const account::Record& record);
  // The account the selector names (FailedPrecondition when none) and its
  // client.
  Result<AccountClient> Selected(std::string_view selector,
                                 std::string_view env);
  Error SessionEnded(const account::Record& record, Time now) const;
  Error Explain(const account::Record& record, Error error) const;

  v1::Account Proto(const account::Record& record, bool is_default) const;
  Result<v1::Account> Proto(const account::Record& record) const;

  const account::Book& book() const { return book_; }
  Time Now() const { return opts_.now(); }
  logging::Logger& log() const { return *opts_.log; }
  // Whether the engine's life has ended.
  bool Stopped() const;
  // How many clients were built (for tests of the client cache).
  int ClientsBuilt() const;

  // Sessions. The account's session token and its expiry, read under the
  // account's refresh lock and refreshed first when it is due, or when
  // `force` is set and there is a refresh token.
  struct SessionToken {
    std::string token;
    Time expires{};
  };
  Result<SessionToken> Session(const Context& ctx, std::string_view account_id,
                               bool force);

  // The account's refresh and trust mutexes, made on first use.
  std::shared_ptr<Mutex> RefreshLock(std::string_view account_id);
  std::shared_ptr<Mutex> TrustLock(std::string_view account_id);

  // Runs `task` on a thread of its own, counted until it returns.
  void Go(std::function<void()> task);

  // Device identity entries.
  //
  // The key stores of the options (SoftwareOnly() when none were given).
  const KeyStores& Keys() const;
  // The account's entry; an entry never written gives an empty one. Other
  // failures: "reading the device identity: %w".
  Result<DeviceEntry> DeviceOf(std::string_view account_id) const;
  // The device identity for a sign-in of the record: the identity kept when
  // it is the record's user's, else one made now (in software when
  // `software_allowed` or in the environment "local", if the hardware is
  // unavailable or fails), else the reason there is none. Never fails:
  // failures end in the entry's reason and in log lines.
  IdentityChoice IdentityFor(const account::Record& record,
                             bool software_allowed);
  // Writes the entry under the account's trust lock; when an identity was
  // made now, the account's org trust state goes (it was the old
  // identity's).
  Status SaveDevice(std::string_view account_id, const DeviceEntry& entry,
                    bool identity_made);
  // Deletes the identity's key from its key store (nothing for none); a
  // failure is logged, never returned.
  void DropIdentityKey(const devicekey::Identity* identity,
                       std::string_view account_id);
  // Forgets the account's device identity (and its key) and trust state.
  Status DropDevice(std::string_view account_id);
  // The identity's hybrid signer over the key store the identity names.
  Result<devicekey::DeviceSigner> IdentitySigner(const DeviceEntry& entry) const;
  // Why the account's device key cannot sign; empty when it can or there
  // is none.
  std::string DeviceKeyError(std::string_view account_id) const;
  // --- Tickets (engine/lifecycle.cc, waiting.cc, submit.cc) ---
  // The secret release and the generic submission: a result at once, or a
  // stored pending ticket that a follower task polls.
  Result<Submitted> ReleaseSecret(const Context& ctx,
                                  const v1::ReleaseSecretRequest& request);
  Result<Submitted> Submit(const Context& ctx, const v1::SubmitRequest& request);
  // A connected app's sign-in for an AWS or Azure login: the function
  // ("quellora.saml2/sign-in-app" or "quellora.wif/sign-in-app") runs with
  // the input, and `stamp` sets the login's action on the new ticket before
  // it is stored or used.
  Result<Submitted> SignInApp(
      const Context& ctx, const AppSignIn& request,
      const ::quellora::enclaveservices::connectedapp::v1::SignInAppInput& input,
      std::string_view function,
      const std::function<void(tickets::Pending&)>& stamp);
  // Blocks until the ticket has ended and hands out its result.
  Result<v1::TicketResult> Wait(const Context& ctx, std::string_view id);
  Status ForgetTicket(std::string_view id);
  // The stored tickets for the listing; the entries set aside because
  // they do not open are added to `aside` when it is set.
  Result<std::vector<v1::Ticket>> Tickets(
      std::vector<account::Aside>* aside = nullptr);
  Result<v1::Ticket> Ticket(std::string_view id);
  Result<v1::Ticket> ShowTicket(const Context& ctx, std::string_view id);
  Result<v1::Ticket> CancelTicket(const Context& ctx, std::string_view id,
                                  std::string_view reason);
  // Cancels (on the service) and deletes the tickets of an account.
  Result<DroppedTickets> DropTickets(const Context& ctx,
                                     const account::Record& record);
  // Cancels (on the service) the pending tickets that `pick` accepts and
  // deletes them and the released ones it accepts; the ids cancelled. A
  // failed cancellation is logged; a failed delete ends the drop.
  Result<std::vector<std::string>> DropSignIns(const Context& ctx,
                                               std::string_view reason,
                                               const TicketPick& pick);
  // Follows every stored pending ticket again, after removing old ends.
  Status Resume();
  // The waiters registered for a ticket (tests).
  int WaitersOf(std::string_view id) const;
  // The one-use recipient of a confidential request, and a warning: the
  // keys as a recipient device signed by the account's device identity (with
  // the verification that chains it to the vault's organisation, when there
  // is one), else the bare key set; when the identity cannot sign, the
  // warning says so. Never fails.
  std::pair<::quellora::vaultuse::v1::EnvelopeRecipient, std::string>
  EnvelopeRecipientFor(const Context& ctx, const AccountClient& client,
                       const recipient::Keys& keys,
                       std::string_view vault_id);

  // Org trust (engine/trust/): this device's standing, the org's anchor,
  // its verification request, and the pass over open requests at start.
  Result<v1::TrustStatusResponse> TrustStatus(const Context& ctx,
                                              const v1::TrustStatusRequest& req);
  Result<v1::TrustAnchorResponse> TrustAnchor(const Context& ctx,
                                              const v1::TrustAnchorRequest& req);
  Status TrustRequest(const Context& ctx, const v1::TrustRequestRequest& req,
                      const std::function<Status(const v1::TrustRequestResponse&)>& send);
  void CheckOpenRequests(const Context& life);
  // Verifying other devices: the org's open requests, one request, the
  // prepared answer and its submission, and a person's devices.
  Result<v1::ListTrustRequestsResponse> ListTrustRequests(
      const Context& ctx, const v1::ListTrustRequestsRequest& req);
  Result<v1::GetTrustRequestResponse> GetTrustRequest(
      const Context& ctx, const v1::GetTrustRequestRequest& req);
  Result<v1::PrepareVerificationResponse> PrepareVerification(
      const Context& ctx, const v1::PrepareVerificationRequest& req);
  Result<v1::SubmitVerificationResponse> SubmitVerification(
      const Context& ctx, const v1::SubmitVerificationRequest& req);
  Result<v1::ListTrustDevicesResponse> ListTrustDevices(
      const Context& ctx, const v1::ListTrustDevicesRequest& req);
  // The prepared verifications, made on first use (under mu_).
  trust::PreparedSet& Prepared();
  // Options' sleep when set, else a wait that ends early with the context
  // (its error then).
  Status Sleep(const Context& ctx, Duration d);

 private:
  // Tickets.
  struct Waiter;
  using Outcome = ::quellora::vaultuse::v1::TicketOutcome;
  Result<AccountClient> TicketClient(const account::Record& record);
  // The record of a linked account, or of the service account.
  Result<account::Record> AccountRecord(std::string_view id);
  tickets::Pending NewTicket(const account::Record& record,
                             const recipient::Keys* keys,
                             std::string_view vault_id,
                             std::string_view function,
                             std::string_view subject) const;
  // The tail of a typed submission: the outcome's result at once, or its
  // ticket kept and followed.
  Result<Submitted> SubmitOutcome(
      const Context& ctx, tickets::Pending record,
      const ::quellora::vaultuse::v1::ReleaseOutcome& outcome);
  Result<Submitted> SubmitRecord(const Context& ctx, tickets::Pending record,
                                 const ::quellora::vaultuse::v1::Ticket* ticket,
                                 const Outcome* now);
  Result<v1::TicketResult> UseResult(const Context& ctx,
                                     const tickets::Pending& record,
                                     const Outcome& outcome);
  Result<std::string> OpenRelease(
      const tickets::Pending& record,
      const ::quellora::vaultuse::v1::ReleaseResult* result) const;
  Status SaveTicket(const tickets::Pending& record);
  Result<tickets::Pending> LoadTicket(std::string_view id);
  // Every stored ticket, earliest submission first. A record that does not
  // open or decode is left where it is, warned of once per entry in the
  // engine's life and, when `aside` is set, added there.
  Result<std::vector<tickets::Pending>> AllTickets(
      std::vector<account::Aside>* aside = nullptr);
  void WarnAside(std::string_view message, const account::Aside& aside);
  v1::Ticket TicketProto(const tickets::Pending& record) const;
  void Follow(const tickets::Pending& record);
  tickets::Follower FollowerOf(const tickets::Pending& record);
  void StopFollower(std::string_view id);
  void StopAllFollowers();
  Error ErrStopped(std::string_view id) const;
  Status Resolve(const Context& ctx, std::string_view ticket_id,
                 const Outcome& outcome);
  void Notify(std::string_view id, std::optional<Error> value);
  // A wait's registration: its queue while the ticket is pending, or the
  // result handed out at once when it has ended (in one hold of ticket_mu_,
  // so no other collection comes between the look and the hand-out).
  struct Subscribed {
    std::shared_ptr<Waiter> waiter;
    std::optional<v1::TicketResult> result;
  };
  Result<Subscribed> Subscribe(const Context& ctx, std::string_view id);
  void Unsubscribe(std::string_view id, const std::shared_ptr<Waiter>& waiter);
  Status AdmitTicket(const tickets::Pending& record);
  // The result of an ended record, deleting it unless its value is kept
  // (ticket_mu_ held).
  Result<v1::TicketResult> HandOut(const Context& ctx,
                                   const tickets::Pending& record);
  // Hands an ended record's result to every waiter subscribed now, once
  // for all of them (ticket_mu_ held).
  void HandToWaiters(const Context& ctx, const tickets::Pending& record);
  // One poll of a pending record and the recording of an end it finds; the
  // ended view it saw, or none while the ticket waits. A record that went
  // meanwhile by the same end is no error.
  Result<std::optional<v1::Ticket>> Check(const Context& ctx,
                                          const tickets::Pending& record);
  // The ticket loaded again after a check: the record, else the end the
  // check saw or the engine handed out, when the record went by it.
  Result<v1::Ticket> AfterCheck(std::string_view id,
                                const std::optional<v1::Ticket>& seen);
  // Remembers a ticket whose record went by its end (handed out or
  // forgotten), so that a later forget of it or a cancel that raced it
  // still reads truthfully; the last kGoneKept of them.
  void RememberGone(const tickets::Pending& record);
  std::optional<v1::Ticket> Gone(std::string_view id) const;
  Status CancelOnServer(const Context& ctx, const account::Record& account,
                        const tickets::Pending& record,
                        std::string_view reason);
  Status GC();
  std::string WatchCommand(std::string_view id) const;
  // The AWS trade of a released sign-in, before its end is recorded.
  std::optional<tickets::Pending> ReleasedSignIn(std::string_view ticket_id,
                                                 const Outcome& outcome);
  bool ClaimTrade(std::string_view id);
  void ReleaseTrade(std::string_view id);
  Result<AWSCredentials> TradeRelease(const Context& ctx,
                                      const tickets::Pending& record,
                                      const Outcome& outcome);
  Status KeepAWS(const tickets::Pending& record,
                 const std::optional<Result<AWSCredentials>>& trade);
  // The ended ticket of a sign-in that cannot be handed out, and why.
  v1::TicketResult FailedResult(tickets::Pending record, std::string reason) const;
  // "qo aws login <profile>" (or azure), with " --machine" as needed.
  std::string LoginCommand(std::string_view cloud, std::string_view profile) const;

  // Recipients (engine/recipients.cc).
  // The keys' public set signed by the entry's identity, without a bundle.
  Result<::quellora::orgtrust::v1::RecipientDevice> SignRecipient(
      const DeviceEntry& entry, const recipient::Keys& keys) const;
  // This device's verification in the vault's organisation: one it signs
  // itself with a held org trust key, else the stored one while the org
  // still serves bundles; none when neither. Never fails.
  std::optional<::quellora::orgtrust::v1::VerificationBundle> BundleFor(
      const Context& ctx, const AccountClient& client,
      const devicekey::Identity& identity, std::string_view vault_id);
  // False only when the org trust service answers "unimplemented" to the
  // bundle probe (5 s).
  bool ServesBundles(const Context& ctx, const AccountClient& client,
                     const std::string& org, const std::string& sum);
  // The qor id of the organisation that holds the vault, cached in
  // vault_orgs_ for the engine's life; the service is asked without mu_.
  Result<std::string> VaultOrg(const Context& ctx, const AccountClient& client,
                               std::string_view vault_id);

 private:
  Result<account::Record> Pick(std::string_view selector,
                               std::string_view env);
  // Whether the record is the configured service account's.
  bool IsServiceAccount(const account::Record& record) const;
  // Whether the error is the server's refusal of a credential.
  static bool CredentialRefused(const Error& error);
  Error RefusedServiceAccount(const account::Record& record) const;
  // Builds the token source and signer of a person's account and the
  // authenticated sender over `plain`.
  Result<std::shared_ptr<http::RequestSender>> AuthedFor(
      const account::Record& record,
      std::shared_ptr<http::RequestSender> plain);
  // The end of the account's sign-in on the server; a warning or "".
  std::string EndSignIn(const Context& ctx, const account::Record& record);
  void DropDPoPKey(const account::Record& record);

  // DPoP keys and sessions.
  struct DPoPKey {
    std::shared_ptr<hwkey::Adapter> store;
    std::shared_ptr<hwkey::Key> key;
    crypto::SecureBytes handle;
    std::string public_der;  // PKIX
    std::string fallback;    // why the key is not in hardware
  };
  // Hardware first, the software store as the fallback.
  Result<DPoPKey> NewDPoPKey();
  Result<DPoPKey> MakeDPoPKey(std::shared_ptr<hwkey::Adapter> adapter);
  // Deletes one key; a failure is logged, never returned.
  void DeleteDPoPKey(hwkey::Adapter& store, crypto::ByteView handle,
                     std::string_view account_id);
  Result<std::shared_ptr<hwkey::Key>> LoadDPoPKey(
      const account::Record& record);
  Result<std::shared_ptr<cliauth::DPoPSigner>> DPoPSigner(
      const account::Record& record);
  // Refreshes the session and writes the record (the refresh lock held).
  Status Refresh(const Context& ctx, account::Record& record);
  // Writes a record whose session changed (the refresh lock held). When the
  // write fails, the record is kept in memory, where later sessions of the
  // account read it, until a write works; the failure is returned.
  Status SaveSession(const account::Record& record);
  std::optional<account::Record> Unsaved(std::string_view account_id) const;
  void ForgetUnsaved(std::string_view account_id);
  Status Revoke(const Context& ctx, const account::Record& record);
  // The device description sent at sign-in.
  signin::Device ThisDevice() const;
  Result<signin::Tokens> RunSignIn(
      const Context& ctx, bool device_code, const std::string& server_url,
      std::shared_ptr<http::RequestSender> client,
      std::shared_ptr<authn::Prover> signer, const ShowStep& show);
  // Deletes the key of the account's device identity, if it has one.
  void DropIdentityKeyOf(std::string_view account_id);

  Options opts_;
  account::Book book_;
  std::shared_ptr<sshcerts::Area> ssh_;
  std::shared_ptr<awssessions::Area> aws_;
  std::shared_ptr<azure::Area> azure_;

  mutable Mutex mu_{LockKind::kEngine};
  std::map<std::string, AccountClient, std::less<>> clients_;
  std::map<std::string, std::shared_ptr<Mutex>, std::less<>> refresh_mu_;
  // Per account, the newest record whose save failed (see SaveSession).
  std::map<std::string, account::Record, std::less<>> unsaved_;
  std::map<std::string, std::shared_ptr<Mutex>, std::less<>> trust_locks_;
  std::shared_ptr<trust::PreparedSet> prepared_;
  Context life_;
  int clients_built_ = 0;

  // Tickets: ticket_mu_ serialises every read-modify-write of ticket
  // records and is taken before mu_; mu_ guards the maps below.
  Mutex ticket_mu_{LockKind::kTicket};
  std::map<std::string, CancelFunc, std::less<>> followers_;
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>, std::less<>>
      waiters_;
  std::set<std::string, std::less<>> trading_;
  static constexpr size_t kGoneKept = 1024;
  std::map<std::string, v1::Ticket, std::less<>> gone_;
  std::deque<std::string> gone_order_;
  // The entries already warned of as set aside; a leaf lock.
  std::mutex aside_mu_;
  std::set<std::string, std::less<>> warned_aside_;
  // "<account id>/<vault id>" -> the org's qor id; under mu_.
  std::map<std::string, std::string, std::less<>> vault_orgs_;

  // The tasks that Go started and that have not ended.
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;
};

// Fills the defaults of the options; the engine keeps a copy. Performs no
// I/O and cannot fail.
std::shared_ptr<Engine> New(Options options);

// "https://" and the host (and port) of a server URL that is scheme https
// with a host, optional port, an empty path or "/", and no query; else
// "the server URL %q: want https://host[:port]".
Result<std::string> CheckServerURL(std::string_view raw);

// The device name sent at sign-in: ASCII letters, digits, ".", "-" and "_"
// of the host name, at most 63, "computer" when none is left.
std::string DeviceName(std::string_view host_name);
// The platform sent at sign-in: this build's operating system and
// processor, "linux/amd64" on x86-64.
std::string Platform();

// Whether the session is due for a refresh: there is a refresh token and 2
// minutes or less are left.
bool RefreshDue(const account::Record& record, Time now);

// The cause of a key-store failure for people: the text after the last
// "no hardware key store: ", else the whole text.
std::string UnavailableCause(const Error& error);

// A time as a protobuf timestamp.
google::protobuf::Timestamp TimestampOf(Time t);

}  // namespace qo::engine
