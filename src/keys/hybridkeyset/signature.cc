/*
 * Signs one message with several member keys and checks the result key by key. Signing first fixes
 * the bit field of the keys taking part, because SigningMessage mixes it into what a member signs;
 * the parts are then stored in ascending key order. PrepareVerifierImpl ties detached public keys
 * to header entries by hash and fills the Verifier's slots, indexed by key. Verify walks the
 * signature's bits upward, pairing a set bit with the next stored part, and returns the verified
 * mask, which EnforceDiversity then judges by algorithm family. Signer and verifier must agree on
 * a key's options, since these choose both the layout and the digest.
 */
#include "keys/hybridkeyset/signature.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "keys/model/private_key.h"
#include "keys/model/runtime_key.h"
#include "keys/model/verify.h"

namespace qo::hybridkeyset {

using keys::HashId;

// Declared in the named namespace because Verifier names this function as a friend. One in the
// unnamed namespace would be a different function without access to Verifier's private slots.
Result<Verifier> PrepareVerifierImpl(
    const hksv1::HybridKeySetWithDetachedKeys& keyset,
    const std::vector<std::optional<VerifierConfig>>* configs);

namespace {

// Writes the high byte first, so a bit field of 5 becomes 00 00 00 05. Signer and verifier both
// get their bytes through here, so changing the order would invalidate existing signatures.
void AppendBe32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The signing message of one member, digested when its options name a
// digest. Options other than kNone and SHA3-224 to SHA3-512 are refused.
Result<Bytes> MemberBytes(ByteView message, uint32_t bitfield, HashId opts) {
  // The range test relies on the SHA3 values standing next to each other in HashId; a value added
  // between them would be accepted here too.
  if (opts != HashId::kNone &&
      (opts < HashId::kSha3_224 || opts > HashId::kSha3_512)) {
    return Failf("unsupported signer options {}", static_cast<int>(opts));
  }
  // The same options pick the layout here and the digest below, so the bit field leads exactly
  // when the bytes are going to be hashed.
  Bytes bytes = SigningMessage(message, bitfield, opts);
  if (opts == HashId::kNone) return bytes;
  return keys::HashBytes(opts, bytes);
}

// Puts the sentinel's text in front of the detail and keeps the sentinel as the cause, so a caller
// can recognise a policy refusal without comparing messages.
Error Diversity(std::string detail) {
  return Error::WithCause(
      fmt::format("{}: {}", kErrInsufficientDiversity.text(), detail),
      Error::From(kErrInsufficientDiversity));
}

}  // namespace

bool PostQuantum(SignatureFamily family) {
  return family == SignatureFamily::kMldsa ||
         family == SignatureFamily::kSlhdsa;
}

SignatureFamily FamilyOfSpec(const keysv1::Spec& spec) {
  if (!spec.has_signature()) return SignatureFamily::kUnknown;
  switch (spec.signature().union_case()) {
    case keysv1::SignatureSpec::kEcdsa:
      return SignatureFamily::kEcdsa;
    case keysv1::SignatureSpec::kEddsa:
      return SignatureFamily::kEddsa;
    case keysv1::SignatureSpec::kRsa:
      return SignatureFamily::kRsa;
    case keysv1::SignatureSpec::kMldsa:
      return SignatureFamily::kMldsa;
    case keysv1::SignatureSpec::kSlhdsa:
      return SignatureFamily::kSlhdsa;
    // A signature spec with no variant chosen ends here; EnforceDiversity refuses such a key
    // rather than leaving it out of the count.
    default:
      return SignatureFamily::kUnknown;
  }
}

// Both layouts are four bytes longer than the message. For the message 61 62 and bit field 5,
// kNone gives 61 62 00 00 00 05 and a digest option gives 00 00 00 05 61 62.
Bytes SigningMessage(ByteView message, uint32_t bitfield, HashId opts) {
  Bytes out;
  out.reserve(message.size() + 4);
  if (opts == HashId::kNone) {
    out.assign(message.begin(), message.end());
    AppendBe32(out, bitfield);
  } else {
    AppendBe32(out, bitfield);
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

// Works in three passes: build the bit field, let the members sign, then emit the parts by rising
// index. With no signers it returns an empty signature, which Verify refuses.
Result<hksv1::Signature> Signer::SignToProto(
    crypto::Random& random, ByteView message,
    const keys::SignerOptions* call_options) const {
  if (call_options != nullptr) return Fail(Error::New("unsupported options"));
  // The bit field must be complete before the first member signs, as it is part of the signed
  // bytes. Indexes 2 and 0 give 0b101, which is 5, whatever their list order.
  uint32_t bitfield = 0;
  for (const SignerConfig& config : signers) {
    // Shifting a 32-bit value by 32 or more is undefined, so a larger index sets no bit here and
    // is refused after the parts are collected.
    if (config.idx < kMaxKeys) bitfield |= uint32_t{1} << config.idx;
  }
  std::map<uint32_t, Bytes> parts;
  for (const SignerConfig& config : signers) {
    if (!config.signer) return Fail(Error::New("signer is nil"));
    QO_ASSIGN_OR_RETURN(Bytes bytes,
                        MemberBytes(message, bitfield, config.opts));
    QO_ASSIGN_OR_RETURN(Bytes part,
                        config.signer->Sign(random, bytes, config.opts));
    // Keyed by index, so two configurations for one key leave a single part, the later one, to
    // match the single bit.
    parts[config.idx] = std::move(part);
  }
  hksv1::Signature signature;
  size_t appended = 0;
  // Parts carry no index of their own; their place among the set bits identifies the key. For
  // indexes 2 and 0 the part of key 0 is stored first and that of key 2 second, which is the order
  // Verify reads.
  for (uint32_t i = 0; i < kMaxKeys; ++i) {
    auto it = parts.find(i);
    if (it == parts.end()) continue;
    signature.set_keys_bitfield(signature.keys_bitfield() | (uint32_t{1} << i));
    signature.add_signatures(std::string(AsString(it->second)));
    ++appended;
  }
  // The loop above visits indexes below kMaxKeys, so a shortfall means that some part had a larger
  // index and could not be named in the bit field.
  if (appended < parts.size()) {
    return Failf("a part has a key index of {} or more", kMaxKeys);
  }
  return signature;
}

// Looks up the spec of a detached private key through its index in the header, decodes the key by
// that spec and wraps it in a member signer. The first failure ends the call, so no partial list
// is returned.
Result<std::vector<SignerConfig>> SignersFromPrivateHybridKeyset(
    const hksv1::HybridKeySetWithDetachedKeys& keyset) {
  Result<hksv1::HybridKeySet> header =
      ParseHeader(View(keyset.hybrid_key_set()));
  if (!header) return Fail(Wrap(header.error(), "unmarshaling hybrid key set"));
  std::vector<SignerConfig> out;
  for (const hksv1::DetachedKey& detached : keyset.keys()) {
    const uint32_t entries = static_cast<uint32_t>(header->keys_size());
    // Must precede the header lookup below, which needs an index inside the repeated field.
    if (detached.index() >= entries) {
      return Failf("private key index out of range: {} >= {}", detached.index(),
                   entries);
    }
    const hksv1::KeyInfo& entry =
        header->keys(static_cast<int>(detached.index()));
    Result<keys::RuntimeKey> key =
        keys::PrivateKeyFromData(entry.public_key_spec(), View(detached.key()));
    if (!key) {
      return Fail(Wrap(key.error(), "unmarshalling private key from keyset"));
    }
    // Runs before the digest lookup, so a key of a kind that cannot sign is refused here with the
    // error from SignerFromKey.
    QO_ASSIGN_OR_RETURN(std::shared_ptr<const MemberSigner> signer,
                        SignerFromKey(std::move(*key)));
    HashId opts = HashId::kNone;
    if (entry.public_key_spec().has_signature()) {
      Result<HashId> hash =
          keys::HybridKeySetHashFromSpec(entry.public_key_spec().signature());
      if (!hash) {
        return Fail(Wrap(hash.error(), "determining default digest for spec"));
      }
      opts = *hash;
    }
    out.push_back(SignerConfig{detached.index(), std::move(signer), opts});
  }
  return out;
}

// For ECDSA the digest width follows the curve, except that P-521 takes SHA3-512. RSA and SLH-DSA
// specs reach the outer default and fail, so a set holding one needs explicit verifier
// configurations.
Result<HashId> DefaultSignerOptsForSpec(const keysv1::Spec& spec) {
  if (!spec.has_signature()) return Fail(Error::New("not a signature spec"));
  const keysv1::SignatureSpec& sig = spec.signature();
  switch (sig.union_case()) {
    case keysv1::SignatureSpec::kEddsa:
      if (sig.eddsa().has_ed25519() || sig.eddsa().has_ed448()) {
        return HashId::kNone;
      }
      return Failf("unknown eddsa variant {}", keys::kAbsentName);
    case keysv1::SignatureSpec::kMldsa:
      return HashId::kNone;
    case keysv1::SignatureSpec::kEcdsa:
      switch (sig.ecdsa()) {
        case keysv1::ECDSA_NIST_P224:
          return HashId::kSha3_224;
        case keysv1::ECDSA_NIST_P256:
          return HashId::kSha3_256;
        case keysv1::ECDSA_NIST_P384:
          return HashId::kSha3_384;
        case keysv1::ECDSA_NIST_P521:
          return HashId::kSha3_512;
        default:
          return Failf("unknown ecdsa variant {}",
                       static_cast<int>(sig.ecdsa()));
      }
    default:
      return Failf("unsupported signature spec {}", keys::SpecMemberName(sig));
  }
}

// The position in the header becomes the configuration's index. One entry without default options
// fails the whole call, and its position is put in the error.
Result<std::vector<VerifierConfig>> DefaultVerifierConfigsForKeyset(
    const hksv1::HybridKeySet& header) {
  std::vector<VerifierConfig> out;
  for (int i = 0; i < header.keys_size(); ++i) {
    Result<HashId> opts =
        DefaultSignerOptsForSpec(header.keys(i).public_key_spec());
    if (!opts) {
      return Fail(Error::WithCause(
          fmt::format("determining options for spec for key @ {}: {}", i,
                      opts.error().Text()),
          opts.error()));
    }
    out.push_back(VerifierConfig{static_cast<uint32_t>(i), {}, *opts});
  }
  return out;
}

// Null `configs` asks for the defaults. Slots are filled from the detached keys first and
// configured second, so a configuration can be refused when its key is not attached.
Result<Verifier> PrepareVerifierImpl(
    const hksv1::HybridKeySetWithDetachedKeys& keyset,
    const std::vector<std::optional<VerifierConfig>>* configs) {
  Verifier verifier;
  verifier.hkswdk_ = keyset;
  QO_ASSIGN_OR_RETURN(hksv1::HybridKeySet header,
                      ParseHeader(View(keyset.hybrid_key_set())));
  for (const hksv1::DetachedKey& detached : keyset.keys()) {
    const uint32_t index = detached.index();
    // Bounds the index for the fixed slot array; the next check bounds it for the header, which
    // may have fewer or more entries than there are slots.
    if (index >= kMaxKeys) {
      return Failf("detached key index {} is too large", index);
    }
    if (index >= static_cast<uint32_t>(header.keys_size())) {
      return Failf("detached key index {} is out of bounds", index);
    }
    if (verifier.verifiers_[index]) {
      return Failf("detached key index {} is already used", index);
    }
    const hksv1::KeyInfo& entry = header.keys(static_cast<int>(index));
    // The header holds only a hash of the key, so this comparison is what binds the attached bytes
    // and their spec to the header entry. Without it another key could take the slot.
    QO_ASSIGN_OR_RETURN(Bytes hash, ComputeKeyHash(entry.public_key_spec(),
                                                   View(detached.key())));
    if (AsString(hash) != entry.hash()) {
      return Fail(
          Error::New("detached key hash does not match provided key hash"));
    }
    Verifier::Slot slot;
    slot.key.set_data(detached.key());
    *slot.key.mutable_spec() = entry.public_key_spec();
    slot.key.set_is_public(true);
    verifier.verifiers_[index] = std::move(slot);
  }
  // Declared outside the branch because `configs` may point to it until the end of the function.
  std::vector<std::optional<VerifierConfig>> defaults;
  if (configs == nullptr) {
    Result<std::vector<VerifierConfig>> made =
        DefaultVerifierConfigsForKeyset(header);
    if (!made) {
      return Fail(
          Wrap(made.error(), "error determining the default configurations"));
    }
    // Wraps the plain configurations in optionals so that defaults and caller-supplied lists go
    // through the same loop. Defaults cover the whole header, so an entry without a detached key
    // makes preparation fail below.
    defaults.assign(made->begin(), made->end());
    configs = &defaults;
  }
  for (size_t p = 0; p < configs->size(); ++p) {
    const std::optional<VerifierConfig>& config = (*configs)[p];
    if (!config) return Failf("verifier config at position {} is nil", p);
    if (config->idx >= kMaxKeys) {
      return Failf("verifier config index {} is too large", config->idx);
    }
    std::optional<Verifier::Slot>& slot = verifier.verifiers_[config->idx];
    if (!slot) {
      return Failf("verifier config index {} has no detached key", config->idx);
    }
    // A later configuration for the same index replaces an earlier one. A slot that gets none
    // stays in place, and Verify fails if a signature names it.
    slot->cfg = *config;
  }
  return verifier;
}

Result<Verifier> PrepareVerifier(
    const hksv1::HybridKeySetWithDetachedKeys& keyset) {
  return PrepareVerifierImpl(keyset, nullptr);
}

Result<Verifier> PrepareVerifier(
    const hksv1::HybridKeySetWithDetachedKeys& keyset,
    const std::vector<std::optional<VerifierConfig>>& configs) {
  return PrepareVerifierImpl(keyset, &configs);
}

// On success the returned mask equals the signature's bit field, since the first key that fails
// ends the call with an error.
Result<uint32_t> Verifier::Verify(const hksv1::Signature& signature,
                                  ByteView message) const {
  if (signature.signatures_size() == 0) {
    return Fail(Error::New("no signatures in hybrid signature"));
  }
  const uint32_t bitfield = signature.keys_bitfield();
  // The undigested form is the same for every key with options kNone.
  const Bytes plain = SigningMessage(message, bitfield, HashId::kNone);
  // `next` counts the set bits passed so far. For bit field 0b101, bit 0 takes part 0 and bit 2
  // takes part 1.
  int next = 0;
  uint32_t result = 0;
  for (uint32_t i = 0; i < kMaxKeys; ++i) {
    if ((bitfield & (uint32_t{1} << i)) == 0) continue;
    if (next >= signature.signatures_size()) {
      return Fail(Error::New("not enough signatures"));
    }
    const std::optional<Slot>& slot = verifiers_[i];
    if (!slot) return Failf("keys bitfield bit {} has no verifier", i);
    if (!slot->cfg)
      return Failf("keys bitfield bit {} has no verifier config", i);
    const HashId opts = slot->cfg->signer_opts;
    // Lives outside the branch because `bytes` is a view that may point into it during the call to
    // keys::Verify.
    Bytes digested;
    ByteView bytes = plain;
    if (opts != HashId::kNone) {
      // Uses the signature's whole bit field, not the bits verified so far, because the signer
      // hashed the complete one.
      Result<Bytes> made = MemberBytes(message, bitfield, opts);
      if (!made) {
        return Fail(Error::WithCause(
            fmt::format("failed to verify signature for key {}: {}", i,
                        made.error().Text()),
            made.error()));
      }
      digested = std::move(*made);
      bytes = digested;
    }
    keys::SignerOptions options;
    options.hash = opts;
    Status verified = keys::Verify(slot->key, View(signature.signatures(next)),
                                   bytes, &options, slot->cfg->ctxbuf);
    if (!verified) {
      return Fail(Error::WithCause(
          fmt::format("failed to verify signature for key {}: {}", i,
                      verified.error().Text()),
          verified.error()));
    }
    result |= uint32_t{1} << i;
    ++next;
  }
  // Reached with a zero mask when parts are present but the bit field is 0, so the loop verified
  // nothing.
  if (result == 0) return Fail(Error::New("no valid signatures found"));
  return result;
}

// Counts distinct families, not keys. Under the default policy, ECDSA with ML-DSA passes, two
// ML-DSA keys fail as one family, and ECDSA with EdDSA fails for want of a post-quantum one.
Status Verifier::EnforceDiversity(uint32_t mask,
                                  const DiversityPolicy& policy) const {
  if (policy.min_families == 0 && !policy.require_pq) return Ok();
  std::set<SignatureFamily> families;
  bool pq = false;
  for (uint32_t i = 0; i < kMaxKeys; ++i) {
    if ((mask & (uint32_t{1} << i)) == 0) continue;
    const std::optional<Slot>& slot = verifiers_[i];
    if (!slot) return Failf("keysUsed bit {} has no verifier", i);
    SignatureFamily family = FamilyOfSpec(slot->key.spec());
    if (family == SignatureFamily::kUnknown) {
      return Fail(
          Diversity(fmt::format("key {} has an unknown signature family", i)));
    }
    families.insert(family);
    pq = pq || PostQuantum(family);
  }
  // The signed cast keeps a negative minimum from turning into a huge unsigned number in the
  // comparison.
  if (static_cast<int64_t>(families.size()) < policy.min_families) {
    return Fail(Diversity(
        fmt::format("{} distinct families verified, policy requires {}",
                    families.size(), policy.min_families)));
  }
  if (policy.require_pq && !pq) {
    return Fail(Diversity("no post-quantum family verified"));
  }
  return Ok();
}

Result<uint32_t> Verifier::VerifyWithPolicy(
    const hksv1::Signature& signature, ByteView message,
    const DiversityPolicy& policy) const {
  // The policy must be given the mask from Verify, as EnforceDiversity checks no signatures
  // itself.
  QO_ASSIGN_OR_RETURN(uint32_t mask, Verify(signature, message));
  QO_TRY(EnforceDiversity(mask, policy));
  return mask;
}

}  // namespace qo::hybridkeyset
