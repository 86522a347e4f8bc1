// Constant-time check of signing and public-key derivation: the program
// re-runs itself under valgrind's memcheck with the secret key marked
// undefined; any branch or memory index that depends on the key is reported
// as a use of an uninitialised value.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crypto/support/ctime_harness.h"
#include "keys/secp256k1/ecdsa.h"
#include "keys/secp256k1/secp256k1.h"

namespace qo::secp256k1 {
namespace {

constexpr const char* kChildEnv = "QO_SECP256K1_CTIME_CHILD";

int RunChild(const char* mode) {
  std::array<uint8_t, 32> key_bytes;
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 32; ++i) {
    key_bytes[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
    digest[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  SecretKey key(key_bytes);
  VALGRIND_MAKE_MEM_UNDEFINED(&key, sizeof key);
  if (std::strcmp(mode, "leak") == 0) {
    // A deliberate secret-dependent branch: the harness must see it.
    volatile int sink = 0;
    if (key.bytes()[0] & 1) sink = 1;
    (void)sink;
    return 0;
  }
  for (int round = 0; round < 2; ++round) {
    auto pub = key.Public();
    VALGRIND_MAKE_MEM_DEFINED(&pub, sizeof pub);
    if (!pub) return 3;
    auto sig = ecdsa::Sign(key, digest);
    VALGRIND_MAKE_MEM_DEFINED(&sig, sizeof sig);
    if (!sig) return 4;
    // Verification runs on public data only.
    if (!ecdsa::Verify(*pub, digest, *sig)) return 5;
    digest[0] ^= static_cast<uint8_t>(round + 1);
  }
  // An invalid key (zero) takes the same path through signing.
  std::array<uint8_t, 32> zero{};
  SecretKey bad(zero);
  VALGRIND_MAKE_MEM_UNDEFINED(&bad, sizeof bad);
  auto bad_sig = ecdsa::Sign(bad, digest);
  VALGRIND_MAKE_MEM_DEFINED(&bad_sig, sizeof bad_sig);
  return bad_sig.has_value() ? 6 : 0;
}

[[maybe_unused]] const bool kChild =
    consttime::RunChildIfAsked(kChildEnv, RunChild);

int RunUnderValgrind(const std::string& mode) {
  return consttime::RunUnderValgrind(kChildEnv, mode);
}

using Secp256k1ConstantTime = consttime::ConstantTimeTest;

TEST_F(Secp256k1ConstantTime, HarnessSeesASecretBranch) {
  EXPECT_EQ(RunUnderValgrind("leak"), consttime::kMemcheckError);
}

TEST_F(Secp256k1ConstantTime, SigningHasNoSecretBranchOrIndex) {
  EXPECT_EQ(RunUnderValgrind("sign"), 0)
      << "run: " << kChildEnv
      << "=sign valgrind --tool=memcheck <this test program>";
}

}  // namespace
}  // namespace qo::secp256k1
