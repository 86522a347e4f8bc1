// The readers of the files that the key-bearing record commands take: the
// PEM blocks of a certificate or request file, which written again read
// back the same, and the --tx decoder, which gives the file unchanged or
// strictly fewer bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/wallet_cmd.h"
#include "crypto/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"CERTIFICATE", "CERTIFICATE REQUEST"}) {
    std::vector<std::string> blocks = qo::crypto::PEMBlocks(text, type);
    std::string again;
    for (const std::string& der : blocks) again += qo::crypto::PEMBlock(type, der);
    if (!blocks.empty() && qo::crypto::PEMBlocks(again, type) != blocks) std::abort();
  }
  std::string tx = qo::commands::DecodeTransaction(text);
  if (tx != text && tx.size() >= text.size()) std::abort();
  return 0;
}
