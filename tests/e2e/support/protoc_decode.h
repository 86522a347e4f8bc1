// Reading what qo sent and printed with outside tools: protoc decodes the
// wire bytes of a logged call's field (standard base64, as the call log shows
// bytes) as a message of the build's schema; python3 reads JSON key order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qo_run.h"

namespace qo::testing {

// protoc --decode=<message> --descriptor_set_in=<the build's schema> over
// the bytes; its text format, or throws with protoc's complaint.
std::string ProtocDecode(const std::string& message, const std::string& base64_bytes);

// The keys of one object of a JSON document in the order the text has them,
// as python3's json reads it (object_pairs_hook=list); `where` is the path
// to the object as a JSON list of indices and keys ("", "[0]", "[\"record\"]").
std::vector<std::string> KeysInOrder(const std::string& json, const std::string& where = "");

// qo-develop with `input` on its standard input, otherwise as RunQoDevelop.
QoResult RunQoDevelopWithInput(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& input);

}  // namespace qo::testing
