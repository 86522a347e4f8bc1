// The settings file "config.jsonc" of an identity: JSON with comments, nested
// objects read as dotted keys, five known keys with defaults.
#pragma once

#include <functional>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qo::config {

struct Key {
  std::string name;
  bool is_bool = false;  // a JSON boolean; else a JSON string
  std::string default_value;
  bool daemon = false;  // the daemon reads it at start and reload
  std::string help;
  std::function<Status(std::string_view)> check;  // run by Set; may be empty
};

struct Entry {
  Key key;
  std::string value;
  bool set = false;
};

struct Value {
  std::string value;
  bool set = false;
};

// The known keys, in table order.
const std::vector<Key>& Keys();

// Makes the development-build keys server.url and server.ca_file known. Only
// the test twin calls it, before anything reads the table.
void EnableDevelopKeys();

// The known key of that name. "%s is a develop-build setting: this release
// build reaches prod and stg only" for a reserved name; "unknown key %q: known
// keys are %s" otherwise.
Result<Key> Lookup(std::string_view name);

// JSON with line and block comments, flattened to dotted names in document
// order (a name given twice: the later one wins). Exposed for the fuzz target.
Result<std::map<std::string, Json>> ParseFlat(std::string_view bytes);

// The flat names nested into objects, members of every object in byte order.
// "%s conflicts with the value of %s" when a name runs through a member that
// holds a plain value; "%s conflicts with another key" when the member is
// already there. Exposed for the fuzz target.
Result<Json> Nest(const std::map<std::string, Json>& flat);

// The largest settings file that is read.
inline constexpr size_t kMaxFileBytes = 1 << 20;

class Config {
 public:
  // A missing file is the empty settings; "reading %s: %w", "parsing %s: %w",
  // "%s: %w" for a known key of the wrong type; a file over kMaxFileBytes is
  // refused unread with an error that names it and its size.
  static Result<Config> Load(std::string_view path);

  const std::string& Path() const { return path_; }
  Result<Value> Get(std::string_view name) const;
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // "%s must be true or false, not %q"; "%s: %w" for a failed check. Writes
  // nothing.
  Status Set(std::string_view name, std::string_view value);
  // Whether the file had set the key.
  Result<bool> Unset(std::string_view name);
  // Names in the file that Lookup refuses, in byte order.
  std::vector<std::string> Unknown() const;
  std::vector<Entry> Entries() const;
  // Writes the nested form atomically (0600, private folder), members in
  // byte order, two-space indent, a final newline.
  Status Save() const;

 private:
  std::string path_;
  std::map<std::string, Json> values_;
};

}  // namespace qo::config
