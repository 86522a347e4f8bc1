// The engine's SSH area: each account's P-256 key for SSH, the certificates
// released for it (kept in the protected store as "sshkey/<account>" and
// "sshcert/<account>.<principal>") and their serving in the daemon's agent
// keyring until they end.
//
// Lock order: `making` before `mu`; a ticket resolution that caches a
// certificate holds the engine's ticket lock before both.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "engine/account/account.h"
#include "engine/lockorder.h"
#include "engine/tickets/pending.h"
#include "frame/logging.h"
#include "signin/devicekey/stores.h"
#include "signin/hwkey/hwkey.h"
#include "ssh/cert.h"
#include "ssh/keyring.h"

namespace qo::engine::sshcerts {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

inline constexpr std::string_view kKeyKind = "sshkey";
inline constexpr std::string_view kCertKind = "sshcert";

// One stored certificate.
struct CertEntry {
  std::string account_id;
  std::string account_name;
  std::string vault_id;
  std::string principal_id;
  std::string principal;
  std::string certificate;  // the line as the server returned it

  Json ToJson() const;
  static Result<CertEntry> FromJson(const Json& json);
  // "sshcert/<account>.<principal id>".
  std::string Name() const;
};

class Area {
 public:
  struct Options {
    std::shared_ptr<account::Store> store;
    std::shared_ptr<const devicekey::KeyStores> key_stores;
    std::function<Time()> now;
    std::shared_ptr<logging::Logger> log;
  };
  explicit Area(Options options);
  ~Area();

  // The daemon's agent keyring: every stored certificate still valid is
  // served with the lifetime it has left.
  void ServeSSHCerts(std::shared_ptr<ssh::Keyring> agent);

  // The account's key, made in `store` (see ChooseKeyStore) the first time.
  Result<std::shared_ptr<hwkey::Key>> SSHKeyFor(std::string_view account_id,
                                                bool software_allowed);
  // The account's key as stored.
  Result<std::shared_ptr<hwkey::Key>> SSHKey(std::string_view account_id);

  // Checks, stores and serves a released certificate of the ticket.
  Result<v1::SSHCertificate> CacheSSH(const tickets::Pending& ticket,
                                      std::string_view released);
  // The result of a collected ticket: its stored certificate.
  Result<v1::TicketResult> SSHCertResult(const tickets::Pending& ticket);
  // Every stored certificate that parses, expired ones included.
  Result<std::vector<v1::SSHCertificate>> SSHCerts();
  // Forgets the account's certificates and key.
  Status DropSSH(std::string_view account_id);

 private:
  Result<std::vector<CertEntry>> Entries();
  Status ServeCert(const CertEntry& entry, const ssh::Certificate& cert);
  Result<std::shared_ptr<hwkey::Key>> SSHKeyLocked(std::string_view account_id);
  Time Now() const { return opts_.now ? opts_.now() : Time(); }

  Options opts_;
  Mutex making_{LockKind::kSSHMaking};
  Mutex mu_{LockKind::kSSH};
  std::shared_ptr<ssh::Keyring> agent_;
  std::map<std::string, std::shared_ptr<hwkey::Key>, std::less<>> keys_;
  // A certificate in the agent and the one-shot timer that logs its end.
  class ExpiryTimer;
  struct Served {
    std::string blob;
    std::shared_ptr<ExpiryTimer> timer;
  };
  // Certificate entry name to what is served for it.
  std::map<std::string, Served, std::less<>> served_;
};

// The store for a new SSH key: the hardware store, else the software one
// where that is allowed; failed_precondition "qo has no key store for an
// SSH key: %s" otherwise.
Result<std::shared_ptr<hwkey::Adapter>> ChooseKeyStore(
    const devicekey::KeyStores& stores, bool software_allowed);

// The message of an entry and its certificate.
v1::SSHCertificate CertProto(const CertEntry& entry, const ssh::Certificate& cert);

}  // namespace qo::engine::sshcerts
