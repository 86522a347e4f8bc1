// Custody of an identity's 32-byte state key, the key of its secure store:
// how the key is made, stored, loaded and destroyed, and how its protection
// is described to people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frame/fsutil.h"
#include "frame/scope.h"
#include "frame/system.h"

namespace qo::statekey {

// No key has been made for the identity (or it was destroyed).
inline constexpr Sentinel kErrNotFound{"no state key exists"};

inline constexpr size_t kKeySize = 32;

// Overwrites the bytes so that the compiler cannot drop the stores.
void Wipe(void* data, size_t size);

// An allocator whose memory is wiped before it is freed.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// Key bytes; wiped when freed.
using Key = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Who can change a path (fsutil::UntrustedWriters, or a test's stand-in).
using WritersFunc =
    std::function<Result<std::vector<fsutil::Writer>>(std::string_view)>;

// The custody of one identity's key. Keepers hold nothing in memory and
// take no locks.
class Keeper {
 public:
  virtual ~Keeper() = default;
  // Makes a new key, stores it and returns its 32 raw bytes.
  virtual Result<Key> Create() = 0;
  // Removes the stored key; a key that is not there is no error.
  virtual Status Destroy() = 0;
  // True when something beyond file permissions protects the key.
  virtual bool HardwareOrKeyring() const = 0;
  // The stored key; kErrNotFound when none was made.
  virtual Result<Key> Load() = 0;
  // One line for people: how the key is stored, ending with its path.
  virtual std::string Protection() const = 0;
};

// The 32 raw key bytes in an owner-only file. A root-only keeper (the machine
// identity's) also refuses a key file or folder that accounts other than the
// trusted ones can change.
class FileKeeper final : public Keeper {
 public:
  // An empty `writers` means fsutil::UntrustedWriters.
  explicit FileKeeper(std::string path, bool root_only = false,
                      WritersFunc writers = {});

  Result<Key> Create() override;
  Status Destroy() override;
  bool HardwareOrKeyring() const override { return false; }
  Result<Key> Load() override;
  std::string Protection() const override;

  const std::string& Path() const { return path_; }
  bool RootOnly() const { return root_only_; }

 private:
  Status CheckRootOnly() const;
  Status RefuseWriters(const std::string& path) const;

  std::string path_;
  bool root_only_;
  WritersFunc writers_;
};

// A Windows error code carried as a payload by the DPAPI transform's errors.
struct WindowsError {
  uint32_t code = 0;
};
inline constexpr uint32_t kWindowsAccessDenied = 5;

// The payload of the error given when Windows refuses to open the key in a
// session that was not signed in with the account's password.
struct LockedSession {};

// Protects (or, with protect false, opens) bytes for the current Windows
// account.
using DpapiTransform =
    std::function<Result<Key>(std::span<const uint8_t> input, bool protect)>;

// The key protected with DPAPI in a file. This build has no DPAPI: its
// default transform fails for every non-empty input.
class DpapiKeeper final : public Keeper {
 public:
  // An empty `transform` means this build's own.
  explicit DpapiKeeper(std::string path, DpapiTransform transform = {});

  Result<Key> Create() override;
  Status Destroy() override;
  bool HardwareOrKeyring() const override { return true; }
  Result<Key> Load() override;
  std::string Protection() const override;

  const std::string& Path() const { return path_; }

 private:
  Result<Key> Transform(std::span<const uint8_t> input, bool protect) const;

  std::string path_;
  DpapiTransform transform_;
};

// The macOS keychain item of a service and an account; this build cannot
// reach the keychain, so every operation fails.
class KeychainKeeper final : public Keeper {
 public:
  KeychainKeeper(std::string service, std::string account);

  Result<Key> Create() override;
  Status Destroy() override;
  bool HardwareOrKeyring() const override { return false; }
  Result<Key> Load() override;
  std::string Protection() const override;

  const std::string& Service() const { return service_; }
  const std::string& Account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
};

// The keeper of an identity by operating system: "windows" a DpapiKeeper of
// "state.key.dpapi"; the machine identity a root-only FileKeeper of
// "state.key" checked with `writers` (empty: fsutil::UntrustedWriters);
// "darwin" the keychain item of "com.quellora.qo" and the state folder; any
// other system a FileKeeper of "state.key".
std::unique_ptr<Keeper> ForOS(std::string_view goos,
                              std::string_view state_dir, bool machine,
                              WritersFunc writers = {});

// The OS seam's keeper for an identity: a plain FileKeeper of "state.key"
// when the state folder came from QO_STATE_DIR, else ForOS with the seam's
// system name and writer check. A fresh keeper on every call.
std::unique_ptr<Keeper> StateKeeper(const frame::System& sys,
                                    const scope::Paths& paths);

}  // namespace qo::statekey
