// References, qor identifiers and vault ids: parsing never crashes, and
// whatever parses names one node unambiguously.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault/qorid.h"
#include "vault/ref.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto ref = qo::ref::Parse(input)) {
    Check(ref->raw == input);
    Check(ref->node_id.empty() || ref->path.empty());
    for (const auto& label : ref->path) Check(!label.empty());
    Check(!ref->vault_id.empty());
    if (input.starts_with("qor:")) {
      // A qor identifier names a vault, or one record of it.
      Check(qo::qorid::KindOf(input) != "issuance" || !ref->node_id.empty());
    } else {
      Check(qo::ref::CheckVaultID(ref->vault_id).has_value());
    }
  }

  for (auto [type, count] :
       {std::pair<std::string_view, size_t>{"vault", 2}, {"issuance", 4}}) {
    if (auto qor = qo::qorid::ParseQOR(input, type, count)) {
      Check(qor->ids.size() == count);
      Check(qo::qorid::KindOf(input) == type);
    }
  }
  (void)qo::qorid::LastSegment(input);

  if (auto id = qo::qorid::DecodeObfuscatedSnowflake(input)) {
    Check(id->size() == qo::qorid::kVaultIDBytes);
  }
  return 0;
}
