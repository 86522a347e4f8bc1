/*
 * Checks that a hybrid key set has the fixed shape of an org trust key, tests that a private set
 * belongs to a public one, and derives the identity of a key set. The shape is three signature
 * keys in the order P-256, Ed25519, ML-DSA-44, with detached keys indexed in the same order.
 * CheckKeyPair and AnchorIdentity run ValidateKey before anything else, while KeysetIdentity skips
 * it and accepts other shapes. Identities are hashes of encoded messages, so they depend on the
 * encoding being deterministic.
 */
#include "keys/orgtrust/anchor.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <exception>
#include <limits>

#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/signature.h"
#include "quellora/delegationgraph/v1/identity_vertex.pb.h"

namespace qo::orgtrust {

namespace {

namespace keysv1 = ::quellora::keys::v1;
namespace dgv1 = ::quellora::delegationgraph::v1;
using hybridkeyset::View;

// The presence tests are needed because a protobuf getter returns a default for an unset member
// and does not report that it is absent.
bool IsP256(const keysv1::Spec& spec) {
  return spec.has_signature() && spec.signature().has_ecdsa() &&
         spec.signature().ecdsa() == keysv1::ECDSA_NIST_P256;
}
bool IsEd25519(const keysv1::Spec& spec) {
  return spec.has_signature() && spec.signature().has_eddsa() &&
         spec.signature().eddsa().has_ed25519();
}
bool IsMlDsa44(const keysv1::Spec& spec) {
  return spec.has_signature() && spec.signature().has_mldsa() &&
         spec.signature().mldsa().has_v44();
}

}  // namespace

namespace {

// Encodes into one buffer of the message's exact size, which never grows: a
// growing buffer would free earlier copies of what it holds.
template <typename Buffer>
Result<Buffer> EncodeExact(const google::protobuf::MessageLite& m) {
  Buffer out;
  bool ok = false;
  try {
    if (m.IsInitialized()) {
      // ByteSizeLong also caches the sizes of nested messages, which SerializeWithCachedSizes
      // relies on, so the message must not change between the two calls.
      const size_t size = m.ByteSizeLong();
      // The array stream takes its size as an int, so a larger message is refused before the cast
      // could change the value.
      if (size <= static_cast<size_t>(std::numeric_limits<int>::max())) {
        out.resize(size);
        google::protobuf::io::ArrayOutputStream stream(out.data(),
                                                       static_cast<int>(size));
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Map entries have no fixed order by default; this mode sorts them by key and must be set
        // before anything is written.
        coded.SetSerializationDeterministic(true);
        m.SerializeWithCachedSizes(&coded);
        // The count must equal the computed size, since a shorter write would leave a tail that
        // the encoder never filled.
        ok = !coded.HadError() &&
             static_cast<size_t>(coded.ByteCount()) == size;
      }
    }
  } catch (const std::exception&) {
    // An exception, such as one from a failed allocation, becomes the same encoding error, so
    // callers only have a Result to handle.
    ok = false;
  }
  if (!ok) return Fail(Error::New("proto: encoding failed"));
  return out;
}

}  // namespace

Result<std::string> EncodeDeterministic(const google::protobuf::MessageLite& m) {
  return EncodeExact<std::string>(m);
}

Result<crypto::SecureBytes> EncodeDeterministicSecret(
    const google::protobuf::MessageLite& m) {
  return EncodeExact<crypto::SecureBytes>(m);
}

Status ValidateKey(const hksv1::HybridKeySetWithDetachedKeys& hkswdk) {
  Result<hksv1::HybridKeySet> header =
      hybridkeyset::ParseHeader(View(hkswdk.hybrid_key_set()));
  if (!header) return Fail(Wrap(header.error(), "unmarshaling hybrid key set"));
  // The count is tested before the indexed reads below, which require that entries 0 to 2 exist.
  if (header->keys_size() != 3) {
    return Fail(WithSuffix(kErrNotOrgTrustKey,
                           fmt::format(": {} keys", header->keys_size())));
  }
  // The position counts as well: the same three algorithms in another order are refused.
  if (!IsP256(header->keys(0).public_key_spec()) ||
      !IsEd25519(header->keys(1).public_key_spec()) ||
      !IsMlDsa44(header->keys(2).public_key_spec())) {
    return Fail(WithSuffix(kErrNotOrgTrustKey, ": unexpected algorithms"));
  }
  for (int i = 0; i < 3; ++i) {
    const hksv1::KeyInfo& info = header->keys(i);
    // The expected length follows from the key's own spec: where that calls for SHA3-256, the hash
    // must be 32 bytes long. Only lengths are compared here.
    size_t want = keys::HashSize(
        hybridkeyset::RequiredKeyHashAlgoFromSpec(info.public_key_spec()));
    if (info.hash().size() != want) {
      return Fail(WithSuffix(kErrNotOrgTrustKey,
                             fmt::format(": key {} hash is {} bytes", i,
                                         info.hash().size())));
    }
  }
  if (hkswdk.keys_size() != 3) {
    return Fail(WithSuffix(kErrNotOrgTrustKey,
                           fmt::format(": {} detached keys", hkswdk.keys_size())));
  }
  // Detached key i must carry index i, so indexes 0, 2, 1 fail at position 1. This rules out
  // duplicates and gaps as well.
  for (int i = 0; i < 3; ++i) {
    // Repeated message fields hold no absent entries here, so only the
    // index can be wrong.
    if (hkswdk.keys(i).index() != static_cast<uint32_t>(i)) {
      return Fail(WithSuffix(kErrNotOrgTrustKey,
                             fmt::format(": detached key {} has index {}", i,
                                         hkswdk.keys(i).index())));
    }
  }
  return Ok();
}

Status CheckKeyPair(const hksv1::HybridKeySetWithDetachedKeys& pub,
                    const hksv1::HybridKeySetWithDetachedKeys& priv,
                    crypto::Random& random) {
  Status valid = ValidateKey(pub);
  if (!valid) return Fail(Wrap2(kErrInvalidAnchor, valid.error()));
  // The headers are compared as serialized bytes, so both halves must carry the identical encoding
  // and not just equal contents.
  if (pub.hybrid_key_set() != priv.hybrid_key_set()) {
    return Fail(Error::From(kErrOrgTrustKeyMismatch));
  }
  Result<std::vector<hybridkeyset::SignerConfig>> signers =
      hybridkeyset::SignersFromPrivateHybridKeyset(priv);
  if (!signers) return Fail(Wrap2(kErrOrgTrustKeyMismatch, signers.error()));
  // Equal headers do not show that the private keys fit, so the pair is tested by use: the private
  // half signs a fixed probe and the public half must verify it.
  hybridkeyset::Signer signer{pub, std::move(*signers)};
  const ByteView probe(reinterpret_cast<const uint8_t*>(kKeyPairProbe.data()),
                       kKeyPairProbe.size());
  Result<hksv1::Signature> sig = signer.SignToProto(random, probe);
  if (!sig) return Fail(Wrap2(kErrOrgTrustKeyMismatch, sig.error()));
  Result<hybridkeyset::Verifier> verifier = hybridkeyset::PrepareVerifier(pub);
  // A failure that comes from the public set alone is reported as an invalid anchor, and one that
  // involves the private set as a mismatch, so the caller can tell which input to look at.
  if (!verifier) return Fail(Wrap2(kErrInvalidAnchor, verifier.error()));
  Result<uint32_t> verified = verifier->VerifyWithPolicy(
      *sig, probe, hybridkeyset::kDefaultDiversityPolicy);
  if (!verified) return Fail(Wrap2(kErrOrgTrustKeyMismatch, verified.error()));
  return Ok();
}

Result<Identity> KeysetIdentity(
    const hksv1::HybridKeySetWithDetachedKeys& keyset) {
  Result<std::string> keyset_bytes = EncodeDeterministic(keyset);
  if (!keyset_bytes) return Fail(Wrap(keyset_bytes.error(), "marshaling keyset"));
  dgv1::IdentityVertex vertex;
  auto* attribute = vertex.add_attributes();
  attribute->set_name(std::string(delegationgraph::kAttrHybridKeySet));
  // The encoded key set becomes the value of the vertex's single attribute. The vertex is then
  // encoded in turn, so the hash covers the attribute name as well as the keys.
  attribute->mutable_value()->set_bytesv(std::move(*keyset_bytes));
  Result<std::string> vertex_bytes = EncodeDeterministic(vertex);
  if (!vertex_bytes) {
    return Fail(Wrap(vertex_bytes.error(), "marshaling keyset identity"));
  }
  Identity out;
  out.vertex.assign(vertex_bytes->begin(), vertex_bytes->end());
  // The hash is taken over the same vertex bytes that are returned, so a holder of the result can
  // recompute it without encoding again.
  out.sum = delegationgraph::IdentityHashSHA3512(out.vertex);
  return out;
}

Result<Identity> AnchorIdentity(
    const hksv1::HybridKeySetWithDetachedKeys& anchor) {
  // Validation comes before hashing, so a key set of another shape gets an error and no identity.
  Status valid = ValidateKey(anchor);
  if (!valid) return Fail(Wrap2(kErrInvalidAnchor, valid.error()));
  return KeysetIdentity(anchor);
}

}  // namespace qo::orgtrust
