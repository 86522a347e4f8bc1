/*
 * Puts length-checked, runtime-selected entry points in front of the internal ML-DSA templates,
 * which take bare pointers and cannot check sizes themselves. A Params value is mapped to a
 * compile-time parameter type, and the matching template instance then runs on buffers sized for
 * that set. Signing and verifying a message both first hash it, with its context and the public
 * key digest tr, into the 64-byte mu, then continue in the functions that work on mu. Each key
 * keeps tr, so the public key is not hashed again per message.
 */
#include "crypto/mldsa/mldsa.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/mldsa/mldsa_internal.h"
#include "crypto/shake.h"
#include "crypto/wipe.h"

namespace qo::crypto::mldsa {
namespace {

using internal::Params44;
using internal::Params65;
using internal::Params87;

Status CheckLength(Params params, std::string_view what, size_t got,
                   size_t want) {
  if (got != want) {
    return Failf("{} {} is {} bytes, want {}", Name(params), what, got, want);
  }
  return Ok();
}

Status CheckContext(std::span<const uint8_t> ctx) {
  if (ctx.size() > kMaxContextSize) {
    return Failf("an ML-DSA context is at most 255 bytes, not {}", ctx.size());
  }
  return Ok();
}

// mu = SHAKE256(tr || 0 || len(ctx) || ctx || msg, 64); ctx already checked.
std::array<uint8_t, kMuSize> PureMu(std::span<const uint8_t, 64> tr,
                                    std::span<const uint8_t> msg,
                                    std::span<const uint8_t> ctx) {
  Shake h(Shake::Kind::k256);
  h.Absorb(tr);
  // The one-byte length is exact only because callers run CheckContext first: a 3-byte context
  // gives {0, 3}, while 256 would wrap to 0. Hashing the length keeps the boundary between ctx and
  // msg unambiguous.
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
  h.Absorb(prefix);
  h.Absorb(ctx);
  h.Absorb(msg);
  std::array<uint8_t, kMuSize> mu;
  h.Squeeze(mu);
  return mu;
}

// Runs f with the parameter type of `params`.
template <typename F>
auto Dispatch(Params params, F&& f) {
  // The return type is deduced from all three calls, so f must return the same type for each
  // parameter set. The last set leaves the switch to reach the final return, so no path ends
  // without a value.
  switch (params) {
    case Params::kMlDsa44:
      return f(Params44{});
    case Params::kMlDsa65:
      return f(Params65{});
    case Params::kMlDsa87:
      break;
  }
  return f(Params87{});
}

}  // namespace

std::string_view Name(Params params) {
  switch (params) {
    case Params::kMlDsa44:
      return "ML-DSA-44";
    case Params::kMlDsa65:
      return "ML-DSA-65";
    case Params::kMlDsa87:
      break;
  }
  return "ML-DSA-87";
}

size_t PublicKeySize(Params params) {
  // The argument is only a tag: the lambda reads a static constant of its type.
  return Dispatch(params, [](auto p) { return decltype(p)::kPublicKeySize; });
}
size_t PrivateKeySize(Params params) {
  return Dispatch(params, [](auto p) { return decltype(p)::kPrivateKeySize; });
}
size_t SignatureSize(Params params) {
  return Dispatch(params, [](auto p) { return decltype(p)::kSignatureSize; });
}

// PublicKey

PublicKey::PublicKey(Params params, std::vector<uint8_t> bytes)
    : params_(params), bytes_(std::move(bytes)) {
  // Hashes the member, because the parameter of nearly the same name has already been moved from.
  Shake256(bytes_, tr_);
}

PublicKey::PublicKey(Params params, std::vector<uint8_t> bytes,
                     std::span<const uint8_t, 64> tr)
    : params_(params), bytes_(std::move(bytes)) {
  // Nothing is recomputed here, so the caller must pass the digest of these very bytes; a wrong
  // one would change every mu made with this key.
  std::copy(tr.begin(), tr.end(), tr_.begin());
}

Result<PublicKey> PublicKey::Parse(Params params,
                                   std::span<const uint8_t> data) {
  QO_TRY(CheckLength(params, "public key", data.size(), PublicKeySize(params)));
  return PublicKey(params, std::vector<uint8_t>(data.begin(), data.end()));
}

Result<std::array<uint8_t, kMuSize>> PublicKey::ComputeMu(
    std::span<const uint8_t> msg, std::span<const uint8_t> ctx) const {
  QO_TRY(CheckContext(ctx));
  return PureMu(tr_, msg, ctx);
}

Status PublicKey::Verify(std::span<const uint8_t> msg,
                         std::span<const uint8_t> sig,
                         std::span<const uint8_t> ctx) const {
  QO_TRY(CheckContext(ctx));
  auto mu = PureMu(tr_, msg, ctx);
  return VerifyMu(mu, sig);
}

Status PublicKey::VerifyMu(std::span<const uint8_t> mu,
                           std::span<const uint8_t> sig) const {
  QO_TRY(CheckLength(params_, "message representative", mu.size(), kMuSize));
  // VerifyInternal finds the challenge, z and hints at fixed offsets in sig, so a shorter buffer
  // would be read past its end.
  QO_TRY(CheckLength(params_, "signature", sig.size(), SignatureSize(params_)));
  internal::VerifyResult result = Dispatch(params_, [&](auto p) {
    return internal::VerifyInternal<decltype(p)>(bytes_.data(), mu.data(),
                                                 sig.data());
  });
  switch (result) {
    case internal::VerifyResult::kOk:
      return Ok();
    case internal::VerifyResult::kMalformedHint:
      return Failf("{} signature has a malformed hint", Name(params_));
    case internal::VerifyResult::kMismatch:
      // Covers both an oversized coefficient in z and a recomputed challenge that differs; callers
      // get one message for the two.
      break;
  }
  return Failf("{} signature does not verify", Name(params_));
}

// PrivateKey

PrivateKey::PrivateKey(PublicKey public_key, std::vector<uint8_t> bytes,
                       std::vector<uint8_t> seed)
    : public_key_(std::move(public_key)),
      bytes_(std::move(bytes)),
      seed_(std::move(seed)) {}

PrivateKey::~PrivateKey() {
  // A moved-from key has empty vectors and nothing to wipe; a copy owns its own buffers and wipes
  // them itself.
  if (!bytes_.empty()) crypto::Wipe(bytes_.data(), bytes_.size());
  if (!seed_.empty()) crypto::Wipe(seed_.data(), seed_.size());
}

Result<PrivateKey> PrivateKey::FromSeed(Params params,
                                        std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return Failf("{} seed is {} bytes, want {}", Name(params), seed.size(),
                 kSeedSize);
  }
  std::vector<uint8_t> pk(PublicKeySize(params));
  std::vector<uint8_t> sk(PrivateKeySize(params));
  Dispatch(params, [&](auto p) {
    internal::KeyGenInternal<decltype(p)>(seed.data(), pk.data(), sk.data());
  });
  // sk holds tr = H(pk) at offset 64.
  const std::span<const uint8_t, 64> tr(sk.data() + 64, 64);
  // Copies tr out of sk before sk is moved into the private key.
  PublicKey public_key(params, std::move(pk), tr);
  return PrivateKey(std::move(public_key), std::move(sk),
                    std::vector<uint8_t>(seed.begin(), seed.end()));
}

Result<PrivateKey> PrivateKey::Parse(Params params,
                                     std::span<const uint8_t> data) {
  QO_TRY(
      CheckLength(params, "private key", data.size(), PrivateKeySize(params)));
  // The expanded encoding does not contain the public key, so CheckPrivateKey rebuilds it here
  // from rho, s1 and s2.
  std::vector<uint8_t> pk(PublicKeySize(params));
  internal::ParseResult result = Dispatch(params, [&](auto p) {
    return internal::CheckPrivateKey<decltype(p)>(data.data(), pk.data());
  });
  switch (result) {
    case internal::ParseResult::kOk:
      break;
    case internal::ParseResult::kOutOfRange:
      return Failf("{} private key has a coefficient out of range",
                   Name(params));
    case internal::ParseResult::kInconsistent:
      return Failf("{} private key is inconsistent", Name(params));
  }
  // The check above matched the stored tr against H(pk).
  PublicKey public_key(params, std::move(pk),
                       std::span<const uint8_t, 64>(data.data() + 64, 64));
  // The empty seed marks a parsed key, since the expanded form does not give the seed back.
  return PrivateKey(std::move(public_key),
                    std::vector<uint8_t>(data.begin(), data.end()), {});
}

std::optional<std::span<const uint8_t>> PrivateKey::seed() const {
  // Empty can stand for "no seed" because FromSeed accepts exactly 32 bytes. The returned span
  // views this key's storage and must not outlive it.
  if (seed_.empty()) return std::nullopt;
  return std::span<const uint8_t>(seed_);
}

Result<std::vector<uint8_t>> PrivateKey::Sign(
    std::span<const uint8_t> msg, std::span<const uint8_t> ctx) const {
  // With a fixed randomizer, the same key, message and context give the same signature each time.
  const uint8_t zero[kRandomizerSize] = {};
  return SignWithRandomizer(msg, ctx, zero);
}

Result<std::vector<uint8_t>> PrivateKey::SignHedged(
    std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
    const RandomFill& random) const {
  // Checked before drawing randomness, so an overlong context costs no call to the source.
  QO_TRY(CheckContext(ctx));
  std::array<uint8_t, kRandomizerSize> rnd{};
  if (!random) return Failf("ML-DSA hedged signing needs a random source");
  auto filled = random(rnd);
  if (!filled) {
    return Fail(Wrap(std::move(filled).error(),
                     "reading randomness for ML-DSA signing"));
  }
  // The result is held rather than returned directly, so that rnd is wiped whether signing
  // succeeded or failed.
  auto sig = SignWithRandomizer(msg, ctx, rnd);
  crypto::Wipe(rnd.data(), rnd.size());
  return sig;
}

Result<std::vector<uint8_t>> PrivateKey::SignWithRandomizer(
    std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
    std::span<const uint8_t> rnd) const {
  QO_TRY(CheckContext(ctx));
  // Uses the same tr and hash layout as PublicKey::Verify; any difference between the two would
  // make valid signatures fail.
  auto mu = PureMu(std::span<const uint8_t, 64>(public_key_.tr_), msg, ctx);
  return SignMu(mu, rnd);
}

Result<std::vector<uint8_t>> PrivateKey::SignMu(
    std::span<const uint8_t> mu, std::span<const uint8_t> rnd) const {
  Params params = public_key_.params();
  QO_TRY(CheckLength(params, "message representative", mu.size(), kMuSize));
  QO_TRY(CheckLength(params, "signing randomizer", rnd.size(),
                     kRandomizerSize));
  std::vector<uint8_t> sig(SignatureSize(params));
  bool done = Dispatch(params, [&](auto p) {
    return internal::SignInternal<decltype(p)>(bytes_.data(), mu.data(),
                                               rnd.data(), sig.data());
  });
  // SignInternal gives up when its 16-bit mask counter runs out. With L = 4 the counter goes 0, 4,
  // ..., 65528, which is 16383 attempts. The buffer is then dropped, not returned.
  if (!done) return Failf("{} signing did not finish", Name(params));
  return sig;
}

bool operator==(const PrivateKey& a, const PrivateKey& b) {
  // The size test comes first because the comparison reads a's length from both buffers. Seeds are
  // left out, so a key made from a seed equals the one parsed from its encoding.
  return a.params() == b.params() && a.bytes_.size() == b.bytes_.size() &&
         CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

}  // namespace qo::crypto::mldsa
