// The protected store as outside tools read it, for end-to-end tests: an
// entry opened with python3 cryptography (AES-256-GCM under the state key,
// the entry name as additional data), and an account's id.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qo::testing {

// Runs python3 with the script and arguments; its standard output.
std::string Python(const char* script, std::vector<std::string> args);

// The JSON of the entry `name` ("accounts/<id>") of the store in `state_dir`
// (its "secure" folder and "state.key"), members in their stored order.
nlohmann::ordered_json OpenStoreEntry(const std::string& state_dir, const std::string& name);

// The account id the store names an account by: of the server URL and the
// user's subject.
std::string StoreAccountID(const std::string& server_url, const std::string& sub);

}  // namespace qo::testing
