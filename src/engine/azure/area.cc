/*
 * Keeps the JWT of each Azure sign-in as a private file in one token folder, with a matching entry
 * in the store, and deletes the file once its session ends. Save writes the file, then the entry,
 * then runs Sweep. Sweep deletes what no unexpired entry claims and has Arm set a timer for the
 * next expiry, which leads back to Sweep through ExpireTokens. The lock mu_ covers changes to
 * files and entries together, while timer_mu_ guards only the timer and the stopped flag. Callers
 * of Sweep and LiveLocked must already hold mu_.
 */
#include "engine/azure/area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/timer_queue.h"
#include "engine/engine.h"
#include "frame/fsutil.h"
#include "frame/scope.h"
#include "integrations/oidcappclient.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::engine::azure {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

// The longest pause before another sweep when the last one failed or left a file behind.
constexpr Duration kRetryEvery = std::chrono::seconds(30);
// The pauses between renames double from 50 to 1600 milliseconds: six waits, 3.15 seconds in all,
// around seven attempts.
constexpr Duration kFirstWait = std::chrono::milliseconds(50);
constexpr Duration kLongestWait = std::chrono::milliseconds(1600);

// The mark of an atomic write whose last step, the rename, failed.
struct RenameFailed {};

// Lower-cased like the file name in TokenFile, so a profile's entry and its file stay paired
// whatever the spelling.
std::string EntryName(std::string_view profile) {
  return std::string(kKind) + "/" + ToLowerAscii(profile);
}

Json ToJson(const AzureEntry& e) {
  Json j = Json::object();
  j["profile"] = e.profile;
  j["account_id"] = e.account_id;
  j["account_name"] = e.account_name;
  j["vault_id"] = e.vault_id;
  j["app_id"] = e.app_id;
  j["tenant_id"] = e.tenant_id;
  j["client_id"] = e.client_id;
  // Rounding down means the stored expiry can be up to a second early but not late: 12:00:00.7 is
  // kept as 12:00:00.
  j["expires_at"] = FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(e.expires_at));
  return j;
}

// Stricter than a plain lookup: an absent or null text stays empty, but a value of another type
// fails the whole entry. An expiry is required, because a default one marks an unreadable entry
// elsewhere in this code.
Result<AzureEntry> FromJson(const Json& j) {
  if (!j.is_object()) return Failf("the entry is not a JSON object");
  AzureEntry e;
  auto text = [&](std::string_view key, std::string& out) -> Status {
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("the entry's {} is not a text", key);
    out = it->get<std::string>();
    return Ok();
  };
  QO_TRY(text("profile", e.profile));
  QO_TRY(text("account_id", e.account_id));
  QO_TRY(text("account_name", e.account_name));
  QO_TRY(text("vault_id", e.vault_id));
  QO_TRY(text("app_id", e.app_id));
  QO_TRY(text("tenant_id", e.tenant_id));
  QO_TRY(text("client_id", e.client_id));
  std::string expires;
  QO_TRY(text("expires_at", expires));
  if (expires.empty()) return Failf("the entry has no expiry");
  QO_ASSIGN_OR_RETURN(e.expires_at, ParseRFC3339(expires));
  return e;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash when the file sits in the root: "/x" gives "/", while "/a/b" gives "/a".
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// Puts the blocked file both in the message and in the error's payload. Save takes the payload out
// again to add the command that WriteToken could not know.
Error BlockedError(BlockedTokenFile blocked) {
  std::string text = fmt::format(
      "the token file {} can't be written: {}. Close the program that has the "
      "file open, then run {}",
      blocked.path, SystemReason(blocked.cause), blocked.next);
  // Copied first, because blocked itself is moved into the payload below.
  Error cause = blocked.cause;
  return Error::WithCause(std::move(text), std::move(cause))
      .WithPayload(std::move(blocked));
}

Status RealRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", to, errno));
  }
  return Ok();
}

Status RealRemove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // Saved before rmdir, which may overwrite errno; the error reported is that of the first
    // attempt.
    int err = errno;
    // A folder left in a file's place goes too.
    if (err == EISDIR || err == EPERM) {
      // Systems differ in the code unlink gives for a folder, so both are accepted. Only an empty
      // folder can go this way.
      if (::rmdir(path.c_str()) == 0) return Ok();
    }
    return Fail(PathError("remove", path, err));
  }
  return Ok();
}

// One write may take only part of the data, so the rest is sent in further rounds. A call
// interrupted by a signal is repeated.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The in-place write neither follows a link nor keeps a wider mode.
Status RealWriteInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", path, EINVAL));
  // The mode given to open counts only for a new file, so an existing one is narrowed here, before
  // the token is written.
  if (::fchmod(fd, 0600) != 0) return Fail(PathError("chmod", path, errno));
  return WriteAll(fd, data, path);
}

Result<std::vector<std::string>> RealList(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  // A null from readdir means either the end or a failure, and only errno tells them apart. It has
  // to be zero beforehand and copied before closedir can change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  return names;
}

}  // namespace

Files Files::Real() {
  return Files{RealRename, RealRemove, RealWriteInPlace, RealList};
}

// Prefers the system's text for the errno and falls back to the error's own. The final full stop
// is dropped because BlockedError puts the text in the middle of a sentence.
std::string SystemReason(const Error& error) {
  int err = ErrnoOf(error);
  std::string text = err != 0 ? ErrnoText(err) : error.Text();
  if (HasSuffix(text, ".")) text.pop_back();
  return text;
}

// Empties a file that could not be deleted, so that the name remains but the JWT does not. An
// empty file already counts as erased; a link, a folder or a missing file gives false.
bool EraseToken(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  // Without O_NONBLOCK, opening a pipe that has no reader would hang the sweep.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The path may have changed between lstat and open, so the open file itself is checked before it
  // is cut to zero.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return ok;
}

Area::Area(Options options) : opts_(std::move(options)) {
  Files real = Files::Real();
  // Each operation is filled in on its own, so a caller can replace one and keep the real others.
  if (!opts_.files.rename) opts_.files.rename = real.rename;
  if (!opts_.files.remove) opts_.files.remove = real.remove;
  if (!opts_.files.write_in_place) opts_.files.write_in_place = real.write_in_place;
  if (!opts_.files.list) opts_.files.list = real.list;
  if (!opts_.log) opts_.log = logging::Discard();
}

Area::~Area() { Stop(); }

// May be called more than once, as the destructor also calls it: a second call finds nothing to
// disarm. The flag stays set, so Arm sets no further timer.
void Area::Stop() {
  std::function<void()> disarm;
  {
    std::lock_guard lock(timer_mu_);
    stopped_ = true;
    disarm = std::move(disarm_);
    // A moved-from function has no defined content, so it is cleared explicitly.
    disarm_ = nullptr;
  }
  // Called without the lock, since the timer's callback takes timer_mu_ too and a disarm that
  // waits for it would never return.
  if (disarm) disarm();
}

std::string Area::Command(std::string_view words) const {
  return scope::Command(opts_.machine, words);
}

// Lower-cased so that the base name can be compared exactly in DeleteTokenFiles.
std::string Area::TokenFile(std::string_view profile) const {
  return opts_.token_dir + "/" + ToLowerAscii(profile) + ".jwt";
}

// The token file's path is worked out from the profile each time and is not stored in the entry.
v1::AzureSession Area::Proto(const AzureEntry& e) const {
  v1::AzureSession s;
  s.set_profile(e.profile);
  s.set_account(e.account_name);
  s.set_tenant_id(e.tenant_id);
  s.set_client_id(e.client_id);
  s.set_token_file(TokenFile(e.profile));
  *s.mutable_expires_at() = TimestampOf(e.expires_at);
  return s;
}

Status Area::MakeTokenDir() { return fsutil::PrivateDir(opts_.token_dir); }

// Writes a temporary file beside the target and renames it over, so a reader finds the old token
// or the new one, not half of each. The flag is set only when the rename itself fails and is not
// cleared here; the caller starts it at false.
Status Area::WriteAtomic(const std::string& path, std::string_view jwt,
                         bool* rename_failed) {
  std::string dir = DirName(path);
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Failf("creating a temporary file in {}: no random bytes", dir);
  }
  // The same folder keeps the rename within one filesystem. For "dev.jwt" the name is
  // ".dev.jwt.tmp-" and 16 hex digits. One left by a crash matches no live session, so a later
  // sweep deletes it.
  std::string tmp = dir + "/." + BaseName(path) + ".tmp-" +
                    HexEncode(std::string_view(reinterpret_cast<char*>(random),
                                               sizeof random));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    return Fail(Wrapf(PathError("open", tmp, errno), "creating a temporary file in {}",
                      dir));
  }
  // For failures once the temporary file exists; it takes the file away before passing the error
  // on.
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  Status written = WriteAll(fd, jwt, tmp);
  if (!written) {
    ::close(fd);
    return fail(Wrapf(std::move(written).error(), "writing {}", path));
  }
  if (::fchmod(fd, 0600) != 0) {
    // The error is built before close, which could change errno.
    Error e = Wrapf(PathError("chmod", tmp, errno), "setting the mode of {}", path);
    ::close(fd);
    return fail(std::move(e));
  }
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    Error e = Wrapf(PathError("sync", tmp, errno), "syncing {}", path);
    ::close(fd);
    return fail(std::move(e));
  }
  // A delayed write error can show up only at close. The descriptor is not closed a second time
  // when this fails.
  if (::close(fd) != 0) {
    return fail(Wrapf(PathError("close", tmp, errno), "closing {}", path));
  }
  // The rename replaces the name itself: a link there is replaced, its
  // target untouched.
  Status renamed = opts_.files.rename(tmp, path);
  if (!renamed) {
    *rename_failed = true;
    return fail(Wrapf(std::move(renamed).error(), "replacing {}", path));
  }
  return Ok();
}

// Retries only a failed rename, which another program can cause by holding the file, then falls
// back to writing in place.
Status Area::WriteToken(const Context& ctx, const std::string& path,
                        std::string_view jwt) {
  // A command that stops waiting must not cut the retries short.
  Context kept = WithoutCancel(ctx);
  Duration wait = kFirstWait;
  for (;;) {
    bool rename_failed = false;
    Status written = WriteAtomic(path, jwt, &rename_failed);
    // Covers success and also errors before the rename, such as a full disk, which waiting for the
    // target would not cure.
    if (!rename_failed) return written;
    // After the 1600 millisecond wait the value is 3200, so the seventh failed rename ends the
    // loop.
    if (wait > kLongestWait) break;
    QO_TRY(opts_.sleep(kept, wait));
    wait *= 2;
  }
  // The last resort, because a reader can catch the file half written.
  Status in_place = opts_.files.write_in_place(path, jwt);
  if (in_place) return Ok();
  // The next command is left empty for Save, which knows the ticket and the profile.
  return Fail(BlockedError(BlockedTokenFile{path, std::move(in_place).error(), ""}));
}

// Checks the token before touching the disk, then writes file, entry and timer in that order. A
// failure at the store takes the file back, so that no token is left without an entry.
Result<v1::AzureSession> Area::Save(const Context& ctx, const tickets::Pending& ticket,
                                    std::string_view plain) {
  cav1::SignInAppResult result;
  // The parser takes its length as an int, so larger input is refused before the cast.
  if (plain.size() > static_cast<size_t>(INT32_MAX) ||
      !result.ParseFromArray(plain.data(), static_cast<int>(plain.size()))) {
    return Failf("decoding the sign-in: the bytes are not an encoded {}",
                 result.GetTypeName());
  }
  std::string jwt = result.has_oidc() ? result.oidc().token() : std::string();
  // Clears the local copy of the JWT on each return from here on. OPENSSL_cleanse is used because
  // a plain memset just before destruction may be optimised away.
  struct Wipe {
    std::string& s;
    ~Wipe() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe_jwt{jwt};
  Result<oidcappclient::Claims> claims = oidcappclient::ParseClaims(jwt);
  if (!claims) return Fail(Wrap(std::move(claims).error(), "reading the app's JWT"));
  Result<Time> exp = oidcappclient::ExpTime(claims->exp);
  if (!exp) return Fail(Wrap(std::move(exp).error(), "reading the app's JWT"));
  if (!ticket.azure) return Failf("the ticket is not an Azure sign-in");
  const tickets::AzureAction& action = *ticket.azure;
  AzureEntry entry;
  entry.profile = action.profile;
  entry.app_id = action.app_id;
  entry.tenant_id = action.tenant_id;
  entry.client_id = action.client_id;
  entry.account_id = ticket.account_id;
  entry.account_name = ticket.account_name;
  entry.vault_id = ticket.vault_id;
  entry.expires_at = *exp;
  std::string login = Command(fmt::format("azure login {}", entry.profile));
  // Shared by the checks before and after the write, so both give the same advice.
  auto expired = [&] {
    return Error::WithCause(
        fmt::format("{}: run {} again", kErrJWTExpired.text(), login),
        Error::From(kErrJWTExpired));
  };
  if (opts_.now() >= entry.expires_at) return Fail(expired());
  // Held from the write to the end of the sweep. Otherwise a timer sweep between the write and the
  // store's Put would find a file without an entry and delete it.
  std::lock_guard lock(mu_);
  QO_TRY(MakeTokenDir());
  std::string path = TokenFile(entry.profile);
  Status written = WriteToken(ctx, path, jwt);
  if (!written) {
    const BlockedTokenFile* blocked = As<BlockedTokenFile>(written.error());
    if (blocked == nullptr) return Fail(std::move(written).error());
    // Copied so that the command can be filled in: a login with " --force" when there is no
    // ticket, or watching the ticket when there is one.
    BlockedTokenFile again = *blocked;
    // " --machine" goes before " --force".
    again.next = ticket.id.empty()
                     ? Command(fmt::format("azure login {}", entry.profile)) + " --force"
                     : scope::TicketCommand(opts_.machine, "vault ticket watch {ticket}",
                                            ticket.id);
    return Fail(BlockedError(std::move(again)));
  }
  // The rename retries can take over three seconds, long enough for a short-lived token to expire
  // meanwhile.
  if (opts_.now() >= entry.expires_at) {
    (void)opts_.files.remove(path);
    return Fail(expired());
  }
  Status put = opts_.store->Put(EntryName(entry.profile), ToJson(entry));
  if (!put) {
    (void)opts_.files.remove(path);
    return Fail(std::move(put).error());
  }
  // Also sets the timer for the new expiry. A failure is only logged, since the new session is
  // already complete.
  Result<std::vector<v1::UndeletedTokenFile>> swept = Sweep();
  if (!swept) {
    opts_.log->Error("deleting the expired azure token files failed",
                     {{"error", swept.error()}});
  }
  opts_.log->Info("azure token file written",
                  {{"profile", entry.profile},
                   {"expires", FormatRFC3339(entry.expires_at)}});
  return Proto(entry);
}

// A session is live only if its entry reads, its expiry lies ahead and its token file exists. An
// absent entry is normal and stays silent; an unreadable entry or a missing file is logged.
std::optional<AzureEntry> Area::LiveLocked(std::string_view profile) {
  Result<Json> json = opts_.store->Get(EntryName(profile));
  if (!json) {
    if (!opts_.store->NotFound(json.error())) {
      opts_.log->Warn("an Azure session is not usable", {{"error", json.error()}});
    }
    return std::nullopt;
  }
  Result<AzureEntry> entry = FromJson(*json);
  if (!entry) {
    opts_.log->Warn("an Azure session is not usable", {{"error", entry.error()}});
    return std::nullopt;
  }
  if (opts_.now() >= entry->expires_at) return std::nullopt;
  struct stat st {};
  std::string path = TokenFile(entry->profile);
  if (::stat(path.c_str(), &st) != 0) {
    opts_.log->Warn("an Azure session is not usable",
                    {{"error", PathError("stat", path, errno)}});
    return std::nullopt;
  }
  entry->session = Proto(*entry);
  return std::move(*entry);
}

std::optional<AzureEntry> Area::Live(std::string_view profile) {
  std::lock_guard lock(mu_);
  return LiveLocked(profile);
}

Result<v1::AzureSession> Area::Session(const v1::GetAzureSessionRequest& request,
                                       std::string_view account_id) {
  std::string login = Command(fmt::format("azure login {}", request.profile()));
  std::optional<AzureEntry> live = Live(request.profile());
  if (!live) {
    return Fail(Error::Rpc(Code::kNotFound,
                           fmt::format("no Azure session for profile {}: run {}",
                                       request.profile(), login)));
  }
  // The lookup ignores case but this comparison does not: a session saved as "Dev" is found for
  // "dev" and then refused. One differing field is enough, so a token made for earlier settings is
  // not handed out.
  bool made_for = live->profile == request.profile() &&
                  live->account_id == account_id &&
                  live->vault_id == request.vault_id() &&
                  live->app_id == request.app_id() &&
                  live->tenant_id == request.tenant_id() &&
                  live->client_id == request.client_id();
  if (!made_for) {
    return Fail(Error::Rpc(
        Code::kNotFound,
        fmt::format("the Azure session of profile {} is for other settings "
                    "than the profile's: run {}",
                    request.profile(), login)));
  }
  return live->session;
}

Result<std::vector<AzureEntry>> Area::Entries() {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> names, opts_.store->List(kKind));
  std::vector<AzureEntry> out;
  for (const std::string& name : names) {
    Result<Json> json = opts_.store->Get(std::string(kKind) + "/" + name);
    Result<AzureEntry> entry =
        json ? FromJson(*json) : Result<AzureEntry>(Fail(json.error()));
    if (!entry) {
      opts_.log->Warn("an Azure session is unreadable", {{"error", entry.error()}});
      // An unreadable entry is listed under its store name with a default expiry. Sessions leaves
      // it out, Sweep does not count it as live, so its file goes, and Drop can still delete it by
      // name.
      AzureEntry stand_in;
      stand_in.profile = name;
      out.push_back(std::move(stand_in));
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

// Entries past their expiry are included while they remain in the store.
Result<std::vector<v1::AzureSession>> Area::Sessions() {
  QO_ASSIGN_OR_RETURN(std::vector<AzureEntry> entries, Entries());
  std::vector<v1::AzureSession> out;
  for (const AzureEntry& e : entries) {
    if (e.expires_at != Time{}) out.push_back(Proto(e));
  }
  return out;
}

// Deletes the matching entries first; their files then belong to no live session and Sweep removes
// them. If the sweep fails, partial receives the sessions already dropped, because the error
// return cannot carry them.
Result<Area::Dropped> Area::Drop(const std::function<bool(const AzureEntry&)>& match,
                                 Dropped* partial) {
  std::lock_guard lock(mu_);
  QO_ASSIGN_OR_RETURN(std::vector<AzureEntry> entries, Entries());
  Dropped dropped;
  for (const AzureEntry& e : entries) {
    if (!match(e)) continue;
    QO_TRY(opts_.store->Delete(EntryName(e.profile)));
    if (e.expires_at != Time{}) dropped.sessions.push_back(Proto(e));
  }
  Result<std::vector<v1::UndeletedTokenFile>> swept = Sweep();
  if (!swept) {
    if (partial != nullptr) *partial = dropped;
    return Fail(std::move(swept).error());
  }
  dropped.undeleted = std::move(*swept);
  return dropped;
}

Result<Area::Dropped> Area::Logout(std::string_view profile, Dropped* partial) {
  std::string wanted(profile);
  QO_ASSIGN_OR_RETURN(
      Dropped dropped,
      Drop(
          [&](const AzureEntry& e) {
            return wanted.empty() || EqualFoldAscii(e.profile, wanted);
          },
          partial));
  // The sweep covers the whole folder, so files of other profiles that resisted deletion are left
  // out of the answer for a named one.
  if (!wanted.empty()) {
    std::string own = TokenFile(wanted);
    std::vector<v1::UndeletedTokenFile> kept;
    for (v1::UndeletedTokenFile& f : dropped.undeleted) {
      if (f.path() == own) kept.push_back(std::move(f));
    }
    dropped.undeleted = std::move(kept);
  }
  return dropped;
}

// Deletes the files of expired sessions; their store entries stay.
void Area::ExpireTokens() {
  if (opts_.stopped && opts_.stopped()) return;
  std::lock_guard lock(mu_);
  Result<std::vector<v1::UndeletedTokenFile>> swept = Sweep();
  if (!swept) {
    opts_.log->Error("deleting the expired azure token files failed",
                     {{"error", swept.error()}});
  }
}

Result<std::vector<v1::UndeletedTokenFile>> Area::Sweep() {
  // One reading of the clock serves the whole pass, so an entry cannot be live for one step and
  // expired for the next.
  Time now = opts_.now();
  std::optional<Time> next;
  Result<std::vector<v1::UndeletedTokenFile>> result =
      std::vector<v1::UndeletedTokenFile>{};
  Result<std::vector<AzureEntry>> entries = Entries();
  if (!entries) {
    // No file is deleted in this case: with an empty live list, the tokens of valid sessions would
    // go too.
    result = Fail(std::move(entries).error());
  } else {
    std::vector<std::string> live;
    for (const AzureEntry& e : *entries) {
      // At 10:00, entries that expire at 10:00 and 11:00 leave only the second one live, and the
      // timer is set for 11:00.
      if (e.expires_at > now) {
        live.push_back(BaseName(TokenFile(e.profile)));
        if (!next || e.expires_at < *next) next = e.expires_at;
      }
    }
    result = DeleteTokenFiles(live);
  }
  // A failed list or a leftover file brings the next sweep forward to 30 seconds from now, unless
  // an expiry comes sooner. The failure is tested first, as a failed result has no list to look
  // at.
  if (!result || !result->empty()) {
    Time soon = now + kRetryEvery;
    if (!next || soon < *next) next = soon;
  }
  Arm(next);
  return result;
}

// Whatever is not named in live is removed, so the token folder must not hold anything else worth
// keeping.
Result<std::vector<v1::UndeletedTokenFile>> Area::DeleteTokenFiles(
    const std::vector<std::string>& live) {
  Result<std::vector<std::string>> names = opts_.files.list(opts_.token_dir);
  if (!names) {
    // Before the first sign-in there may be no folder, which simply means nothing to delete.
    if (ErrnoOf(names.error()) == ENOENT) return std::vector<v1::UndeletedTokenFile>{};
    return Fail(Wrap(std::move(names).error(), "reading the token folder"));
  }
  std::map<std::string, bool, std::less<>> now_left;
  std::vector<v1::UndeletedTokenFile> undeleted;
  for (const std::string& name : *names) {
    if (std::find(live.begin(), live.end(), name) != live.end()) continue;
    std::string path = opts_.token_dir + "/" + name;
    Status removed = opts_.files.remove(path);
    if (removed) {
      opts_.log->Info("azure token file deleted", {{"file", path}});
      continue;
    }
    // Gone already, which is the wanted state.
    if (ErrnoOf(removed.error()) == ENOENT) continue;
    bool erased = EraseToken(path);
    auto seen = undeleted_.find(name);
    // A stuck file is met again at each retry, so it is logged only when new or when its erased
    // state has changed.
    if (seen == undeleted_.end() || seen->second != erased) {
      opts_.log->Warn("an azure token file can't be deleted",
                      {{"file", path}, {"jwt_erased", erased}, {"error", removed.error()}});
    }
    now_left[name] = erased;
    v1::UndeletedTokenFile f;
    f.set_path(path);
    f.set_reason(SystemReason(removed.error()));
    f.set_erased(erased);
    undeleted.push_back(std::move(f));
  }
  // Replaced as a whole: a file that was deleted since is forgotten, and would be logged again if
  // it got stuck later.
  undeleted_ = std::move(now_left);
  return undeleted;
}

// Replaces the pending timer; with no time given it only cancels. The old timer is disarmed
// outside the lock for the same reason as in Stop.
void Area::Arm(std::optional<Time> next) {
  std::function<void()> old;
  std::function<void()> fresh;
  {
    std::lock_guard lock(timer_mu_);
    old = std::move(disarm_);
    disarm_ = nullptr;
  }
  if (old) old();
  if (!next) return;
  // A time already past gives zero, so the sweep is due at once.
  Duration after = std::max(Duration::zero(), *next - opts_.now());
  // The timer must not keep the Area alive. This needs the Area to be owned by a shared_ptr;
  // otherwise the weak pointer is empty and the callback does nothing.
  std::weak_ptr<Area> weak = weak_from_this();
  auto fire = [weak] {
    std::shared_ptr<Area> area = weak.lock();
    if (!area) return;
    {
      std::lock_guard lock(area->timer_mu_);
      if (area->stopped_) return;
      // Handed over under the lock, so Stop cannot complete between the check and the handover.
      // The hook must not run the function on the spot, because ExpireTokens comes back to Arm,
      // which takes timer_mu_ again.
      if (area->opts_.go) {
        area->opts_.go([weak] {
          if (std::shared_ptr<Area> a = weak.lock()) a->ExpireTokens();
        });
        return;
      }
    }
    area->ExpireTokens();
  };
  std::lock_guard lock(timer_mu_);
  // Stop may have run since the first block released the lock; a timer set now would outlive it.
  if (stopped_) return;
  if (opts_.arm) {
    disarm_ = opts_.arm(after, std::move(fire));
  } else {
    // The delay was worked out from the Area's clock, but it is counted on the steady clock, so a
    // later change of the system time does not move it.
    TimerQueue::Id id = TimerQueue::Global().At(
        std::chrono::steady_clock::now() + after, std::move(fire));
    disarm_ = [id] { TimerQueue::Global().Cancel(id); };
  }
}

}  // namespace qo::engine::azure
