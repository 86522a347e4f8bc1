// Submissions over any request bytes, for every submittable procedure: a
// request that passes carries neither envelope nor options, and takes its
// options afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quellora/vaultuse/v1/use_options.pb.h"
#include "quellora/vaultuse/v1/write_options.pb.h"
#include "vaultuse/submission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vu = qo::vaultuse;
  if (size < 1) return 0;
  const auto& table = vu::SubmittableProcedures();
  auto it = table.begin();
  std::advance(it, data[0] % table.size());
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  auto prepared = vu::PrepareSubmission(it->first, request, "f");
  if (!prepared) return 0;
  ::quellora::vaultuse::v1::UseOptions use;
  ::quellora::vaultuse::v1::WriteOptions write;
  use.set_justification("why");
  write.set_justification("why");
  auto set = prepared->kind == vu::OptionsKind::kUse ? vu::SetOptions(*prepared, use)
                                                      : vu::SetOptions(*prepared, write);
  if (!set) std::abort();
  return 0;
}
