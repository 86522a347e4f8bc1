// One RFC 5322 mailbox (with RFC 6532's UTF-8, without the obsolete forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo::mailbox {

struct Mailbox {
  std::optional<std::string> display_name;  // absent for a bare addr-spec
  // The local part unquoted, "@", the domain (dot-atom or domain literal);
  // comments and folding white space dropped.
  std::string address;
};

// The mailbox the whole text is, or nullopt.
std::optional<Mailbox> Parse(std::string_view text);
// Whether the text is a mailbox with no display name whose address is the
// whole text.
bool IsBareAddress(std::string_view text);

}  // namespace qo::mailbox
