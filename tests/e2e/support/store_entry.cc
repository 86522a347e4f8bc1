#include "store_entry.h"

#include <gtest/gtest.h>

#include "qo_run.h"

namespace qo::testing {
namespace {

// Opens one entry with the state key; prints its JSON.
constexpr const char* kOpenEntry = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
data = open(sys.argv[2], 'rb').read()
assert data[:4] == b'qos1', data[:4]
plain = AESGCM(key).decrypt(data[4:16], data[16:], sys.argv[3].encode())
sys.stdout.write(plain.decode())
)";

// The account id as the store names it.
constexpr const char* kAccountID = R"(
import hashlib, sys
url, sub = sys.argv[1], sys.argv[2]
print(hashlib.sha256(url.rstrip('/').lower().encode() + b'\0' + sub.encode()).hexdigest()[:16])
)";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Python(const char* script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  QoResult r = RunArgv(argv, {});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

nlohmann::ordered_json OpenStoreEntry(const std::string& state_dir, const std::string& name) {
  std::string text = Python(kOpenEntry, {state_dir + "/state.key",
                                         state_dir + "/secure/" + name + ".enc", name});
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

std::string StoreAccountID(const std::string& server_url, const std::string& sub) {
  return Trimmed(Python(kAccountID, {server_url, sub}));
}

}  // namespace qo::testing
