// Writing messages to one public key: a version 3 session-key packet for RSA
// (PKCS#1 v1.5) or ECDH (RFC 9580 section 11.5, on X25519 and the NIST
// curves, with AES key wrap), then a version 1 integrity-protected body
// holding one literal data packet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/keys.h"

namespace qo::openpgpkit::pgp {

// A packet with a new-format header and a fixed length.
std::string EncodeNewFormatPacket(uint8_t tag, std::string_view body);
// That packet's header alone, for a body of `length` octets.
std::string NewFormatHeader(uint8_t tag, size_t length);

// The body of a version 3 PKESK carrying `session_key` for `key`.
Result<std::string> EncryptSessionKey(const PublicKey& key, uint8_t sym_algo,
                                      std::string_view session_key);

// The body of a literal data packet: format 'b', no file name, date 0. (A
// text format would let gpg rewrite line endings when it decrypts.)
std::string LiteralDataBody(std::string_view data);

// A binary message to `key` under a fresh session key of `sym_algo`.
Result<std::string> EncryptMessage(const PublicKey& key, uint8_t sym_algo,
                                   std::string_view plaintext);

// The armor ("PGP MESSAGE", no final line feed) of the message
// EncryptMessage writes, made piece by piece: the binary message is never
// held whole.
Result<std::string> EncryptArmoredMessage(const PublicKey& key, uint8_t sym_algo,
                                          std::string_view plaintext);
Result<std::string> EncryptArmoredMessageWith(const PublicKey& key, uint8_t sym_algo,
                                              std::string_view session_key,
                                              std::string_view prefix,
                                              std::string_view plaintext);

// The same with a given session key and prefix (tests).
Result<std::string> EncryptMessageWith(const PublicKey& key, uint8_t sym_algo,
                                       std::string_view session_key,
                                       std::string_view prefix,
                                       std::string_view plaintext);

}  // namespace qo::openpgpkit::pgp
