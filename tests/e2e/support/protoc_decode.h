// Reading what qo sent with an outside tool: protoc decodes the wire bytes
// of a logged call's field (standard base64, as the call log shows bytes)
// as a message of the build's schema.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qo_run.h"

namespace qo::testing {

// protoc --decode=<message> --descriptor_set_in=<the build's schema> over
// the bytes; its text format, or throws with protoc's complaint.
std::string ProtocDecode(const std::string& message, const std::string& base64_bytes);

// qo-develop with `input` on its standard input, otherwise as RunQoDevelop.
QoResult RunQoDevelopWithInput(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& input);

}  // namespace qo::testing
