// How the program writes and guards its files and folders.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace qo::fsutil {

// An account that can change a path: the file or folder whose ownership or
// permissions let it, the account's id ("uid:1000" or "gid:27" here; a SID on
// Windows) and its name ("ana", or "group sudo").
struct Writer {
  std::string path;
  std::string sid;
  std::string account;
};

// Replaces `path` atomically with `data` and mode `perm`: a temporary file
// ".<base>.tmp-<random>" in the same folder (created exclusively, mode 0600),
// written, given `perm`, synced, closed and renamed over the target. A
// symbolic link is followed: the file it points to gets the content. The
// temporary file never survives a failure, and a failure leaves the target
// untouched. After a success, temporary files of the same target that a
// killed writer left (that name, a regular file of this user, not a link,
// older than a minute) are removed. Errors: "resolving %s: %w", "creating a temporary file in %s:
// %w", "writing %s: %w", "setting the mode of %s: %w", "syncing %s: %w",
// "closing %s: %w", "replacing %s: %w".
Status WriteFile(std::string_view path, std::string_view data, mode_t perm);
// The same with mode 0600; the temporary file is owner-only from the start.
Status WritePrivateFile(std::string_view path, std::string_view data);
// WritePrivateFile of the pieces one after another, so that an output made
// of views of held input needs no second copy in memory.
Status WritePrivatePieces(std::string_view path,
                          std::span<const std::string_view> pieces);
// WritePrivateFile for files that are the program's own alone: a symbolic
// link at `path` is replaced itself, never followed, so a link planted there
// cannot make the write land on another file.
Status ReplacePrivateFile(std::string_view path, std::string_view data);

// The longest file name that WriteFile can replace: its temporary name is
// "." + the name + ".tmp-" and 16 hexadecimal digits, and must itself fit
// the file system's limit on a name (NAME_MAX, 255 bytes).
inline constexpr size_t kMaxWritableName = NAME_MAX - 1 - 5 - 16;

// Creates the folder and its parents with mode 0700, and forces an existing
// folder of this user back to exactly 0700. An existing folder that others
// share (owned by another account, sticky, or writable by everyone) is
// refused and keeps its mode: "%s is a shared folder (mode drwxrwxrwt, owner
// uid %d): ...". Errors: "creating %s: %w", "checking %s: %w", "setting mode
// 0700 on %s: %w".
Status PrivateDir(std::string_view dir);
// Carried by PrivateDir's refusal of a shared folder.
inline constexpr Sentinel kErrSharedFolder{"the folder is shared"};

// Keeps a copy of a user's file before the program rewrites it: writes `data`
// to "<path>.qo-backup-YYYYMMDD-HHMMSS" (local time of `now`), or that name
// with "-2", "-3", ... when taken; gives the name used.
Result<std::string> Backup(std::string_view path, std::string_view data,
                           Time now);

// Every account other than root that owns, or may write, the file, its
// folder or any folder above it (for the folders above: may replace or remove
// entries), in order from the file up; then the folders that held a symbolic
// link on the way to the file, and the folders above them. A group with write
// permission (mode bits, or a POSIX access list) is reported as the group
// (root's group counts as root), "other" write permission as "everyone"
// (sid "other"); a sticky folder above the file's own lets only its owner
// replace entries. Error: "reading the owner of %s: %w".
Result<std::vector<Writer>> UntrustedWriters(std::string_view file);

}  // namespace qo::fsutil
