// The secure store: an identity's local secrets and records, each entry one
// value in classic JSON sealed with AES-256-GCM under the state key, in a
// file of its own.
//
// An entry is named "<kind>/<name>"; it lives in <dir>/<kind>/<name>.enc as
// "qos1", a 12-byte nonce, then the ciphertext and its 16-byte tag, with the
// whole entry name as the additional data (so a file moved to another entry's
// place does not open). One mutex serialises every operation of a store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/classic_json.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/nist.h"
#include "crypto/wipe.h"
#include "frame/fsutil.h"
#include "signin/statekey.h"

namespace qo::securestore {

// The entry does not exist.
inline constexpr Sentinel kErrNotFound{"no such entry"};

// The payload of an error of one entry that is there but does not open: its
// file cannot be read, is no entry file, or is not sealed for this entry
// under this key. `file` is the entry file's full path. Errors of the state
// key itself carry none.
struct EntryFault {
  std::string file;
};

// The longest name part of an entry ("tickets/<name>"): the entry file adds
// ".enc", and the file must stay writable atomically.
inline constexpr size_t kMaxNameBytes = fsutil::kMaxWritableName - 4;

class Store {
 public:
  // Does nothing until its first operation.
  Store(std::string dir, std::shared_ptr<statekey::Keeper> keeper);

  // Encodes, seals and writes the entry, replacing an older one atomically;
  // makes the state key when there is none and no encrypted entry exists.
  template <typename T>
  Status Put(std::string_view name, const T& value) {
    QO_TRY(CheckName(name));
    Result<std::string> json = classicjson::Marshal(value);
    if (!json) return Fail(Wrapf(std::move(json).error(), "encoding {}", name));
    crypto::SecureBytes plain(json->begin(), json->end());
    crypto::Wipe(json->data(), json->size());
    return PutSealed(name, plain);
  }

  // Reads, opens and decodes the entry into `value`; kErrNotFound when it
  // does not exist.
  template <typename T>
  Status Get(std::string_view name, T& value) {
    QO_ASSIGN_OR_RETURN(crypto::SecureBytes plain, GetOpened(name));
    Status decoded = classicjson::Unmarshal(
        std::string_view(reinterpret_cast<const char*>(plain.data()),
                         plain.size()),
        value);
    if (!decoded) {
      return Fail(Wrapf(std::move(decoded).error(), "decoding {}", name));
    }
    return Ok();
  }

  // Removes the entry's file; a missing entry is no error.
  Status Delete(std::string_view name);
  // The names of the kind's entries, ascending by their bytes; a kind never
  // written has none. Never touches the state key.
  Result<std::vector<std::string>> List(std::string_view kind);
  // Removes the store's folder with everything in it (links are removed,
  // never followed), forgets the cipher and destroys the state key.
  Status Destroy();

  // The entry's plaintext JSON: what Get decodes.
  Result<crypto::SecureBytes> GetOpened(std::string_view name);
  // GetOpened in two steps, for a caller that keeps what it opened while the
  // entry's file stays byte for byte the same: the file as it is on disk
  // (sealed; not-found and damage fail as GetOpened fails), then its
  // plaintext.
  Result<std::string> ReadSealed(std::string_view name);
  Result<crypto::SecureBytes> OpenSealed(std::string_view name,
                                         std::string_view file);
  // Seals and writes already-encoded JSON: what Put writes.
  Status PutSealed(std::string_view name, crypto::ByteView plain);

  // "invalid state entry name %q" unless the name is "<kind>/<name>" with
  // both parts matching ^[A-Za-z0-9_][A-Za-z0-9._-]*$; a name part longer
  // than kMaxNameBytes is refused too.
  static Status CheckName(std::string_view name);
  // The full path of the entry's file.
  std::string FileOf(std::string_view name) const { return PathOf(name); }

  // Opens an entry file's bytes with a cipher: "%s is not a qo state file"
  // for one shorter than 16 bytes or without the magic, "the state key does
  // not open %s" when authentication fails.
  static Result<crypto::SecureBytes> Open(const crypto::AesGcm& aead,
                                          std::string_view name,
                                          crypto::ByteView file);

 private:
  Result<const crypto::AesGcm*> Cipher(bool may_create);
  std::string PathOf(std::string_view name) const;

  std::string dir_;
  std::shared_ptr<statekey::Keeper> keeper_;
  std::mutex mu_;
  std::optional<crypto::AesGcm> aead_;
};

}  // namespace qo::securestore
