// What one confidential release costs the device: a one-use recipient key
// set (X448 and ML-KEM-1024), the recipient device signed with a software
// identity (the identity's signer rebuilt from its seed, as each release
// does, then P-256 and ML-DSA-87 over the set), and the opening of the
// sealed value (X448 agreement, ML-KEM-1024 decapsulation, AES-256-GCM).
// bench/recipient.sh sets the same operations in @noble beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "keys/ies/ies.h"
#include "keys/orgtrust/reception.h"
#include "recipient/recipient.h"
#include "signin/devicekey/identity.h"
#include "signin/hwkey/software.h"

namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

template <typename T>
T Must(qo::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "recipient_bench: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  return *std::move(r);
}

struct Fixture {
  qo::hwkey::software::Adapter store;
  qo::devicekey::Identity identity = Must(qo::devicekey::Identity::New(
      store, "usr_bench", qo::Time(std::chrono::seconds(1'800'000'000))));
  qo::recipient::Keys keys = Must(qo::recipient::New());
  vuv1::ReleaseResult sealed = Seal(keys);

  // A threshold release of a short secret, sealed to `k` as the service
  // seals it.
  static vuv1::ReleaseResult Seal(const qo::recipient::Keys& k) {
    const std::string value(120, 's');
    vuv1::ReleaseResult result;
    *result.mutable_envelope() = Must(qo::hybridies::Encrypt(
        &k.public_set,
        qo::crypto::ByteView(reinterpret_cast<const uint8_t*>(value.data()),
                             value.size()),
        {}, qo::hybridies::DefaultMultiDigest));
    result.set_encryption_key_id(k.id);
    return result;
  }
  qo::recipient::Sealed Opener() const {
    return {std::string_view(reinterpret_cast<const char*>(keys.private_set.data()),
                             keys.private_set.size()),
            keys.id};
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RecipientNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Must(qo::recipient::New()));
}
BENCHMARK(BM_RecipientNew)->Unit(benchmark::kMicrosecond);

void BM_SignRecipientDevice(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    qo::devicekey::DeviceSigner signer = Must(f.identity.Signer(f.store));
    benchmark::DoNotOptimize(Must(qo::orgtrust::SignRecipientDevice(
        f.identity.vertex(), signer.signer, &f.keys.public_set)));
  }
}
BENCHMARK(BM_SignRecipientDevice)->Unit(benchmark::kMicrosecond);

void BM_OpenSealedResult(benchmark::State& state) {
  Fixture& f = F();
  qo::recipient::Sealed opener = f.Opener();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(qo::recipient::OpenResult(&f.sealed, &opener)));
  }
}
BENCHMARK(BM_OpenSealedResult)->Unit(benchmark::kMicrosecond);

// The three in a row, as one release runs them.
void BM_PerRequest(benchmark::State& state) {
  Fixture& f = F();
  qo::recipient::Sealed opener = f.Opener();
  for (auto _ : state) {
    qo::recipient::Keys keys = Must(qo::recipient::New());
    qo::devicekey::DeviceSigner signer = Must(f.identity.Signer(f.store));
    benchmark::DoNotOptimize(Must(qo::orgtrust::SignRecipientDevice(
        f.identity.vertex(), signer.signer, &keys.public_set)));
    benchmark::DoNotOptimize(Must(qo::recipient::OpenResult(&f.sealed, &opener)));
  }
}
BENCHMARK(BM_PerRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
