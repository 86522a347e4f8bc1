// The device's key stores, chosen by the operating system or by a store's
// saved name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "signin/hwkey/hwkey.h"
#include "signin/hwkey/tpm.h"

namespace qo::devicekey {

// Key-name prefixes: the purpose of a store-held key.
inline constexpr std::string_view kIdentityPrefix = "com.quellora.qo.identity";
inline constexpr std::string_view kDPoPPrefix = "com.quellora.qo.dpop";
inline constexpr std::string_view kSSHPrefix = "com.quellora.qo.ssh";

// What needs a hardware store (the device identity's StoreFor).
class HardwareStores {
 public:
  virtual ~HardwareStores() = default;
  virtual Result<std::shared_ptr<hwkey::Adapter>> Hardware(
      std::string_view prefix) const = 0;
};

// What reopens a saved key's store.
class NamedStores {
 public:
  virtual ~NamedStores() = default;
  virtual Result<std::shared_ptr<hwkey::Adapter>> Named(
      std::string_view name, std::string_view prefix) const = 0;
};

// Both: what an owner of device keys (the engine) is given.
class KeyStores : public HardwareStores, public NamedStores {};

class Stores final : public KeyStores {
 public:
  // `goos` is the operating system's name; `tpm` the NCrypt and TBS calls of
  // the TPM store (this build's own when null).
  explicit Stores(std::string goos,
                  std::shared_ptr<hwkey::tpm::Platform> tpm = nullptr);

  // "darwin": the Secure Enclave, never available in this build; "windows":
  // the TPM store once the TPM probe passes; "linux": none ("no hardware key
  // store: qo has no TPM key store on Linux"); any other system none.
  Result<std::shared_ptr<hwkey::Adapter>> Hardware(
      std::string_view prefix) const override;
  // "software key", "Secure Enclave", "TPM" (not probed); any other name is
  // unavailable.
  Result<std::shared_ptr<hwkey::Adapter>> Named(
      std::string_view name, std::string_view prefix) const override;

  const std::string& goos() const { return goos_; }

 private:
  std::string goos_;
  std::shared_ptr<hwkey::tpm::Platform> tpm_;
};

}  // namespace qo::devicekey
