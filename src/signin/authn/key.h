// A service account's key credential: a private key whose public half was
// added to the service account, proving the account with a short-lived JWT
// assertion (the JWT bearer grant of RFC 7523).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "crypto/ossl.h"
#include "signin/authn/credential.h"

namespace qo::authn {

inline constexpr Sentinel kErrNotPEM{"the private key is not a PEM block"};
inline constexpr Sentinel kErrKeyType{
    "the private key is not an ECDSA P-256, P-384, P-521 or Ed25519 key"};

inline constexpr std::string_view kJWTBearerGrant =
    "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The JWS algorithm of a key: "ES256", "ES384", "ES512" or "EdDSA".
enum class SigningMethod { kES256, kES384, kES512, kEdDSA };
std::string_view MethodName(SigningMethod method);

class Key final : public Credential {
 public:
  // {grant_type: the JWT bearer grant, assertion}. Every call signs a new
  // assertion on the system clock: typ "JWT", the method, kid; iss = sub =
  // the service account, aud = issuer + "/exchange", iat, exp = iat + 60, a
  // 22-character jti. `renew` is not looked at.
  Result<FormValues> Form(const Context& ctx, std::string_view issuer,
                          bool renew) override;

  // The signed assertion for `audience` at `iat` (seconds since the epoch).
  Result<std::string> Assertion(std::string_view audience, int64_t iat) const;

  const std::string& ServiceAccount() const { return service_account_; }
  const std::string& KeyID() const { return key_id_; }
  SigningMethod Method() const { return method_; }

 private:
  friend Result<std::shared_ptr<Key>> ParseKey(std::string_view,
                                               std::string_view,
                                               std::string_view);
  Key(std::string service_account, std::string key_id, SigningMethod method,
      crypto::Pkey key)
      : service_account_(std::move(service_account)),
        key_id_(std::move(key_id)),
        method_(method),
        private_(std::move(key)) {}

  std::string service_account_;
  std::string key_id_;
  SigningMethod method_;
  crypto::Pkey private_;
};

// Reads the first PEM block that is not "EC PARAMETERS": "EC PRIVATE KEY"
// (SEC 1) or "PRIVATE KEY" (PKCS #8), an ECDSA key on P-256, P-384 or P-521
// or an Ed25519 key.
Result<std::shared_ptr<Key>> ParseKey(std::string_view service_account,
                                      std::string_view key_id,
                                      std::string_view pem);

}  // namespace qo::authn
