#include "frame/managed.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/file.h"
#include "base/strings.h"

namespace qo::frame {
namespace {

// The few libplist calls, found once; all null when the library is missing.
struct PlistAPI {
  void (*from_memory)(const char*, uint32_t, plist_t*) = nullptr;
  void (*free_)(plist_t) = nullptr;
  plist_type (*node_type)(plist_t) = nullptr;
  plist_t (*dict_get)(plist_t, const char*) = nullptr;
  void (*get_bool)(plist_t, uint8_t*) = nullptr;
  void (*get_uint)(plist_t, uint64_t*) = nullptr;
  void (*get_real)(plist_t, double*) = nullptr;
  void (*get_string)(plist_t, char**) = nullptr;
  bool ok = false;
};

const PlistAPI& API() {
  static const PlistAPI api = [] {
    PlistAPI a;
    void* lib = nullptr;
    for (const char* name : {"libplist-2.0.so.3", "libplist.so.3"}) {
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) return a;
    auto sym = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          ::dlsym(lib, name));
      return fn != nullptr;
    };
    a.ok = sym(a.from_memory, "plist_from_memory") && sym(a.free_, "plist_free") &&
           sym(a.node_type, "plist_get_node_type") &&
           sym(a.dict_get, "plist_dict_get_item") &&
           sym(a.get_bool, "plist_get_bool_val") &&
           sym(a.get_uint, "plist_get_uint_val") &&
           sym(a.get_real, "plist_get_real_val") &&
           sym(a.get_string, "plist_get_string_val");
    return a;
  }();
  return api;
}

}  // namespace

std::optional<bool> ManagedBool(std::string_view path, std::string_view key) {
  Result<std::string> bytes = ReadFile(CleanPath(path));
  if (!bytes || bytes->empty() ||
      bytes->size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  const PlistAPI& api = API();
  if (!api.ok) return std::nullopt;
  plist_t root = nullptr;
  api.from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  if (!root) return std::nullopt;
  std::optional<bool> value;
  if (api.node_type(root) == PLIST_DICT) {
    plist_t item = api.dict_get(root, std::string(key).c_str());
    if (item) {
      switch (api.node_type(item)) {
        case PLIST_BOOLEAN: {
          uint8_t b = 0;
          api.get_bool(item, &b);
          value = b != 0;
          break;
        }
        case PLIST_UINT: {
          uint64_t u = 0;
          api.get_uint(item, &u);
          value = u != 0;
          break;
        }
        case PLIST_REAL: {
          double d = 0;
          api.get_real(item, &d);
          value = d != 0;
          break;
        }
        case PLIST_STRING: {
          char* s = nullptr;
          api.get_string(item, &s);
          if (s) {
            std::string text = ToLowerAscii(TrimSpace(s));
            std::free(s);
            if (text == "yes" || text == "true") value = true;
            if (text == "no" || text == "false") value = false;
          }
          break;
        }
        default:
          break;
      }
    }
  }
  api.free_(root);
  return value;
}

bool NoticeOff(std::string_view root, std::string_view user) {
  std::string folder = CleanPath(std::string(root) + "/Library/Managed Preferences");
  std::vector<std::string> files;
  if (!user.empty() && user.find('/') == std::string_view::npos && user != "." &&
      user != "..") {
    files.push_back(folder + "/" + std::string(user) + "/com.quellora.qo.plist");
  }
  files.push_back(folder + "/com.quellora.qo.plist");
  for (const std::string& file : files) {
    if (std::optional<bool> on = ManagedBool(file, "UpdateNotice")) return !*on;
  }
  return false;
}

}  // namespace qo::frame
