/*
 * Turns entry names into file paths and moves values between plaintext and sealed files. A write
 * goes through name check, lock, cipher, sealing, folder creation and file replacement, in that
 * order. A read has two steps, so the file can be fetched without touching the state key and
 * opened later. The cipher is built from the keeper's key on first need and stays cached until
 * Destroy. Operations that touch files or the key lock the mutex themselves, so none of them may
 * be called with it already held.
 */
#include "signin/securestore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/strings.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "frame/fsutil.h"

namespace qo::securestore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "qos1";
// The 4 is the length of kMagic and must change with it; with a 12-byte nonce the sealed bytes
// start at offset 16.
constexpr size_t kHeaderSize = 4 + crypto::AesGcm::kNonceSize;
constexpr std::string_view kSuffix = ".enc";

constexpr std::string_view kKeyGone =
    "the state key is gone but the encrypted state remains: run qo auth "
    "logout --all to start over";

// ^[A-Za-z0-9_][A-Za-z0-9._-]*$ over the whole text.
bool ValidPart(std::string_view part) {
  // Keeps part[0] below in range, and refuses names such as "/x" and "x/".
  if (part.empty()) return false;
  const auto lead = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_';
  };
  if (!lead(part[0])) return false;
  // A slash is not accepted, so "a/b/c", split at its first slash, fails on "b/c". As a leading
  // dot is refused too, no part can be "..", and PathOf cannot climb out of dir_.
  return std::all_of(part.begin() + 1, part.end(), [&](char c) {
    return lead(c) || c == '.' || c == '-';
  });
}

crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()),
                          s.size());
}

// Whether any file at any depth under `dir` is named "*.enc". Links are not
// followed; folders that cannot be read hold none.
bool AnyEntry(const std::string& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(
      dir, fs::directory_options::skip_permission_denied, ec);
  // A folder that does not exist ends here too, so a fresh store counts as empty and may get its
  // key.
  if (ec) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path& path = it->path();
    std::error_code type_ec;
    // A directory does not count whatever its name. If the type cannot be read, is_directory gives
    // false and the name alone decides, which leans towards refusing a new key.
    if (!it->is_directory(type_ec) && HasSuffix(path.filename().string(), kSuffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Store::Store(std::string dir, std::shared_ptr<statekey::Keeper> keeper)
    : dir_(std::move(dir)), keeper_(std::move(keeper)) {}

Status Store::CheckName(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || !ValidPart(name.substr(0, slash)) ||
      !ValidPart(name.substr(slash + 1))) {
    return Failf("invalid state entry name {}", Quote(name));
  }
  // Counts the bytes after the slash: "tickets/abc" has 11 bytes with the slash at 7, which leaves
  // 3.
  if (name.size() - slash - 1 > kMaxNameBytes) {
    return Failf("invalid state entry name {}: its name part is longer than "
                 "{} bytes",
                 Quote(name), kMaxNameBytes);
  }
  return Ok();
}

// Expects a name that CheckName accepts; without a slash, the whole text would become both folder
// and file name.
std::string Store::PathOf(std::string_view name) const {
  size_t slash = name.find('/');
  return dir_ + "/" + std::string(name.substr(0, slash)) + "/" +
         std::string(name.substr(slash + 1)) + std::string(kSuffix);
}

// Call with mu_ held, because this fills aead_. The pointer leads into aead_ and dies when Destroy
// resets it, so use it under the same lock.
Result<const crypto::AesGcm*> Store::Cipher(bool may_create) {
  if (aead_) return &*aead_;
  Result<statekey::Key> key = keeper_->Load();
  if (!key) {
    // Only a missing key may lead to a new one; after any other failure the old key may still
    // exist.
    if (!Is(key.error(), statekey::kErrNotFound)) return Fail(key.error());
    // A new key could not open what the lost one sealed. Tested before may_create, so reads report
    // this cause as well.
    if (AnyEntry(dir_)) return Fail(Error::New(std::string(kKeyGone)));
    if (!may_create) return Fail(key.error());
    key = keeper_->Create();
    if (!key) return Fail(std::move(key).error());
  }
  Result<crypto::AesGcm> aead = crypto::AesGcm::New(*key);
  if (!aead) {
    return Fail(Wrap(std::move(aead).error(), "loading the state key"));
  }
  if (aead->KeySize() != statekey::kKeySize) {
    return Failf("loading the state key: crypto/aes: invalid key size {}",
                 aead->KeySize());
  }
  aead_.emplace(std::move(*aead));
  return &*aead_;
}

Result<crypto::SecureBytes> Store::Open(const crypto::AesGcm& aead,
                                        std::string_view name,
                                        crypto::ByteView file) {
  // The size test comes first because the comparison and both subspans rely on it. A file of
  // exactly 16 bytes passes with an empty sealed part, left to the cipher to judge.
  if (file.size() < kHeaderSize ||
      !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return Failf("{} is not a qo state file", name);
  }
  crypto::ByteView nonce = file.subspan(kMagic.size(), crypto::AesGcm::kNonceSize);
  crypto::ByteView sealed = file.subspan(kHeaderSize);
  Result<crypto::SecureBytes> plain = aead.Open(nonce, sealed, View(name));
  if (!plain) return Failf("the state key does not open {}", name);
  return std::move(*plain);
}

Status Store::PutSealed(std::string_view name, crypto::ByteView plain) {
  QO_TRY(CheckName(name));
  std::lock_guard lock(mu_);
  QO_ASSIGN_OR_RETURN(const crypto::AesGcm* aead, Cipher(true));
  uint8_t nonce[crypto::AesGcm::kNonceSize];
  // GCM must never see a nonce twice under one key, so rewriting the same entry draws a new one
  // too.
  crypto::SystemRandom().Fill(nonce);
  QO_ASSIGN_OR_RETURN(crypto::Bytes sealed, aead->Seal(nonce, plain, View(name)));
  std::string file;
  file.reserve(kHeaderSize + sealed.size());
  file += kMagic;
  file.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  file.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  std::string path = PathOf(name);
  QO_TRY(fsutil::PrivateDir(path.substr(0, path.rfind('/'))));
  // A link planted at the entry's place is replaced, never written through:
  // following it would overwrite the file it points to.
  return fsutil::ReplacePrivateFile(path, file);
}

// Takes no lock, since each step locks mu_ and a std::mutex cannot be locked again by its holder.
Result<crypto::SecureBytes> Store::GetOpened(std::string_view name) {
  QO_ASSIGN_OR_RETURN(std::string file, ReadSealed(name));
  return OpenSealed(name, file);
}

Result<std::string> Store::ReadSealed(std::string_view name) {
  QO_TRY(CheckName(name));
  std::lock_guard lock(mu_);
  std::string path = PathOf(name);
  Result<std::string> file = ReadFile(path);
  if (!file) {
    // Covers a missing kind folder as well. Absence carries no EntryFault, which lets callers tell
    // it from damage.
    if (ErrnoOf(file.error()) == ENOENT) return Fail(Error::From(kErrNotFound));
    return Fail(Wrapf(std::move(file).error(), "reading {}", name)
                    .WithPayload(EntryFault{path}));
  }
  return file;
}

Result<crypto::SecureBytes> Store::OpenSealed(std::string_view name,
                                              std::string_view file) {
  QO_TRY(CheckName(name));
  std::lock_guard lock(mu_);
  // False, because a key made now could not open an existing file.
  QO_ASSIGN_OR_RETURN(const crypto::AesGcm* aead, Cipher(false));
  Result<crypto::SecureBytes> opened = Open(*aead, name, View(file));
  if (!opened) return Fail(opened.error().WithPayload(EntryFault{PathOf(name)}));
  return opened;
}

Status Store::Delete(std::string_view name) {
  QO_TRY(CheckName(name));
  std::lock_guard lock(mu_);
  std::string path = PathOf(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrapf(PathError("remove", path, errno), "removing {}", name));
  }
  return Ok();
}

Result<std::vector<std::string>> Store::List(std::string_view kind) {
  // CheckName is not involved here, so the kind is checked alone before it becomes part of a path.
  if (!ValidPart(kind)) return Failf("invalid kind {}", Quote(kind));
  std::lock_guard lock(mu_);
  std::string folder = dir_ + "/" + std::string(kind);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return Fail(Wrapf(PathError("open", folder, ec.value()), "listing {}", kind));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return Fail(
          Wrapf(PathError("readdirent", folder, ec.value()), "listing {}", kind));
    }
    std::error_code type_ec;
    // The entry itself, a link not followed.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    std::string file = it->path().filename().string();
    if (!HasSuffix(file, kSuffix)) continue;
    // Gives the bare name part, "a" for "a.enc"; callers put the kind and a slash in front before
    // passing it to Get.
    names.push_back(file.substr(0, file.size() - kSuffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status Store::Destroy() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // remove_all removes links themselves and never what they point to.
  fs::remove_all(dir_, ec);
  // The folder goes before the key: if removal fails, the cipher and key remain and leftover
  // entries can still be opened.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Wrapf(PathError("unlinkat", dir_, ec.value()), "removing {}", dir_));
  }
  // Without this, later writes would still be sealed under the destroyed key.
  aead_.reset();
  return keeper_->Destroy();
}

}  // namespace qo::securestore
