// Sealed values and exchange key sets from outside: decoding, opening with a
// fixed receiver, building receiver functions and encapsulating never crash
// or read out of range, and nothing but the real sealed value opens.
//
// The input is read as an IesCiphertext (opened with a fixed private set), as
// a private exchange key set (receiver functions) and as a public one
// (encapsulation).
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/random.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/ies/ies.h"

namespace {

namespace ies = ::qo::hybridies;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Receiver {
  ies::ExchangeKeyset keyset;
  ies::ExchangeThunks functions;
};

const Receiver& FixedReceiver() {
  static const Receiver* receiver = [] {
    const uint8_t seed[] = {'i', 'e', 's'};
    qo::crypto::DeterministicRandom random(seed);
    auto keyset = ies::GenerateGenericInMemoryExchangeKeyset(random);
    Check(keyset.has_value());
    auto functions =
        ies::ExchangeReceiverFunctionsFromPrivateHybridKeyset(keyset->private_half);
    Check(functions.has_value());
    return new Receiver{std::move(*keyset), std::move(*functions)};
  }();
  return *receiver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  const Receiver& receiver = FixedReceiver();

  if (auto ct = ies::ParseIesCiphertext(input)) {
    auto opened =
        ies::Decrypt(receiver.functions, *ct, {}, ies::DefaultMultiDigest);
    // Forging a value that opens would need the receiver's keys.
    Check(!opened.has_value());
  }

  if (auto keyset = qo::hybridkeyset::ParseKeySet(input)) {
    auto functions = ies::ExchangeReceiverFunctionsFromPrivateHybridKeyset(*keyset);
    if (functions) {
      for (const auto& fn : *functions) {
        auto secret = fn(input);
        (void)secret;
      }
    }
    qo::crypto::DeterministicRandom random(input);
    auto enc = ies::Encapsulate(*keyset, ies::DefaultMultiDigest, random);
    if (enc) {
      Check(enc->shared.size() == 64);
      Check(enc->ciphertext.ciphertexts_size() > 0);
    }
  }
  return 0;
}
