#include "tickets/ticket_id.h"

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"

namespace qo::tickets {

std::string TicketID(std::string_view raw) {
  return Base64Encode(raw, Base64Alphabet::kUrl, /*pad=*/false);
}

std::string EntryName(std::string_view raw) {
  return "tickets/" + HexEncode(raw);
}

Result<std::string> ParseTicketID(std::string_view text) {
  auto refuse = [&] {
    return Fail(Error::Rpc(Code::kInvalidArgument,
                           fmt::format("{} is not a ticket id", Quote(text))));
  };
  // Text longer than the unpadded base64url of the longest id is refused
  // before it is decoded.
  constexpr size_t kMaxText = (kMaxTicketIDBytes * 4 + 2) / 3;
  if (text.size() > kMaxText) return refuse();
  auto raw = Base64Decode(text, Base64Alphabet::kUrl, /*pad=*/false);
  if (!raw || raw->empty() || raw->size() > kMaxTicketIDBytes) return refuse();
  return std::move(*raw);
}

}  // namespace qo::tickets
