#include "engine/ssh/key_signer.h"

#include "crypto/nist.h"
#include "crypto/random.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace qo::engine::sshcerts {
namespace {

class StoreKeySigner : public ssh::Signer {
 public:
  StoreKeySigner(std::shared_ptr<hwkey::Key> key, std::string blob)
      : key_(std::move(key)), blob_(std::move(blob)) {}
  const std::string& PublicBlob() const override { return blob_; }
  Result<std::string> Sign(std::string_view data, uint32_t) override {
    auto digest = crypto::Sha256Sum(
        {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    QO_ASSIGN_OR_RETURN(crypto::Bytes der,
                        key_->Sign(crypto::SystemRandom(), digest,
                                   keys::HashId::kSha256));
    return ssh::EcdsaSignatureFromDer(
        ssh::kEcdsaP256,
        {reinterpret_cast<const char*>(der.data()), der.size()});
  }

 private:
  std::shared_ptr<hwkey::Key> key_;
  std::string blob_;
};

}  // namespace

Result<std::string> PublicBlob(const keys::EcdsaPublicKey& key) {
  if (key.curve() != keys::EcCurve::kP256) {
    return Failf("encoding the SSH key: the key is on {}, not P-256",
                 keys::EcCurveName(key.curve()));
  }
  crypto::Bytes point = key.UncompressedPoint();
  return ssh::Writer()
      .String(ssh::kEcdsaP256)
      .String("nistp256")
      .String({reinterpret_cast<const char*>(point.data()), point.size()})
      .Take();
}

Result<std::shared_ptr<ssh::Signer>> KeySigner(std::shared_ptr<hwkey::Key> key) {
  QO_ASSIGN_OR_RETURN(std::string blob, PublicBlob(key->PublicKey()));
  return std::shared_ptr<ssh::Signer>(
      std::make_shared<StoreKeySigner>(std::move(key), std::move(blob)));
}

}  // namespace qo::engine::sshcerts
