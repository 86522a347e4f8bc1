#include "ssh/keyring.h"

#include <algorithm>
#include <chrono>

#include "ssh/cert.h"

namespace qo::ssh {
namespace {

crypto::ByteView Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Keyring::~Keyring() = default;

void Keyring::DropExpiredLocked() {
  Time now = clock_.Now();
  std::erase_if(entries_, [now](const Entry& e) {
    return e.expiry && *e.expiry <= now;
  });
}

Status Keyring::AddSigner(std::shared_ptr<Signer> signer,
                          std::string certificate, std::string comment,
                          uint32_t lifetime_seconds) {
  if (!signer) return Failf("no signer");
  std::string blob = signer->PublicBlob();
  if (!certificate.empty()) {
    QO_ASSIGN_OR_RETURN(Certificate cert, ParseCertificate(certificate));
    if (cert.key.blob != blob) {
      return Failf("the certificate is for key {}, not for the signer's {}",
                   Fingerprint(cert.key.blob), Fingerprint(blob));
    }
    blob = std::move(certificate);
  }
  std::lock_guard lock(mu_);
  if (locked_) return Fail(Error::From(kErrLocked));
  DropExpiredLocked();
  Entry entry{std::move(blob), std::move(comment), std::move(signer),
              std::nullopt};
  if (lifetime_seconds > 0) {
    entry.expiry = clock_.Now() + std::chrono::seconds(lifetime_seconds);
  }
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.blob == entry.blob; });
  if (same != entries_.end()) {
    *same = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
  return Ok();
}

Result<std::vector<Identity>> Keyring::List() {
  std::lock_guard lock(mu_);
  std::vector<Identity> out;
  if (locked_) return out;
  DropExpiredLocked();
  for (const Entry& e : entries_) out.push_back({e.blob, e.comment});
  return out;
}

Result<std::string> Keyring::Sign(std::string_view key_blob,
                                  std::string_view data, uint32_t flags) {
  std::shared_ptr<Signer> signer;
  {
    std::lock_guard lock(mu_);
    if (locked_) return Fail(Error::From(kErrLocked));
    DropExpiredLocked();
    for (const Entry& e : entries_) {
      if (e.blob == key_blob) signer = e.signer;
    }
  }
  if (!signer) return Fail(Error::From(kErrKeyNotFound));
  // Signing may be slow (a hardware key): done outside the lock.
  return signer->Sign(data, flags);
}

Status Keyring::Add(const AddedKey&) {
  return Failf("the qo keyring takes no keys from agent clients");
}

Status Keyring::Remove(std::string_view key_blob) {
  std::lock_guard lock(mu_);
  if (locked_) return Fail(Error::From(kErrLocked));
  DropExpiredLocked();
  size_t removed = std::erase_if(
      entries_, [key_blob](const Entry& e) { return e.blob == key_blob; });
  if (removed == 0) return Fail(Error::From(kErrKeyNotFound));
  return Ok();
}

Status Keyring::RemoveAll() {
  std::lock_guard lock(mu_);
  if (locked_) return Fail(Error::From(kErrLocked));
  entries_.clear();
  return Ok();
}

Status Keyring::Lock(std::string_view passphrase) {
  std::lock_guard lock(mu_);
  if (locked_) return Fail(Error::From(kErrLocked));
  locked_ = true;
  passphrase_ = crypto::ToSecure(Bytes(passphrase));
  return Ok();
}

Status Keyring::Unlock(std::string_view passphrase) {
  std::lock_guard lock(mu_);
  if (!locked_) return Failf("agent: not locked");
  if (!crypto::ConstantTimeEqual(Bytes(passphrase), passphrase_)) {
    return Failf("agent: incorrect passphrase");
  }
  locked_ = false;
  passphrase_ = crypto::SecureBytes();  // the old buffer is wiped when freed
  return Ok();
}

Result<std::string> Keyring::Extension(std::string_view, std::string_view) {
  return Fail(Error::From(kErrExtensionUnsupported));
}

}  // namespace qo::ssh
