#include "recipient/recipient.h"

#include <openssl/crypto.h>

#include "keys/hybridkeyset/keyset.h"
#include "keys/ies/ies.h"

namespace qo::recipient {
namespace {

namespace hksv1 = ::quellora::hybridkeyset::v1;
namespace vuv1 = ::quellora::vaultuse::v1;

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Wipes the key bytes of a decoded private set when it goes.
struct WipeKeys {
  hksv1::HybridKeySetWithDetachedKeys* set;
  ~WipeKeys() {
    for (auto& key : *set->mutable_keys()) Cleanse(*key.mutable_key());
  }
};

crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

Result<Keys> New(crypto::Random& random) {
  auto generated = hybridies::GenerateGenericInMemoryExchangeKeyset(random);
  if (!generated) {
    return Fail(Wrap(generated.error(), "generating the recipient keyset"));
  }
  WipeKeys wipe{&generated->private_half};
  Keys keys;
  size_t size = generated->private_half.ByteSizeLong();
  keys.private_set.resize(size);
  if (!crypto::FitsInt(size) ||
      !generated->private_half.SerializeToArray(keys.private_set.data(),
                                                static_cast<int>(size))) {
    return Fail(Wrap(Error::New("the private set does not encode"),
                     "encoding the recipient keyset"));
  }
  crypto::Bytes sum =
      hybridkeyset::KeySetSum(View(generated->public_half.hybrid_key_set()));
  keys.id.assign(sum.begin(), sum.end());
  keys.public_set = std::move(generated->public_half);
  return keys;
}

Result<crypto::SecureBytes> OpenResult(const vuv1::ReleaseResult* result,
                                       const Sealed* keys) {
  if (result == nullptr) return Failf("the request ended with no result");
  if (keys == nullptr) {
    switch (result->value_case()) {
      case vuv1::ReleaseResult::kEnvelope:
        return Failf("the result is sealed, and qo asked for one in the clear");
      case vuv1::ReleaseResult::kClearValue:
        // A value present on the wire is passed on even when empty; what
        // may not be empty is for the caller to say (a secret may not).
        return crypto::ToSecure(View(result->clear_value()));
      default:
        return Failf("the server released no value");
    }
  }
  if (result->value_case() != vuv1::ReleaseResult::kEnvelope) {
    return Failf("the result is not sealed, and qo asked for a sealed one");
  }
  if (!result->encryption_key_id().empty() &&
      result->encryption_key_id() != keys->id) {
    return Failf("the result is sealed to another keyset");
  }
  hksv1::HybridKeySetWithDetachedKeys private_set;
  WipeKeys wipe{&private_set};
  if (!crypto::FitsInt(keys->private_set.size()) ||
      !private_set.ParseFromArray(keys->private_set.data(),
                                  static_cast<int>(keys->private_set.size()))) {
    return Fail(Wrap(Error::New("the bytes are not an encoded " +
                                private_set.GetTypeName()),
                     "decoding the recipient keyset"));
  }
  auto receivers =
      hybridies::ExchangeReceiverFunctionsFromPrivateHybridKeyset(private_set);
  if (!receivers) {
    return Fail(Wrap(receivers.error(), "loading the recipient keyset"));
  }
  auto opened = hybridies::Decrypt(*receivers, result->envelope(), {},
                                   hybridies::DefaultMultiDigest);
  if (!opened) return Fail(Wrap(opened.error(), "opening the result"));
  return std::move(*opened);
}

}  // namespace qo::recipient
