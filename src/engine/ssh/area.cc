#include "engine/ssh/area.h"

#include <condition_variable>
#include <limits>
#include <stop_token>
#include <thread>

#include "base/base64.h"
#include "crypto/ossl.h"
#include "engine/ssh/certs.h"
#include "engine/ssh/key_signer.h"
#include "quellora/enclaveservices/ssh/v2/mint_certificate.pb.h"
#include "ssh/keys.h"

namespace qo::engine::sshcerts {
namespace {

constexpr std::string_view kNoHardware = "no hardware key store: ";

std::string KeyName(std::string_view account_id) {
  return std::string(kKeyKind) + "/" + std::string(account_id);
}

std::string_view View(const crypto::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

crypto::ByteView Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Waits on a thread of its own until the certificate ends, then logs that
// it did; it takes no lock and never touches the keyring. Destroying it
// stops the wait.
class Area::ExpiryTimer {
 public:
  ExpiryTimer(Duration left, std::function<void()> fire)
      : thread_([left, fire = std::move(fire)](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, stop, left, [] { return false; });
          if (!stop.stop_requested()) fire();
        }) {}

 private:
  std::jthread thread_;
};

Json CertEntry::ToJson() const {
  Json j = Json::object();
  j["account_id"] = account_id;
  j["account_name"] = account_name;
  j["vault_id"] = vault_id;
  j["principal_id"] = principal_id;
  j["principal"] = principal;
  j["certificate"] = certificate;
  return j;
}

Result<CertEntry> CertEntry::FromJson(const Json& json) {
  CertEntry e;
  try {
    e.account_id = json.at("account_id").get<std::string>();
    e.account_name = json.value("account_name", "");
    e.vault_id = json.value("vault_id", "");
    e.principal_id = json.at("principal_id").get<std::string>();
    e.principal = json.value("principal", "");
    e.certificate = json.at("certificate").get<std::string>();
  } catch (const std::exception& ex) {
    return Failf("reading an ssh certificate entry: {}", ex.what());
  }
  return e;
}

std::string CertEntry::Name() const {
  return std::string(kCertKind) + "/" + account_id + "." + principal_id;
}

v1::SSHCertificate CertProto(const CertEntry& entry,
                             const ssh::Certificate& cert) {
  v1::SSHCertificate out;
  out.set_account_id(entry.account_id);
  out.set_account_name(entry.account_name);
  out.set_vault_id(entry.vault_id);
  out.set_principal_id(entry.principal_id);
  out.set_principal(entry.principal);
  for (const std::string& p : cert.principals) out.add_principals(p);
  out.mutable_valid_before()->set_seconds(
      ValidBefore(cert).time_since_epoch().count());
  out.set_key_fingerprint(ssh::Fingerprint(cert.key.blob));
  return out;
}

Result<std::shared_ptr<hwkey::Adapter>> ChooseKeyStore(
    const devicekey::KeyStores& stores, bool software_allowed) {
  Result<std::shared_ptr<hwkey::Adapter>> hardware =
      stores.Hardware(devicekey::kSSHPrefix);
  if (hardware) return hardware;
  if (Is(hardware.error(), hwkey::kErrUnavailable) && software_allowed) {
    return stores.Named("software key", devicekey::kSSHPrefix);
  }
  std::string cause = hardware.error().Text();
  size_t at = cause.rfind(kNoHardware);
  if (at != std::string::npos) cause = cause.substr(at + kNoHardware.size());
  return Fail(Error::Rpc(Code::kFailedPrecondition,
                         "qo has no key store for an SSH key: " + cause));
}

Area::Area(Options options) : opts_(std::move(options)) {
  if (!opts_.log) opts_.log = logging::Discard();
}

Area::~Area() = default;

Result<std::shared_ptr<hwkey::Key>> Area::SSHKeyLocked(
    std::string_view account_id) {
  auto known = keys_.find(account_id);
  if (known != keys_.end()) return known->second;
  QO_ASSIGN_OR_RETURN(Json entry, opts_.store->Get(KeyName(account_id)));
  std::string store_name, handle, pub;
  try {
    store_name = entry.at("store").get<std::string>();
    QO_ASSIGN_OR_RETURN(handle, Base64Decode(entry.at("handle").get<std::string>()));
    QO_ASSIGN_OR_RETURN(pub, Base64Decode(entry.at("public").get<std::string>()));
  } catch (const std::exception& e) {
    return Failf("reading the SSH key entry: {}", e.what());
  }
  Result<crypto::Pkey> parsed = crypto::ParsePkix(Bytes(pub));
  if (!parsed) return Fail(Wrap(std::move(parsed).error(), "reading the SSH public key"));
  Result<keys::EcdsaPublicKey> ec = keys::EcdsaPublicKey::FromPkey(*parsed);
  if (!ec || ec->curve() != keys::EcCurve::kP256) {
    return Failf("the SSH public key is a {}, not P-256",
                 ec ? std::string(keys::EcCurveName(ec->curve())) + " key"
                    : "non-ECDSA key");
  }
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Adapter> store,
                      opts_.key_stores->Named(store_name, devicekey::kSSHPrefix));
  Result<std::shared_ptr<hwkey::Key>> key = store->Load(Bytes(handle), &*ec);
  OPENSSL_cleanse(handle.data(), handle.size());
  if (!key) return Fail(Wrap(std::move(key).error(), "loading the SSH key"));
  keys_[std::string(account_id)] = *key;
  return key;
}

Result<std::shared_ptr<hwkey::Key>> Area::SSHKey(std::string_view account_id) {
  std::lock_guard lock(mu_);
  return SSHKeyLocked(account_id);
}

Result<std::shared_ptr<hwkey::Key>> Area::SSHKeyFor(std::string_view account_id,
                                                    bool software_allowed) {
  std::lock_guard making(making_);
  Result<std::shared_ptr<hwkey::Key>> known = SSHKey(account_id);
  if (known || !opts_.store->NotFound(known.error())) return known;
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Adapter> store,
                      ChooseKeyStore(*opts_.key_stores, software_allowed));
  Result<std::shared_ptr<hwkey::Key>> made = store->Generate();
  if (!made) return Fail(Wrap(std::move(made).error(), "making the SSH key"));
  Result<crypto::SecureBytes> handle = (*made)->Handle();
  if (!handle) {
    return Fail(Wrap(std::move(handle).error(), "reading the SSH key's handle"));
  }
  auto keep = [&]() -> Status {
    QO_ASSIGN_OR_RETURN(crypto::Bytes spki,
                        crypto::MarshalPkix((*made)->PublicKey().pkey()));
    Json entry = Json::object();
    entry["store"] = store->Name();
    entry["handle"] = Base64Encode(
        {reinterpret_cast<const char*>(handle->data()), handle->size()});
    entry["public"] = Base64Encode(View(spki));
    return opts_.store->Put(KeyName(account_id), entry);
  };
  if (Status kept = keep(); !kept) {
    (void)store->Delete(*handle);
    return Fail(Wrap(std::move(kept).error(), "keeping the SSH key"));
  }
  {
    std::lock_guard lock(mu_);
    keys_[std::string(account_id)] = *made;
  }
  opts_.log->Info("ssh key made",
                  {{"account_id", account_id}, {"store", store->Name()}});
  return made;
}

Status Area::ServeCert(const CertEntry& entry, const ssh::Certificate& cert) {
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Key> key, SSHKey(entry.account_id));
  std::string name = entry.Name();
  std::lock_guard lock(mu_);
  if (!agent_) return Ok();
  if (auto old = served_.find(name); old != served_.end()) {
    (void)agent_->Remove(old->second.blob);
    served_.erase(old);
  }
  Time now = Now();
  std::optional<uint32_t> lifetime = ServeLifetime(ValidBefore(cert), now);
  if (!lifetime) return Ok();
  QO_ASSIGN_OR_RETURN(std::shared_ptr<ssh::Signer> signer, KeySigner(key));
  Status added = agent_->AddSigner(signer, cert.blob,
                                   AgentComment(entry.principal), *lifetime);
  if (!added) {
    return Fail(Wrap(std::move(added).error(), "adding the certificate to the agent"));
  }
  // The timer waits for what is left; an end beyond what an agent's
  // lifetime holds waits for that lifetime.
  Duration left = *lifetime == std::numeric_limits<uint32_t>::max()
                      ? Duration(std::chrono::seconds(*lifetime))
                      : Duration(Time(ValidBefore(cert)) - now);
  auto log = opts_.log;
  auto timer = std::make_shared<ExpiryTimer>(
      left, [log, account_id = entry.account_id, principal_id = entry.principal_id] {
        log->Info("an ssh certificate expired: run qo ssh-agent cert",
                  {{"account_id", account_id}, {"principal_id", principal_id}});
      });
  served_[name] = Served{cert.blob, std::move(timer)};
  return Ok();
}

Result<std::vector<CertEntry>> Area::Entries() {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      opts_.store->List(kCertKind));
  std::vector<CertEntry> out;
  for (const std::string& name : names) {
    QO_ASSIGN_OR_RETURN(Json json,
                        opts_.store->Get(std::string(kCertKind) + "/" + name));
    QO_ASSIGN_OR_RETURN(CertEntry entry, CertEntry::FromJson(json));
    out.push_back(std::move(entry));
  }
  return out;
}

void Area::ServeSSHCerts(std::shared_ptr<ssh::Keyring> agent) {
  {
    std::lock_guard lock(mu_);
    agent_ = std::move(agent);
  }
  Result<std::vector<CertEntry>> entries = Entries();
  if (!entries) {
    opts_.log->Warn("reading the cached ssh certificates failed",
                    {{"error", entries.error()}});
    return;
  }
  for (const CertEntry& entry : *entries) {
    Result<ssh::Certificate> cert = ParseCert(entry.certificate);
    if (!cert) continue;  // ended ones are passed over by ServeCert
    if (Status served = ServeCert(entry, *cert); !served) {
      opts_.log->Warn("serving a cached ssh certificate failed",
                      {{"account_id", entry.account_id},
                       {"principal_id", entry.principal_id},
                       {"error", served.error()}});
    }
  }
}

Result<v1::SSHCertificate> Area::CacheSSH(const tickets::Pending& ticket,
                                          std::string_view released) {
  ::quellora::enclaveservices::ssh::v2::MintCertificateResult result;
  if (!result.ParseFromString(std::string(released))) {
    return Failf("decoding the certificate: not a MintCertificateResult");
  }
  QO_ASSIGN_OR_RETURN(ssh::Certificate cert, ParseCert(result.certificate()));
  Result<std::shared_ptr<hwkey::Key>> key = SSHKey(ticket.account_id);
  if (!key) return Fail(Wrap(std::move(key).error(), "loading the SSH key"));
  QO_ASSIGN_OR_RETURN(std::string blob, PublicBlob((*key)->PublicKey()));
  QO_TRY(CheckCert(cert, blob, Now()));
  CertEntry entry;
  entry.account_id = ticket.account_id;
  entry.account_name = ticket.account_name;
  entry.vault_id = ticket.vault_id;
  if (ticket.ssh) {
    entry.principal_id = ticket.ssh->principal_id;
    entry.principal = ticket.ssh->principal;
  }
  entry.certificate = result.certificate();
  QO_TRY(opts_.store->Put(entry.Name(), entry.ToJson()));
  QO_TRY(ServeCert(entry, cert));
  opts_.log->Info("ssh certificate cached",
                  {{"account_id", entry.account_id},
                   {"principal_id", entry.principal_id},
                   {"valid_before", static_cast<int64_t>(
                                        ValidBefore(cert).time_since_epoch().count())}});
  return CertProto(entry, cert);
}

Result<v1::TicketResult> Area::SSHCertResult(const tickets::Pending& ticket) {
  CertEntry key;
  key.account_id = ticket.account_id;
  key.principal_id = ticket.ssh ? ticket.ssh->principal_id : "";
  Result<Json> json = opts_.store->Get(key.Name());
  if (!json) return Fail(Wrap(std::move(json).error(), "reading the cached certificate"));
  Result<CertEntry> entry = CertEntry::FromJson(*json);
  if (!entry) return Fail(Wrap(std::move(entry).error(), "reading the cached certificate"));
  QO_ASSIGN_OR_RETURN(ssh::Certificate cert, ParseCert(entry->certificate));
  v1::TicketResult out;
  *out.mutable_ssh_certificate() = CertProto(*entry, cert);
  return out;
}

Result<std::vector<v1::SSHCertificate>> Area::SSHCerts() {
  QO_ASSIGN_OR_RETURN(std::vector<CertEntry> entries, Entries());
  std::vector<v1::SSHCertificate> out;
  for (const CertEntry& entry : entries) {
    if (Result<ssh::Certificate> cert = ParseCert(entry.certificate)) {
      out.push_back(CertProto(entry, *cert));
    }
  }
  return out;
}

Status Area::DropSSH(std::string_view account_id) {
  QO_ASSIGN_OR_RETURN(std::vector<CertEntry> entries, Entries());
  std::lock_guard lock(mu_);
  for (const CertEntry& entry : entries) {
    if (entry.account_id != account_id) continue;
    std::string name = entry.Name();
    if (auto served = served_.find(name); served != served_.end()) {
      if (agent_) (void)agent_->Remove(served->second.blob);
      served_.erase(served);
    }
    QO_TRY(opts_.store->Delete(name));
  }
  if (auto key = keys_.find(account_id); key != keys_.end()) {
    (void)key->second->Close();
    keys_.erase(key);
  }
  Result<Json> entry = opts_.store->Get(KeyName(account_id));
  if (!entry) {
    if (opts_.store->NotFound(entry.error())) return Ok();
    return Fail(std::move(entry).error());
  }
  std::string store_name = entry->value("store", "");
  if (Result<std::shared_ptr<hwkey::Adapter>> store =
          opts_.key_stores->Named(store_name, devicekey::kSSHPrefix)) {
    Result<std::string> handle = Base64Decode(entry->value("handle", ""));
    Status deleted = handle ? (*store)->Delete(Bytes(*handle)) : Fail(handle.error());
    if (!deleted) {
      opts_.log->Warn("deleting an ssh key failed",
                      {{"account_id", account_id}, {"error", deleted.error()}});
    }
  }
  return opts_.store->Delete(KeyName(account_id));
}

}  // namespace qo::engine::sshcerts
