// The program's own in-memory agent keyring: identities whose private keys
// stay behind a Signer, each a plain key or a certificate of one, with an
// optional lifetime on the injected clock. A lock hides and refuses
// everything until the same pass phrase unlocks it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "crypto/ossl.h"
#include "ssh/agent.h"
#include "ssh/signature.h"

namespace qo::ssh {

inline constexpr Sentinel kErrLocked{"agent: locked"};
inline constexpr Sentinel kErrKeyNotFound{"agent: key not found"};

class Keyring : public Agent {
 public:
  explicit Keyring(const Clock& clock) : clock_(clock) {}
  ~Keyring() override;

  // Adds (or replaces, by blob) an identity: `certificate` empty serves the
  // signer's plain key, otherwise that certificate blob, which must certify
  // the signer's key. `lifetime_seconds` 0 keeps it until removed.
  Status AddSigner(std::shared_ptr<Signer> signer, std::string certificate,
                   std::string comment, uint32_t lifetime_seconds);

  Result<std::vector<Identity>> List() override;
  Result<std::string> Sign(std::string_view key_blob, std::string_view data,
                           uint32_t flags) override;
  // Clients cannot add keys: this keyring holds only what the program puts
  // in it.
  Status Add(const AddedKey& key) override;
  Status Remove(std::string_view key_blob) override;
  Status RemoveAll() override;
  Status Lock(std::string_view passphrase) override;
  Status Unlock(std::string_view passphrase) override;
  Result<std::string> Extension(std::string_view type,
                                std::string_view contents) override;

 private:
  struct Entry {
    std::string blob;
    std::string comment;
    std::shared_ptr<Signer> signer;
    std::optional<Time> expiry;
  };
  void DropExpiredLocked();

  const Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool locked_ = false;
  crypto::SecureBytes passphrase_;
};

}  // namespace qo::ssh
