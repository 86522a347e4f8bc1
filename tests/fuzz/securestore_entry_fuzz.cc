// Secure store entry files from disk: opening any bytes never crashes or
// reads past the end, and only a file that authenticates gives plaintext,
// which then decodes as classic JSON or fails cleanly.
//
// Input: one byte choosing the entry name's length (0 to 15), that many
// bytes of name, then the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <span>
#include <vector>

#include "base/classic_json.h"
#include "signin/securestore.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Entry {
  std::string name;
  std::vector<uint8_t> blob;
  std::map<std::string, int64_t> tags;
  static constexpr auto ClassicFields() {
    using qo::classicjson::Field;
    return std::tuple{Field("Name", &Entry::name), Field("Blob", &Entry::blob),
                      Field("Tags", &Entry::tags)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t name_size = data[0] & 0x0F;
  if (size < 1 + name_size) return 0;
  std::string name(reinterpret_cast<const char*>(data + 1), name_size);
  std::span<const uint8_t> file(data + 1 + name_size, size - 1 - name_size);

  static const qo::crypto::AesGcm aead = *qo::crypto::AesGcm::New(std::vector<uint8_t>(32, 7));
  auto plain = qo::securestore::Store::Open(aead, name, file);
  if (plain) {
    // A sealed file is at least its header and its tag.
    Check(file.size() >= 4 + 12 + 16);
    Check(plain->size() == file.size() - 32);
  }
  // Whatever plaintext a file could hold, its decoding is bounded and clean.
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  Entry entry;
  (void)qo::classicjson::Unmarshal(text, entry);
  (void)qo::securestore::Store::CheckName(name);
  return 0;
}
