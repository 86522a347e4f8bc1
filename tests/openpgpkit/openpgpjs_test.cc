// Message bodies that OpenPGP.js writes (every AEAD mode of version 2 and
// tag 20 bodies, version 1, compressed or not) decrypt with the session key
// it used.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "openpgpkit/message.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using testing::GpgHome;
using testing::Shell;
using testing::WriteFile;

TEST(OpenPGPjsBodies, DecryptWithTheirSessionKey) {
  GpgHome dir;  // only for its scratch folder
  std::string plaintext;
  for (int i = 0; i < 20000; ++i) plaintext += static_cast<char>(i * 7);
  WriteFile(dir.Path("plain"), plaintext);
  struct Case {
    const char *body, *mode, *chunk, *compress;
  } cases[] = {
      {"seipd1", "eax", "0", "uncompressed"}, {"seipd1", "eax", "0", "zlib"},
      {"seipd2", "eax", "0", "uncompressed"}, {"seipd2", "ocb", "6", "zip"},
      {"seipd2", "gcm", "0", "zlib"},         {"seipd2", "ocb", "0", "uncompressed"},
      {"aead", "eax", "0", "uncompressed"},   {"aead", "ocb", "6", "zlib"},
      {"aead", "gcm", "0", "zip"},            {"aead", "eax", "6", "uncompressed"},
  };
  for (const Case& c : cases) {
    std::string out = Shell(std::string("node '") + QO_INTEROP + "/openpgp_message.mjs' " +
                            c.body + " " + c.mode + " " + c.chunk + " " + c.compress +
                            " < '" + dir.Path("plain").string() + "'");
    auto json = nlohmann::json::parse(out);
    auto message = Base64Decode(json["message_b64"].get<std::string>());
    ASSERT_TRUE(message);
    SessionKey key{SecureString(*HexDecode(json["session_key_hex"].get<std::string>())), 9};
    auto plain = DecryptMessageBody(*message, key);
    ASSERT_TRUE(plain) << c.body << " " << c.mode << " " << c.chunk << ": "
                       << plain.error().Text();
    EXPECT_TRUE(*plain == SecureString(plaintext)) << c.body << " " << c.mode;
  }
}

}  // namespace
}  // namespace qo::openpgpkit
