// The TPM key store: persisted P-256 keys in the platform crypto provider of
// the calling account, reached through the NCrypt key-storage calls, and the
// TPM Base Services probe. The calls go through a small seam so that the
// store's logic runs against a stand-in; this build's own seam is Linux's,
// which has neither library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "signin/hwkey/hwkey.h"

namespace qo::hwkey::tpm {

inline constexpr std::string_view kName = "TPM";
inline constexpr std::u16string_view kProvider =
    u"Microsoft Platform Crypto Provider";

// Status codes the store reacts to.
inline constexpr uint32_t kNteBadKeyset = 0x80090016;
inline constexpr uint32_t kTbsTpmNotFound = 0x8028400F;
inline constexpr uint32_t kTbsServiceNotRunning = 0x80284008;
inline constexpr uint32_t kTbsServiceDisabled = 0x80284010;
inline constexpr uint32_t kSilentFlag = 0x40;
// "ECS1", little-endian: an ECDSA P-256 public key blob.
inline constexpr uint32_t kEcdsaP256PublicMagic = 0x31534345;
inline constexpr uint32_t kTpmVersion20 = 2;

// The TPM Base Services device information (16 bytes).
struct DeviceInfo {
  uint32_t struct_version = 0;
  uint32_t tpm_version = 0;
  uint32_t tpm_interface_type = 0;
  uint32_t tpm_imp_revision = 0;
};

// The NCrypt and TBS calls the store makes, each giving a 32-bit status (0
// for success). Texts are NUL-terminated UTF-16; handles are opaque.
class Platform {
 public:
  virtual ~Platform() = default;
  // Loads the libraries; a failure means there is no provider here at all.
  virtual Status Load() = 0;
  virtual uint32_t OpenStorageProvider(uintptr_t* provider,
                                       const char16_t* name,
                                       uint32_t flags) = 0;
  virtual uint32_t CreatePersistedKey(uintptr_t provider, uintptr_t* key,
                                      const char16_t* algorithm,
                                      const char16_t* name,
                                      uint32_t legacy_spec, uint32_t flags) = 0;
  virtual uint32_t FinalizeKey(uintptr_t key, uint32_t flags) = 0;
  virtual uint32_t OpenKey(uintptr_t provider, uintptr_t* key,
                           const char16_t* name, uint32_t legacy_spec,
                           uint32_t flags) = 0;
  // With a null `out`, `*result` receives the size the export needs.
  virtual uint32_t ExportKey(uintptr_t key, const char16_t* blob_type,
                             uint8_t* out, uint32_t out_size, uint32_t* result,
                             uint32_t flags) = 0;
  // With a null `signature`, `*result` receives the signature's size.
  virtual uint32_t SignHash(uintptr_t key, const uint8_t* hash,
                            uint32_t hash_size, uint8_t* signature,
                            uint32_t signature_size, uint32_t* result,
                            uint32_t flags) = 0;
  virtual uint32_t DeleteKey(uintptr_t key, uint32_t flags) = 0;
  virtual uint32_t FreeObject(uintptr_t object) = 0;
  virtual uint32_t GetDeviceInfo(DeviceInfo* info) = 0;
};

// This build's platform: Load fails ("ncrypt.dll is not on Linux").
std::shared_ptr<Platform> SystemPlatform();

// "TPM": keys named "<prefix>.<32 lower-case hex digits>" (the hex alone with
// an empty prefix); the store keeps no handle open between calls.
class Adapter final : public hwkey::Adapter {
 public:
  Adapter(std::string prefix, std::shared_ptr<Platform> platform);

  Status Delete(crypto::ByteView handle) override;
  Result<std::shared_ptr<Key>> Generate() override;
  Result<std::shared_ptr<Key>> Load(
      crypto::ByteView handle, const keys::EcdsaPublicKey* expected) override;
  std::string Name() const override { return std::string(kName); }

 private:
  std::string prefix_;
  std::shared_ptr<Platform> platform_;
};

// Whether a TPM 2.0 and its provider can be used; every error wraps
// kErrUnavailable ("no hardware key store: this computer has no TPM", ...).
Status Probe(Platform& platform);

// The public key of an ECCPUBLICBLOB.
Result<keys::EcdsaPublicKey> ParsePublicBlob(crypto::ByteView blob);

}  // namespace qo::hwkey::tpm
