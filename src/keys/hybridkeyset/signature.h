// Hybrid signatures: one message signed by several member keys of a set,
// verified key by key, and a policy on how diverse the verified keys' algorithm
// families must be.
//
// Every member signs a message that holds the bit field b of the keys taking
// part: members with options kNone sign m || BE32(b); members with a digest h
// sign h(BE32(b) || m). A signature therefore cannot be cut down to fewer
// keys and still verify.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "crypto/random.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/member_signer.h"
#include "keys/model/signer_options.h"

namespace qo::hybridkeyset {

// Every refusal by a diversity policy wraps this.
inline constexpr Sentinel kErrInsufficientDiversity{
    "hybrid signature lacks algorithm diversity"};

// Signatures name keys 0 to 31.
inline constexpr size_t kMaxKeys = 32;

enum class SignatureFamily : int {
  kUnknown = 0,
  kEcdsa = 1,
  kEddsa = 2,
  kRsa = 3,
  kMldsa = 4,
  kSlhdsa = 5,
};
bool PostQuantum(SignatureFamily family);
// The family of a key's spec; kUnknown for anything but a signature spec with
// a variant chosen.
SignatureFamily FamilyOfSpec(const keysv1::Spec& spec);

struct DiversityPolicy {
  int min_families = 0;     // least number of distinct families verified
  bool require_pq = false;  // at least one post-quantum family verified
};
inline constexpr DiversityPolicy kDefaultDiversityPolicy{2, true};

// The bytes a member signs or whose digest it signs, for bit field `b`.
Bytes SigningMessage(ByteView message, uint32_t bitfield, keys::HashId opts);

struct SignerConfig {
  uint32_t idx = 0;  // the member key's index in the set
  std::shared_ptr<const MemberSigner> signer;
  keys::HashId opts = keys::HashId::kNone;
};

struct Signer {
  // The set's public form, for whoever verifies what was signed.
  hksv1::HybridKeySetWithDetachedKeys hybrid_key_set;
  std::vector<SignerConfig> signers;

  // Signs `message` with every configured member in list order. Call options
  // are not supported and must be null ("unsupported options"). A member's
  // error is returned unchanged.
  Result<hksv1::Signature> SignToProto(
      crypto::Random& random, ByteView message,
      const keys::SignerOptions* call_options = nullptr) const;
};

// One signer per detached key of a private set, in detached-key order, with
// the pre-sign digest of the key's spec as its options.
Result<std::vector<SignerConfig>> SignersFromPrivateHybridKeyset(
    const hksv1::HybridKeySetWithDetachedKeys& keyset);

// The options a verifier (and the device's own signers) use for a key spec:
// kNone for Ed25519, Ed448 and ML-DSA; SHA3-224 to SHA3-512 for ECDSA on
// P-224 to P-521. Everything else fails.
Result<keys::HashId> DefaultSignerOptsForSpec(const keysv1::Spec& spec);

struct VerifierConfig {
  uint32_t idx = 0;
  Bytes ctxbuf;  // the ML-DSA context; empty in every configuration made here
  keys::HashId signer_opts = keys::HashId::kNone;
};

// One configuration per header entry with the default options.
Result<std::vector<VerifierConfig>> DefaultVerifierConfigsForKeyset(
    const hksv1::HybridKeySet& header);

class Verifier {
 public:
  // The verified keys as a mask (bit i = key i); every set bit of the
  // signature's bit field must verify, or the whole check fails.
  Result<uint32_t> Verify(const hksv1::Signature& signature,
                          ByteView message) const;
  // Verify, then the diversity policy over the verified keys.
  Result<uint32_t> VerifyWithPolicy(const hksv1::Signature& signature,
                                    ByteView message,
                                    const DiversityPolicy& policy) const;
  // The public set the verifier was prepared from.
  const hksv1::HybridKeySetWithDetachedKeys& keyset() const { return hkswdk_; }

 private:
  friend Result<Verifier> PrepareVerifierImpl(
      const hksv1::HybridKeySetWithDetachedKeys& keyset,
      const std::vector<std::optional<VerifierConfig>>* configs);

  struct Slot {
    std::optional<VerifierConfig> cfg;
    keysv1::SerializedKey key;
  };
  Status EnforceDiversity(uint32_t mask, const DiversityPolicy& policy) const;

  hksv1::HybridKeySetWithDetachedKeys hkswdk_;
  std::array<std::optional<Slot>, kMaxKeys> verifiers_;
};

// A verifier of a public set with the default configurations.
Result<Verifier> PrepareVerifier(
    const hksv1::HybridKeySetWithDetachedKeys& keyset);
// A verifier with the given configurations; an absent entry is refused.
Result<Verifier> PrepareVerifier(
    const hksv1::HybridKeySetWithDetachedKeys& keyset,
    const std::vector<std::optional<VerifierConfig>>& configs);

}  // namespace qo::hybridkeyset
