#include "crypto/mlkem/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "crypto/ctime.h"
#include "crypto/mlkem/poly.h"
#include "crypto/shake.h"
#include "crypto/wipe.h"

namespace qo::crypto::mlkem {

using internal::kN;
using internal::Poly;

namespace {

constexpr int kMaxK = 4;

struct Params {
  int k;
  int eta1;
  int eta2;
  int du;
  int dv;
};

Params ParamsOf(ParameterSet set) {
  switch (set) {
    case ParameterSet::k512: return {2, 3, 2, 10, 4};
    case ParameterSet::k768: return {3, 2, 2, 10, 4};
    case ParameterSet::k1024: return {4, 2, 2, 11, 5};
  }
  return {4, 2, 2, 11, 5};
}

using PolyVec = std::array<Poly, kMaxK>;

// Secret polynomials and bytes of one operation, wiped when it ends. Not
// zeroed first: every use writes them before it reads them.
template <typename T>
struct Wiped {
  T value;
  ~Wiped() { internal::Wipe(&value, sizeof value); }
};

size_t PolyVecBytes(const Params& p) { return size_t{384} * p.k; }
size_t EkBytes(const Params& p) { return PolyVecBytes(p) + 32; }
size_t DkBytes(const Params& p) { return 2 * PolyVecBytes(p) + 96; }
size_t CtBytes(const Params& p) {
  return size_t{32} * (p.du * p.k + p.dv);
}
// The largest ciphertext (ML-KEM-1024's).
constexpr size_t kMaxCtBytes = 32 * (11 * 4 + 5);

// The matrix A-hat (or its transpose) expanded from rho: entry (i, j) of A
// is SampleNTT(rho || j || i).
void ExpandMatrix(const Params& p, std::span<const uint8_t, 32> rho,
                  bool transposed, std::array<PolyVec, kMaxK>& a) {
  std::array<std::array<uint8_t, 34>, 4> seeds;
  Poly* out[4];
  int count = 0;
  for (int i = 0; i < p.k; ++i) {
    for (int j = 0; j < p.k; ++j) {
      std::array<uint8_t, 34>& seed = seeds[count];
      std::copy(rho.begin(), rho.end(), seed.begin());
      seed[32] = static_cast<uint8_t>(transposed ? i : j);
      seed[33] = static_cast<uint8_t>(transposed ? j : i);
      out[count++] = &a[i][j];
      if (count == 4) {
        internal::SampleNttX4(out, seeds.data(), count);
        count = 0;
      }
    }
  }
  if (count > 0) internal::SampleNttX4(out, seeds.data(), count);
}

// One noise polynomial to sample: SamplePolyCBD_eta(PRF_eta(s, n)).
struct NoiseJob {
  Poly* out;
  int eta;
};

// Samples jobs[i] with n = first_n + i, four PRF streams at a time (a run
// of four shares one eta).
void SampleNoise(std::span<const NoiseJob> jobs,
                 std::span<const uint8_t, 32> s, uint8_t first_n) {
  constexpr size_t kRate = 136;
  Wiped<std::array<std::array<uint8_t, 33>, 4>> in;
  Wiped<std::array<std::array<uint8_t, 2 * kRate>, 4>> buf;
  for (auto& x : in.value) std::copy(s.begin(), s.end(), x.begin());
  for (size_t i = 0; i < jobs.size();) {
    const int eta = jobs[i].eta;
    size_t count = 1;
    while (count < 4 && i + count < jobs.size() &&
           jobs[i + count].eta == eta) {
      ++count;
    }
    const uint8_t* ins[4];
    uint8_t* outs[4];
    for (size_t l = 0; l < 4; ++l) {
      in.value[l][32] = static_cast<uint8_t>(first_n + i + (l < count ? l : 0));
      ins[l] = in.value[l].data();
      outs[l] = buf.value[l].data();
    }
    const size_t blocks = (size_t{64} * eta + kRate - 1) / kRate;
    if (count == 1) {
      // A lone stream (the last of an odd count) costs less on one sponge.
      Shake prf(Shake::Kind::k256);
      prf.Absorb(in.value[0]);
      prf.SqueezeBlocks(outs[0], blocks);
    } else {
      ShakeX4 prf(Shake::Kind::k256);
      prf.Absorb(ins, 33);
      prf.SqueezeBlocks(outs, blocks);
    }
    for (size_t l = 0; l < count; ++l) {
      internal::SampleCbd(*jobs[i + l].out,
                          std::span<const uint8_t>(outs[l], size_t{64} * eta),
                          eta);
    }
    i += count;
  }
}

// r = sum over j of a[j] * b[j], reduced (NTT domain, factor 2^-16).
void InnerProduct(const Params& p, Poly& r, const PolyVec& a,
                  const PolyVec& b) {
  internal::InnerProduct(r, a.data(), b.data(), p.k);
}

struct KpkeKeys {
  PolyVec s_hat;  // secret
  PolyVec e_hat;  // secret
  PolyVec t_hat;
};

// K-PKE.KeyGen: writes ek_pke (384k + 32 bytes) and dk_pke (384k bytes).
void KpkeKeyGen(const Params& p, std::span<const uint8_t, 32> d,
                std::span<uint8_t> ek, std::span<uint8_t> dk) {
  Wiped<std::array<uint8_t, 33>> input;
  std::copy(d.begin(), d.end(), input.value.begin());
  input.value[32] = static_cast<uint8_t>(p.k);
  Wiped<std::array<uint8_t, 64>> g;
  Sha3_512Into(input.value, g.value);
  // rho is published in ek: the matrix sampling may branch on it.
  QO_CRYPTO_DECLASSIFY(g.value.data(), 32);
  const std::span<const uint8_t, 32> rho(g.value.data(), 32);
  const std::span<const uint8_t, 32> sigma(g.value.data() + 32, 32);

  Wiped<KpkeKeys> w;
  KpkeKeys& k = w.value;
  std::array<PolyVec, kMaxK> a;  // public: neither zeroed nor wiped
  ExpandMatrix(p, rho, false, a);
  std::array<NoiseJob, 2 * kMaxK> jobs;
  for (int i = 0; i < p.k; ++i) {
    jobs[i] = {&k.s_hat[i], p.eta1};
    jobs[p.k + i] = {&k.e_hat[i], p.eta1};
  }
  SampleNoise(std::span(jobs).first(2 * p.k), sigma, 0);
  for (int i = 0; i < p.k; ++i) {
    internal::Ntt(k.s_hat[i]);
    internal::Ntt(k.e_hat[i]);
  }
  for (int i = 0; i < p.k; ++i) {
    InnerProduct(p, k.t_hat[i], a[i], k.s_hat);
    internal::ToMont(k.t_hat[i]);
    internal::Add(k.t_hat[i], k.e_hat[i]);
    internal::Reduce(k.t_hat[i]);
  }
  for (int i = 0; i < p.k; ++i) {
    internal::EncodeCompressed(k.t_hat[i], 12, ek.subspan(384 * i, 384));
    internal::EncodeCompressed(k.s_hat[i], 12, dk.subspan(384 * i, 384));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + PolyVecBytes(p));
}

struct EncryptState {
  PolyVec y_hat;                  // secret
  PolyVec u;
  Poly e2;
  Poly v;
  Poly mu;  // secret
  PolyVec e1;  // secret
};

// Decodes t-hat from ek (length-checked); false when ek fails the modulus
// check (the values are reduced either way).
bool DecodeTHat(const Params& p, std::span<const uint8_t> ek, PolyVec& t_hat) {
  bool reduced = true;
  for (int i = 0; i < p.k; ++i) {
    reduced &= internal::Decode12(
        t_hat[i], std::span<const uint8_t, 384>(ek.data() + 384 * i, 384));
  }
  return reduced;
}

// K-PKE.Encrypt(ek_pke, m, r): writes c. ek has been length-checked and
// t_hat decoded from it.
void KpkeEncrypt(const Params& p, std::span<const uint8_t> ek,
                 const PolyVec& t_hat, std::span<const uint8_t, 32> m,
                 std::span<const uint8_t, 32> r, std::span<uint8_t> c) {
  Wiped<EncryptState> w;
  EncryptState& s = w.value;
  const std::span<const uint8_t, 32> rho(ek.data() + PolyVecBytes(p), 32);
  std::array<PolyVec, kMaxK> at;  // A-hat transposed; public
  ExpandMatrix(p, rho, true, at);
  std::array<NoiseJob, 2 * kMaxK + 1> jobs;
  for (int i = 0; i < p.k; ++i) {
    jobs[i] = {&s.y_hat[i], p.eta1};
    jobs[p.k + i] = {&s.e1[i], p.eta2};
  }
  jobs[2 * p.k] = {&s.e2, p.eta2};
  SampleNoise(std::span(jobs).first(2 * p.k + 1), r, 0);
  for (int i = 0; i < p.k; ++i) internal::Ntt(s.y_hat[i]);

  for (int i = 0; i < p.k; ++i) {
    InnerProduct(p, s.u[i], at[i], s.y_hat);
    internal::InvNttToMont(s.u[i]);
    internal::Add(s.u[i], s.e1[i]);
    internal::Reduce(s.u[i]);
  }
  InnerProduct(p, s.v, t_hat, s.y_hat);
  internal::InvNttToMont(s.v);
  internal::DecodeDecompressed(s.mu, 1, m);
  internal::Add(s.v, s.e2);
  internal::Add(s.v, s.mu);
  internal::Reduce(s.v);

  const size_t ubytes = size_t{32} * p.du;
  for (int i = 0; i < p.k; ++i) {
    internal::EncodeCompressed(s.u[i], p.du, c.subspan(ubytes * i, ubytes));
  }
  internal::EncodeCompressed(s.v, p.dv, c.subspan(ubytes * p.k));
}

struct DecryptState {
  PolyVec s_hat;  // secret
  PolyVec u_hat;
  Poly v;
  Poly w;  // secret
};

// K-PKE.Decrypt(dk_pke, c): writes m. Lengths have been checked.
void KpkeDecrypt(const Params& p, std::span<const uint8_t> dk,
                 std::span<const uint8_t> c, std::span<uint8_t, 32> m) {
  Wiped<DecryptState> w;
  DecryptState& s = w.value;
  const size_t ubytes = size_t{32} * p.du;
  for (int i = 0; i < p.k; ++i) {
    internal::DecodeDecompressed(s.u_hat[i], p.du, c.subspan(ubytes * i, ubytes));
    internal::Ntt(s.u_hat[i]);
    internal::Decode12(s.s_hat[i],
                       std::span<const uint8_t, 384>(dk.data() + 384 * i, 384));
  }
  internal::DecodeDecompressed(s.v, p.dv, c.subspan(ubytes * p.k));
  InnerProduct(p, s.w, s.s_hat, s.u_hat);
  internal::InvNttToMont(s.w);
  Poly& diff = s.v;
  internal::Sub(diff, s.w);
  internal::Reduce(diff);
  internal::EncodeCompressed(diff, 1, m);
}

// Keeps the compiler from turning a mask back into a branch.
uint8_t ValueBarrier(uint8_t x) {
  volatile uint8_t v = x;
  return v;
}

}  // namespace

std::string_view Name(ParameterSet set) {
  switch (set) {
    case ParameterSet::k512: return "ML-KEM-512";
    case ParameterSet::k768: return "ML-KEM-768";
    case ParameterSet::k1024: return "ML-KEM-1024";
  }
  return "ML-KEM";
}

size_t EncapsulationKeySize(ParameterSet set) {
  return EkBytes(ParamsOf(set));
}
size_t DecapsulationKeySize(ParameterSet set) {
  return DkBytes(ParamsOf(set));
}
size_t CiphertextSize(ParameterSet set) { return CtBytes(ParamsOf(set)); }

// SecretBytes.

SecretBytes::SecretBytes(std::span<const uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}
SecretBytes::SecretBytes(size_t size) : bytes_(size) {}
SecretBytes::~SecretBytes() { Clear(); }
SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    Clear();
    bytes_ = other.bytes_;
  }
  return *this;
}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}
bool SecretBytes::operator==(const SecretBytes& other) const {
  return bytes_.size() == other.bytes_.size() &&
         CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}
void SecretBytes::Clear() {
  if (!bytes_.empty()) crypto::Wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Key generation.

KeyPair KeyGen(ParameterSet set, std::span<const uint8_t, 32> d,
               std::span<const uint8_t, 32> z) {
  const Params p = ParamsOf(set);
  KeyPair kp;
  kp.encapsulation_key.resize(EkBytes(p));
  kp.decapsulation_key = SecretBytes(DkBytes(p));
  const std::span<uint8_t> dk = kp.decapsulation_key.span();
  const size_t pv = PolyVecBytes(p);
  KpkeKeyGen(p, d, kp.encapsulation_key, dk.first(pv));
  // dk = dk_pke || ek || H(ek) || z
  std::copy(kp.encapsulation_key.begin(), kp.encapsulation_key.end(),
            dk.begin() + pv);
  std::array<uint8_t, 32> h;
  Sha3_256Into(kp.encapsulation_key, h);
  std::copy(h.begin(), h.end(), dk.begin() + 2 * pv + 32);
  std::copy(z.begin(), z.end(), dk.begin() + 2 * pv + 64);
  return kp;
}

Result<KeyPair> KeyGenFromSeed(ParameterSet set,
                               std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return Failf("{} seed is {} bytes, expected {}", Name(set), seed.size(),
                 kSeedSize);
  }
  return KeyGen(set, seed.first<32>(), seed.subspan<32, 32>());
}

// Input checks.

namespace {

// The encapsulation key checks, keeping the decoded t-hat for the
// encryption.
Status CheckAndDecode(ParameterSet set, std::span<const uint8_t> ek,
                      PolyVec& t_hat) {
  const Params p = ParamsOf(set);
  if (ek.size() != EkBytes(p)) {
    return Failf("{} encapsulation key is {} bytes, expected {}", Name(set),
                 ek.size(), EkBytes(p));
  }
  if (!DecodeTHat(p, ek, t_hat)) {
    return Failf("{} encapsulation key fails the modulus check", Name(set));
  }
  return Ok();
}

// Encaps on a checked key.
Encapsulation EncapsChecked(ParameterSet set, std::span<const uint8_t> ek,
                            const PolyVec& t_hat,
                            std::span<const uint8_t, 32> m) {
  const Params p = ParamsOf(set);
  // (K, r) = G(m || H(ek))
  Wiped<std::array<uint8_t, 64>> input;
  std::copy(m.begin(), m.end(), input.value.begin());
  std::array<uint8_t, 32> h;
  Sha3_256Into(ek, h);
  std::copy(h.begin(), h.end(), input.value.begin() + 32);
  Wiped<std::array<uint8_t, 64>> g;
  Sha3_512Into(input.value, g.value);

  Encapsulation out;
  out.ciphertext.resize(CtBytes(p));
  KpkeEncrypt(p, ek, t_hat, m,
              std::span<const uint8_t, 32>(g.value.data() + 32, 32),
              out.ciphertext);
  out.shared_secret =
      SecretBytes(std::span<const uint8_t>(g.value.data(), 32));
  return out;
}

}  // namespace

Status CheckEncapsulationKey(ParameterSet set, std::span<const uint8_t> ek) {
  PolyVec t_hat;
  return CheckAndDecode(set, ek, t_hat);
}

Status CheckDecapsulationKey(ParameterSet set, std::span<const uint8_t> dk) {
  const Params p = ParamsOf(set);
  if (dk.size() != DkBytes(p)) {
    return Failf("{} decapsulation key is {} bytes, expected {}", Name(set),
                 dk.size(), DkBytes(p));
  }
  const size_t pv = PolyVecBytes(p);
  std::array<uint8_t, 32> h;
  Sha3_256Into(dk.subspan(pv, pv + 32), h);
  if (CRYPTO_memcmp(h.data(), dk.data() + 2 * pv + 32, h.size()) != 0) {
    return Failf("{} decapsulation key fails the hash check", Name(set));
  }
  return Ok();
}

// Encapsulation.

Result<Encapsulation> Encaps(ParameterSet set, std::span<const uint8_t> ek,
                             std::span<const uint8_t, 32> m) {
  PolyVec t_hat;
  QO_TRY(CheckAndDecode(set, ek, t_hat));
  return EncapsChecked(set, ek, t_hat, m);
}

Result<Encapsulation> Encaps(ParameterSet set, std::span<const uint8_t> ek,
                             const RandomSource& random) {
  PolyVec t_hat;
  QO_TRY(CheckAndDecode(set, ek, t_hat));
  Wiped<std::array<uint8_t, 32>> m;
  if (auto st = random(m.value); !st) {
    return Fail(Wrapf(std::move(st).error(),
                      "drawing the {} encapsulation randomness", Name(set)));
  }
  return EncapsChecked(set, ek, t_hat, m.value);
}

// Decapsulation.

Result<SecretBytes> Decaps(ParameterSet set, std::span<const uint8_t> dk,
                           std::span<const uint8_t> c) {
  const Params p = ParamsOf(set);
  if (c.size() != CtBytes(p)) {
    return Failf("{} ciphertext is {} bytes, expected {}", Name(set), c.size(),
                 CtBytes(p));
  }
  if (dk.size() != DkBytes(p)) {
    return Failf("{} decapsulation key is {} bytes, expected {}", Name(set),
                 dk.size(), DkBytes(p));
  }
  const size_t pv = PolyVecBytes(p);
  const std::span<const uint8_t> dk_pke = dk.first(pv);
  const std::span<const uint8_t> ek = dk.subspan(pv, pv + 32);
  const std::span<const uint8_t> h = dk.subspan(2 * pv + 32, 32);
  const std::span<const uint8_t> z = dk.subspan(2 * pv + 64, 32);

  // The hash check H(ek) and the implicit rejection key J(z || c) side by
  // side: both sponges have rate 136, and their inputs fill the same number
  // of whole blocks.
  std::array<uint8_t, 32> ek_hash;
  Wiped<std::array<uint8_t, 32>> rejection;
  {
    std::array<uint8_t, 32 + kMaxCtBytes> zc_buf;  // z wiped below
    const std::span<uint8_t> zc(zc_buf.data(), z.size() + c.size());
    std::copy(z.begin(), z.end(), zc.begin());
    std::copy(c.begin(), c.end(), zc.begin() + z.size());
    constexpr size_t kRate = 136;
    if (ek.size() / kRate == zc.size() / kRate) {
      ShakeX4 x4(kRate, {0x06, 0x1f, 0x06, 0x06});
      const uint8_t* ins[4] = {ek.data(), zc.data(), ek.data(), ek.data()};
      const size_t lens[4] = {ek.size(), zc.size(), ek.size(), ek.size()};
      x4.Absorb(ins, lens);
      Wiped<std::array<std::array<uint8_t, kRate>, 4>> out;
      uint8_t* outs[4] = {out.value[0].data(), out.value[1].data(),
                          out.value[2].data(), out.value[3].data()};
      x4.SqueezeBlocks(outs, 1);
      std::copy_n(out.value[0].begin(), 32, ek_hash.begin());
      std::copy_n(out.value[1].begin(), 32, rejection.value.begin());
    } else {
      Sha3_256Into(ek, ek_hash);
      Shake j(Shake::Kind::k256);
      j.Absorb(zc);
      j.Squeeze(rejection.value);
    }
    crypto::Wipe(zc.data(), 32);
  }
  if (CRYPTO_memcmp(ek_hash.data(), h.data(), ek_hash.size()) != 0) {
    return Failf("{} decapsulation key fails the hash check", Name(set));
  }

  // m' = Decrypt(dk_pke, c); (K', r') = G(m' || h)
  Wiped<std::array<uint8_t, 64>> input;
  KpkeDecrypt(p, dk_pke, c, std::span<uint8_t, 32>(input.value.data(), 32));
  std::copy(h.begin(), h.end(), input.value.begin() + 32);
  Wiped<std::array<uint8_t, 64>> g;
  Sha3_512Into(input.value, g.value);

  // Re-encrypt and compare in constant time.
  Wiped<std::array<uint8_t, kMaxCtBytes>> again_buf;
  const std::span<uint8_t> again(again_buf.value.data(), CtBytes(p));
  PolyVec t_hat;  // public
  DecodeTHat(p, ek, t_hat);  // decapsulation makes no modulus check
  KpkeEncrypt(p, ek, t_hat,
              std::span<const uint8_t, 32>(input.value.data(), 32),
              std::span<const uint8_t, 32>(g.value.data() + 32, 32), again);
  uint8_t diff = 0;
  for (size_t i = 0; i < again.size(); ++i) {
    diff = static_cast<uint8_t>(diff | (again[i] ^ c[i]));
  }
  // 0xff when the ciphertexts differ, else 0.
  const uint8_t reject = ValueBarrier(static_cast<uint8_t>(
      0u - ((0u - static_cast<uint32_t>(diff)) >> 31)));
  SecretBytes key(kSharedSecretSize);
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    key.span()[i] = static_cast<uint8_t>((g.value[i] & ~reject) |
                                         (rejection.value[i] & reject));
  }
  return key;
}


}  // namespace qo::crypto::mlkem
