// The readers of qo vault wallet sign: what to sign, and the bytes of a
// --tx file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/invocation.h"

namespace qo::commands {

// Exactly one of the three is set.
struct WalletOperation {
  std::optional<std::string> tx;
  std::optional<std::string> hash;  // 32 bytes
  std::optional<std::string> message;
};

// --tx (the decoded file), --hash (32 bytes in hex, one "0x" allowed) or
// --message; none or more than one is refused.
Result<WalletOperation> ReadWalletOperation(frame::Invocation& inv);

// The transaction of a --tx file: "0x" and hex, else standard base64, else
// the bytes unchanged. Surrounding white space is ignored by the first two.
std::string DecodeTransaction(std::string_view file);

}  // namespace qo::commands
