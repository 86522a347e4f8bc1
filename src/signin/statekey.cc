#include "signin/statekey.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string.h>
#include <utility>

#include "base/file.h"
#include "base/strings.h"

namespace qo::statekey {
namespace {

// A key file is 32 bytes; anything much larger is not read, only measured.
constexpr off_t kMaxRead = 4096;

constexpr std::string_view kLockedSessionText =
    "Windows refused to open the qo state key in this session. Sign in to "
    "Windows on this computer with your password. An ssh key alone does not "
    "unlock the key.";
constexpr std::string_view kNoKeychainText =
    "this build of qo cannot reach the macOS keychain";
constexpr std::string_view kNoDpapiText =
    "DPAPI is not available on this system";

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

Result<Key> NewKey() {
  Key key(kKeySize);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(
          Wrap(Error::New(ErrnoText(errno)), "generating the state key"));
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

Status CheckSize(const Key& key) {
  if (key.size() != kKeySize) {
    return Failf("the state key is {} bytes, want {}", key.size(), kKeySize);
  }
  return Ok();
}

std::string ModeString(mode_t mode);

// The refusal of a key file of the wrong kind or mode; a regular file that
// others may reach names the command that mends it.
Error ModeRefusal(const std::string& path, mode_t mode) {
  std::string text =
      fmt::format("the state key {} must be a regular file of mode 0600, not {}",
                  path, ModeString(mode));
  if (S_ISREG(mode)) text += ": run chmod 600 " + path;
  return Error::New(std::move(text));
}

// The whole file, read straight into wiped memory. A missing file is
// kErrNotFound; another failure "reading the state key: %w". With
// `owner_only`, the file must be a regular file (not a link: it is not
// followed) of this user with no permission bit of 0177, as ssh asks of a
// private key; the checks look at the opened file itself.
Result<Key> ReadKeyFile(const std::string& path, bool owner_only = false) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK: a pipe planted in the key's place must not hang the open.
  if (owner_only) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Fail(Error::From(kErrNotFound));
    struct stat lst;
    if (owner_only && err == ELOOP && ::lstat(path.c_str(), &lst) == 0) {
      return Fail(ModeRefusal(path, lst.st_mode));
    }
    return Fail(Wrap(PathError("open", path, err), "reading the state key"));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(PathError("stat", path, err), "reading the state key"));
  }
  if (owner_only) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0177) != 0) {
      ::close(fd);
      return Fail(ModeRefusal(path, st.st_mode));
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return Failf(
          "the state key {} belongs to uid {}, not to this user (uid {})",
          path, st.st_uid, ::geteuid());
    }
  }
  if (S_ISREG(st.st_mode) && st.st_size > kMaxRead) {
    ::close(fd);
    return Failf("the state key is {} bytes, want {}", st.st_size, kKeySize);
  }
  Key data;
  data.reserve(kMaxRead);
  uint8_t chunk[512];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Wipe(chunk, sizeof chunk);
      ::close(fd);
      return Fail(Wrap(PathError("read", path, err), "reading the state key"));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxRead)) {
      // Something that grows while we read it (or is not a plain file).
      Wipe(chunk, sizeof chunk);
      ::close(fd);
      return Failf("the state key is more than {} bytes, want {}", kMaxRead,
                   kKeySize);
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  Wipe(chunk, sizeof chunk);
  ::close(fd);
  return data;
}

Status RemoveKeyFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(
        Wrap(PathError("remove", path, errno), "removing the state key"));
  }
  return Ok();
}

std::string_view AsText(const Key& key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()),
                          key.size());
}

// The mode in its usual ten-character form: the type letters (a dash for
// none) and then rwx for owner, group and others.
std::string ModeString(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  }
  return out;
}

Error DpapiFailure(std::string_view op, Error cause) {
  const WindowsError* win = As<WindowsError>(cause);
  if (win != nullptr && win->code == kWindowsAccessDenied) {
    return Error::WithCause(std::string(kLockedSessionText), std::move(cause))
        .WithPayload(LockedSession{});
  }
  return Wrapf(std::move(cause), "{} the state key with DPAPI", op);
}

}  // namespace

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

// ---- FileKeeper ----

FileKeeper::FileKeeper(std::string path, bool root_only, WritersFunc writers)
    : path_(std::move(path)),
      root_only_(root_only),
      writers_(writers ? std::move(writers)
                       : WritersFunc(fsutil::UntrustedWriters)) {}

Result<Key> FileKeeper::Create() {
  QO_ASSIGN_OR_RETURN(Key key, NewKey());
  std::string path = CleanPath(path_);
  std::string dir = DirOf(path);
  QO_TRY(fsutil::PrivateDir(dir));
  if (root_only_) QO_TRY(RefuseWriters(dir));
  QO_TRY(fsutil::WritePrivateFile(path, AsText(key)));
  return key;
}

Status FileKeeper::Destroy() { return RemoveKeyFile(CleanPath(path_)); }

Result<Key> FileKeeper::Load() {
  if (root_only_) QO_TRY(CheckRootOnly());
  QO_ASSIGN_OR_RETURN(Key key, ReadKeyFile(CleanPath(path_), true));
  QO_TRY(CheckSize(key));
  return key;
}

std::string FileKeeper::Protection() const {
  if (root_only_) return "a 0600 file that only root can reach, " + path_;
  return "a file with an ACL for this user alone, " + path_;
}

Status FileKeeper::CheckRootOnly() const {
  std::string path = CleanPath(path_);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    // No key yet: the folder it will go in must be trusted all the same;
    // the read that follows reports the missing key.
    if (err == ENOENT) return RefuseWriters(DirOf(path));
    return Fail(Wrap(PathError("lstat", path, err), "reading the state key"));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0177) != 0) {
    return Fail(ModeRefusal(path, st.st_mode));
  }
  return RefuseWriters(path);
}

Status FileKeeper::RefuseWriters(const std::string& path) const {
  Result<std::vector<fsutil::Writer>> writers = writers_(path);
  if (!writers) {
    return Fail(Wrap(std::move(writers).error(),
                     "checking who can change the state key"));
  }
  if (writers->empty()) return Ok();
  std::vector<std::string> entries;
  for (const fsutil::Writer& w : *writers) {
    entries.push_back(w.account + " (" + w.path + ")");
  }
  return Failf(
      "the machine identity's state key must be root's alone, and these "
      "accounts can change {}: {}",
      path, Join(entries, ", "));
}

// ---- DpapiKeeper ----

DpapiKeeper::DpapiKeeper(std::string path, DpapiTransform transform)
    : path_(std::move(path)), transform_(std::move(transform)) {}

Result<Key> DpapiKeeper::Transform(std::span<const uint8_t> input,
                                   bool protect) const {
  if (input.empty()) return Failf("empty input");
  if (transform_) return transform_(input, protect);
  return Fail(Error::New(std::string(kNoDpapiText)));
}

Result<Key> DpapiKeeper::Load() {
  QO_ASSIGN_OR_RETURN(Key blob, ReadKeyFile(CleanPath(path_)));
  Result<Key> key = Transform(blob, false);
  if (!key) return Fail(DpapiFailure("opening", std::move(key).error()));
  QO_TRY(CheckSize(*key));
  return std::move(*key);
}

Result<Key> DpapiKeeper::Create() {
  QO_ASSIGN_OR_RETURN(Key key, NewKey());
  Result<Key> blob = Transform(key, true);
  if (!blob) return Fail(DpapiFailure("protecting", std::move(blob).error()));
  std::string path = CleanPath(path_);
  QO_TRY(fsutil::PrivateDir(DirOf(path)));
  QO_TRY(fsutil::WriteFile(path, AsText(*blob), 0600));
  return key;
}

Status DpapiKeeper::Destroy() { return RemoveKeyFile(CleanPath(path_)); }

std::string DpapiKeeper::Protection() const { return "DPAPI, " + path_; }

// ---- KeychainKeeper ----

KeychainKeeper::KeychainKeeper(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

Result<Key> KeychainKeeper::Create() {
  return Fail(Error::New(std::string(kNoKeychainText)));
}
Status KeychainKeeper::Destroy() {
  return Fail(Error::New(std::string(kNoKeychainText)));
}
Result<Key> KeychainKeeper::Load() {
  return Fail(Error::New(std::string(kNoKeychainText)));
}
std::string KeychainKeeper::Protection() const {
  return "unavailable: " + std::string(kNoKeychainText);
}

// ---- Choosing a keeper ----

std::unique_ptr<Keeper> ForOS(std::string_view goos,
                              std::string_view state_dir, bool machine,
                              WritersFunc writers) {
  if (goos == "windows") {
    return std::make_unique<DpapiKeeper>(
        JoinClean(state_dir, "state.key.dpapi"));
  }
  if (machine) {
    return std::make_unique<FileKeeper>(JoinClean(state_dir, "state.key"),
                                        true, std::move(writers));
  }
  if (goos == "darwin") {
    return std::make_unique<KeychainKeeper>("com.quellora.qo",
                                            std::string(state_dir));
  }
  return std::make_unique<FileKeeper>(JoinClean(state_dir, "state.key"));
}

std::unique_ptr<Keeper> StateKeeper(const frame::System& sys,
                                    const scope::Paths& paths) {
  if (paths.state_dir_from_env) {
    return std::make_unique<FileKeeper>(JoinClean(paths.state_dir, "state.key"));
  }
  return ForOS(sys.goos, paths.state_dir, paths.machine,
               sys.untrusted_writers);
}

}  // namespace qo::statekey
