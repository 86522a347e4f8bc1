// The Secure Enclave store of this build, which runs on no Mac: every key
// operation fails as unavailable.
#pragma once

#include "signin/hwkey/hwkey.h"

namespace qo::hwkey::sep {

inline constexpr std::string_view kName = "Secure Enclave";

// "no hardware key store: a Secure Enclave exists only on a Mac".
Error NoEnclave();

class Adapter final : public hwkey::Adapter {
 public:
  Status Delete(crypto::ByteView) override { return Ok(); }
  Result<std::shared_ptr<Key>> Generate() override { return Fail(NoEnclave()); }
  Result<std::shared_ptr<Key>> Load(crypto::ByteView,
                                    const keys::EcdsaPublicKey*) override {
    return Fail(NoEnclave());
  }
  std::string Name() const override { return std::string(kName); }
};

}  // namespace qo::hwkey::sep
