// Private key bytes left behind in freed memory. This program replaces the
// global operator new and delete: while a watch is on, every block handed
// back is searched for the watched key bytes before it is freed. The org
// trust key's three private members (P-256 scalar, Ed25519 seed, ML-DSA-44
// seed) are watched while the operations that handle them run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crypto/nist.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/orgtrust/anchor.h"
#include "keys/orgtrust/reception.h"
#include "keys/orgtrust/sealed_key.h"
#include "keys/support/hybrid_support.h"

namespace {

// The watched patterns live in static storage: the watch itself must not
// allocate.
constexpr size_t kMaxPatterns = 4;
constexpr size_t kPatternSize = 32;
struct Watch {
  std::array<std::array<uint8_t, kPatternSize>, kMaxPatterns> patterns{};
  size_t count = 0;
  std::atomic<bool> on{false};
  std::array<std::atomic<int>, kMaxPatterns> hits{};
};
Watch g_watch;

void CheckFreed(void* p) {
  if (p == nullptr || !g_watch.on.load(std::memory_order_relaxed)) return;
  size_t size = malloc_usable_size(p);
  for (size_t i = 0; i < g_watch.count; ++i) {
    if (memmem(p, size, g_watch.patterns[i].data(), kPatternSize) != nullptr) {
      g_watch.hits[i].fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(size_t n, std::align_val_t align) {
  void* p = nullptr;
  size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
  if (posix_memalign(&p, a, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

void Release(void* p) {
  CheckFreed(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) {
  return AllocateAligned(n, a);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}

namespace qo::orgtrust {
namespace {

namespace ht = hybridkeyset::testing;

// Watches the patterns from construction to Stop; Stop gives the names of
// the patterns found in freed blocks.
class FreedMemoryWatch {
 public:
  FreedMemoryWatch(const std::vector<std::pair<std::string, Bytes>>& keys) {
    for (const auto& [name, bytes] : keys) {
      names_.push_back(name);
      std::memcpy(g_watch.patterns[g_watch.count].data(), bytes.data(),
                  kPatternSize);
      g_watch.hits[g_watch.count].store(0);
      ++g_watch.count;
    }
    g_watch.on.store(true);
  }
  ~FreedMemoryWatch() { Stop(); }
  std::vector<std::string> Stop() {
    g_watch.on.store(false);
    std::vector<std::string> found;
    for (size_t i = 0; i < g_watch.count; ++i) {
      if (g_watch.hits[i].load() != 0) {
        found.push_back(names_[i] + " in " +
                        std::to_string(g_watch.hits[i].load()) + " blocks");
      }
    }
    g_watch.count = 0;
    return found;
  }

 private:
  std::vector<std::string> names_;
};

class FreedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    members_ = ht::OrgTrustMembers();
    pub_ = ht::PublicSet(members_);
    priv_ = ht::PrivateSet(members_);
    priv_.set_hybrid_key_set(pub_.hybrid_key_set());
    auto scalar = crypto::EcPrivateScalar(
        std::get<keys::EcdsaPrivateKey>(members_[0].key).pkey());
    ASSERT_TRUE(scalar);
    const auto& ed = std::get<keys::Ed25519PrivateKey>(members_[1].key).bytes;
    const auto& ml = std::get<keys::MlDsaWithSeed>(members_[2].key).seed;
    keys_ = {{"the P-256 scalar", Bytes(scalar->begin(), scalar->end())},
             {"the Ed25519 seed", Bytes(ed.begin(), ed.begin() + 32)},
             {"the ML-DSA-44 seed", Bytes(ml.begin(), ml.end())}};
    for (const auto& [name, bytes] : keys_) ASSERT_EQ(bytes.size(), 32u);
  }

  std::vector<ht::Member> members_;
  hksv1::HybridKeySetWithDetachedKeys pub_, priv_;
  std::vector<std::pair<std::string, Bytes>> keys_;
};

TEST_F(FreedMemoryTest, TheWatchFindsAKeyFreedUnwiped) {
  FreedMemoryWatch watch(keys_);
  {
    std::string copy(priv_.keys(1).key());
    asm volatile("" : : "r"(copy.data()) : "memory");  // keep the copy
  }
  EXPECT_THAT(watch.Stop(), ::testing::ElementsAre(
                                "the Ed25519 seed in 1 blocks"));
}

TEST_F(FreedMemoryTest, CheckKeyPairLeavesNoKeyBytes) {
  FreedMemoryWatch watch(keys_);
  Status pair = CheckKeyPair(pub_, priv_);
  std::vector<std::string> found = watch.Stop();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_THAT(found, ::testing::IsEmpty());
}

TEST_F(FreedMemoryTest, SealingAndOpeningLeaveNoKeyBytes) {
  hybridkeyset::Signer device = ht::DefaultSigner(ht::DeviceMembers());
  auto identity = KeysetIdentity(device.hybrid_key_set);
  ASSERT_TRUE(identity);
  const std::string org = "qor:org:1";
  auto reception = NewEphemeralReceptionKeyset(device, org);
  ASSERT_TRUE(reception) << reception.error().Text();

  FreedMemoryWatch seal_watch(keys_);
  auto sealed = SealKey(identity->vertex, &reception->offer, pub_, priv_, org,
                        "req-1");
  std::vector<std::string> found = seal_watch.Stop();
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_THAT(found, ::testing::IsEmpty()) << "SealKey";

  FreedMemoryWatch open_watch(keys_);
  {
    auto opened = OpenKey(reception->private_half, &*sealed, pub_, org,
                          identity->sum, "req-1");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->keys(0).key(), priv_.keys(0).key());
    // The opened key, dropped by its holder through the wiping path.
    hybridkeyset::WipeDetachedKeys(&*opened);
  }
  found = open_watch.Stop();
  EXPECT_THAT(found, ::testing::IsEmpty()) << "OpenKey";
}

}  // namespace
}  // namespace qo::orgtrust
