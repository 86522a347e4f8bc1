#include "frame/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/exec.h"

namespace qo::fsutil {
namespace {


// Go's filepath.Dir and filepath.Base.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The file a path finally names: symbolic links followed, also a link whose
// target does not exist yet (the content goes there, and the link stays). A
// path that does not exist is kept as it is.
Result<std::string> Resolve(std::string path) {
  for (int hops = 0;; ++hops) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) != nullptr) return std::string(buffer);
    int err = errno;
    if (err != ENOENT) return Fail(PathError("realpath", path, err));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hops >= 40) return Fail(PathError("realpath", path, ELOOP));
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    if (n < 0) return Fail(PathError("readlink", path, errno));
    std::string target(buffer, static_cast<size_t>(n));
    path = target[0] == '/' ? target : JoinPath(DirOf(path), target);
  }
}

std::string RandomPart() {
  uint8_t bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel source: the name only needs to differ from its
      // neighbours, which the exclusive creation checks anyway.
      uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^
                     static_cast<uint64_t>(clock());
      std::memcpy(bytes, &mix, sizeof bytes);
      break;
    }
    got += static_cast<size_t>(n);
  }
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return fmt::format("{:016x}", value);
}

struct TempFile {
  int fd = -1;
  std::string name;
};

// A new file "." + base + ".tmp-<random>" in `dir`, created exclusively and
// owner-only from the start.
Result<TempFile> CreateTemp(const std::string& dir, const std::string& base) {
  std::string prefix = JoinPath(dir, "." + base + ".tmp-");
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = prefix + RandomPart();
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno == EINTR || errno == EEXIST) continue;
    return Fail(PathError("createtemp", prefix + "*", errno));
  }
  return Fail(PathError("createtemp", prefix + "*", EEXIST));
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Temporary files of `base` that a killed writer left in `dir`: the exact
// name CreateTemp gives, a regular file (links are never followed) owned by
// this process's user and older than a minute, so that a writer still at
// work keeps its own. Best effort: what cannot be read or removed stays.
void RemoveStaleTemps(const std::string& dir, const std::string& base) {
  constexpr int64_t kStaleSeconds = 60;
  const std::string prefix = "." + base + ".tmp-";
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = fdopendir(dir_fd);
  if (listing == nullptr) {
    close(dir_fd);
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::Real().Now().time_since_epoch())
                          .count();
  const uid_t self = geteuid();
  while (const dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) {
      continue;
    }
    std::string_view random = name.substr(prefix.size());
    if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != self ||
        now - static_cast<int64_t>(st.st_mtime) < kStaleSeconds) {
      continue;
    }
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

Status AtomicWrite(std::string_view path,
                   std::span<const std::string_view> pieces, mode_t perm,
                   bool follow = true) {
  Result<std::string> resolved =
      follow ? Resolve(std::string(path)) : Result<std::string>(std::string(path));
  if (!resolved) return Fail(Wrapf(resolved.error(), "resolving {}", path));
  const std::string& target = *resolved;
  std::string dir = DirOf(target);
  Result<TempFile> created = CreateTemp(dir, BaseOf(target));
  if (!created) {
    return Fail(Wrapf(std::move(created).error(),
                      "creating a temporary file in {}", dir));
  }
  TempFile temp = std::move(*created);
  // From here on the temporary name goes on every way out; after the rename
  // nothing is left under it.
  struct Remover {
    const std::string& name;
    bool renamed = false;
    ~Remover() {
      if (!renamed) unlink(name.c_str());
    }
  } remover{temp.name};
  auto fail_open = [&](std::string_view op, std::string_view what, int err) {
    close(temp.fd);
    return Fail(Wrapf(PathError(op, temp.name, err), "{} {}", what, temp.name));
  };
  for (std::string_view piece : pieces) {
    if (int err = WriteAll(temp.fd, piece)) {
      return fail_open("write", "writing", err);
    }
  }
  if (fchmod(temp.fd, perm & 07777) != 0) {
    return fail_open("chmod", "setting the mode of", errno);
  }
  if (fsync(temp.fd) != 0) return fail_open("sync", "syncing", errno);
  if (close(temp.fd) != 0 && errno != EINTR) {
    return Fail(
        Wrapf(PathError("close", temp.name, errno), "closing {}", temp.name));
  }
  if (rename(temp.name.c_str(), target.c_str()) != 0) {
    int err = errno;
    return Fail(Wrapf(
        Errorf("rename {} {}: {}", temp.name, target, ErrnoText(err))
            .WithPayload(std::error_code(err, std::generic_category())),
        "replacing {}", target));
  }
  remover.renamed = true;
  RemoveStaleTemps(dir, BaseOf(target));
  return Ok();
}

// --- Who can change a path ---------------------------------------------------

// What the path is to the file being checked.
enum class Role {
  kFile,      // the file itself: writing it changes it
  kFolder,    // holds the file or a link to it: adding or replacing entries
  kAncestor,  // above those: renaming or removing entries
};

struct Check {
  std::string path;
  Role role;
};

std::string UserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
  passwd entry, *found = nullptr;
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_name == nullptr) return std::to_string(uid);
  return found->pw_name;
}

std::string GroupName(gid_t gid) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
  group entry, *found = nullptr;
  while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->gr_name == nullptr) return std::to_string(gid);
  return found->gr_name;
}

// The write grants of a POSIX access ACL beyond its owner: the named users,
// the owning and the named groups (each as limited by the mask), and others.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;  // the owning group included when it may write
  bool group_obj = false;
  bool other = false;
};

// Reads the access ACL of `path` (not following a link); nullopt when the
// path has none beyond its mode bits.
std::optional<AclWriters> ReadAcl(const std::string& path) {
  std::vector<uint8_t> buffer(1024);
  ssize_t n;
  while (true) {
    n = lgetxattr(path.c_str(), "system.posix_acl_access", buffer.data(),
                  buffer.size());
    if (n >= 0 || errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 4);
  }
  // The kernel's form: a 4-byte version 2, then entries of a 16-bit tag, a
  // 16-bit permission set and a 32-bit id, all little-endian.
  if (n < 4) return std::nullopt;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(buffer[at] | (buffer[at + 1] << 8));
  };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(buffer[at]) |
           (static_cast<uint32_t>(buffer[at + 1]) << 8) |
           (static_cast<uint32_t>(buffer[at + 2]) << 16) |
           (static_cast<uint32_t>(buffer[at + 3]) << 24);
  };
  if (u32(0) != 2) return std::nullopt;
  constexpr uint16_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                     kMask = 0x10, kOther = 0x20, kWrite = 0x02;
  size_t size = static_cast<size_t>(n);
  uint16_t mask = 0x07;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    if (u16(at) == kMask) mask = u16(at + 2);
  }
  AclWriters acl;
  for (size_t at = 4; at + 8 <= size; at += 8) {
    uint16_t tag = u16(at), perm = u16(at + 2);
    uint32_t id = u32(at + 4);
    bool writes = (perm & mask & kWrite) != 0;
    if (tag == kUser && writes) acl.users.push_back(id);
    if (tag == kGroupObj && writes) acl.group_obj = true;
    if (tag == kGroup && writes) acl.groups.push_back(id);
    if (tag == kOther && (perm & kWrite)) acl.other = true;
  }
  return acl;
}

class WriterList {
 public:
  void AddUser(const std::string& path, uid_t uid) {
    if (uid == 0) return;
    Add(path, fmt::format("uid:{}", uid), UserName(uid));
  }
  void AddGroup(const std::string& path, gid_t gid) {
    if (gid == 0) return;
    Add(path, fmt::format("gid:{}", gid), "group " + GroupName(gid));
  }
  void AddEveryone(const std::string& path) { Add(path, "other", "everyone"); }
  std::vector<Writer> Take() { return std::move(writers_); }

 private:
  void Add(const std::string& path, std::string sid, std::string account) {
    for (const Writer& w : writers_) {
      if (w.path == path && w.sid == sid) return;
    }
    writers_.push_back({path, std::move(sid), std::move(account)});
  }
  std::vector<Writer> writers_;
};

// The folders from `dir` up to "/", in that order.
std::vector<std::string> FoldersUp(std::string dir) {
  std::vector<std::string> out;
  while (true) {
    out.push_back(dir);
    std::string parent = DirOf(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return out;
}

// Walks `file` component by component as the kernel does, following links,
// and gives the final path and the real folders that held a link on the way
// (whoever may change those folders may point the path elsewhere).
Result<std::string> WalkLinks(std::string_view file,
                              std::vector<std::string>* link_folders) {
  std::string start(file);
  if (start.empty() || start[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(Wrapf(PathError("getwd", ".", errno),
                        "reading the owner of {}", file));
    }
    start = JoinPath(cwd, start);
  }
  std::deque<std::string> rest;
  for (std::string& part : Split(start, "/")) {
    if (!part.empty()) rest.push_back(std::move(part));
  }
  std::string resolved = "/";
  int hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      resolved = DirOf(resolved);
      continue;
    }
    std::string next = JoinPath(resolved, part);
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      return Fail(Wrapf(PathError("lstat", next, errno),
                        "reading the owner of {}", next));
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > 40) {
      return Fail(Wrapf(PathError("lstat", next, ELOOP),
                        "reading the owner of {}", next));
    }
    link_folders->push_back(resolved);
    char buffer[PATH_MAX];
    ssize_t n = readlink(next.c_str(), buffer, sizeof buffer);
    if (n < 0) {
      return Fail(Wrapf(PathError("readlink", next, errno),
                        "reading the owner of {}", next));
    }
    std::string_view target(buffer, static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') resolved = "/";
    std::vector<std::string> parts = Split(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) rest.push_front(std::move(*it));
    }
  }
  return resolved;
}

}  // namespace

Status WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  return AtomicWrite(path, {&data, 1}, perm);
}

Status WritePrivateFile(std::string_view path, std::string_view data) {
  return AtomicWrite(path, {&data, 1}, 0600);
}

Status WritePrivatePieces(std::string_view path,
                          std::span<const std::string_view> pieces) {
  return AtomicWrite(path, pieces, 0600);
}

Status ReplacePrivateFile(std::string_view path, std::string_view data) {
  return AtomicWrite(path, {&data, 1}, 0600, /*follow=*/false);
}

namespace {

// A folder's mode as ls shows it (drwxrwxrwt).
std::string LsMode(mode_t mode) {
  std::string text = S_ISDIR(mode) ? "d" : "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    text += (mode & (0400 >> i)) ? letters[i] : '-';
  }
  if (mode & S_ISUID) text[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) text[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) text[9] = (mode & S_IXOTH) ? 't' : 'T';
  return text;
}

}  // namespace

Status PrivateDir(std::string_view dir) {
  std::string path(dir);
  bool created = false;
  // Create each missing folder from the top, owner-only.
  std::vector<std::string> chain = FoldersUp(CleanPath(path));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& folder = *it;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Fail(
            Wrapf(PathError("mkdir", folder, ENOTDIR), "creating {}", dir));
      }
      continue;
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
      int err = errno;
      if (err == EEXIST && stat(folder.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        continue;
      }
      return Fail(Wrapf(PathError("mkdir", folder, err), "creating {}", dir));
    }
    // The umask may have taken bits away; a folder we made is exactly 0700.
    chmod(folder.c_str(), 0700);
    created = true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Fail(Wrapf(PathError("stat", path, errno), "checking {}", dir));
  }
  if ((st.st_mode & 0777) == 0700) return Ok();
  // A folder that others share (another account's, a sticky one such as
  // /tmp, one everyone may write) keeps its mode: making it private would
  // lock them out, and qo's files have no place in it.
  if (!created && (st.st_uid != geteuid() || (st.st_mode & S_ISVTX) != 0 ||
                   (st.st_mode & S_IWOTH) != 0)) {
    return Fail(Error::WithCause(
        fmt::format("{} is a shared folder (mode {}, owner uid {}): qo keeps "
                    "its files only in a folder of its own; name a new or "
                    "private folder instead",
                    dir, LsMode(st.st_mode), st.st_uid),
        Error::From(kErrSharedFolder)));
  }
  if (chmod(path.c_str(), 0700) != 0) {
    return Fail(
        Wrapf(PathError("chmod", path, errno), "setting mode 0700 on {}", dir));
  }
  return Ok();
}

Result<std::string> Backup(std::string_view path, std::string_view data,
                           Time now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  time_t t = static_cast<time_t>(seconds.time_since_epoch().count());
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) gmtime_r(&t, &local);
  std::string base = CleanPath(
      fmt::format("{}.qo-backup-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path,
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec));
  std::string name = base;
  int fd = -1;
  for (int n = 2;; ++n) {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST || n > 100000) {
      return Fail(
          Wrapf(PathError("open", name, err), "creating the backup {}", name));
    }
    name = fmt::format("{}-{}", base, n);
  }
  if (int err = WriteAll(fd, data)) {
    close(fd);
    return Fail(
        Wrapf(PathError("write", name, err), "writing the backup {}", name));
  }
  if (close(fd) != 0 && errno != EINTR) {
    return Fail(
        Wrapf(PathError("close", name, errno), "closing the backup {}", name));
  }
  return name;
}

Result<std::vector<Writer>> UntrustedWriters(std::string_view file) {
  std::vector<std::string> link_folders;
  QO_ASSIGN_OR_RETURN(std::string resolved, WalkLinks(file, &link_folders));

  // The file, its folder, the folders above; then the folders that held a
  // link on the way and theirs, each path once with its strictest role.
  std::vector<Check> checks = {{resolved, Role::kFile}};
  auto add_chain = [&checks](const std::string& folder) {
    bool first = true;
    for (std::string& path : FoldersUp(folder)) {
      Role role = first ? Role::kFolder : Role::kAncestor;
      first = false;
      bool seen = false;
      for (Check& check : checks) {
        if (check.path != path) continue;
        seen = true;
        if (role == Role::kFolder && check.role == Role::kAncestor) {
          check.role = Role::kFolder;
        }
      }
      if (!seen) checks.push_back({std::move(path), role});
    }
  };
  if (resolved != "/") add_chain(DirOf(resolved));
  for (const std::string& folder : link_folders) add_chain(folder);

  WriterList writers;
  for (const Check& check : checks) {
    struct stat st;
    if (lstat(check.path.c_str(), &st) != 0) {
      return Fail(Wrapf(PathError("lstat", check.path, errno),
                        "reading the owner of {}", check.path));
    }
    // An owner can always change the mode, and so everything else.
    writers.AddUser(check.path, st.st_uid);
    // In a sticky folder only an entry's owner may rename or remove it; the
    // entries on the way are checked for their own owners.
    bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (check.role == Role::kAncestor && sticky) continue;
    std::optional<AclWriters> acl;
    if (!S_ISLNK(st.st_mode)) acl = ReadAcl(check.path);
    if (acl) {
      for (uid_t uid : acl->users) writers.AddUser(check.path, uid);
      if (acl->group_obj) writers.AddGroup(check.path, st.st_gid);
      for (gid_t gid : acl->groups) writers.AddGroup(check.path, gid);
      if (acl->other) writers.AddEveryone(check.path);
    } else {
      if (st.st_mode & S_IWGRP) writers.AddGroup(check.path, st.st_gid);
      if (st.st_mode & S_IWOTH) writers.AddEveryone(check.path);
    }
  }
  return writers.Take();
}

}  // namespace qo::fsutil
