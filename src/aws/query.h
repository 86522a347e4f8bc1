// The AWS query protocol's form bodies: name=value pairs joined by "&",
// each percent-encoded with only RFC 3986's unreserved characters kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qo::aws {

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~", with
// upper-case hex digits.
std::string Escape(std::string_view text);

using Form = std::vector<std::pair<std::string, std::string>>;

// The pairs in their order, "name=value" joined by "&".
std::string EncodeForm(const Form& form);

}  // namespace qo::aws
