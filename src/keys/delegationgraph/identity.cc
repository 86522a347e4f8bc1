#include "keys/delegationgraph/identity.h"

#include "crypto/sha3.h"
#include "keys/bip39/wordlist.h"

namespace qo::delegationgraph {

const dgv1::Value& NilDelegationValue() {
  static const dgv1::Value* const value = [] {
    auto* v = new dgv1::Value();
    v->set_nullv(google::protobuf::NULL_VALUE);
    return v;
  }();
  return *value;
}

Result<crypto::Bytes> IdentityHash(crypto::ByteView vertex, keys::HashId hash) {
  if (hash != keys::HashId::kSha3_512) {
    return Failf("unsupported hash function {}", static_cast<int>(hash));
  }
  auto digest = crypto::Sha3_512(vertex);
  crypto::Bytes sum;
  sum.reserve(kIdentitySumSize);
  sum.push_back(static_cast<uint8_t>(keys::HashId::kSha3_512));
  sum.insert(sum.end(), digest.begin(), digest.end());
  return sum;
}

crypto::Bytes IdentityHashSHA3512(crypto::ByteView vertex) {
  return *IdentityHash(vertex, keys::HashId::kSha3_512);
}

Result<std::string> IdentityDisplayOnlyFingerprintFromSum(
    crypto::ByteView sum) {
  if (sum.size() < kFingerprintSumMinLen) {
    return Failf("identity sum too short for a fingerprint: {} bytes",
                 sum.size());
  }
  QO_ASSIGN_OR_RETURN(std::vector<std::string_view> words,
                      bip39::WordlistEN().FixlenEncode(sum.subspan(2, 9),
                                                       kFingerprintWordCount));
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += '-';
    out += words[i];
  }
  return out;
}

}  // namespace qo::delegationgraph
