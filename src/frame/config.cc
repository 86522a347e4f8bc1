/*
 * Holds the settings as one flat map from dotted names to JSON values and answers reads from it
 * through a table of known keys. Config::Load reads the file, ParseFlat blanks out comments and
 * feeds the parser's events to FlatSax, and the known keys are then checked for their type. Set
 * and Unset change only the map in memory; Save turns it back into nested JSON through Nest and
 * writes the file. Which keys are known hangs on a process-wide switch, so EnableDevelopKeys has
 * to run before Load if the types of the develop keys are to be checked as well.
 */
#include "frame/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "frame/env.h"
#include "frame/fsutil.h"
#include "frame/scope.h"

namespace qo::config {
namespace {

// Names reserved for development builds; never known keys here.
constexpr std::string_view kDevelopKeyNames[] = {
    "server.url",
    "server.ca_file",
    "server.ztproxy_user",
    "server.entra_url",
    "server.sts_url",
};

// Nesting deeper than this is refused: no settings file needs it, and the
// encoder and the value printer walk the tree recursively.
constexpr int kMaxDepth = 512;

// The match is exact, letter case included. Config::Set runs this check; Load looks only at the
// JSON type, so an environment name typed into the file is not compared with the built-in ones
// there.
Status CheckEnv(std::string_view value) {
  std::vector<std::string> names = env::Builtin().Names();
  if (std::find(names.begin(), names.end(), value) != names.end()) return Ok();
  return Fail(env::UnknownError(value, names));
}

// Atomic because Keys() may read it on one thread while another turns it on. Nothing turns it off
// again, so the change lasts for the life of the process.
std::atomic<bool> develop_keys{false};

// Looks at the form of the path only, not at whether the file exists: "/etc/ca.pem" passes, while
// "ca.pem" and the empty string are refused.
Status CheckCAFile(std::string_view value) {
  if (HasPrefix(value, "/")) return Ok();
  return Fail(Errorf("the CA file must be an absolute path, not {}", Q(value)));
}

// The order here is the order in which Entries() returns the keys and Lookup() names them in its
// error text. The develop keys come last, so turning them on leaves the positions of the others
// unchanged.
std::vector<Key> MakeKeys(bool develop) {
  std::vector<Key> keys;
  keys.push_back({"frontends.ssh_agent", true, "true", true,
                  "serve the ssh-agent socket", nullptr});
  keys.push_back(
      {"frontends.mcp", true, "false", true, "serve MCP tool calls", nullptr});
  keys.push_back({"frontends.browser", true, "false", true,
                  "serve the browser extension", nullptr});
  keys.push_back({"ssh_agent.upstream", false, "", true,
                  "the socket of the agent that the qo agent forwards to; "
                  "$VAR is read from the daemon's environment",
                  nullptr});
  keys.push_back({"server.env", false, "prod", false,
                  "the environment that commands use: " +
                      Join(env::Builtin().Names(), ", ") +
                      ". --env overrides it",
                  CheckEnv});
  if (develop) {
    keys.push_back({"server.url", false, "", false,
                    "the server of the local environment, https://host[:port]",
                    env::CheckServerURL});
    keys.push_back({"server.ca_file", false, "", false,
                    "a PEM file of roots that the local environment trusts",
                    CheckCAFile});
    keys.push_back({"server.entra_url", false, "", false,
                    "the Entra ID endpoint that qo azure token trades at, "
                    "https://host[:port]; it trusts server.ca_file",
                    env::CheckServerURL});
    keys.push_back({"server.sts_url", false, "", false,
                    "the AWS STS endpoint of the local environment's AWS "
                    "exchanges, https://host[:port]/path",
                    nullptr});
  }
  return keys;
}

// The error text of the JSON library without its "[json.exception...] " tag.
std::string LibraryMessage(const std::exception& ex) {
  std::string_view text = ex.what();
  if (HasPrefix(text, "[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Removes line and block comments outside strings, replacing them with blanks
// (line breaks kept) so that positions in parse errors stay right.
Result<std::string> StripComments(std::string_view bytes, bool& had_comments) {
  std::string out(bytes);
  had_comments = false;
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // A slash that starts no comment is left in place for the JSON parser to refuse.
    if (c != '/' || i + 1 >= out.size()) continue;
    if (out[i + 1] == '/') {
      had_comments = true;
      size_t end = out.find('\n', i);
      if (end == std::string::npos) end = out.size();
      std::fill(out.begin() + i, out.begin() + end, ' ');
      // Lands on the line break, which the loop's own increment then passes; at the end of the
      // text the loop simply ends.
      i = end;
    } else if (out[i + 1] == '*') {
      had_comments = true;
      size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) {
        return Fail(Error::New("jsonc: unterminated block comment"));
      }
      for (size_t j = i; j < end + 2; ++j) {
        if (out[j] != '\n') out[j] = ' ';
      }
      i = end + 1;
    }
  }
  return out;
}

// Invalid UTF-8 as U+FFFD, the way strings decode without comments around.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Rune rune = DecodeRune(text, pos);
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied as it is. The bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b'.
    if (rune.value == 0xFFFD && rune.width == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(text.substr(pos, rune.width));
    }
    pos += rune.width;
  }
  return out;
}

// Builds the flat map from parse events, in document order: members of
// objects are flattened to dotted names; arrays, and objects inside arrays,
// are kept whole as values. A later value of the same name replaces the
// earlier one.
class FlatSax : public nlohmann::json_sax<Json> {
 public:
  explicit FlatSax(std::map<std::string, Json>& out) : out_(out) {}

  // The first refusal, kept for ParseFlat to report. Handlers that return false stop the parser,
  // so the partly filled map is then dropped.
  std::optional<Error> error;

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool value) override { return Put(Json(value)); }
  bool number_integer(number_integer_t value) override {
    return Put(Json(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Put(Json(value));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    // JSON has no way to write an infinite number, so such a value could not be saved again.
    if (!std::isfinite(value)) {
      return Refuse(fmt::format("number {} is out of range", text));
    }
    return Put(Json(value));
  }
  bool string(string_t& value) override { return Put(Json(std::move(value))); }
  bool binary(binary_t&) override { return Refuse("unexpected binary value"); }

  bool start_object(std::size_t) override {
    // Objects and arrays share one count: level 512 is accepted, level 513 is refused before a
    // frame is pushed for it.
    if (++depth_ > kMaxDepth) return TooDeep();
    if (stack_.empty()) {
      stack_.push_back(Frame{Frame::kFlat, "", "", Json()});
    } else if (stack_.back().kind == Frame::kFlat) {
      const Frame& parent = stack_.back();
      // With {"server":{"env":"prod"}} the outer frame has an empty prefix and the key "server",
      // so the inner one gets the prefix "server." and its member is stored as "server.env". The
      // new frame is built in full before the stack may grow, so reading through the parent
      // reference is still valid.
      stack_.push_back(
          Frame{Frame::kFlat, parent.prefix + parent.key + ".", "", Json()});
    } else {
      // Reached only below an array, directly or through objects in it, since objects outside
      // arrays take the flat branch.
      stack_.push_back(Frame{Frame::kObject, "", "", Json::object()});
    }
    return true;
  }
  bool key(string_t& name) override {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    // The finished frame must leave the stack before Put runs, because Put adds the value to
    // whatever frame is then on top.
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    // The members of a flat object are already in the map, so there is nothing to hand on. An
    // empty object such as {"server":{}} therefore leaves no entry.
    if (done.kind == Frame::kFlat) return true;
    return Put(std::move(done.value));
  }
  bool start_array(std::size_t) override {
    if (++depth_ > kMaxDepth) return TooDeep();
    // An empty stack means that the array is the top-level value; a lone string or number is
    // caught the same way in Put.
    if (stack_.empty()) return NotObject();
    stack_.push_back(Frame{Frame::kArray, "", "", Json::array()});
    return true;
  }
  bool end_array() override {
    --depth_;
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    return Put(std::move(done.value));
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error) error = Error::New(LibraryMessage(ex));
    return false;
  }

 private:
  struct Frame {
    enum Kind { kFlat, kObject, kArray } kind;
    std::string prefix;  // kFlat: the dotted name of the object and "."
    std::string key;     // the member being read
    Json value;          // kObject and kArray: the value being built
  };

  // Stores a finished value in the innermost open container. In the flat case a member spelled
  // "server.env" at the top level and a member "env" inside "server" give the same name, and the
  // one read later wins.
  bool Put(Json value) {
    if (stack_.empty()) return NotObject();
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::kFlat:
        out_[top.prefix + top.key] = std::move(value);
        break;
      case Frame::kObject:
        top.value[top.key] = std::move(value);
        break;
      case Frame::kArray:
        top.value.push_back(std::move(value));
        break;
    }
    return true;
  }
  bool Refuse(std::string text) {
    if (!error) error = Error::New(std::move(text));
    return false;
  }
  bool NotObject() { return Refuse("want a JSON object at the top level"); }
  bool TooDeep() {
    return Refuse(fmt::format("nested deeper than {} levels", kMaxDepth));
  }

  std::map<std::string, Json>& out_;
  // One frame for each object or array still open; empty before the top-level value and after its
  // end.
  std::vector<Frame> stack_;
  int depth_ = 0;
};

// A JSON value in Go's default printed form of what encoding/json decodes it
// to: <nil>, true, 1.5, text, [a b], map[k:v] (keys sorted).
std::string GoValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      // Integers go through double because encoding/json decodes numbers to float64; beyond 2^53
      // the printed digits may thus differ from those in the file.
      return FormatFloatG(static_cast<double>(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return FormatFloatG(static_cast<double>(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return FormatFloatG(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ' ';
        first = false;
        out += GoValue(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Pointers into the value are enough for sorting and spare a copy of each member; they live
      // only as long as this call.
      std::map<std::string, const Json*> sorted;
      for (auto it = value.begin(); it != value.end(); ++it) {
        sorted[it.key()] = &it.value();
      }
      std::string out = "map[";
      bool first = true;
      for (const auto& [name, member] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += name + ":" + GoValue(*member);
      }
      return out + "]";
    }
    default:
      return "?";
  }
}

// The value with the members of every object in byte order of their names.
Json Sorted(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> members;
    for (auto it = value.begin(); it != value.end(); ++it) {
      members[it.key()] = &it.value();
    }
    Json out = Json::object();
    for (const auto& [name, member] : members) out[name] = Sorted(*member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(Sorted(item));
    return out;
  }
  return value;
}

// A node of the nested settings tree while it is built.
struct TreeNode {
  // True by default, so a node that Nest creates on the way to a longer name is an object from the
  // start; Nest clears it when it stores a leaf.
  bool object = true;
  Json value;                               // a leaf's value
  std::map<std::string, TreeNode> members;  // an object's members, sorted
};

// The node's members are sorted by their map already, so only the leaves need Sorted, for objects
// held inside arrays.
Json TreeToJson(const TreeNode& node) {
  if (!node.object) return Sorted(node.value);
  Json out = Json::object();
  for (const auto& [name, member] : node.members) {
    out[name] = TreeToJson(member);
  }
  return out;
}

// The file's bytes; nullopt when it does not exist. A file over
// kMaxFileBytes is refused before it is read (and one that grows past it
// while being read, or a device that never ends, when the cap is reached).
Result<std::optional<std::string>> ReadIfExists(const std::string& file,
                                                std::string_view path) {
  // The file argument is the cleaned path to open, while path is the spelling the caller gave and
  // the one that messages show.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a missing file counts as no settings; a file that may not be read, for example, is a
    // failure, so that it is not mistaken for an empty one.
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(Wrapf(PathError("open", file, err), "reading {}", path));
  }
  // Closes the descriptor on each way out of the function, the failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The "1 MiB" in the text is written out by hand and has to change together with kMaxFileBytes.
  auto too_large = [&](std::string size) {
    return Fail(Errorf(
        "the settings file {} is {} bytes, more than the {} bytes (1 MiB) it "
        "may hold: shorten it or move it away",
        path, size, kMaxFileBytes));
  };
  struct stat st {};
  // The size is trusted only for a regular file, as a pipe or device does not give a useful one.
  // If fstat fails, the cap in the read loop still holds.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return too_large(std::to_string(st.st_size));
  }
  std::string data;
  char buffer[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(Wrapf(PathError("read", file, errno), "reading {}", path));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > kMaxFileBytes) return too_large("over " + std::to_string(kMaxFileBytes));
  }
  return std::optional<std::string>(std::move(data));
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that a file directly below the root, such as "/x", gives "/" and not an
  // empty path.
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

const std::vector<Key>& Keys() {
  if (develop_keys.load()) {
    // Each table is built once, on first use, and stays in place for the life of the process. A
    // reference taken before the develop keys were turned on therefore remains valid, though it
    // still shows the shorter table.
    static const std::vector<Key> develop = MakeKeys(true);
    return develop;
  }
  static const std::vector<Key> keys = MakeKeys(false);
  return keys;
}

void EnableDevelopKeys() { develop_keys.store(true); }

Result<Key> Lookup(std::string_view name) {
  for (const Key& key : Keys()) {
    if (key.name == name) return key;
  }
  // Runs after the search of the known keys, so a develop key that has been turned on is found
  // above and does not reach this refusal.
  for (std::string_view reserved : kDevelopKeyNames) {
    if (reserved == name) {
      return Failf(
          "{} is a develop-build setting: this release build reaches {} only",
          name, Join(env::Builtin().Names(), " and "));
    }
  }
  std::vector<std::string> names;
  for (const Key& key : Keys()) names.push_back(key.name);
  return Failf("unknown key {}: known keys are {}", Q(name), Join(names, ", "));
}

Result<std::map<std::string, Json>> ParseFlat(std::string_view bytes) {
  bool had_comments = false;
  QO_ASSIGN_OR_RETURN(std::string text, StripComments(bytes, had_comments));
  // The original bytes are tested, not the stripped text, so a bad byte inside a comment counts
  // too even though it has been blanked out.
  if (!IsValidUtf8(bytes)) {
    if (had_comments) return Fail(Error::New("jsonc: invalid UTF-8"));
    text = ReplaceInvalidUtf8(text);
  }
  std::map<std::string, Json> flat;
  FlatSax sax(flat);
  try {
    if (!Json::sax_parse(text, &sax)) {
      return Fail(sax.error ? *sax.error : Error::New("invalid JSON"));
    }
  } catch (const std::exception& ex) {
    return Fail(Error::New(LibraryMessage(ex)));
  }
  return flat;
}

// The reverse of the flattening in FlatSax: "server.env" becomes {"server":{"env":...}}, and an
// empty map becomes {}. A member that was written with dots in its name is thus saved in nested
// form.
Result<Json> Nest(const std::map<std::string, Json>& flat) {
  TreeNode root;
  for (const auto& [name, value] : flat) {
    std::vector<std::string> parts = Split(name, ".");
    TreeNode* node = &root;
    // The map yields "a" before "a.b", so when a file holds both {"a":1} and {"a":{"b":2}}, the
    // leaf "a" is already there and "a.b" is refused here.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto [it, added] = node->members.try_emplace(parts[i]);
      if (!added && !it->second.object) {
        return Failf("{} conflicts with the value of {}", name, parts[i]);
      }
      node = &it->second;
    }
    auto [it, added] = node->members.try_emplace(parts.back());
    if (!added) return Failf("{} conflicts with another key", name);
    it->second.object = false;
    it->second.value = value;
  }
  return TreeToJson(root);
}

Result<Config> Config::Load(std::string_view path) {
  Config config;
  config.path_ = std::string(path);
  auto data = ReadIfExists(CleanPath(path), path);
  if (!data) return Fail(std::move(data).error());
  // A missing file gives a config with no values set, which Save can later create at this path. An
  // existing but empty file goes on to the parser and fails there.
  if (!data->has_value()) return config;
  // Settings are text: a NUL byte is refused rather than taken as the end.
  if (size_t nul = (*data)->find('\0'); nul != std::string::npos) {
    return Fail(Errorf(
        "parsing {}: the file holds a NUL byte at offset {}: settings are "
        "text; remove the byte or write the file again with qo config set",
        path, nul));
  }

  auto flat = ParseFlat(**data);
  if (!flat) return Fail(Wrapf(flat.error(), "parsing {}", path));
  // Names that are not known pass unchecked and stay in the map, so Save writes them back and
  // Unknown can list them.
  for (const Key& key : Keys()) {
    auto it = flat->find(key.name);
    if (it == flat->end()) continue;
    bool ok = key.is_bool ? it->second.is_boolean() : it->second.is_string();
    if (!ok) {
      return Fail(Wrapf(Errorf("{} must be {}, not {}", key.name,
                               key.is_bool ? "true or false" : "a string",
                               GoValue(it->second)),
                        "{}", path));
    }
  }
  config.values_ = std::move(*flat);
  return config;
}

Result<Value> Config::Get(std::string_view name) const {
  QO_ASSIGN_OR_RETURN(Key key, Lookup(name));
  auto it = values_.find(key.name);
  // The false tells the caller that this is the default and not a value from the file, even when
  // both read the same.
  if (it == values_.end()) return Value{key.default_value, false};
  const Json& value = it->second;
  if (value.is_boolean()) {
    return Value{value.get<bool>() ? "true" : "false", true};
  }
  if (value.is_string()) return Value{value.get<std::string>(), true};
  // A known key can hold another type only if it became known after Load, which checks just the
  // keys known at that time.
  return Value{"", true};
}

// An unknown name gives the empty string, the same as a key whose value is empty; callers that
// must tell them apart need Get.
std::string Config::String(std::string_view name) const {
  auto value = Get(name);
  return value ? value->value : std::string();
}

bool Config::Bool(std::string_view name) const {
  auto value = Get(name);
  return value && value->value == "true";
}

// The map changes only after the value has passed its check, so a failed Set keeps the old value.
Status Config::Set(std::string_view name, std::string_view value) {
  QO_ASSIGN_OR_RETURN(Key key, Lookup(name));
  if (key.is_bool) {
    std::optional<bool> parsed = scope::ParseBool(value);
    if (!parsed) {
      return Failf("{} must be true or false, not {}", key.name, Q(value));
    }
    // Stored as a JSON boolean rather than as text, because Load refuses a string for this kind of
    // key.
    values_[key.name] = *parsed;
    return Ok();
  }
  if (key.check) {
    Status checked = key.check(value);
    if (!checked) return Fail(Wrapf(checked.error(), "{}", key.name));
  }
  values_[key.name] = std::string(value);
  return Ok();
}

// The result is false when the key was not set. Lookup comes first, so the names that Unknown
// lists are refused here and not erased.
Result<bool> Config::Unset(std::string_view name) {
  QO_ASSIGN_OR_RETURN(Key key, Lookup(name));
  return values_.erase(key.name) > 0;
}

std::vector<std::string> Config::Unknown() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : values_) {
    // Lookup refuses the reserved develop names as well, so while those keys are off they are
    // listed here too.
    if (!Lookup(name)) names.push_back(name);
  }
  return names;
}

std::vector<Entry> Config::Entries() const {
  std::vector<Entry> entries;
  for (const Key& key : Keys()) {
    auto value = Get(key.name);
    entries.push_back(
        Entry{key, value ? value->value : std::string(), value && value->set});
  }
  return entries;
}

Status Config::Save() const {
  // Nesting and encoding are finished before the disk is touched, so a failure in either leaves
  // the existing file as it was. Comments in that file are not part of the map and so are not
  // written back.
  auto tree = Nest(values_);
  if (!tree) return Fail(Wrapf(tree.error(), "{}", path_));
  std::string data;
  // The JSON library throws when it dumps a string that is not valid UTF-8, and Set does not test
  // for that; the exception becomes an ordinary failure here.
  try {
    data = FormatJSON(*tree);
  } catch (const std::exception& ex) {
    return Fail(Wrapf(Error::New(ex.what()), "encoding {}", path_));
  }
  std::string path = CleanPath(path_);
  // The directory has to exist before the file can be written, which matters on the first save.
  QO_TRY(fsutil::PrivateDir(DirOf(path)));
  data += '\n';
  return fsutil::WriteFile(path, data, 0600);
}

}  // namespace qo::config
