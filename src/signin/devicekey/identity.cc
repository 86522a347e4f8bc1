/*
 * Makes, saves and reopens a device identity: a set of two signing keys, one P-256 key from a key
 * store and one ML-DSA-87 key derived from a 32-byte seed. Identity::New creates both, builds the
 * vertex over their public halves and signs a self-delegation for the user. ToClassic and
 * FromClassic carry the result to JSON and back. Identity::Signer later loads the store's key by
 * its handle, rebuilds the pair through Assemble, as New does, and compares it with the recorded
 * keyset before handing out a signer.
 */
#include "signin/devicekey/identity.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/strings.h"
#include "crypto/random.h"
#include "keys/companion/identity.h"
#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/member_signer.h"
#include "keys/hybridkeyset/vertex.h"
#include "keys/model/public_key.h"
#include "keys/orgtrust/verification.h"
#include "signin/hwkey/software.h"

namespace qo::devicekey {
namespace {

namespace hksv1 = ::quellora::hybridkeyset::v1;
namespace keysv1 = ::quellora::keys::v1;

constexpr size_t kSeedSize = 32;

keysv1::Spec P256Spec() {
  keysv1::Spec spec;
  spec.mutable_signature()->set_ecdsa(keysv1::ECDSA_NIST_P256);
  return spec;
}

keysv1::Spec MlDsa87Spec() {
  keysv1::Spec spec;
  spec.mutable_signature()->mutable_mldsa()->mutable_v87();
  return spec;
}

std::string AsText(crypto::ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

crypto::ByteView View(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Error SeedSizeError() {
  return Error::New("the device identity's seed has the wrong size");
}

// The stored form as read: every member a byte string but the first.
struct StoredForm {
  std::string adapter;
  crypto::SecureBytes handle;
  crypto::SecureBytes mldsa87_seed;
  std::vector<uint8_t> vertex;
  std::vector<uint8_t> self_delegation;
  static constexpr auto ClassicFields() {
    using classicjson::Field;
    // These names must match the members that ToClassic writes, or a saved identity cannot be read
    // back.
    return std::tuple{Field("adapter", &StoredForm::adapter),
                      Field("handle", &StoredForm::handle),
                      Field("mldsa87_seed", &StoredForm::mldsa87_seed),
                      Field("vertex", &StoredForm::vertex),
                      Field("self_delegation", &StoredForm::self_delegation)};
  }
};

// Keys are compared position by position, by index and encoded bytes, so the same keys in another
// order count as different. Other fields of the messages are not looked at.
bool SameDetachedKeys(const hksv1::HybridKeySetWithDetachedKeys& a,
                      const hksv1::HybridKeySetWithDetachedKeys& b) {
  if (a.keys_size() != b.keys_size()) return false;
  for (int i = 0; i < a.keys_size(); ++i) {
    if (a.keys(i).index() != b.keys(i).index() || a.keys(i).key() != b.keys(i).key()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The same seed gives the same ML-DSA key each time, which lets Signer rebuild the set from stored
// data. `key` must not be null; the returned signer shares its ownership.
Result<hybridkeyset::Signer> Assemble(std::shared_ptr<hwkey::Key> key,
                                      crypto::ByteView seed) {
  if (seed.size() != kSeedSize) return Fail(SeedSizeError());
  QO_ASSIGN_OR_RETURN(keys::MlDsaWithSeed mldsa,
                      keys::MlDsaWithSeed::FromSeed(crypto::mldsa::Params::kMlDsa87, seed));
  keys::RuntimeKey mldsa_public = keys::MlDsaPublicKey{mldsa.key.public_key()};
  // The order fixes the indices: P-256 is 0 and ML-DSA-87 is 1. The signer entries at the end of
  // this function and the check of the first key in FromClassic depend on it.
  const keysv1::Spec specs[2] = {P256Spec(), MlDsa87Spec()};
  const keys::RuntimeKey publics[2] = {keys::RuntimeKey(key->PublicKey()), mldsa_public};
  std::vector<keysv1::SerializedKey> serialized;
  keys::HashId opts[2];
  for (int i = 0; i < 2; ++i) {
    auto s = keys::PublicRuntimeToSerializedKey(specs[i], publics[i]);
    if (!s) return Fail(Wrapf(std::move(s).error(), "encoding key {} of the device keyset", i));
    serialized.push_back(std::move(*s));
    auto o = hybridkeyset::DefaultSignerOptsForSpec(specs[i]);
    if (!o) {
      return Fail(Wrapf(std::move(o).error(),
                        "signer options for key {} of the device keyset", i));
    }
    opts[i] = *o;
  }
  auto set = hybridkeyset::New(serialized);
  if (!set) return Fail(Wrap(std::move(set).error(), "building the device keyset"));
  QO_ASSIGN_OR_RETURN(auto mldsa_signer,
                      hybridkeyset::SignerFromKey(keys::RuntimeKey(std::move(mldsa))));
  hybridkeyset::Signer signer;
  signer.hybrid_key_set = std::move(set->keyset);
  // The leading number is the index of the matching public key in the set; swapping the two would
  // pair each signer with the other's public key.
  signer.signers.push_back({0, std::move(key), opts[0]});
  signer.signers.push_back({1, std::move(mldsa_signer), opts[1]});
  return signer;
}

Result<Identity> Identity::New(hwkey::Adapter& store, std::string_view user_id,
                               Time now) {
  if (user_id.empty()) return Failf("a device identity needs its user's id");
  auto made = store.Generate();
  if (!made) {
    return Fail(Wrapf(std::move(made).error(), "making the device key in the {}",
                      store.Name()));
  }
  std::shared_ptr<hwkey::Key> key = std::move(*made);
  // Closes the key on every return from here on, success included, as the identity keeps the
  // handle and Signer loads the key again. It is declared after `key`, so it is destroyed first,
  // while the key object still exists.
  struct Closer {
    hwkey::Key* key;
    ~Closer() { (void)key->Close(); }
  } closer{key.get()};
  // The handle is read before anything is built, because deleting the key after a later failure
  // needs it.
  auto handle = key->Handle();
  if (!handle) {
    return Fail(Wrap(std::move(handle).error(), "reading the device key's handle"));
  }

  Identity id;
  // The steps run inside a lambda so that each early return, those within QO_ASSIGN_OR_RETURN
  // included, arrives at the one place below that deletes the new key from the store.
  Status built = [&]() -> Status {
    // Fill writes over bytes that already exist, so the seed gets its size first.
    id.seed_.resize(kSeedSize);
    crypto::SystemRandom().Fill(id.seed_);
    QO_ASSIGN_OR_RETURN(hybridkeyset::Signer signer, Assemble(key, id.seed_));
    auto vertex = companion::GenerateIdentity(signer.hybrid_key_set);
    if (!vertex) return Fail(Wrap(std::move(vertex).error(), "building the identity vertex"));
    auto edge = orgtrust::BuildSelfDelegation(signer, vertex->identifier,
                                              std::string(user_id), now);
    if (!edge) return Fail(Wrap(std::move(edge).error(), "signing the self-delegation"));
    // The check sits inside the lambda so that a key on another curve is deleted from the store as
    // well.
    if (key->PublicKey().curve() != keys::EcCurve::kP256) {
      return Failf("the device key's public half is a {} public key",
                   keys::EcCurveName(key->PublicKey().curve()));
    }
    id.adapter_ = store.Name();
    id.handle_ = *handle;
    id.vertex_ = std::move(vertex->id);
    id.keyset_ = signer.hybrid_key_set;
    id.public_ = key->PublicKey();
    id.self_delegation_ = std::move(*edge);
    return Ok();
  }();
  if (!built) {
    // If the deletion fails too, both errors are joined: the caller learns why the build failed
    // and that the key may remain in the store.
    Status deleted = store.Delete(*handle);
    if (!deleted) {
      return Fail(Error::Join(
          {std::move(built).error(),
           Wrap(std::move(deleted).error(), "deleting the device key")}));
    }
    return Fail(std::move(built).error());
  }
  return id;
}

Result<DeviceSigner> Identity::Signer(hwkey::Adapter& store) const {
  // The handle came from the store named by adapter_, so a store of another name is refused before
  // it is asked to load it.
  if (store.Name() != adapter_) {
    return Failf("the device key is in the {}, not in the {}", adapter_, store.Name());
  }
  auto key = store.Load(handle_, &public_);
  if (!key) {
    return Fail(Wrapf(std::move(key).error(), "loading the device key from the {}",
                      adapter_));
  }
  auto signer = Assemble(*key, seed_);
  // A different store key or a different seed changes one of the public keys, so this comparison
  // catches either. On this path the key is closed, as no DeviceSigner will take it over; on
  // success it is passed on open.
  if (!signer || !SameDetachedKeys(signer->hybrid_key_set, keyset_)) {
    (void)(*key)->Close();
    if (!signer) return Fail(std::move(signer).error());
    return Failf("the device key and seed are not the identity's");
  }
  // The comparison covers only indices and key bytes, so the recorded keyset is put in to make
  // anything else in the message the recorded one's too.
  signer->hybrid_key_set = keyset_;
  return DeviceSigner{std::move(*signer), std::move(*key)};
}

// The digest covers only the vertex bytes, so the store name, handle, seed and self-delegation
// change neither it nor the words made from it.
crypto::Bytes Identity::Sum() const { return delegationgraph::IdentityHashSHA3512(vertex_); }

std::vector<std::string> Identity::Words() const {
  // There is no way to report an error here, so an empty list means that no fingerprint could be
  // made. A fingerprint "a-b-c" gives three words.
  auto words = delegationgraph::IdentityDisplayOnlyFingerprintFromSum(Sum());
  if (!words) return {};
  return Split(*words, "-");
}

::quellora::orgtrust::v1::DeviceIdentity Identity::DeviceIdentity() const {
  ::quellora::orgtrust::v1::DeviceIdentity out;
  // Only the vertex and the self-delegation go out; the seed, the handle and the store's name stay
  // behind.
  out.set_identity(AsText(vertex_));
  *out.mutable_self_delegation() = self_delegation_;
  return out;
}

// Only the key in the store is removed. This object keeps its handle and seed, so a later Signer
// call would ask for a key that is gone.
Status Identity::DeleteKey(const NamedStores& stores) const {
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Adapter> store,
                      stores.Named(adapter_, kIdentityPrefix));
  return store->Delete(handle_);
}

// The result holds the ML-DSA seed in plain base64, and the seed alone is enough to derive that
// private key, so the JSON must be guarded like a private key.
Result<Json> Identity::ToClassic() const {
  std::string edge;
  if (!self_delegation_.SerializeToString(&edge)) {
    return Failf("encoding the self-delegation: the edge does not encode");
  }
  Json out = Json::object();
  out["adapter"] = adapter_;
  out["handle"] = Base64Encode(AsText(handle_));
  out["mldsa87_seed"] = Base64Encode(AsText(seed_));
  out["vertex"] = Base64Encode(AsText(vertex_));
  out["self_delegation"] = Base64Encode(edge);
  return out;
}

// All checks run on local values and the members are assigned at the end, so a failure leaves the
// identity as it was.
Status Identity::FromClassic(const Json& json) {
  StoredForm form;
  QO_TRY(classicjson::Decode(json, form));
  if (form.adapter.empty() || form.handle.empty()) {
    return Failf("the device identity names no key store or key handle");
  }
  if (form.mldsa87_seed.size() != kSeedSize) return Fail(SeedSizeError());

  auto vertex = hybridkeyset::ParseVertex(form.vertex);
  if (!vertex) return Fail(Wrap(std::move(vertex).error(), "decoding the identity vertex"));
  auto keyset = hybridkeyset::GetHybridKeySetFromVertex(*vertex);
  if (!keyset) return Fail(Wrap(std::move(keyset).error(), "reading the identity's keyset"));
  // The count is tested first, which keeps keys(0) in range. The second key is not parsed here;
  // Signer compares it with the one the seed gives.
  if (keyset->keys_size() != 2 || keyset->keys(0).index() != 0) {
    return Failf("the identity's keyset is not a device keyset");
  }
  auto pkix = crypto::ParsePkix(View(keyset->keys(0).key()));
  if (!pkix) return Fail(Wrap(std::move(pkix).error(), "parsing the identity's P-256 key"));
  auto curve = crypto::CurveOf(*pkix);
  // When no curve can be read, the message names the kind of key instead.
  if (!curve || *curve != crypto::NistCurve::kP256) {
    return Failf("the identity's first key is a {}, not a P-256 key",
                 curve ? std::string(crypto::CurveName(*curve)) + " key"
                       : hwkey::software::KeyKindName(*pkix).substr(8));
  }
  auto pub = keys::EcdsaPublicKey::FromPkey(*pkix);
  if (!pub) return Fail(Wrap(std::move(pub).error(), "parsing the identity's P-256 key"));

  ::quellora::delegationgraph::v1::DelegationEdge edge;
  // Parsing shows only that the bytes form such a message; whether the delegation holds for this
  // vertex is left to CheckSelfDelegation.
  if (!edge.ParseFromArray(form.self_delegation.data(),
                           static_cast<int>(form.self_delegation.size()))) {
    return Failf("decoding the self-delegation: the bytes are not a delegation edge");
  }
  auto checked = orgtrust::CheckSelfDelegation(form.vertex, &edge);
  if (!checked) {
    return Fail(Wrap(std::move(checked).error(),
                     "the device identity's self-delegation does not check"));
  }

  // The moves wait until here because form.vertex is still read by the check above.
  adapter_ = std::move(form.adapter);
  handle_ = std::move(form.handle);
  seed_ = std::move(form.mldsa87_seed);
  vertex_ = std::move(form.vertex);
  keyset_ = std::move(*keyset);
  public_ = std::move(*pub);
  self_delegation_ = std::move(edge);
  return Ok();
}

Result<std::shared_ptr<hwkey::Adapter>> StoreFor(const HardwareStores& stores,
                                                 bool software_allowed) {
  auto store = stores.Hardware(kIdentityPrefix);
  // Software stands in only when the caller allows it and the hardware store is reported as
  // unavailable. Any other error is returned even with software allowed, so a failing hardware
  // store does not quietly lead to a software key.
  if (!store && software_allowed && Is(store.error(), hwkey::kErrUnavailable)) {
    return std::shared_ptr<hwkey::Adapter>(std::make_shared<hwkey::software::Adapter>());
  }
  return store;
}

}  // namespace qo::devicekey
