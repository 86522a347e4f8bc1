// Key sets, identity vertices and hybrid signatures from outside: decoding,
// checking and verifying never crash or read out of range, and a signature
// that verifies names exactly the keys of its bit field.
//
// Input: two bytes (big-endian) giving the length of the key set encoding,
// the key set, then the encoded signature. The whole input is also read as a
// vertex and as an identity sum.
#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/hybridkeyset/vertex.h"

namespace {

namespace hks = ::qo::hybridkeyset;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const uint8_t kMessage[] = {'f', 'u', 'z', 'z'};

void VerifyAll(const hks::Verifier& verifier, std::span<const uint8_t> sig) {
  auto signature = hks::ParseSignature(sig);
  if (!signature) return;
  auto mask = verifier.Verify(*signature, kMessage);
  if (mask) {
    Check(*mask != 0 && *mask == signature->keys_bitfield());
  }
  auto policy = verifier.VerifyWithPolicy(*signature, kMessage,
                                          hks::kDefaultDiversityPolicy);
  Check(!policy || (mask && *policy == *mask));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  (void)qo::delegationgraph::IdentityDisplayOnlyFingerprintFromSum(in);

  if (auto vertex = hks::ParseVertex(in)) {
    if (auto verifier = hks::GetVertexVerifier(*vertex)) {
      VerifyAll(*verifier, {});
    }
  }

  if (size < 2) return 0;
  size_t length = (size_t{data[0]} << 8) | data[1];
  std::span<const uint8_t> rest = in.subspan(2);
  if (length > rest.size()) length = rest.size();
  auto keyset = hks::ParseKeySet(rest.first(length));
  if (!keyset) return 0;
  (void)hks::CheckAttachedKeys(*keyset);
  (void)hks::SignersFromPrivateHybridKeyset(*keyset);
  auto verifier = hks::PrepareVerifier(*keyset);
  if (!verifier) return 0;
  VerifyAll(*verifier, rest.subspan(length));
  return 0;
}
