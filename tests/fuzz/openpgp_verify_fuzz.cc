// Signature packets over any bytes, verified against a fixed Ed25519 key:
// parsing and verification never crash nor read outside the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/keys.h"
#include "openpgpkit/pgp/signature.h"

namespace {

namespace pgp = qo::openpgpkit::pgp;

pgp::PublicKey Ed25519Key() {
  // Version 4, time 1, algorithm 22, the Ed25519 OID and a fixed point.
  std::string body("\x04\x00\x00\x00\x01\x16\x09\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01", 16);
  std::string point(1, '\x40');
  // The Ed25519 base point's encoding.
  point += std::string("\x58\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66"
                       "\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66\x66",
                       32);
  body += qo::openpgpkit::EncodeMPI(point);
  auto key = pgp::ParsePublicKey(body);
  if (!key) std::abort();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const pgp::PublicKey key = Ed25519Key();
  (void)pgp::CanonicalText(input);
  if (size < 2) return 0;
  size_t split = static_cast<uint8_t>(input[0]) % size;
  std::string_view body = input.substr(1, split);
  std::string_view document = input.substr(1 + split > size ? size : 1 + split);
  if (auto sig = pgp::ParseSignature(body)) {
    (void)pgp::MayBeIssuedBy(*sig, key);
    (void)pgp::VerifySignature(*sig, key, document, true);
  }
  (void)pgp::ParsePublicKey(input);
  return 0;
}
