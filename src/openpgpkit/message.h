// Messages: armor removed, bodies decrypted with a released session key and
// their literal data taken out, and files encrypted to one public key.
// Messages and their content are held whole in memory.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "openpgpkit/pgp/cipher.h"

namespace qo::openpgpkit {

using pgp::SecureString;

struct SessionKey {
  SecureString key;
  uint8_t sym_algo = 0;
};

// Compressed layers a message may nest, and the content it may expand to:
// the larger of 64 MiB and 1024 times the message's length, across layers.
inline constexpr int kMaxCompressionDepth = 8;
inline constexpr size_t kMinContentLimit = size_t{64} << 20;
inline constexpr size_t kContentExpansion = 1024;

// The binary data of a file: the first armored block decoded when it
// begins (after white space) with "-----BEGIN PGP", else the input as is.
Result<std::string> DearmorMessage(std::string_view data);
// The same, handing a binary input back without copying it.
Result<std::string> DearmorOwnedMessage(std::string&& data);
template <typename S>
  requires std::same_as<S, std::string>
Result<std::string> DearmorMessage(S&& data) {
  return DearmorOwnedMessage(std::move(data));
}

// The literal data of a binary message, after its session-key packets.
Result<SecureString> DecryptMessageBody(std::string_view message,
                                        const SessionKey& session_key);

// The literal data of decrypted content (a sequence of packets). `limit`
// bounds the decompressed octets (0: the default for the content's length).
Result<SecureString> ReadLiteralData(std::string_view content, size_t limit = 0);

// The armored message ("-----END PGP MESSAGE-----" without a final line
// feed) of `plaintext` to the key's encryption key, valid at `now`.
Result<std::string> EncryptToKey(std::string_view armored_key,
                                 std::string_view plaintext);
Result<std::string> EncryptToKey(std::string_view armored_key,
                                 std::string_view plaintext, Time now);

}  // namespace qo::openpgpkit
