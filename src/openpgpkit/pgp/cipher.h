// The symmetric ciphers of OpenPGP messages over OpenSSL's default provider:
// CFB for version 1 bodies, and the AEAD modes (OCB and GCM from OpenSSL,
// EAX built here on AES-CTR and CMAC, which OpenSSL 3.0 lacks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"

namespace qo::openpgpkit::pgp {

// Text that may be secret (plaintext, keys): wiped when freed.
using SecureString =
    std::basic_string<char, std::char_traits<char>, crypto::SecureAllocator<char>>;

inline constexpr uint8_t kCipherTripleDES = 2;
inline constexpr uint8_t kCipherAES128 = 7;
inline constexpr uint8_t kCipherAES192 = 8;
inline constexpr uint8_t kCipherAES256 = 9;
inline constexpr uint8_t kCipherCamellia128 = 11;
inline constexpr uint8_t kCipherCamellia192 = 12;
inline constexpr uint8_t kCipherCamellia256 = 13;

inline constexpr uint8_t kAEADModeEAX = 1;
inline constexpr uint8_t kAEADModeOCB = 2;
inline constexpr uint8_t kAEADModeGCM = 3;
inline constexpr size_t kAEADTagSize = 16;

struct CipherInfo {
  uint8_t id = 0;
  size_t key_size = 0;
  size_t block_size = 0;
  const char* ossl_name = "";  // OpenSSL name without the mode, "AES-256"
};

// The cipher of an OpenPGP symmetric algorithm id; others fail
// "unsupported symmetric algorithm %d".
Result<CipherInfo> Cipher(uint8_t id);

// CFB with a zero IV and no resynchronisation (the form of version 1 bodies).
Status CFB(const CipherInfo& cipher, std::string_view key, bool encrypt,
           std::string_view in, char* out);

// CFB decryption with a zero IV and no resynchronisation, in place and in
// pieces: every piece but the last must be whole blocks.
class CFBDecryptor {
 public:
  static Result<CFBDecryptor> Start(const CipherInfo& cipher, std::string_view key);
  CFBDecryptor(CFBDecryptor&&) = default;
  CFBDecryptor& operator=(CFBDecryptor&&) = default;
  ~CFBDecryptor();
  // Decrypts `n` octets at `data` over themselves.
  Status Update(char* data, size_t n) { return Update(data, data, n); }
  // Decrypts `n` octets at `in` to `out` (the same place, or apart).
  Status Update(const char* in, char* out, size_t n);

 private:
  CFBDecryptor() = default;
  size_t block_size_ = 0;
  crypto::CipherCtxPtr ctx_;
  unsigned char prev_[16] = {};  // the last ciphertext block seen
  SecureString keystream_;
};

// The nonce size of an AEAD mode (EAX 16, OCB 15, GCM 12); other modes fail
// "unsupported AEAD mode %d".
Result<size_t> AEADNonceSize(uint8_t mode);

// One AEAD operation of `mode` under an AES key: seals `in` into `out`
// (ciphertext, then the 16-octet tag written to `tag`), or opens it,
// checking `tag`; a tag that does not match fails "authentication failed".
Status AEADSeal(const CipherInfo& cipher, uint8_t mode, std::string_view key,
                std::string_view nonce, std::string_view ad,
                std::string_view in, char* out, char* tag);
Status AEADOpen(const CipherInfo& cipher, uint8_t mode, std::string_view key,
                std::string_view nonce, std::string_view ad,
                std::string_view in, std::string_view tag, char* out);

// HKDF-SHA256 (RFC 5869).
Result<SecureString> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                std::string_view info, size_t length);

}  // namespace qo::openpgpkit::pgp
