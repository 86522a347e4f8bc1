/*
 * Takes the hybrid key set out of an identity vertex and uses it to check what the vertex signed.
 * GetVertexVerifier feeds the extracted set to PrepareVerifier, and the policy check builds on
 * that verifier; a failure gains context at each of these steps. ParseVertex comes before them,
 * turning wire bytes into the vertex they take.
 */
#include "keys/hybridkeyset/vertex.h"

#include <exception>
#include <limits>

#include "keys/delegationgraph/identity.h"

namespace qo::hybridkeyset {

Result<hksv1::HybridKeySetWithDetachedKeys> GetHybridKeySetFromVertex(
    const dgv1::IdentityVertex& vertex) {
  for (const dgv1::Attribute& attribute : vertex.attributes()) {
    // The first attribute with this name decides the result: if it is malformed the call fails,
    // and later ones are not tried.
    if (attribute.name() != delegationgraph::kAttrHybridKeySet) continue;
    if (!attribute.has_value() || !attribute.value().has_bytesv()) {
      return Fail(Error::New("invalid hybrid key set attribute"));
    }
    Result<hksv1::HybridKeySetWithDetachedKeys> keyset =
        ParseKeySet(View(attribute.value().bytesv()));
    if (!keyset) {
      return Fail(
          Wrap(keyset.error(),
               "failed to unmarshal hybrid key set with detached keys"));
    }
    return keyset;
  }
  // Reached when no attribute has the key set's name.
  return Fail(Error::New("invalid delegation edge"));
}

Result<Verifier> GetVertexVerifier(const dgv1::IdentityVertex& vertex) {
  Result<hksv1::HybridKeySetWithDetachedKeys> keyset =
      GetHybridKeySetFromVertex(vertex);
  if (!keyset) {
    return Fail(Wrap(keyset.error(),
                     "failed to get hybrid key set from identity vertex"));
  }
  Result<Verifier> verifier = PrepareVerifier(*keyset);
  if (!verifier)
    return Fail(Wrap(verifier.error(), "failed to prepare verifier"));
  return verifier;
}

Status VerifyVertexSignatureWithDefaultPolicy(
    const dgv1::IdentityVertex& vertex, const hksv1::Signature& signature,
    ByteView message) {
  Result<Verifier> verifier = GetVertexVerifier(vertex);
  if (!verifier) return Fail(Wrap(verifier.error(), "getting vertex verifier"));
  // The mask of verified keys is dropped; callers learn only whether signature and policy both
  // held.
  QO_TRY(
      verifier->VerifyWithPolicy(signature, message, kDefaultDiversityPolicy));
  return Ok();
}

Result<dgv1::IdentityVertex> ParseVertex(ByteView bytes) {
  dgv1::IdentityVertex vertex;
  bool parsed = false;
  // ParseFromArray takes an int length, so larger input is refused before the cast could change
  // its size.
  if (bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max())) {
    // An exception from the parser ends in the same error as malformed bytes.
    try {
      parsed =
          vertex.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const std::exception&) {
      parsed = false;
    }
  }
  if (!parsed) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  return vertex;
}

}  // namespace qo::hybridkeyset
