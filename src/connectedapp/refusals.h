// The refusal builders shared by the connected-app checks.
#pragma once

#include <string>
#include <string_view>

#include "base/reason.h"

namespace qo::connectedapp {

using reason::Refusal;

// "field <quoted name>", wrapping the field's refusal.
Error FieldReason(std::string_view field, Error cause);
// "attribute <quoted name>", wrapping the attribute's refusal.
Error AttributeReason(std::string_view name, Error cause);
// "claim <quoted name> holds a control or invisible formatting character".
Error ClaimNotPlain(std::string_view name);
// The quoted form of a value from the record.
std::string Quote(std::string_view value);
// The plain-text rule of every text the checks read.
bool PlainText(std::string_view text);

}  // namespace qo::connectedapp
