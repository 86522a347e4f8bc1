// Arithmetic of ML-KEM polynomials in Z_q[X]/(X^256 + 1), q = 3329: the
// number-theoretic transform, sampling, compression and byte encodings.
// Internal to the ML-KEM implementation (and its tests).
//
// Coefficients are int16_t. Every routine that may see secret data runs in
// time independent of it: reductions are Montgomery and Barrett
// multiplications, conditional corrections are masks, and no table is
// indexed by a secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qo::crypto::mlkem::internal {

inline constexpr int kN = 256;
inline constexpr int16_t kQ = 3329;

struct Poly {
  std::array<int16_t, kN> c;
};

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
int16_t MontgomeryReduce(int32_t a);
// The representative of a mod q in [-(q-1)/2, (q-1)/2].
int16_t BarrettReduce(int16_t a);
// a mod q in [0, q) for a in (-q, q).
int16_t Canonical(int16_t a);

// Forward transform (coefficients with |c| < q in; Barrett-reduced out).
void Ntt(Poly& p);
// Inverse transform; multiplies by the Montgomery factor 2^16 as well, so
// that InvNttToMont(Mul(a, b)) is the plain product.
void InvNttToMont(Poly& p);
// r += a * b in the NTT domain (each product carries a factor 2^-16).
void MulAcc(Poly& r, const Poly& a, const Poly& b);
// r = sum over j < k of a[j] * b[j] in the NTT domain (factor 2^-16),
// reduced; k <= 4, coefficients of a and b below q in absolute value.
void InnerProduct(Poly& r, const Poly* a, const Poly* b, int k);
// Multiplies every coefficient by 2^16 (undoes MulAcc's factor).
void ToMont(Poly& p);
void Reduce(Poly& p);
void Add(Poly& r, const Poly& a);
void Sub(Poly& r, const Poly& a);  // r = r - a

// SampleNTT: the 34-byte seed rho || j || i through SHAKE128.
void SampleNtt(Poly& p, std::span<const uint8_t, 34> seed);
// SampleNTT of up to four seeds at once (count in 1..4).
void SampleNttX4(Poly* const out[4], const std::array<uint8_t, 34>* seeds,
                 int count);
// SamplePolyCBD_eta over 64 * eta bytes (eta 2 or 3).
void SampleCbd(Poly& p, std::span<const uint8_t> bytes, int eta);

// Compress_d and Decompress_d of one value (x in [0, q)); d in 1..11.
uint16_t Compress(int16_t x, int d);
int16_t Decompress(uint16_t y, int d);

// ByteEncode_d of Compress_d of each coefficient (d < 12), or of the
// canonical coefficients (d == 12). out holds 32 * d bytes.
void EncodeCompressed(const Poly& p, int d, std::span<uint8_t> out);
// ByteDecode_d then Decompress_d (d < 12); in holds 32 * d bytes.
void DecodeDecompressed(Poly& p, int d, std::span<const uint8_t> in);
// ByteDecode_12 (values reduced mod q). Returns false when some value was
// not below q (the modulus check); the result is reduced either way.
bool Decode12(Poly& p, std::span<const uint8_t, 384> in);

// Overwrites memory that held secrets.
void Wipe(void* p, size_t n);

}  // namespace qo::crypto::mlkem::internal
