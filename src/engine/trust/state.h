// The engine's org trust state of one account: per org what this device
// knows (the pinned anchor, its verification bundle or the org trust key
// sealed to it, its open verification request), stored as one entry
// "orgtrust/<account id>" of the protected store.
//
// Every trust operation works on a private working copy (a TrustScope),
// calls the service without a lock, and merges its changes back under the
// account's trust lock: per org the first saver wins, no org is ever
// removed, a scope that changed nothing writes nothing, and a scope whose
// device identity was replaced meanwhile writes nothing at all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/engine.h"
#include "orgtrustclient/client.h"

namespace qo::engine::trust {

namespace otv1 = ::quellora::orgtrust::v1;
namespace hksv1 = ::quellora::hybridkeyset::v1;

// Each org trust call of a scope runs under its own deadline.
inline constexpr Duration kCallTimeout = std::chrono::seconds(30);

// This device's open verification request in one org.
struct OpenRequest {
  std::string id;
  std::string link_token;
  bool notified = false;
  Time created_at{};
  std::string reception_key;  // the private reception key set, encoded

  OpenRequest() = default;
  OpenRequest(const OpenRequest&) = default;
  OpenRequest& operator=(const OpenRequest&) = default;
  ~OpenRequest();
};

// What this device knows of one org. Byte fields hold deterministic
// protobuf encodings (the identity sum its raw 65 bytes).
struct Entry {
  std::string anchor;
  Time pinned_at{};
  bool anchor_changed = false;
  std::string bundle;
  std::string key;  // the private org trust key set: wiped when freed
  std::string identity_sum;
  Time since{};
  std::string verifier;
  std::optional<OpenRequest> request;

  Entry() = default;
  Entry(const Entry&) = default;
  Entry& operator=(const Entry&) = default;
  ~Entry();
};

using Entries = std::map<std::string, Entry, std::less<>>;

// The stored form of an entry, members in their fixed order and left out
// when empty.
Json EntryJSON(const Entry& entry);
Result<Entry> EntryFromJSON(const Json& json);
// The canonical form every comparison uses: "null" for no entry.
std::string EncodeEntry(const Entry* entry);
Json EntriesJSON(const Entries& entries);
Result<Entries> EntriesFromJSON(const Json& json);
std::map<std::string, std::string> Snapshot(const Entries& entries);

// The store entry's name.
std::string StateName(std::string_view account_id);

// Whether two device entries name the same identity (or neither names one).
bool SameIdentity(const DeviceEntry& a, const DeviceEntry& b);

// One operation's working copy of an account's org trust state.
struct Scope {
  account::Record rec;
  AccountClient client;
  DeviceEntry device;
  std::shared_ptr<orgtrustclient::OrgTrustServiceClient> trust;
  Entries entries;
  std::map<std::string, std::string> read;   // canonical forms at the last read
  std::map<std::string, std::string> names;  // org id -> name, once listed

  // The org's entry, made empty when there is none.
  Entry& EntryOf(const std::string& org);
  std::string ReadOf(const std::string& org) const;
  std::string OrgName(const std::string& org) const;
  // Forgets every stored verification bundle of the account.
  void DropBundles();
  // The device identity's sum, empty without one.
  std::string DeviceSum() const;

  // Runs one org trust call under its own deadline of kCallTimeout.
  template <typename F>
  auto Timed(const Context& ctx, F call) const {
    auto [timed, cancel] = WithTimeout(ctx, kCallTimeout);
    auto result = call(*trust, timed);
    cancel();
    return result;
  }
};

// The store operations on scopes, over the engine's store, clock, log,
// device entries and trust locks.
class State {
 public:
  // Gives an account's connection; the engine's Client unless a test gives
  // its own.
  using ClientFn = std::function<Result<AccountClient>(const account::Record&)>;

  explicit State(Engine& engine, ClientFn client = nullptr)
      : e_(engine), client_(std::move(client)) {}

  Result<Entries> Read(std::string_view account_id);
  // Picks the selector's account (FailedPrecondition when none), then Open.
  Result<Scope> Open(const v1::TrustOrgSelector* selector);
  Result<Scope> Open(const account::Record& record);
  Status Save(Scope& scope);

  Engine& engine() { return e_; }

 private:
  Engine& e_;
  ClientFn client_;
};

}  // namespace qo::engine::trust
