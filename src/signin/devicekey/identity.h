// The device's identity for one account: a hybrid key set of a store-held
// P-256 key and an ML-DSA-87 key from a 32-byte seed, the identity vertex
// that publishes the set, and the self-delegation that binds the device to
// its user. Stored as classic JSON with the members "adapter", "handle",
// "mldsa87_seed", "vertex" and "self_delegation", in that order; the seed and
// a software handle are private keys, kept only inside the secure store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/classic_json.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/ossl.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/model/ec_key.h"
#include "quellora/delegationgraph/v1/delegation_edge.pb.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"
#include "quellora/orgtrust/v1/device_identity.pb.h"
#include "signin/devicekey/stores.h"
#include "signin/hwkey/hwkey.h"

namespace qo::devicekey {

// A hybrid signer of the device key set and the store-held key in it; the
// caller closes the key.
struct DeviceSigner {
  hybridkeyset::Signer signer;
  std::shared_ptr<hwkey::Key> key;
};

// Immutable once made or decoded; an empty identity is only a target for
// FromClassic.
class Identity {
 public:
  Identity() = default;

  // Makes the key in `store`, the seed, the vertex and the self-delegation
  // for `user_id` at `now`. A failure after the key was made deletes it again.
  static Result<Identity> New(hwkey::Adapter& store, std::string_view user_id,
                              Time now);

  // Reopens the key in `store` (which must be the identity's) and rebuilds
  // the ML-DSA-87 key from the seed; nothing is cached between calls.
  Result<DeviceSigner> Signer(hwkey::Adapter& store) const;
  // 0x0D followed by SHA3-512 of the vertex bytes.
  crypto::Bytes Sum() const;
  // The six words people compare.
  std::vector<std::string> Words() const;
  // A copy the caller may change.
  ::quellora::orgtrust::v1::DeviceIdentity DeviceIdentity() const;
  // Deletes the store-held key.
  Status DeleteKey(const NamedStores& stores) const;

  // The stored form (classic JSON).
  Result<Json> ToClassic() const;
  // Reads the stored form; on any failure the identity is left as it was.
  Status FromClassic(const Json& json);

  const std::string& adapter() const { return adapter_; }
  const crypto::SecureBytes& handle() const { return handle_; }
  const crypto::SecureBytes& seed() const { return seed_; }
  const crypto::Bytes& vertex() const { return vertex_; }
  const ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys& keyset()
      const {
    return keyset_;
  }
  const keys::EcdsaPublicKey& public_key() const { return public_; }
  const ::quellora::delegationgraph::v1::DelegationEdge& self_delegation()
      const {
    return self_delegation_;
  }

 private:
  std::string adapter_;
  crypto::SecureBytes handle_;
  crypto::SecureBytes seed_;
  crypto::Bytes vertex_;
  ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys keyset_;
  keys::EcdsaPublicKey public_;
  ::quellora::delegationgraph::v1::DelegationEdge self_delegation_;
};

// The hardware store for identity keys; with `software_allowed`, the
// software store when the hardware is unavailable (kErrUnavailable).
Result<std::shared_ptr<hwkey::Adapter>> StoreFor(const HardwareStores& stores,
                                                 bool software_allowed);

// The device key set's hybrid signer over a store-held key and a seed.
Result<hybridkeyset::Signer> Assemble(std::shared_ptr<hwkey::Key> key,
                                      crypto::ByteView seed);

}  // namespace qo::devicekey
