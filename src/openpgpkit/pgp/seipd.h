// Encrypted message bodies: Symmetrically Encrypted Integrity Protected Data
// of version 1 (CFB and the modification detection code) and version 2
// (AEAD chunks keyed by HKDF), and the AEAD Encrypted Data packet (tag 20)
// as GnuPG 2.3+ and OpenPGP.js write it.
//
// Decryption goes in three steps so that callers can word each failure:
// Start (the packet's parameters and the key), Read (every chunk; an AEAD
// chunk that does not authenticate fails here) and Finish (the integrity of
// the whole body). The content is handed out only after Finish passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/packets.h"

namespace qo::openpgpkit::pgp {

class BodyDecryptor {
 public:
  // `packet` is a tag 18 or tag 20 packet, its body whole or in parts; the
  // input must outlive the decryptor. A version 1 body is copied once and
  // decrypted over itself.
  static Result<BodyDecryptor> Start(const RawPacket& packet, uint8_t sym_algo,
                                     std::string_view key);
  Status Read();
  // Whether ReadStreaming reads piece by piece (version 1 bodies).
  bool Streams() const { return kind_ == Kind::kV1; }
  // Version 1 bodies (Read for the others): Read, handing the content to
  // `sink` piece by piece as it is decrypted, with nothing kept, so
  // TakeBuffer gives nothing. The pieces are unauthenticated
  // until Finish passed. False from the sink stops the reading (false
  // here); the decryptor is spent then.
  Result<bool> ReadStreaming(const std::function<bool(std::string_view)>& sink);
  Status Finish();
  // The buffer that holds the decrypted content (a sequence of packets),
  // taken out whole once Finish passed (empty before, and after
  // ReadStreaming), and where in it the content lies.
  SecureString TakeBuffer(size_t* begin, size_t* end);

 private:
  enum class Kind { kV1, kV2, kAEAD };
  BodyDecryptor() = default;
  Status ReadV1();
  Result<bool> ReadV1Streaming(const std::function<bool(std::string_view)>& sink);
  Status ReadChunks();

  Kind kind_ = Kind::kV1;
  CipherInfo cipher_;
  uint8_t mode_ = 0;
  uint8_t chunk_octet_ = 0;
  SecureString key_;
  SecureString iv_;       // AEAD: the IV (tag 20) or derived IV (version 2)
  std::string header_;    // AEAD: the associated data's fixed part
  std::string_view data_;  // AEAD: the encrypted octets
  std::string joined_;     // AEAD: the encrypted octets of a body in parts
  SecureString content_;   // the decrypted content, kept whole by Read
  std::vector<std::string_view> pieces_;  // version 1: the body as it lies
  bool read_ = false;
  bool streamed_ = false;  // ReadStreaming kept no content
  bool integrity_ok_ = false;
  bool finished_ = false;
  uint64_t chunks_ = 0;
};

// The body of a version 1 Symmetrically Encrypted Integrity Protected Data
// packet holding `content`; `prefix` gives the block-size random octets.
Result<std::string> EncryptSEIPDv1(const CipherInfo& cipher, std::string_view key,
                                   std::string_view prefix,
                                   std::string_view content);

// The body of a version 2 packet, or of a tag 20 packet (`aead_packet`), for
// tests and the fake's peers. `salt_or_iv` is the 32-octet salt (version 2)
// or the nonce-sized IV (tag 20).
Result<std::string> EncryptAEAD(bool aead_packet, const CipherInfo& cipher,
                                uint8_t mode, uint8_t chunk_octet,
                                std::string_view key, std::string_view salt_or_iv,
                                std::string_view content);

}  // namespace qo::openpgpkit::pgp
