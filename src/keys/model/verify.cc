/*
 * Checks one signature against one serialized public key, and picks the hash that a member of a
 * hybrid key set applies. Verify decodes the key first and dispatches on the kind it turns out to
 * hold. The helpers answer with a bool, which Verify turns into an error naming the algorithm. The
 * Edwards helpers also test that the hash and the scheme fit together, so an inconsistent request
 * fails in the same way as a bad signature.
 */
#include "keys/model/verify.h"

#include "crypto/eddsa.h"
#include "crypto/nist.h"
#include "keys/model/public_key.h"
#include "keys/model/secp256k1_key.h"

namespace qo::keys {

namespace {

bool VerifyEd25519(const Ed25519PublicKey& key, ByteView sig, ByteView msg,
                   const SignerOptions* options) {
  // Null options are replaced by default ones, with no hash and no Edwards variant. The object
  // sits at function scope because the pointer refers to it until the return.
  SignerOptions plain;
  if (options == nullptr) options = &plain;
  if (!options->edwards) {
    if (options->hash != HashId::kNone) return false;
    return crypto::Ed25519Verify(key.bytes, msg, sig);
  }
  const EdOptions& ed = *options->edwards;
  switch (ed.scheme) {
    case EdScheme::kPlain:
      if (options->hash != HashId::kNone) return false;
      return crypto::Ed25519Verify(key.bytes, msg, sig);
    case EdScheme::kPreHash:
      // Ed25519ph is defined with SHA-512, so the caller must name that hash explicitly.
      if (options->hash != HashId::kSha512) return false;
      return crypto::Ed25519phVerify(key.bytes, msg, sig, ed.context);
    case EdScheme::kContext:
      // This scheme takes a context of 1 to kEdMaxContextSize bytes; an empty one is refused, not
      // treated as plain Ed25519.
      if (options->hash != HashId::kNone || ed.context.empty() ||
          ed.context.size() > crypto::kEdMaxContextSize) {
        return false;
      }
      return crypto::Ed25519ctxVerify(key.bytes, msg, sig, ed.context);
  }
  return false;
}

bool VerifyEd448(const Ed448PublicKey& key, ByteView sig, ByteView msg,
                 const SignerOptions* options) {
  SignerOptions plain;
  if (options == nullptr) options = &plain;
  // The hash stays kNone for Ed448ph too, unlike Ed25519ph above: the scheme alone selects it.
  if (options->hash != HashId::kNone) return false;
  if (!options->edwards) return crypto::Ed448Verify(key.bytes, msg, sig);
  const EdOptions& ed = *options->edwards;
  switch (ed.scheme) {
    case EdScheme::kPlain:
      // Ed448 takes a context even in its plain form, so the separate context scheme is refused
      // below.
      return crypto::Ed448Verify(key.bytes, msg, sig, ed.context);
    case EdScheme::kPreHash:
      return crypto::Ed448phVerify(key.bytes, msg, sig, ed.context);
    case EdScheme::kContext:
      return false;
  }
  return false;
}

std::string_view MlDsaTag(crypto::mldsa::Params params) {
  switch (params) {
    case crypto::mldsa::Params::kMlDsa44:
      return "mldsa44";
    case crypto::mldsa::Params::kMlDsa65:
      return "mldsa65";
    case crypto::mldsa::Params::kMlDsa87:
      return "mldsa87";
  }
  return "mldsa";
}

}  // namespace

Status Verify(const keysv1::SerializedKey& public_key, ByteView sig,
              ByteView msg, const SignerOptions* options, ByteView ctx) {
  QO_ASSIGN_OR_RETURN(RuntimeKey key, PublicSerializedKeyToRuntime(public_key));
  if (const auto* k = std::get_if<EcdsaPublicKey>(&key)) {
    if (!VerifyASN1(*k, msg, sig)) {
      return Fail(Error::New("invalid ecdsa signature"));
    }
    return Ok();
  }
  if (const auto* k = std::get_if<Ed25519PublicKey>(&key)) {
    if (!VerifyEd25519(*k, sig, msg, options)) {
      return Fail(Error::New("invalid ed25519 signature"));
    }
    return Ok();
  }
  if (const auto* k = std::get_if<Ed448PublicKey>(&key)) {
    if (!VerifyEd448(*k, sig, msg, options)) {
      return Fail(Error::New("invalid ed448 signature"));
    }
    return Ok();
  }
  if (const auto* k = std::get_if<MlDsaPublicKey>(&key)) {
    // The length is tested first, so an oversized context never reaches the ML-DSA check; both
    // failures give the same error.
    if (ctx.size() > crypto::mldsa::kMaxContextSize ||
        !k->key.Verify(msg, sig, ctx)) {
      return Failf("invalid {} signature", MlDsaTag(k->key.params()));
    }
    return Ok();
  }
  // RSA and SLH-DSA keys end here even when they decode, since they have no branch above.
  return Failf("unsupported signature algorithm {}", KindName(key));
}

bool VerifyASN1(const EcdsaPublicKey& key, ByteView digest, ByteView der) {
  // This curve has its own verifier; the other curves go through OpenSSL and need a pkey.
  if (key.curve() == EcCurve::kSecp256k1) {
    return Secp256k1VerifyASN1(key, digest, der);
  }
  if (!key.pkey()) return false;
  return crypto::EcdsaVerifyDigest(key.pkey(), digest, der);
}

Result<HashId> HybridKeySetHashFromSpec(const keysv1::SignatureSpec& spec) {
  switch (spec.union_case()) {
    case keysv1::SignatureSpec::kEddsa:
      // The inner choice must be set, because kNone is a successful answer that means the message
      // is signed unhashed. A spec without a variant goes to the error instead.
      if (spec.eddsa().has_ed25519() || spec.eddsa().has_ed448()) {
        return HashId::kNone;
      }
      break;
    case keysv1::SignatureSpec::kSlhdsa:
      return HashId::kNone;
    case keysv1::SignatureSpec::kMldsa:
      if (spec.mldsa().union_case() != keysv1::MLDSA::UNION_NOT_SET) {
        return HashId::kNone;
      }
      break;
    case keysv1::SignatureSpec::kRsa:
      return HashId::kSha3_256;
    case keysv1::SignatureSpec::kEcdsa:
      switch (spec.ecdsa()) {
        case keysv1::ECDSA_NIST_P224:
          return HashId::kSha3_224;
        case keysv1::ECDSA_NIST_P256:
          return HashId::kSha3_256;
        case keysv1::ECDSA_NIST_P384:
          return HashId::kSha3_384;
        // There is no 521-bit digest, so this curve takes the 512-bit one.
        case keysv1::ECDSA_NIST_P521:
          return HashId::kSha3_512;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Fail(Error::New("no default hash alg for spec"));
}

}  // namespace qo::keys
