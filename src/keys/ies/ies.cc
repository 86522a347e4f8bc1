/*
 * Encrypts to a hybrid key set by running one key exchange per slot and digesting the resulting
 * secrets into an AES-GCM key. Encapsulate produces a contribution for each header entry plus the
 * combined secret; Encrypt seals with it and sends the contributions along. The receiver turns its
 * private set into a list of functions indexed by slot, and Decapsulate applies them to recover
 * the same secrets for Decrypt. Both sides must use the same digest and feed it the secrets in the
 * same order, or the derived keys differ.
 */
#include "keys/ies/ies.h"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "crypto/eddsa.h"
#include "crypto/mlkem/mlkem.h"
#include "crypto/sha3.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/model/private_key.h"
#include "keys/model/public_key.h"
#include "keys/model/runtime_key.h"
#include "keys/model/spec_params.h"
#include "keys/model/spec_util.h"

namespace qo::hybridies {

namespace {

namespace mlkem = crypto::mlkem;
using hybridkeyset::AsString;
using hybridkeyset::View;

keysv1::Spec X448Spec() {
  keysv1::Spec spec;
  // The mutable accessors are called for their effect: touching the empty variant message is what
  // selects it in the union.
  spec.mutable_diffie_hellman()->mutable_ecdh()->mutable_x448();
  return spec;
}

keysv1::Spec MlKem1024Spec() {
  keysv1::Spec spec;
  spec.mutable_key_encapsulation()->mutable_mlkem()->mutable_v1024();
  return spec;
}

// Go's %T of a spec's member, as these errors print it.
std::string TypeName(const keysv1::Spec& spec) {
  switch (spec.union_case()) {
    case keysv1::Spec::kSymmetricEncryption:
      return "*keysv1.Spec_SymmetricEncryption";
    case keysv1::Spec::kSignature:
      return "*keysv1.Spec_Signature";
    case keysv1::Spec::kDiffieHellman:
      return "*keysv1.Spec_DiffieHellman";
    case keysv1::Spec::kKeyEncapsulation:
      return "*keysv1.Spec_KeyEncapsulation";
    case keysv1::Spec::kAsymmetricEncryption:
      return "*keysv1.Spec_AsymmetricEncryption";
    // An unset union prints as Go prints a nil interface.
    default:
      return "<nil>";
  }
}

std::string TypeName(const keysv1::ECDHSpec& spec) {
  switch (spec.union_case()) {
    case keysv1::ECDHSpec::kP256:
      return "*keysv1.ECDHSpec_P256";
    case keysv1::ECDHSpec::kP384:
      return "*keysv1.ECDHSpec_P384";
    case keysv1::ECDHSpec::kP521:
      return "*keysv1.ECDHSpec_P521";
    case keysv1::ECDHSpec::kX25519:
      return "*keysv1.ECDHSpec_X25519";
    case keysv1::ECDHSpec::kX448:
      return "*keysv1.ECDHSpec_X448";
    default:
      return "<nil>";
  }
}

std::string TypeName(const keysv1::SymmetricEncryptionSpec& spec) {
  if (spec.has_aes()) return "*keysv1.SymmetricEncryptionSpec_Aes";
  return "<nil>";
}

// Shared decoder for wire bytes. Oversized input, a parse failure and an exception from the parser
// give the same error.
template <typename Message>
Result<Message> Decode(ByteView bytes) {
  Message message;
  bool ok = false;
  try {
    // The size test comes first because ParseFromArray takes an int, and the cast below must not
    // change the length.
    ok = bytes.size() <= static_cast<size_t>(INT32_MAX) &&
         message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  return message;
}

// Makes a one-time X448 key pair: the public half becomes the slot's ciphertext, and the private
// half with the remote key gives the shared secret. The receiver reaches the same secret from its
// private key and that public half.
Result<SlotEncapsulation> EncapsulateX448(ByteView remote_key,
                                          crypto::Random& random) {
  SecureBytes priv(kX448Size);
  random.Fill(priv);
  // first() below requires at least this many bytes, so a shorter or empty key has to be refused
  // before it.
  if (remote_key.size() < kX448Size) {
    return Fail(Error::New("remote key has invalid length"));
  }
  ByteView remote = remote_key.first(kX448Size);
  QO_ASSIGN_OR_RETURN(Bytes ephemeral, crypto::X448PublicKey(priv));
  Result<SecureBytes> shared = crypto::X448(priv, remote);
  if (!shared) {
    return Fail(Error::WithCause("failed to perform shared key exchange",
                                 shared.error()));
  }
  return SlotEncapsulation{std::move(ephemeral), std::move(*shared)};
}

// The same exchange as for X448, on P-521. The ciphertext is the ephemeral public point, in the
// encoding that the receiver function passes to EcPublicKeyFromPoint.
Result<SlotEncapsulation> EncapsulateP521(ByteView remote_key,
                                          crypto::Random& random) {
  constexpr auto kCurve = crypto::NistCurve::kP521;
  Result<crypto::Pkey> ephemeral = crypto::EcGenerateKey(kCurve, random);
  if (!ephemeral) {
    return Fail(Wrap(ephemeral.error(), "generating ephemeral P521 key"));
  }
  Result<crypto::Pkey> remote = crypto::EcPublicKeyFromPoint(kCurve, remote_key);
  if (!remote) {
    return Fail(Wrap(remote.error(), "parsing remote P521 public key"));
  }
  Result<SecureBytes> shared = crypto::Ecdh(*ephemeral, *remote);
  if (!shared) return Fail(Wrap(shared.error(), "P521 ECDH"));
  Result<Bytes> point = crypto::EcPublicPoint(*ephemeral);
  if (!point) return Fail(Wrap(point.error(), "P521 ECDH"));
  return SlotEncapsulation{std::move(*point), std::move(*shared)};
}

// A KEM needs no ephemeral key pair here: Encaps makes both the secret and the ciphertext from the
// remote key and fresh randomness.
Result<SlotEncapsulation> EncapsulateMlKem(mlkem::ParameterSet set,
                                           ByteView remote_key,
                                           crypto::Random& random) {
  // Checked first so that a malformed key is reported as a key error before any encapsulation is
  // tried.
  Status checked = mlkem::CheckEncapsulationKey(set, remote_key);
  if (!checked) {
    return Fail(Wrap(checked.error(), "unmarshalling remote public key"));
  }
  QO_ASSIGN_OR_RETURN(mlkem::Encapsulation enc,
                      mlkem::Encaps(set, remote_key, crypto::FillFrom(random)));
  // Copied into SecureBytes so that this slot has the same result type as the Diffie-Hellman ones.
  SecureBytes shared(enc.shared_secret.span().begin(),
                     enc.shared_secret.span().end());
  return SlotEncapsulation{std::move(enc.ciphertext), std::move(shared)};
}

// The receiver function of one slot, from its private key.
Result<ExchangeFn> ReceiverFunction(const keysv1::Spec& spec,
                                    keys::RuntimeKey key) {
  // The spec chooses the algorithm and the decoded key must agree with it. A mismatch is refused
  // here, while the functions are being built, instead of at the first decryption.
  switch (spec.union_case()) {
    case keysv1::Spec::kDiffieHellman: {
      if (!spec.diffie_hellman().has_ecdh()) {
        return Fail(Error::New("ecdh spec not set"));
      }
      const keysv1::ECDHSpec& ecdh = spec.diffie_hellman().ecdh();
      if (ecdh.has_x448()) {
        auto* x448 = std::get_if<keys::X448Key>(&key);
        if (x448 == nullptr) return Fail(Error::New("expected a x448 key"));
        // The closure takes over the private key by move, because `key` ends with this call while
        // the function is used later.
        return ExchangeFn(
            [priv = std::move(x448->bytes)](
                ByteView contribution) -> Result<SecureBytes> {
              // The contribution is the sender's ephemeral public key and must have exactly the
              // X448 length.
              if (contribution.size() != kX448Size) {
                return Failf("x448 contribution is {} bytes, want {}",
                             contribution.size(), kX448Size);
              }
              Result<SecureBytes> shared = crypto::X448(priv, contribution);
              if (!shared) {
                return Fail(Error::WithCause("failed to derive shared key",
                                             shared.error()));
              }
              return shared;
            });
      }
      if (ecdh.has_p521()) {
        auto* nist = std::get_if<keys::NistEcdhPrivateKey>(&key);
        // The curve is compared as well as the type, since NistEcdhPrivateKey carries its curve as
        // a value and may hold another one.
        if (nist == nullptr || nist->curve() != crypto::NistCurve::kP521) {
          return Fail(Error::New("expected a NIST ECDH private key for P521"));
        }
        return ExchangeFn(
            [pkey = nist->pkey()](ByteView contribution) -> Result<SecureBytes> {
              Result<crypto::Pkey> peer = crypto::EcPublicKeyFromPoint(
                  crypto::NistCurve::kP521, contribution);
              if (!peer) return Fail(Wrap(peer.error(), "parsing P521 public key"));
              return crypto::Ecdh(pkey, *peer);
            });
      }
      return Failf("unsupported ecdh spec: {}", TypeName(ecdh));
    }
    case keysv1::Spec::kKeyEncapsulation: {
      if (!spec.key_encapsulation().has_mlkem()) {
        return Fail(Error::New("unsupported key encapsulation spec: <nil>"));
      }
      std::optional<mlkem::ParameterSet> set =
          keys::MlKemSetOf(spec.key_encapsulation().mlkem());
      if (!set) return Fail(Error::New("unsupported mlkem variant"));
      // Accepts the seed-bearing form of the key alone, and its parameter set must equal the
      // spec's; a key of another ML-KEM size is refused.
      auto* with_seed = std::get_if<keys::MlKemWithSeed>(&key);
      if (with_seed == nullptr || with_seed->set != *set) {
        return Fail(Error::New("invalid key type"));
      }
      // The parameter set travels with the decapsulation key, as Decaps needs both and neither
      // `set` nor `key` outlives this call.
      return ExchangeFn(
          [set = *set, dk = std::move(with_seed->decapsulation_key)](
              ByteView contribution) -> Result<SecureBytes> {
            QO_ASSIGN_OR_RETURN(mlkem::SecretBytes shared,
                                mlkem::Decaps(set, dk.span(), contribution));
            return SecureBytes(shared.span().begin(), shared.span().end());
          });
    }
    default:
      return Failf("spec unsupported: {}", TypeName(spec));
  }
}

}  // namespace

// Feeds the secrets to one SHA3-512 state in span order and returns 64 bytes, enough for the 32
// that an AES-256 key takes. Swapping two secrets changes the result.
Result<SecureBytes> DefaultMultiDigest(std::span<const SecureBytes> secrets) {
  crypto::Sha3 sha3(crypto::Sha3::Kind::k512);
  for (const SecureBytes& secret : secrets) sha3.Update(secret);
  SecureBytes out(sha3.Size());
  sha3.Final(out);
  return out;
}

// Builds a matching pair of sets with X448 in slot 0 and ML-KEM-1024 in slot 1. The private set
// comes back in the clear inside the result, so the caller is responsible for protecting it.
Result<ExchangeKeyset> GenerateGenericInMemoryExchangeKeyset(
    crypto::Random& random) {
  keys::X448Key x448_priv{SecureBytes(kX448Size)};
  // Random bytes serve directly as an X448 private key, because the X448 function itself clamps
  // the scalar.
  random.Fill(x448_priv.bytes);
  QO_ASSIGN_OR_RETURN(Bytes x448_pub_bytes, crypto::X448PublicKey(x448_priv.bytes));
  keys::X448Key x448_pub{crypto::ToSecure(x448_pub_bytes)};
  const keysv1::Spec x448_spec = X448Spec();
  QO_ASSIGN_OR_RETURN(keysv1::SerializedKey x448_priv_ser,
                      keys::PrivateRuntimeToSerializedKey(x448_spec, x448_priv));
  QO_ASSIGN_OR_RETURN(keysv1::SerializedKey x448_pub_ser,
                      keys::PublicRuntimeToSerializedKey(x448_spec, x448_pub));

  SecureBytes seed(mlkem::kSeedSize);
  random.Fill(seed);
  // The seed determines the whole key pair, so the public key below is taken from the expanded
  // result and not generated separately.
  Result<keys::MlKemWithSeed> kem =
      keys::MlKemWithSeed::FromSeed(mlkem::ParameterSet::k1024, seed);
  if (!kem) return Fail(Wrap(kem.error(), "generating mlkem1024 seed"));
  const keysv1::Spec kem_spec = MlKem1024Spec();
  keys::MlKemPublicKey kem_pub{kem->set, kem->encapsulation_key};
  QO_ASSIGN_OR_RETURN(keysv1::SerializedKey kem_priv_ser,
                      keys::PrivateRuntimeToSerializedKey(kem_spec, *kem));
  QO_ASSIGN_OR_RETURN(keysv1::SerializedKey kem_pub_ser,
                      keys::PublicRuntimeToSerializedKey(kem_spec, kem_pub));

  // The order must match `priv_keys` below. A ciphertext names its slot by index, and that index
  // has to lead to the private half of the key it was made for.
  std::array<keysv1::SerializedKey, 2> pub_keys = {x448_pub_ser, kem_pub_ser};
  Result<hybridkeyset::NewKeySet> pub = hybridkeyset::New(pub_keys);
  if (!pub) {
    return Fail(Wrap(pub.error(),
                     "failed to create public hybrid keyset with detached keys"));
  }
  std::array<keysv1::SerializedKey, 2> priv_keys = {x448_priv_ser, kem_priv_ser};
  Result<hybridkeyset::NewKeySet> priv = hybridkeyset::New(priv_keys);
  // The serialized private keys are copies in protobuf strings; wipe them.
  for (auto* key : {&x448_priv_ser, &kem_priv_ser, &priv_keys[0], &priv_keys[1]}) {
    OPENSSL_cleanse(key->mutable_data()->data(), key->data().size());
  }
  // Tested after the wipe, so that a failure to build the private set does not skip it.
  if (!priv) {
    return Fail(Wrap(priv.error(),
                     "failed to create private hybrid keyset with detached keys"));
  }
  return ExchangeKeyset{std::move(pub->keyset), std::move(priv->keyset)};
}

// Picks the exchange by the slot's spec. The variants handled are X448, P-521 and the ML-KEM sets
// known to MlKemSetOf; other specs fail, and with them the whole Encapsulate call.
Result<SlotEncapsulation> EncapsulateOne(const keysv1::Spec& spec,
                                         ByteView remote_key,
                                         crypto::Random& random) {
  switch (spec.union_case()) {
    case keysv1::Spec::kDiffieHellman: {
      if (!spec.diffie_hellman().has_ecdh()) {
        return Fail(Error::New("unsupported dh spec"));
      }
      const keysv1::ECDHSpec& ecdh = spec.diffie_hellman().ecdh();
      if (ecdh.has_x448()) return EncapsulateX448(remote_key, random);
      if (ecdh.has_p521()) return EncapsulateP521(remote_key, random);
      return Fail(Error::New("unsupported ecdh spec"));
    }
    case keysv1::Spec::kKeyEncapsulation: {
      if (!spec.key_encapsulation().has_mlkem()) {
        return Fail(Error::New("unsupported kem spec"));
      }
      std::optional<mlkem::ParameterSet> set =
          keys::MlKemSetOf(spec.key_encapsulation().mlkem());
      if (!set) return Fail(Error::New("unsupported mlkem spec"));
      return EncapsulateMlKem(*set, remote_key, random);
    }
    default:
      return Failf("unsupported algorithm: {}", TypeName(spec));
  }
}

// Runs one exchange per header entry and digests the secrets together, so the combined secret
// depends on every slot. A single failing slot ends the call.
Result<Encapsulation> Encapsulate(
    const hksv1::HybridKeySetWithDetachedKeys& keys, const DigestFn& digest,
    crypto::Random& random) {
  Result<hksv1::HybridKeySet> header =
      hybridkeyset::ParseHeader(View(keys.hybrid_key_set()));
  if (!header) return Fail(Wrap(header.error(), "unmarshalling hybrid key set"));
  // Without a slot the digest would run over no secrets and give a fixed value that anyone can
  // compute.
  if (header->keys_size() == 0) {
    return Fail(Error::New("no keys in hybrid key set"));
  }
  // The loop below reads keys.keys(i) for every header entry, so fewer attached keys would put
  // that access out of range.
  if (keys.keys_size() < header->keys_size()) {
    return Failf("hybrid key set declares {} keys but {} are attached",
                 header->keys_size(), keys.keys_size());
  }
  std::vector<SecureBytes> secrets;
  Encapsulation out;
  for (int i = 0; i < header->keys_size(); ++i) {
    QO_ASSIGN_OR_RETURN(
        SlotEncapsulation slot,
        EncapsulateOne(header->keys(i).public_key_spec(),
                       View(keys.keys(i).key()), random));
    // Secrets are collected in ascending slot order and the ciphertext entries are added in the
    // same order, which Decapsulate relies on.
    secrets.push_back(std::move(slot.shared));
    auto* entry = out.ciphertext.add_ciphertexts();
    entry->set_index(static_cast<uint32_t>(i));
    entry->set_key(std::string(AsString(slot.ciphertext)));
  }
  QO_ASSIGN_OR_RETURN(out.shared, digest(secrets));
  return out;
}

// Checks the entries as a group before it uses a private key. Equal counts, indexes in range and
// no duplicates together mean that each receiver function runs exactly once.
Result<SecureBytes> Decapsulate(const ExchangeThunks& functions,
                                const hksv1::ExchangeEphemeralCiphertext& cts,
                                const DigestFn& digest) {
  if (static_cast<size_t>(cts.ciphertexts_size()) != functions.size()) {
    return Fail(Error::New(
        "exchange: number of ciphertexts does not match number of keys"));
  }
  std::vector<bool> seen(functions.size(), false);
  for (const auto& entry : cts.ciphertexts()) {
    if (entry.index() >= functions.size()) {
      return Fail(Error::New("exchange: index out of bounds"));
    }
    // With two functions, indexes 1 and 1 pass the count and range checks but would leave slot 0
    // unused; this test refuses them.
    if (seen[entry.index()]) {
      return Failf("exchange: duplicate ciphertext index {}", entry.index());
    }
    seen[entry.index()] = true;
  }
  std::vector<SecureBytes> secrets;
  // Secrets follow the order of the entries, not their indexes. If entries 0 and 1 arrive swapped,
  // both still decapsulate, but an order-dependent digest gives a different key.
  for (const auto& entry : cts.ciphertexts()) {
    const ExchangeFn& fn = functions[entry.index()];
    // The list comes from the caller and may hold an empty function, which must not be called.
    if (!fn) return Fail(Error::New("decapsulating: no receiver function"));
    Result<SecureBytes> secret = fn(View(entry.key()));
    if (!secret) return Fail(Wrap(secret.error(), "decapsulating"));
    secrets.push_back(std::move(*secret));
  }
  return digest(secrets);
}

// Puts the function for a private key at that key's slot index, so the order of the detached keys
// does not matter. Success means that every slot has a function.
Result<ExchangeThunks> ExchangeReceiverFunctionsFromPrivateHybridKeyset(
    const hksv1::HybridKeySetWithDetachedKeys& privs) {
  Result<hksv1::HybridKeySet> header =
      hybridkeyset::ParseHeader(View(privs.hybrid_key_set()));
  if (!header) return Fail(Wrap(header.error(), "unmarshaling hybrid key set"));
  const uint32_t n = static_cast<uint32_t>(header->keys_size());
  ExchangeThunks functions(n);
  std::vector<bool> seen(n, false);
  for (const hksv1::DetachedKey& detached : privs.keys()) {
    // Guards `seen`, `functions` and the header lookup, which are all indexed by this value.
    if (detached.index() >= n) {
      return Failf("private key index out of range: {} >= {}", detached.index(),
                   n);
    }
    if (seen[detached.index()]) {
      return Failf("duplicate private key index {}", detached.index());
    }
    seen[detached.index()] = true;
    const keysv1::Spec& spec = header->keys(detached.index()).public_key_spec();
    Result<keys::RuntimeKey> key =
        keys::PrivateKeyFromData(spec, hybridkeyset::View(detached.key()));
    if (!key) {
      return Fail(Wrap(key.error(), "unmarshalling private key from keyset"));
    }
    QO_ASSIGN_OR_RETURN(functions[detached.index()],
                        ReceiverFunction(spec, std::move(*key)));
  }
  // Duplicates were refused above, so an unset flag means that the slot has no private key.
  // Failing now names the slot, before a ciphertext is involved.
  for (uint32_t i = 0; i < n; ++i) {
    if (!seen[i]) return Failf("no private key for keyset slot {}", i);
  }
  return functions;
}

// Cuts the AES key from the front of the combined secret. A 64-byte digest with LENGTH_256 uses
// bytes 0 to 31; with LENGTH_128 it uses bytes 0 to 15.
Result<crypto::AesGcm> GenerateKeyFromSpecAndShared(
    const keysv1::SymmetricEncryptionSpec& spec, ByteView shared) {
  if (!spec.has_aes()) {
    return Failf("unsupported algorithm: {}", TypeName(spec));
  }
  size_t size = 0;
  switch (spec.aes().length()) {
    case keysv1::AES::LENGTH_128:
      size = 16;
      break;
    case keysv1::AES::LENGTH_256:
      size = 32;
      break;
    default:
      return Failf("unsupported AES Key Length {}",
                   static_cast<int>(spec.aes().length()));
  }
  // The digest is the caller's choice and may be short; first() below requires at least `size`
  // bytes.
  if (shared.size() < size) {
    return Failf("creating AES cipher: the combined secret is {} bytes, want {}",
                 shared.size(), size);
  }
  Result<crypto::AesGcm> cipher = crypto::AesGcm::New(shared.first(size));
  if (!cipher) return Fail(Wrap(cipher.error(), "creating AES cipher"));
  return cipher;
}

// Encapsulates afresh for each call, so messages to the same receiver get different keys. The
// output holds what the receiver needs besides its private keys, the digest and the additional
// data: the cipher spec, the contributions and the nonce.
Result<hksv1::IesCiphertext> Encrypt(
    const hksv1::HybridKeySetWithDetachedKeys* receiver_key,
    ByteView plaintext, ByteView aad, const DigestFn& digest,
    crypto::Random& random) {
  if (receiver_key == nullptr) {
    return Fail(Error::New("receiver key not provided"));
  }
  Result<Encapsulation> enc = Encapsulate(*receiver_key, digest, random);
  if (!enc) return Fail(Wrap(enc.error(), "generating encryption context"));
  hksv1::IesCiphertext out;
  keysv1::AES* aes = out.mutable_symmetric_spec()->mutable_aes();
  aes->mutable_block_mode()->mutable_gcm();
  // Recorded in the output because Decrypt derives its key from the spec it receives. LENGTH_256
  // requires a digest of at least 32 bytes.
  aes->set_length(keysv1::AES::LENGTH_256);
  Result<crypto::AesGcm> cipher =
      GenerateKeyFromSpecAndShared(out.symmetric_spec(), enc->shared);
  if (!cipher) {
    return Fail(Wrap(cipher.error(), "generating key from shared secret"));
  }
  std::array<uint8_t, kNonceSize> nonce{};
  random.Fill(nonce);
  // The additional data is authenticated but not stored, so the receiver must supply the same
  // bytes to Open.
  QO_ASSIGN_OR_RETURN(Bytes sealed, cipher->Seal(nonce, plaintext, aad));
  std::string* ct = out.mutable_ciphertext();
  ct->reserve(kNonceSize + sealed.size());
  // The nonce goes in front of the sealed bytes, where Decrypt splits it off again by its fixed
  // length.
  ct->append(AsString(nonce));
  ct->append(AsString(sealed));
  *out.mutable_exchange_ciphertext() = std::move(enc->ciphertext);
  return out;
}

// Reverses Encrypt: recover the combined secret, derive the key from the received spec, then open
// the sealed bytes. A different digest or different additional data makes the authenticated open
// fail.
Result<SecureBytes> Decrypt(const ExchangeThunks& functions,
                            const hksv1::IesCiphertext& ct, ByteView aad,
                            const DigestFn& digest) {
  Result<SecureBytes> shared =
      Decapsulate(functions, ct.exchange_ciphertext(), digest);
  if (!shared) return Fail(Wrap(shared.error(), "getting shared secret"));
  Result<crypto::AesGcm> cipher =
      GenerateKeyFromSpecAndShared(ct.symmetric_spec(), *shared);
  if (!cipher) {
    return Fail(Wrap(cipher.error(), "generating key from shared secret"));
  }
  ByteView sealed = View(ct.ciphertext());
  // Both views below need a full nonce. A ciphertext of exactly kNonceSize bytes passes and leaves
  // Open an empty sealed part to judge.
  if (sealed.size() < kNonceSize) {
    return Failf("ciphertext is shorter than the {}-byte nonce", kNonceSize);
  }
  return cipher->Open(sealed.first(kNonceSize), sealed.subspan(kNonceSize), aad);
}

// Decodes the structure alone; indexes, the cipher spec and the nonce length are checked later, on
// the way through Decrypt.
Result<hksv1::IesCiphertext> ParseIesCiphertext(ByteView bytes) {
  return Decode<hksv1::IesCiphertext>(bytes);
}

}  // namespace qo::hybridies
