#include "keys/hybridkeyset/keyset.h"

#include <google/protobuf/text_format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "base/strings.h"
#include "crypto/sha3.h"
#include "crypto/wipe.h"

namespace qo::hybridkeyset {

namespace {

using keys::HashId;

// Key hash widths of the SLH-DSA parameter sets 1 to 12.
constexpr std::array<HashId, 12> kSlhDsaKeyHash = {
    HashId::kSha3_256, HashId::kSha3_256, HashId::kSha3_256, HashId::kSha3_256,
    HashId::kSha3_384, HashId::kSha3_384, HashId::kSha3_384, HashId::kSha3_384,
    HashId::kSha3_512, HashId::kSha3_512, HashId::kSha3_512, HashId::kSha3_512,
};

HashId SignatureKeyHash(const keysv1::SignatureSpec& spec) {
  switch (spec.union_case()) {
    case keysv1::SignatureSpec::kEddsa:
      if (spec.eddsa().has_ed25519()) return HashId::kSha3_256;
      if (spec.eddsa().has_ed448()) return HashId::kSha3_512;
      return HashId::kNone;
    case keysv1::SignatureSpec::kEcdsa:
      switch (spec.ecdsa()) {
        case keysv1::ECDSA_NIST_P224:
          return HashId::kSha3_224;
        case keysv1::ECDSA_NIST_P256:
        case keysv1::ECDSA_SEC_P256K1:
          return HashId::kSha3_256;
        case keysv1::ECDSA_NIST_P384:
          return HashId::kSha3_384;
        case keysv1::ECDSA_NIST_P521:
          return HashId::kSha3_512;
        default:
          return HashId::kNone;
      }
    case keysv1::SignatureSpec::kMldsa:
      if (spec.mldsa().has_v44()) return HashId::kSha3_256;
      if (spec.mldsa().has_v65()) return HashId::kSha3_384;
      if (spec.mldsa().has_v87()) return HashId::kSha3_512;
      return HashId::kNone;
    case keysv1::SignatureSpec::kSlhdsa: {
      int set = static_cast<int>(spec.slhdsa());
      if (set < 1 || set > static_cast<int>(kSlhDsaKeyHash.size())) {
        return HashId::kNone;
      }
      return kSlhDsaKeyHash[set - 1];
    }
    case keysv1::SignatureSpec::kRsa:
      return HashId::kSha3_512;
    default:
      return HashId::kNone;
  }
}

HashId DiffieHellmanKeyHash(const keysv1::DiffieHellmanSpec& spec) {
  if (!spec.has_ecdh()) return HashId::kNone;
  const keysv1::ECDHSpec& ecdh = spec.ecdh();
  if (ecdh.has_x25519() || ecdh.has_p256()) return HashId::kSha3_256;
  if (ecdh.has_p384()) return HashId::kSha3_384;
  if (ecdh.has_p521() || ecdh.has_x448()) return HashId::kSha3_512;
  return HashId::kNone;
}

HashId KeyEncapsulationKeyHash(const keysv1::KeyEncapsulationSpec& spec) {
  if (!spec.has_mlkem()) return HashId::kNone;
  const keysv1::MLKEM& mlkem = spec.mlkem();
  // ML-KEM-512 is bound with SHA3-224, not SHA3-256.
  if (mlkem.has_v512()) return HashId::kSha3_224;
  if (mlkem.has_v768()) return HashId::kSha3_384;
  if (mlkem.has_v1024()) return HashId::kSha3_512;
  return HashId::kNone;
}

template <typename Message>
Result<Message> Decode(ByteView bytes) {
  Message message;
  bool parsed = false;
  if (bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max())) {
    try {
      parsed =
          message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const std::exception&) {
      parsed = false;
    }
  }
  if (!parsed) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  return message;
}

}  // namespace

HashId RequiredKeyHashAlgoFromSpec(const keysv1::Spec* spec) {
  if (spec == nullptr) return HashId::kNone;
  switch (spec->union_case()) {
    case keysv1::Spec::kSignature:
      return SignatureKeyHash(spec->signature());
    case keysv1::Spec::kDiffieHellman:
      return DiffieHellmanKeyHash(spec->diffie_hellman());
    case keysv1::Spec::kKeyEncapsulation:
      return KeyEncapsulationKeyHash(spec->key_encapsulation());
    case keysv1::Spec::kAsymmetricEncryption:
      return spec->asymmetric_encryption().has_rsa() ? HashId::kSha3_512
                                                     : HashId::kNone;
    default:
      return HashId::kNone;
  }
}

Result<Bytes> ComputeKeyHash(const keysv1::Spec& spec, ByteView key) {
  HashId hash = RequiredKeyHashAlgoFromSpec(&spec);
  if (hash != HashId::kNone) return keys::HashBytes(hash, key);
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  bool printed = false;
  try {
    printed = printer.PrintToString(spec, &text);
  } catch (const std::exception&) {
    printed = false;
  }
  if (!printed) {
    return Fail(Error::WithCause(
        "failed to marshal public key spec: text format failed",
        Error::New("text format failed")));
  }
  // Single-line mode ends every field with a space.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return Failf("no hash function for public key spec: {}", Q(text));
}

Bytes KeySetSum(ByteView header_bytes) {
  auto sum = crypto::Sha3_512(header_bytes);
  return Bytes(sum.begin(), sum.end());
}

Result<NewKeySet> New(std::span<const keysv1::SerializedKey> keys) {
  NewKeySet out;
  for (size_t i = 0; i < keys.size(); ++i) {
    hksv1::DetachedKey* detached = out.keyset.add_keys();
    detached->set_index(static_cast<uint32_t>(i));
    detached->set_key(keys[i].data());
  }
  for (const keysv1::SerializedKey& key : keys) {
    QO_ASSIGN_OR_RETURN(Bytes hash,
                        ComputeKeyHash(key.spec(), View(key.data())));
    hksv1::KeyInfo* info = out.header.add_keys();
    info->set_hash(std::string(AsString(hash)));
    *info->mutable_public_key_spec() = key.spec();
  }
  std::string header_bytes;
  if (!out.header.SerializeToString(&header_bytes)) {
    return Fail(
        Error::WithCause("failed to marshal hybrid id: proto: encoding failed",
                         Error::New("proto: encoding failed")));
  }
  out.sum = KeySetSum(View(header_bytes));
  out.keyset.set_hybrid_key_set(std::move(header_bytes));
  return out;
}

Status CheckAttachedKeys(const hksv1::HybridKeySetWithDetachedKeys& keyset) {
  Result<hksv1::HybridKeySet> header =
      ParseHeader(View(keyset.hybrid_key_set()));
  if (!header)
    return Fail(Wrap(header.error(), "unmarshalling hybrid key set"));
  const int declared = header->keys_size();
  const int attached = keyset.keys_size();
  if (declared != attached) {
    return Fail(Error::WithCause(
        fmt::format("{}: {} keys declared, {} attached",
                    kErrAttachedKeyMismatch.text(), declared, attached),
        Error::From(kErrAttachedKeyMismatch)));
  }
  for (int i = 0; i < declared; ++i) {
    const hksv1::DetachedKey& detached = keyset.keys(i);
    if (detached.index() != static_cast<uint32_t>(i)) {
      return Fail(Error::WithCause(
          fmt::format("{}: key {} is attached at index {}",
                      kErrAttachedKeyMismatch.text(), detached.index(), i),
          Error::From(kErrAttachedKeyMismatch)));
    }
    const hksv1::KeyInfo& entry = header->keys(i);
    QO_ASSIGN_OR_RETURN(Bytes hash, ComputeKeyHash(entry.public_key_spec(),
                                                   View(detached.key())));
    if (AsString(hash) != entry.hash()) {
      return Fail(Error::WithCause(
          fmt::format("{}: key {}", kErrAttachedKeyMismatch.text(), i),
          Error::From(kErrAttachedKeyMismatch)));
    }
  }
  return Ok();
}

void WipeDetachedKeys(hksv1::HybridKeySetWithDetachedKeys* keyset) {
  for (hksv1::DetachedKey& detached : *keyset->mutable_keys()) {
    std::string* key = detached.mutable_key();
    crypto::Wipe(key->data(), key->size());
  }
}

Result<hksv1::HybridKeySetWithDetachedKeys> ParseKeySet(ByteView bytes) {
  return Decode<hksv1::HybridKeySetWithDetachedKeys>(bytes);
}

Result<hksv1::HybridKeySet> ParseHeader(ByteView bytes) {
  return Decode<hksv1::HybridKeySet>(bytes);
}

Result<hksv1::Signature> ParseSignature(ByteView bytes) {
  return Decode<hksv1::Signature>(bytes);
}

}  // namespace qo::hybridkeyset
