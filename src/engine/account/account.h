// Linked accounts: the record of one account as the protected store keeps
// it, its id, and the book that lists, selects and removes accounts and
// remembers the default account of each environment.
//
// A record holds bearer tokens and, for a software DPoP key, the private
// key: it is written only to the protected store, never logged or printed,
// and its secret fields are wiped when the record goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::account {

struct Record {
  std::string id;          // "id"
  std::string env;         // "env"
  std::string name;        // "name": unique within its environment
  std::string email;       // "email"
  std::string user_id;     // "user_id": the session token's subject
  std::string user_qor;    // "user_qor", left out when empty
  std::string server_url;  // "server_url": https://host[:port]
  std::string session;     // "session"
  Time session_expires{};  // "session_expires"
  std::string refresh;     // "refresh", left out when empty
  Time refresh_expires{};  // "refresh_expires", left out when zero
  std::string dpop_key;    // "dpop_key": the key's handle in its store
  std::string dpop_store;  // "dpop_store", left out when empty
  std::string dpop_public;    // "dpop_public": PKIX DER, left out when empty
  std::string dpop_fallback;  // "dpop_fallback", left out when empty
  Time linked_at{};           // "linked_at"

  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
  ~Record();

  // "Name (env)".
  std::string Label() const;
};

// The zero time (the Unix epoch of Time) stands for "no time"; it is
// written as Go writes its zero time.
bool IsZero(Time t);

// The record's JSON, keys in the order of the fields above.
Json ToJSON(const Record& record);
// Reads a record; missing keys stay empty, a wrong type fails.
Result<Record> FromJSON(const Json& json);

// 16 lower-case hexadecimal digits: the first 8 bytes of SHA-256 of the
// server URL without trailing "/" and in lower case, a zero byte and the
// user id.
std::string ID(std::string_view server_url, std::string_view user_id);

// The labels joined with ", "; "none" for no records with labelsOrNone.
std::string Labels(const std::vector<Record>& records);
std::string LabelsOrNone(const std::vector<Record>& records);

// Whether two e-mail addresses are equal under Unicode case folding.
bool SameEmail(std::string_view a, std::string_view b);

// The four store operations the book uses. Entries are named "kind/name";
// values are JSON. Get of a missing entry fails with an error for which
// NotFound is true; Delete of a missing entry is no error; List of a kind
// never written gives no names.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Put(std::string_view name, const Json& value) = 0;
  virtual Result<Json> Get(std::string_view name) = 0;
  virtual Status Delete(std::string_view name) = 0;
  virtual Result<std::vector<std::string>> List(std::string_view kind) = 0;
  virtual bool NotFound(const Error& error) const = 0;
  // Whether a Get's error says that the entry is there but does not open
  // or decode (damaged, unreadable, another entry's file), as opposed to a
  // failure of the store as a whole.
  virtual bool Damaged(const Error&) const { return false; }
  // Where the entry lives, for people: its file's full path.
  virtual std::string FileOf(std::string_view name) const {
    return std::string(name);
  }
};

// An entry that a walk over its kind set aside because it does not open or
// decode; its file stays where it is.
struct Aside {
  std::string entry;
  std::string file;
};

// The files of the entries set aside, in order.
inline std::vector<std::string> Files(const std::vector<Aside>& aside) {
  std::vector<std::string> files;
  for (const Aside& a : aside) files.push_back(a.file);
  return files;
}

// Reads every entry of a kind with `decode`, in the listing's order. An
// entry that does not open or decode is set aside (given to `aside`) and the
// walk goes on; a failure of the listing or of the store as a whole ends it.
template <typename T, typename Decode>
Result<std::vector<T>> Walk(Store& store, std::string_view kind,
                            const Decode& decode,
                            const std::function<void(const Aside&)>& aside) {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> names, store.List(kind));
  std::vector<T> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string entry = std::string(kind) + "/" + name;
    Result<Json> json = store.Get(entry);
    // Gone since the listing: nothing to read, nothing to warn of.
    if (!json && store.NotFound(json.error())) continue;
    if (!json && !store.Damaged(json.error())) {
      return Fail(std::move(json).error());
    }
    Result<T> value = json ? decode(*json) : Result<T>(Fail(json.error()));
    if (!value) {
      if (aside) aside(Aside{entry, store.FileOf(entry)});
      continue;
    }
    out.push_back(*std::move(value));
  }
  return out;
}

class Book {
 public:
  explicit Book(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  Store& store() const { return *store_; }

  // Every record, sorted by environment and then name, in byte order. A
  // record that does not open or decode is left out, given to the hook set
  // with OnAside and, when `aside` is set, added there.
  Result<std::vector<Record>> All(std::vector<Aside>* aside = nullptr) const;
  void OnAside(std::function<void(const Aside&)> hook) {
    on_aside_ = std::move(hook);
  }
  // "reading account %s: %w"; the store's not-found error stays findable.
  Result<Record> Get(std::string_view id) const;
  Status Save(const Record& record) const;
  // The default account's id of the environment; empty when it has none.
  Result<std::string> Default(std::string_view env) const;
  Status SetDefault(const Record& record) const;
  Result<bool> IsDefault(const Record& record) const;
  // Deletes the record; when it was its environment's default, the only
  // account left there becomes the default, else the default goes.
  Status Remove(const Record& record) const;
  Result<std::vector<Record>> InEnv(std::string_view env) const;
  // The account a selector names in env: an exact name, or an e-mail
  // ignoring case; with no match in env, the only match elsewhere. An empty
  // selector names env's default.
  Result<Record> Select(std::string_view selector, std::string_view env) const;
  // Whether another record of env (another id) carries exactly this name.
  Result<bool> NameTaken(std::string_view name, std::string_view id,
                         std::string_view env) const;

  // Whether the error is the store's not-found error.
  bool NotFound(const Error& error) const { return store_->NotFound(error); }

 private:
  Result<Record> SelectDefault(const std::vector<Record>& all,
                               std::string_view env) const;

  std::shared_ptr<Store> store_;
  std::function<void(const Aside&)> on_aside_;
};

}  // namespace qo::account
