/*
 * Turns per-org trust entries into JSON and back, and carries them between the account store and a
 * working copy. Open reads the entries under the account's trust lock and keeps a text snapshot
 * beside them; the copy is then edited with the lock released. Save retakes the lock, rereads the
 * store and compares it with the snapshot to find orgs that changed meanwhile. Those comparisons
 * use the JSON text, so a field EntryJSON leaves out is a change Save cannot see.
 */
#include "engine/trust/state.h"

#include "base/base64.h"
#include "base/timefmt.h"
#include "crypto/wipe.h"

namespace qo::engine::trust {
namespace {

void WipeString(std::string& s) {
  // Overwrites the characters first, because clear only resets the length and can leave them in
  // the buffer.
  if (!s.empty()) crypto::Wipe(s.data(), s.size());
  s.clear();
}

void PutBytes(Json& out, const char* name, const std::string& bytes) {
  if (!bytes.empty()) out[name] = Base64Encode(bytes);
}
void PutTime(Json& out, const char* name, Time t) {
  if (t != Time{}) out[name] = FormatRFC3339(t);
}

// A missing or null member reads as empty, the counterpart of PutBytes leaving empty values out; a
// wrong type or bad base64 is an error naming the member.
Result<std::string> BytesAt(const Json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} is not base64", name);
  Result<std::string> bytes = Base64Decode(it->get<std::string>());
  if (!bytes) return Fail(Wrapf(std::move(bytes).error(), "{}", name));
  return *bytes;
}
Result<std::string> TextAt(const Json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} is not a text", name);
  return it->get<std::string>();
}
Result<Time> TimeAt(const Json& json, const char* name) {
  QO_ASSIGN_OR_RETURN(std::string text, TextAt(json, name));
  if (text.empty()) return Time{};
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(Wrapf(std::move(t).error(), "{}", name));
  return *t;
}
Result<bool> BoolAt(const Json& json, const char* name) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Failf("{} is not true or false", name);
  return it->get<bool>();
}

}  // namespace

// The declared copy operations suppress implicit moves, so std::move on an OpenRequest or Entry
// still copies; each copy wipes its own key here.
OpenRequest::~OpenRequest() { WipeString(reception_key); }
Entry::~Entry() { WipeString(key); }

Json EntryJSON(const Entry& e) {
  Json out = Json::object();
  PutBytes(out, "anchor", e.anchor);
  PutTime(out, "pinned_at", e.pinned_at);
  if (e.anchor_changed) out["anchor_changed"] = true;
  PutBytes(out, "bundle", e.bundle);
  PutBytes(out, "key", e.key);
  PutBytes(out, "identity_sum", e.identity_sum);
  PutTime(out, "since", e.since);
  if (!e.verifier.empty()) out["verifier"] = e.verifier;
  if (e.request) {
    const OpenRequest& r = *e.request;
    Json req = Json::object();
    req["id"] = r.id;
    req["link_token"] = r.link_token;
    if (r.notified) req["notified"] = true;
    req["created_at"] = FormatRFC3339(r.created_at);
    PutBytes(req, "reception_key", r.reception_key);
    out["request"] = std::move(req);
  }
  return out;
}

// Members not read here are ignored and disappear at the next Save that writes, so a new field
// belongs both here and in EntryJSON.
Result<Entry> EntryFromJSON(const Json& json) {
  if (!json.is_object()) return Failf("an org's entry is not an object");
  Entry e;
  QO_ASSIGN_OR_RETURN(e.anchor, BytesAt(json, "anchor"));
  QO_ASSIGN_OR_RETURN(e.pinned_at, TimeAt(json, "pinned_at"));
  QO_ASSIGN_OR_RETURN(e.anchor_changed, BoolAt(json, "anchor_changed"));
  QO_ASSIGN_OR_RETURN(e.bundle, BytesAt(json, "bundle"));
  QO_ASSIGN_OR_RETURN(e.key, BytesAt(json, "key"));
  QO_ASSIGN_OR_RETURN(e.identity_sum, BytesAt(json, "identity_sum"));
  QO_ASSIGN_OR_RETURN(e.since, TimeAt(json, "since"));
  QO_ASSIGN_OR_RETURN(e.verifier, TextAt(json, "verifier"));
  auto it = json.find("request");
  // Presence alone makes a request: an empty object yields one with empty fields, while null or a
  // missing member yields none.
  if (it != json.end() && !it->is_null()) {
    if (!it->is_object()) return Failf("request is not an object");
    OpenRequest r;
    QO_ASSIGN_OR_RETURN(r.id, TextAt(*it, "id"));
    QO_ASSIGN_OR_RETURN(r.link_token, TextAt(*it, "link_token"));
    QO_ASSIGN_OR_RETURN(r.notified, BoolAt(*it, "notified"));
    QO_ASSIGN_OR_RETURN(r.created_at, TimeAt(*it, "created_at"));
    QO_ASSIGN_OR_RETURN(r.reception_key, BytesAt(*it, "reception_key"));
    e.request = std::move(r);
  }
  return e;
}

std::string EncodeEntry(const Entry* entry) {
  // An entry with nothing set encodes as "{}", which stays distinct from "null" for no entry.
  return entry ? EntryJSON(*entry).dump() : "null";
}

Json EntriesJSON(const Entries& entries) {
  Json out = Json::object();
  for (const auto& [org, entry] : entries) out[org] = EntryJSON(entry);
  return out;
}

Result<Entries> EntriesFromJSON(const Json& json) {
  if (json.is_null()) return Entries{};
  if (!json.is_object()) return Failf("the org trust state is not an object");
  Entries out;
  for (const auto& [org, value] : json.items()) {
    Result<Entry> e = EntryFromJSON(value);
    // One unreadable org fails the whole read, so Save cannot write back a map that silently lacks
    // it.
    if (!e) return Fail(Wrapf(std::move(e).error(), "org {}", org));
    out.emplace(org, std::move(*e));
  }
  return out;
}

std::map<std::string, std::string> Snapshot(const Entries& entries) {
  std::map<std::string, std::string> out;
  for (const auto& [org, entry] : entries) out[org] = EncodeEntry(&entry);
  return out;
}

std::string StateName(std::string_view account_id) {
  return "orgtrust/" + std::string(account_id);
}

bool SameIdentity(const DeviceEntry& a, const DeviceEntry& b) {
  if (!a.identity || !b.identity) return !a.identity && !b.identity;
  return a.identity->Sum() == b.identity->Sum();
}

// Even a mere lookup inserts: an unknown org goes from "null" to "{}", which Save stores as a
// change.
Entry& Scope::EntryOf(const std::string& org) { return entries[org]; }

std::string Scope::ReadOf(const std::string& org) const {
  auto it = read.find(org);
  return it == read.end() ? "null" : it->second;
}

std::string Scope::OrgName(const std::string& org) const {
  auto it = names.find(org);
  return it == names.end() || it->second.empty() ? org : it->second;
}

void Scope::DropBundles() {
  for (auto& [org, e] : entries) {
    if (e.bundle.empty()) continue;
    e.bundle.clear();
    e.verifier.clear();
    // The sum and time also belong to a held key, so they are cleared only when no key remains.
    if (e.key.empty()) {
      e.identity_sum.clear();
      e.since = Time{};
    }
  }
}

std::string Scope::DeviceSum() const {
  if (!device.identity) return "";
  crypto::Bytes sum = device.identity->Sum();
  return std::string(sum.begin(), sum.end());
}

// Takes no lock itself; Open and Save hold the account's trust lock around it.
Result<Entries> State::Read(std::string_view account_id) {
  account::Store& store = e_.book().store();
  Result<Json> json = store.Get(StateName(account_id));
  if (!json) {
    // Only a missing store entry counts as empty state; other errors pass through, or Save could
    // overwrite entries it failed to read.
    if (store.NotFound(json.error())) return Entries{};
    return Fail(std::move(json).error());
  }
  return EntriesFromJSON(*json);
}

Result<Scope> State::Open(const v1::TrustOrgSelector* selector) {
  std::string account = selector ? selector->account() : "";
  std::string env = selector ? selector->env() : "";
  if (client_) {
    Result<account::Record> rec = e_.book().Select(account, env);
    if (!rec) return Fail(Error::Rpc(Code::kFailedPrecondition, std::move(rec).error()));
    return Open(*rec);
  }
  QO_ASSIGN_OR_RETURN(AccountClient client, e_.Selected(account, env));
  return Open(client.rec);
}

Result<Scope> State::Open(const account::Record& record) {
  Scope scope;
  QO_ASSIGN_OR_RETURN(scope.client, client_ ? client_(record) : e_.Client(record));
  scope.rec = scope.client.rec;
  // Read before the entries: an identity replaced between the two reads then shows up as a
  // mismatch in Save. In the other order, old entries could pass under the new identity.
  QO_ASSIGN_OR_RETURN(scope.device, e_.DeviceOf(record.id));
  {
    // Declared before the guard so that the mutex outlives it.
    std::shared_ptr<Mutex> lock = e_.TrustLock(record.id);
    std::lock_guard guard(*lock);
    Result<Entries> entries = Read(record.id);
    if (!entries) {
      return Fail(Wrapf(std::move(entries).error(),
                        "reading the org trust state of account {}", record.id));
    }
    scope.entries = std::move(*entries);
  }
  scope.read = Snapshot(scope.entries);
  QO_ASSIGN_OR_RETURN(auto trust, orgtrustclient::OrgTrustServiceClient::New(
                                      scope.client.http, record.server_url));
  scope.trust = std::move(trust);
  return scope;
}

// Ok does not mean the changes were stored, since conflicting ones are dropped with only a log
// line. On success the scope's map is replaced, so references from EntryOf are no longer valid.
Status State::Save(Scope& scope) {
  std::shared_ptr<Mutex> lock = e_.TrustLock(scope.rec.id);
  std::lock_guard guard(*lock);
  Result<Entries> current = Read(scope.rec.id);
  if (!current) {
    return Fail(Wrapf(std::move(current).error(),
                      "reading the org trust state of account {}", scope.rec.id));
  }
  Result<DeviceEntry> device = e_.DeviceOf(scope.rec.id);
  // A device entry that cannot be read counts as changed. The scope keeps its old device, so its
  // later saves are dropped too while the mismatch lasts.
  if (!device || !SameIdentity(*device, scope.device)) {
    e_.log().Info(
        "the device identity changed during an org trust call: its result is "
        "dropped",
        {{"account_id", scope.rec.id}});
  } else {
    bool changed = false;
    for (const auto& [org, entry] : scope.entries) {
      auto it = current->find(org);
      std::string stored = EncodeEntry(it == current->end() ? nullptr : &it->second);
      // With A read at Open and C in the copy, a store still holding A takes C, but a store now
      // holding B keeps B.
      if (stored != scope.ReadOf(org)) {
        e_.log().Debug(
            "another flow changed an org's trust state: this one's change is "
            "dropped",
            {{"org", org}});
        continue;
      }
      if (EncodeEntry(&entry) == stored) continue;
      (*current)[org] = entry;
      changed = true;
    }
    if (changed) {
      Status put = e_.book().store().Put(StateName(scope.rec.id), EntriesJSON(*current));
      // Returning here leaves the scope's edits and snapshot untouched, so the same scope can be
      // saved again.
      if (!put) {
        return Fail(Wrapf(std::move(put).error(),
                          "saving the org trust state of account {}", scope.rec.id));
      }
    }
  }
  // Takes in the merged state, including other flows' orgs, and renews the snapshot so that the
  // next Save compares against this one.
  scope.entries = std::move(*current);
  scope.read = Snapshot(scope.entries);
  return Ok();
}

}  // namespace qo::engine::trust
