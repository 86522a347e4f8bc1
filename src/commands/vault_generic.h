// The generic create and use of any registered function: the create
// function a word names, and the params of a --params file as wire bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/invocation.h"
#include "vault/resourcekind.h"

namespace qo::commands {

// The registry row of the create function that `word` names: a function
// reference ("quellora.rawsign/create-key"), or a kind that exactly one
// create function makes.
Result<resourcekind::Row> CreateFunction(std::string_view word);

// The --params file ("-" for standard input) as the wire bytes of
// `schema`, read as protobuf JSON; without a schema the JSON names its
// message with "@type". No --params: no bytes.
Result<std::string> ReadParams(frame::Invocation& inv, std::string_view schema);

}  // namespace qo::commands
