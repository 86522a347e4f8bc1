// OpenPGP session-key packets (PKESK, tag 1, version 3): parsing them for the
// three algorithms that vault keys use, and finding in a message the one
// packet that the service is asked to unwrap. The packet found is returned
// framed with an old-format header, whatever framing the message used: those
// bytes go to the service as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::openpgpkit {

inline constexpr int kPKESKVersion3 = 3;
inline constexpr uint8_t kPubKeyAlgoRSA = 1;
inline constexpr uint8_t kPubKeyAlgoECDH = 18;
inline constexpr uint8_t kPubKeyAlgoMLKEM768X25519 = 35;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;
inline constexpr size_t kAESKeyWrapOverhead = 8;
inline constexpr uint8_t kSymAlgoAES128 = 7;
inline constexpr uint8_t kSymAlgoAES192 = 8;
inline constexpr uint8_t kSymAlgoAES256 = 9;

// A parsed version 3 PKESK. Byte fields are views into the parsed octets;
// those of another algorithm are empty.
struct PKESK {
  int version = 0;
  uint64_t recipient_key_id = 0;  // 0: an anonymous recipient
  uint8_t pub_key_algo = 0;
  std::string_view ephemeral_public;
  std::string_view wrapped_session_key;
  std::string_view mlkem_ciphertext;
  uint8_t sym_algo = 0;
  std::string_view rsa_ciphertext;
};

// The octets of exactly one whole packet, header and body.
Result<PKESK> ParsePKESK(std::string_view packet);

// The first PKESK of a binary message that parses and is addressed to
// `key_id` (0 finds an anonymous one), framed by EncodePacket.
Result<std::string> PKESKForRecipient(std::string_view message,
                                      uint64_t key_id);
// The first PKESK of the message that parses, framed the same way.
Result<std::string> FirstPKESK(std::string_view message);

// The packet to send for a message encrypted to a key: the PKESK for the
// first subkey (in the key's order) whose fingerprint gives a key id and that
// has one (fingerprints refused by KeyIDFromFingerprint are skipped),
// else an anonymous one. Refusals: "it is encrypted to key %016X, not to %s"
// (the first parseable PKESK's recipient, `display`) or "it holds no session
// key that qo can decrypt".
Result<std::string> ChooseSessionKeyPacket(
    std::string_view message, std::span<const std::string> fingerprints,
    std::string_view display);

}  // namespace qo::openpgpkit
