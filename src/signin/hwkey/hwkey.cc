#include "signin/hwkey/hwkey.h"

#include <fmt/format.h>

namespace qo::hwkey {

Error Unavailable(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", kErrUnavailable.text(), detail),
                          Error::From(kErrUnavailable));
}

Error Mismatch(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", kErrKeyMismatch.text(), detail),
                          Error::From(kErrKeyMismatch));
}

Status CheckPublic(const keys::EcdsaPublicKey& actual,
                   const keys::EcdsaPublicKey* expected) {
  if (expected == nullptr || expected->curve() != keys::EcCurve::kP256 ||
      expected->x().empty()) {
    return Fail(Mismatch("no expected P-256 public key"));
  }
  if (actual.curve() != expected->curve() || actual.x() != expected->x() ||
      actual.y() != expected->y()) {
    return Fail(Error::From(kErrKeyMismatch));
  }
  return Ok();
}

Status CheckDigest(crypto::ByteView digest, keys::HashId opts) {
  if (digest.size() != 32) {
    return Failf("a key signs a {}-byte digest, not {} bytes", 32,
                 digest.size());
  }
  if (opts != keys::HashId::kNone && keys::HashSize(opts) != 32) {
    return Failf("a key signs a {}-byte digest, not a {} digest", 32,
                 keys::HashName(opts));
  }
  return Ok();
}

}  // namespace qo::hwkey
