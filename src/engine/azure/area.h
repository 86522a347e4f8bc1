// The engine's Azure area: the JWT of a released Entra ID sign-in written
// to the profile's token file ("<token dir>/<profile in lower case>.jwt",
// 0600, in a 0700 folder), the session kept in the protected store as
// "azure/<profile in lower case>", and the sweep that deletes token files
// whose JWT expired or whose session went.
//
// Lock order: the engine's ticket mutex, then the Azure lock, then the
// store's own lock. No network call is made here. The sweep timer hands its
// work to the engine's tasks, never running it on the shared timer thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "engine/account/account.h"
#include "engine/lockorder.h"
#include "engine/tickets/pending.h"
#include "frame/logging.h"

namespace qo::engine {
struct AzureEntry;
}

namespace qo::engine::azure {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

inline constexpr std::string_view kKind = "azure";

// The file steps of the token writer and the sweep, replaceable in tests.
struct Files {
  // rename(2) of the temporary file over the target.
  std::function<Status(const std::string& from, const std::string& to)> rename;
  // unlink(2); errors are PathErrors.
  std::function<Status(const std::string& path)> remove;
  // Opens the target without following a link, truncating or creating it,
  // makes it a 0600 regular file and writes the data.
  std::function<Status(const std::string& path, std::string_view data)> write_in_place;
  // The names in a folder, in its order; a missing folder fails with ENOENT.
  std::function<Result<std::vector<std::string>>(const std::string& dir)> list;

  static Files Real();
};

class Area : public std::enable_shared_from_this<Area> {
 public:
  struct Options {
    std::shared_ptr<account::Store> store;
    std::function<Time()> now;
    std::shared_ptr<logging::Logger> log;
    std::string token_dir;
    bool machine = false;
    std::function<Status(const Context&, Duration)> sleep;
    // Whether the engine's life has ended.
    std::function<bool()> stopped;
    // Runs a task on a thread of its own (the engine's Go).
    std::function<void(std::function<void()>)> go;
    // Arms a timer that runs `fn` after `d`; the returned function disarms
    // it. Empty: the process's timer queue.
    std::function<std::function<void()>(Duration d, std::function<void()> fn)> arm;
    Files files;  // Files::Real() for unset steps
  };
  explicit Area(Options options);
  ~Area();

  // Writes the token file and the entry of a released sign-in (`plain` is
  // an encoded SignInAppResult).
  Result<v1::AzureSession> Save(const Context& ctx, const tickets::Pending& ticket,
                                std::string_view plain);
  // The profile's entry while it is live and its token file exists.
  std::optional<AzureEntry> Live(std::string_view profile);
  // GetAzureSession for the account the request picked.
  Result<v1::AzureSession> Session(const v1::GetAzureSessionRequest& request,
                                   std::string_view account_id);
  // Every readable entry with an expiry, expired ones included.
  Result<std::vector<v1::AzureSession>> Sessions();
  struct Dropped {
    std::vector<v1::AzureSession> sessions;
    std::vector<v1::UndeletedTokenFile> undeleted;
  };
  // Deletes the entries `match` picks, then sweeps. A failed sweep returns
  // its error with what was dropped.
  Result<Dropped> Drop(const std::function<bool(const AzureEntry&)>& match,
                       Dropped* partial = nullptr);
  // The logout of one profile (empty: every one): the dropped sessions and
  // the undeleted files, cut down to that profile's own file.
  Result<Dropped> Logout(std::string_view profile, Dropped* partial = nullptr);
  // One sweep, unless the engine has stopped.
  void ExpireTokens();
  // Disarms the timer for good.
  void Stop();

  std::string TokenFile(std::string_view profile) const;
  v1::AzureSession Proto(const AzureEntry& entry) const;

 private:
  struct Entry;
  Result<std::vector<AzureEntry>> Entries();
  Status MakeTokenDir();
  Status WriteToken(const Context& ctx, const std::string& path, std::string_view jwt);
  Status WriteAtomic(const std::string& path, std::string_view jwt, bool* rename_failed);
  std::optional<AzureEntry> LiveLocked(std::string_view profile);
  // Under mu_.
  Result<std::vector<v1::UndeletedTokenFile>> Sweep();
  Result<std::vector<v1::UndeletedTokenFile>> DeleteTokenFiles(
      const std::vector<std::string>& live);
  void Arm(std::optional<Time> next);
  std::string Command(std::string_view words) const;

  Options opts_;
  Mutex mu_{LockKind::kAzure};
  std::map<std::string, bool, std::less<>> undeleted_;
  // The armed timer's disarm; a leaf lock, so the timer can be stopped
  // from any thread.
  std::mutex timer_mu_;
  std::function<void()> disarm_;
  bool stopped_ = false;
};

// The text of the cause inside a path error, without a final ".".
std::string SystemReason(const Error& error);
// Empties a regular file (not through a link): true when it is empty now.
bool EraseToken(const std::string& path);

}  // namespace qo::engine::azure
