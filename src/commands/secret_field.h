// One member of a generic secret's JSON object value, as `secret get
// --field` and `run` hand it over.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::commands {

// The secret's use case, as the record-kind schema numbers it.
enum class SecretUseCase : int {
  kUnspecified = 0,
  kKeyValue = 1,
  kPassword = 2,
  kNote = 3,
  kAccount = 4,
};

// The raw JSON text of one member of the value: `key`, else the use case's
// default member, else the only member. `hint` names the flag that picks
// one in the messages.
Result<std::string> SecretField(std::string_view value, SecretUseCase use,
                                std::string_view key, std::string_view hint);

// The bytes handed over for a member's raw JSON: a string's text, nothing
// for null, the JSON text of any other value as the secret has it.
std::string FieldText(std::string_view raw);

}  // namespace qo::commands
