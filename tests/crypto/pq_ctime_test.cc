// Constant-time check of ML-KEM-1024 and ML-DSA-87: the program re-runs
// itself under valgrind's memcheck with the secret inputs (seeds, the secret
// parts of the keys) marked undefined; any branch or memory index that
// depends on them is reported as a use of an uninitialised value.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/mldsa/mldsa.h"
#include "crypto/mlkem/mlkem.h"
#include "crypto/support/ctime_harness.h"

namespace qo::crypto {
namespace {

constexpr const char* kChildEnv = "QO_PQ_CTIME_CHILD";

template <typename T>
void Secret(const T* p, size_t n) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n * sizeof(T));
}
template <typename T>
void Public(const T* p, size_t n) {
  VALGRIND_MAKE_MEM_DEFINED(p, n * sizeof(T));
}

int MlKem() {
  namespace kem = mlkem;
  constexpr auto kSet = kem::ParameterSet::k1024;
  std::array<uint8_t, 64> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 29 + 3);
  Secret(seed.data(), seed.size());
  auto kp = kem::KeyGenFromSeed(kSet, seed);
  if (!kp) return 10;
  // The encapsulation key (and its copy inside dk) is public.
  Public(kp->encapsulation_key.data(), kp->encapsulation_key.size());
  const size_t pv = 384 * 4;
  std::vector<uint8_t> dk(kp->decapsulation_key.span().begin(),
                          kp->decapsulation_key.span().end());
  Public(dk.data(), dk.size());
  std::array<uint8_t, 32> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t(i * 7 + 1);
  Secret(m.data(), m.size());
  auto enc = kem::Encaps(kSet, kp->encapsulation_key, m);
  if (!enc) return 11;
  Public(enc->ciphertext.data(), enc->ciphertext.size());
  Public(enc->shared_secret.data(), enc->shared_secret.size());
  std::vector<uint8_t> bad = enc->ciphertext;
  bad[5] ^= 1;
  for (int round = 0; round < 2; ++round) {
    // Secret: dk_pke and z; ek, H(ek) and the ciphertext are public.
    Secret(dk.data(), pv);
    Secret(dk.data() + dk.size() - 32, 32);
    const std::vector<uint8_t>& c = round == 0 ? enc->ciphertext : bad;
    auto k = kem::Decaps(kSet, dk, c);
    if (!k) return 12;
    Public(k->data(), k->size());
    Public(dk.data(), dk.size());
    // The valid ciphertext gives K, the altered one the rejection key.
    const bool same = *k == enc->shared_secret;
    if (same != (round == 0)) return 13;
  }
  return 0;
}

int MlDsa() {
  namespace dsa = mldsa;
  constexpr auto kParams = dsa::Params::kMlDsa87;
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 11 + 5);
  Secret(seed.data(), seed.size());
  auto key = dsa::PrivateKey::FromSeed(kParams, seed);
  if (!key) return 20;
  Public(key->public_key().bytes().data(), key->public_key().bytes().size());
  const std::span<const uint8_t> sk = key->bytes();
  Public(sk.data(), sk.size());
  auto pk = dsa::PublicKey::Parse(kParams, key->public_key().bytes());
  if (!pk) return 21;
  for (int round = 0; round < 3; ++round) {
    std::array<uint8_t, 64> mu;
    for (size_t i = 0; i < mu.size(); ++i) mu[i] = uint8_t(i + 17 * round);
    const std::array<uint8_t, 32> rnd{};
    // Secret: K and the encoded s1, s2 and t0; rho and tr are public.
    Secret(sk.data() + 32, 32);
    Secret(sk.data() + 128, sk.size() - 128);
    auto sig = key->SignMu(mu, rnd);
    Public(sk.data(), sk.size());
    if (!sig) return 22;
    Public(sig->data(), sig->size());
    if (!pk->VerifyMu(mu, *sig)) return 23;
  }
  return 0;
}

int RunChild(const char* mode) {
  if (std::strcmp(mode, "leak") == 0) {
    // A deliberate secret-dependent branch: the harness must see it.
    std::array<uint8_t, 32> s{1};
    Secret(s.data(), s.size());
    volatile int sink = 0;
    if (s[0] & 1) sink = 1;
    (void)sink;
    return 0;
  }
  if (std::strcmp(mode, "mlkem") == 0) return MlKem();
  if (std::strcmp(mode, "mldsa") == 0) return MlDsa();
  return 2;
}

[[maybe_unused]] const bool kChild =
    consttime::RunChildIfAsked(kChildEnv, RunChild);

int RunUnderValgrind(const std::string& mode) {
  return consttime::RunUnderValgrind(kChildEnv, mode);
}

using PqConstantTime = consttime::ConstantTimeTest;

TEST_F(PqConstantTime, HarnessSeesASecretBranch) {
  EXPECT_EQ(RunUnderValgrind("leak"), consttime::kMemcheckError);
}

TEST_F(PqConstantTime, MlKemKeyGenAndDecapsHaveNoSecretBranchOrIndex) {
  EXPECT_EQ(RunUnderValgrind("mlkem"), 0)
      << "run: " << kChildEnv
      << "=mlkem valgrind --tool=memcheck <this test program>";
}

TEST_F(PqConstantTime, MlDsaKeyGenAndSigningHaveNoSecretBranchOrIndex) {
  EXPECT_EQ(RunUnderValgrind("mldsa"), 0)
      << "run: " << kChildEnv
      << "=mldsa valgrind --tool=memcheck <this test program>";
}

}  // namespace
}  // namespace qo::crypto
