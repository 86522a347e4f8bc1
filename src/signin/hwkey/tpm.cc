#include "signin/hwkey/tpm.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/nist.h"

namespace qo::hwkey::tpm {
namespace {

constexpr std::u16string_view kAlgorithm = u"ECDSA_P256";
constexpr std::u16string_view kBlobType = u"ECCPUBLICBLOB";
constexpr size_t kBlobHeader = 8;
constexpr size_t kCoordinate = 32;
constexpr size_t kSignatureSize = 64;

Error NCryptFailure(std::string_view step, uint32_t status) {
  return Errorf("{}: NCrypt status 0x{:08x}", step, status);
}

// "<sentinel>: <cause>", matching both.
Error UnavailableBecause(Error cause) {
  std::string text = fmt::format("{}: {}", kErrUnavailable.text(), cause.Text());
  return Error::WithCause(
      std::move(text), Error::Join({Error::From(kErrUnavailable), std::move(cause)}));
}

Result<std::u16string> Utf16(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Fail(Error::WithCause(
        fmt::format("encoding {}: invalid argument", Quote(text)),
        Error::New("invalid argument")));
  }
  // Key names and the other texts here are ASCII.
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += static_cast<char16_t>(c);
  return out;
}

uint32_t LittleEndian32(crypto::ByteView b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// An open provider, freed when it goes.
class Provider {
 public:
  static Result<Provider> Open(Platform& platform) {
    constexpr std::string_view kStep =
        "opening the Microsoft Platform Crypto Provider";
    if (Status loaded = platform.Load(); !loaded) {
      return Fail(UnavailableBecause(Wrap(std::move(loaded).error(), kStep)));
    }
    uintptr_t handle = 0;
    uint32_t status =
        platform.OpenStorageProvider(&handle, std::u16string(kProvider).c_str(), 0);
    if (status != 0) return Fail(UnavailableBecause(NCryptFailure(kStep, status)));
    return Provider(platform, handle);
  }
  Provider(Provider&& other) noexcept
      : platform_(other.platform_), handle_(std::exchange(other.handle_, 0)) {}
  Provider& operator=(Provider&&) = delete;
  ~Provider() {
    if (handle_ != 0) platform_->FreeObject(handle_);
  }
  uintptr_t get() const { return handle_; }

 private:
  Provider(Platform& platform, uintptr_t handle)
      : platform_(&platform), handle_(handle) {}
  Platform* platform_;
  uintptr_t handle_;
};

// An open key handle, freed when it goes unless released.
class KeyHandle {
 public:
  KeyHandle(Platform& platform, uintptr_t handle)
      : platform_(&platform), handle_(handle) {}
  KeyHandle(KeyHandle&& other) noexcept
      : platform_(other.platform_), handle_(std::exchange(other.handle_, 0)) {}
  KeyHandle& operator=(KeyHandle&&) = delete;
  ~KeyHandle() {
    if (handle_ != 0) platform_->FreeObject(handle_);
  }
  uintptr_t get() const { return handle_; }
  uintptr_t release() { return std::exchange(handle_, 0); }

 private:
  Platform* platform_;
  uintptr_t handle_;
};

Result<KeyHandle> OpenKey(Platform& platform, const Provider& provider,
                          std::string_view name) {
  QO_ASSIGN_OR_RETURN(std::u16string wide, Utf16(name));
  uintptr_t key = 0;
  uint32_t status =
      platform.OpenKey(provider.get(), &key, wide.c_str(), 0, kSilentFlag);
  if (status == kNteBadKeyset) {
    return Fail(Mismatch(fmt::format("the provider has no key {}", name)));
  }
  if (status != 0) return Fail(NCryptFailure(fmt::format("opening key {}", name), status));
  return KeyHandle(platform, key);
}

Result<keys::EcdsaPublicKey> ExportPublic(Platform& platform, uintptr_t key) {
  const std::u16string type(kBlobType);
  uint32_t size = 0;
  uint32_t status = platform.ExportKey(key, type.c_str(), nullptr, 0, &size, kSilentFlag);
  if (status != 0) return Fail(NCryptFailure("sizing the public key", status));
  if (size < kBlobHeader + 2 * kCoordinate) {
    return Failf("the public key blob has {} bytes", size);
  }
  std::vector<uint8_t> blob(size);
  status = platform.ExportKey(key, type.c_str(), blob.data(), size, &size, kSilentFlag);
  if (status != 0) return Fail(NCryptFailure("exporting the public key", status));
  blob.resize(std::min<size_t>(size, blob.size()));
  return ParsePublicBlob(blob);
}

// Deletes a key that was half made; its own failure is not reported.
void Discard(Platform& platform, KeyHandle& key) {
  uintptr_t handle = key.release();
  if (platform.DeleteKey(handle, kSilentFlag) != 0) platform.FreeObject(handle);
}

std::string HandleText(crypto::ByteView handle) {
  return std::string(reinterpret_cast<const char*>(handle.data()), handle.size());
}

class TpmKey final : public Key {
 public:
  TpmKey(std::string name, keys::EcdsaPublicKey pub,
         std::shared_ptr<Platform> platform)
      : name_(std::move(name)), public_(std::move(pub)), platform_(std::move(platform)) {}

  Status Close() override { return Ok(); }
  Result<crypto::SecureBytes> Handle() const override {
    return crypto::SecureBytes(name_.begin(), name_.end());
  }
  const keys::EcdsaPublicKey& PublicKey() const override { return public_; }

  // The TPM draws its own nonce: `random` is not used.
  Result<crypto::Bytes> Sign(crypto::Random&, crypto::ByteView digest,
                             keys::HashId opts) const override {
    QO_TRY(CheckDigest(digest, opts));
    auto raw = SignRaw(digest);
    if (!raw) return Fail(Wrap(std::move(raw).error(), "signing with the TPM"));
    auto der = crypto::EcdsaRawToDer(crypto::NistCurve::kP256, *raw);
    if (!der) return Fail(Wrap(std::move(der).error(), "encoding the TPM signature"));
    return std::move(*der);
  }

 private:
  Result<crypto::Bytes> SignRaw(crypto::ByteView digest) const {
    Platform& platform = *platform_;
    QO_ASSIGN_OR_RETURN(Provider provider, Provider::Open(platform));
    QO_ASSIGN_OR_RETURN(KeyHandle key, OpenKey(platform, provider, name_));
    uint32_t size = 0;
    uint32_t status = platform.SignHash(key.get(), digest.data(),
                                        static_cast<uint32_t>(digest.size()),
                                        nullptr, 0, &size, kSilentFlag);
    if (status != 0) return Fail(NCryptFailure("sizing the signature", status));
    if (size == 0) return Failf("the provider gave no signature size");
    crypto::Bytes signature(size);
    status = platform.SignHash(key.get(), digest.data(),
                               static_cast<uint32_t>(digest.size()),
                               signature.data(), size, &size, kSilentFlag);
    if (status != 0) return Fail(NCryptFailure("signing", status));
    if (size != kSignatureSize || signature.size() < size) {
      return Failf("the signature has {} bytes, not {}", size, kSignatureSize);
    }
    signature.resize(size);
    return signature;
  }

  std::string name_;
  keys::EcdsaPublicKey public_;
  std::shared_ptr<Platform> platform_;
};

class LinuxPlatform final : public Platform {
 public:
  Status Load() override {
    return Fail(Error::New("Linux has no Windows platform crypto provider"));
  }
  // Never reached: Load fails first.
  uint32_t OpenStorageProvider(uintptr_t*, const char16_t*, uint32_t) override { return kUnreached; }
  uint32_t CreatePersistedKey(uintptr_t, uintptr_t*, const char16_t*, const char16_t*, uint32_t, uint32_t) override { return kUnreached; }
  uint32_t FinalizeKey(uintptr_t, uint32_t) override { return kUnreached; }
  uint32_t OpenKey(uintptr_t, uintptr_t*, const char16_t*, uint32_t, uint32_t) override { return kUnreached; }
  uint32_t ExportKey(uintptr_t, const char16_t*, uint8_t*, uint32_t, uint32_t*, uint32_t) override { return kUnreached; }
  uint32_t SignHash(uintptr_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t) override { return kUnreached; }
  uint32_t DeleteKey(uintptr_t, uint32_t) override { return kUnreached; }
  uint32_t FreeObject(uintptr_t) override { return 0; }
  uint32_t GetDeviceInfo(DeviceInfo*) override { return kTbsTpmNotFound; }

 private:
  static constexpr uint32_t kUnreached = 0x80004001;  // E_NOTIMPL
};

}  // namespace

std::shared_ptr<Platform> SystemPlatform() {
  static const std::shared_ptr<Platform> platform = std::make_shared<LinuxPlatform>();
  return platform;
}

Result<keys::EcdsaPublicKey> ParsePublicBlob(crypto::ByteView blob) {
  if (blob.size() < kBlobHeader + 2 * kCoordinate) {
    return Failf("the public key blob has {} bytes", blob.size());
  }
  uint32_t magic = LittleEndian32(blob.subspan(0, 4));
  if (magic != kEcdsaP256PublicMagic) {
    return Failf("the public key blob has magic 0x{:08x}, not a P-256 ECDSA key", magic);
  }
  uint32_t coordinate = LittleEndian32(blob.subspan(4, 4));
  if (coordinate != kCoordinate) {
    return Failf("the public key has {}-byte coordinates", coordinate);
  }
  crypto::Bytes point;
  point.reserve(1 + 2 * kCoordinate);
  point.push_back(0x04);
  point.insert(point.end(), blob.begin() + kBlobHeader,
               blob.begin() + kBlobHeader + 2 * kCoordinate);
  auto pkey = crypto::EcPublicKeyFromPoint(crypto::NistCurve::kP256, point);
  if (!pkey) return Fail(Wrap(std::move(pkey).error(), "parsing the public key"));
  auto pub = keys::EcdsaPublicKey::FromPkey(*pkey);
  if (!pub) return Fail(Wrap(std::move(pub).error(), "parsing the public key"));
  return std::move(*pub);
}

Status Probe(Platform& platform) {
  if (Status loaded = platform.Load(); !loaded) {
    return Fail(UnavailableBecause(Wrap(std::move(loaded).error(), "reading the TPM")));
  }
  DeviceInfo info;
  uint32_t status = platform.GetDeviceInfo(&info);
  if (status == kTbsTpmNotFound) return Fail(Unavailable("this computer has no TPM"));
  if (status == kTbsServiceNotRunning || status == kTbsServiceDisabled) {
    return Fail(Unavailable("the TPM Base Services are not running"));
  }
  if (status != 0) {
    return Fail(UnavailableBecause(
        Wrap(Errorf("TBS status 0x{:08x}", status), "reading the TPM")));
  }
  if (info.tpm_version != kTpmVersion20) return Fail(Unavailable("the TPM is not a TPM 2.0"));
  QO_ASSIGN_OR_RETURN(Provider provider, Provider::Open(platform));
  return Ok();
}

Adapter::Adapter(std::string prefix, std::shared_ptr<Platform> platform)
    : prefix_(std::move(prefix)), platform_(std::move(platform)) {}

Result<std::shared_ptr<Key>> Adapter::Generate() {
  Platform& platform = *platform_;
  auto made = [&]() -> Result<std::shared_ptr<Key>> {
    uint8_t random[16];
    crypto::SystemRandom().Fill(random);
    std::string hex;
    for (uint8_t b : random) hex += fmt::format("{:02x}", b);
    std::string name = prefix_.empty() ? hex : prefix_ + "." + hex;
    QO_ASSIGN_OR_RETURN(std::u16string wide_name, Utf16(name));
    QO_ASSIGN_OR_RETURN(Provider provider, Provider::Open(platform));
    uintptr_t raw = 0;
    uint32_t status = platform.CreatePersistedKey(
        provider.get(), &raw, std::u16string(kAlgorithm).c_str(),
        wide_name.c_str(), 0, 0);
    if (status != 0) return Fail(NCryptFailure("creating key " + name, status));
    KeyHandle key(platform, raw);
    status = platform.FinalizeKey(key.get(), kSilentFlag);
    if (status != 0) {
      Discard(platform, key);
      return Fail(NCryptFailure("finalizing key " + name, status));
    }
    auto pub = ExportPublic(platform, key.get());
    if (!pub) {
      Discard(platform, key);
      return Fail(std::move(pub).error());
    }
    return std::make_shared<TpmKey>(name, std::move(*pub), platform_);
  }();
  if (!made) return Fail(Wrap(std::move(made).error(), "making a TPM key"));
  return made;
}

Result<std::shared_ptr<Key>> Adapter::Load(crypto::ByteView handle,
                                           const keys::EcdsaPublicKey* expected) {
  if (handle.empty()) return Failf("loading a TPM key: empty handle");
  Platform& platform = *platform_;
  std::string name = HandleText(handle);
  auto pub = [&]() -> Result<keys::EcdsaPublicKey> {
    QO_ASSIGN_OR_RETURN(Provider provider, Provider::Open(platform));
    QO_ASSIGN_OR_RETURN(KeyHandle key, OpenKey(platform, provider, name));
    return ExportPublic(platform, key.get());
  }();
  if (!pub) return Fail(Wrap(std::move(pub).error(), "loading a TPM key"));
  QO_TRY(CheckPublic(*pub, expected));
  return std::make_shared<TpmKey>(name, std::move(*pub), platform_);
}

Status Adapter::Delete(crypto::ByteView handle) {
  Platform& platform = *platform_;
  std::string name = HandleText(handle);
  Status deleted = [&]() -> Status {
    QO_ASSIGN_OR_RETURN(Provider provider, Provider::Open(platform));
    Result<KeyHandle> key = OpenKey(platform, provider, name);
    if (!key) {
      // Nothing to delete.
      if (Is(key.error(), kErrKeyMismatch)) return Ok();
      return Fail(std::move(key).error());
    }
    uintptr_t raw = key->release();
    uint32_t status = platform.DeleteKey(raw, kSilentFlag);
    if (status != 0) {
      platform.FreeObject(raw);
      return Fail(NCryptFailure("deleting key " + name, status));
    }
    return Ok();
  }();
  if (!deleted) return Fail(Wrap(std::move(deleted).error(), "deleting a TPM key"));
  return Ok();
}

}  // namespace qo::hwkey::tpm
