// DPoP proofs per second on one thread with a software P-256 key (QoProof),
// beside a bare ECDSA P-256 signature of a SHA-256 digest through the same
// OpenSSL (OsslSign); bench/dpop.sh adds `openssl speed ecdsap256` to the
// same run.
#include <benchmark/benchmark.h>

#include "crypto/nist.h"
#include "crypto/random.h"
#include "signin/cliauth/dpop.h"

namespace {

void QoProof(benchmark::State& state) {
  auto signer = *qo::cliauth::NewDPoPSigner();
  for (auto _ : state) {
    auto proof = signer->Proof("POST", "https://api.example.com/quellora.orgsvc.v1.OrgService/"
                                       "ListOrganizations",
                               "qost_0123456789abcdef0123456789abcdef");
    benchmark::DoNotOptimize(proof);
  }
  state.counters["proofs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(QoProof)->MinTime(2.0);

void OsslSign(benchmark::State& state) {
  auto key = *qo::crypto::EcGenerateKey(qo::crypto::NistCurve::kP256, qo::crypto::SystemRandom());
  uint8_t digest[32] = {1, 2, 3};
  for (auto _ : state) {
    auto sig = qo::crypto::EcdsaSignDigest(key, digest);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(OsslSign)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
