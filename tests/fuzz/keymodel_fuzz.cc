// Serialized keys from outside: reading never crashes or reads out of
// range, and a key that reads and writes again reads back as the same key.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keys/model/private_key.h"
#include "keys/model/public_key.h"

namespace {

namespace keysv1 = ::quellora::keys::v1;
using qo::keys::RuntimeKey;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<keysv1::Spec> Specs() {
  std::vector<keysv1::Spec> specs;
  auto add = [&specs](auto fill) {
    keysv1::Spec s;
    fill(s);
    specs.push_back(s);
  };
  add([](keysv1::Spec& s) { s.mutable_diffie_hellman()->mutable_ecdh()->mutable_x25519(); });
  add([](keysv1::Spec& s) { s.mutable_diffie_hellman()->mutable_ecdh()->mutable_x448(); });
  add([](keysv1::Spec& s) { s.mutable_diffie_hellman()->mutable_ecdh()->mutable_p256(); });
  add([](keysv1::Spec& s) { s.mutable_diffie_hellman()->mutable_ecdh()->mutable_p384(); });
  add([](keysv1::Spec& s) { s.mutable_diffie_hellman()->mutable_ecdh()->mutable_p521(); });
  add([](keysv1::Spec& s) { s.mutable_signature()->mutable_eddsa()->mutable_ed25519(); });
  add([](keysv1::Spec& s) { s.mutable_signature()->mutable_eddsa()->mutable_ed448(); });
  for (int v : {2, 3, 4, 15}) {
    add([v](keysv1::Spec& s) {
      s.mutable_signature()->set_ecdsa(static_cast<keysv1::ECDSA>(v));
    });
  }
  add([](keysv1::Spec& s) { s.mutable_signature()->mutable_rsa(); });
  add([](keysv1::Spec& s) { s.mutable_asymmetric_encryption()->mutable_rsa(); });
  add([](keysv1::Spec& s) { s.mutable_signature()->mutable_mldsa()->mutable_v44(); });
  add([](keysv1::Spec& s) { s.mutable_key_encapsulation()->mutable_mlkem()->mutable_v512(); });
  for (int v = 0; v <= 13; v += 4) {
    add([v](keysv1::Spec& s) {
      s.mutable_signature()->set_slhdsa(static_cast<keysv1::SLHDSA>(v + 1));
    });
  }
  add([](keysv1::Spec& s) {
    s.mutable_symmetric_encryption()->mutable_aes()->mutable_block_mode()->mutable_gcm();
  });
  add([](keysv1::Spec&) {});
  return specs;
}

void Exercise(const keysv1::SerializedKey& key) {
  keysv1::SerializedKey as_public = key;
  as_public.set_is_public(true);
  if (auto pub = qo::keys::PublicSerializedKeyToRuntime(as_public)) {
    auto again = qo::keys::PublicRuntimeToSerializedKey(key.spec(), *pub);
    if (again) {
      auto reread = qo::keys::PublicSerializedKeyToRuntime(*again);
      Check(reread.has_value());
      Check(qo::keys::KeysEqual(*reread, *pub));
    }
  }
  keysv1::SerializedKey as_private = key;
  as_private.set_is_public(false);
  if (auto priv = qo::keys::PrivateSerializedKeyToRuntime(as_private)) {
    auto again = qo::keys::PrivateRuntimeToSerializedKey(key.spec(), *priv);
    if (again) {
      auto reread = qo::keys::PrivateSerializedKeyToRuntime(*again);
      Check(reread.has_value());
      Check(qo::keys::KeysEqual(*reread, *priv));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<keysv1::Spec> specs = Specs();
  if (size == 0) return 0;
  // The first byte picks a fixed spec with the rest as the key's bytes, or
  // (past the table) reads the rest as a whole SerializedKey message.
  size_t pick = data[0];
  keysv1::SerializedKey key;
  if (pick < specs.size()) {
    *key.mutable_spec() = specs[pick];
    key.set_data(reinterpret_cast<const char*>(data + 1), size - 1);
  } else if (!key.ParseFromArray(data + 1, static_cast<int>(size - 1))) {
    return 0;
  }
  Exercise(key);
  return 0;
}
