// A DPoP prover for tests: an ES256 proof over a fresh P-256 key, made with
// OpenSSL here, so that the flows can be driven before (and apart from) the
// program's own signer.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "frame/authn.h"

namespace qo::testing {

class TestProver : public authn::Prover {
 public:
  TestProver();
  Result<std::string> Proof(std::string_view method, std::string_view url,
                            std::string_view access_token) override;
  // The RFC 7638 thumbprint of the key.
  const std::string& jkt() const { return jkt_; }
  int proofs() const { return proofs_.load(); }
  // Makes the next proofs fail.
  void set_fail(bool fail) { fail_ = fail; }

 private:
  crypto::Pkey key_;
  std::string jwk_;  // {"kty":"EC","crv":"P-256","x":...,"y":...}
  std::string jkt_;
  std::atomic<int> proofs_{0};
  std::atomic<bool> fail_{false};
};

}  // namespace qo::testing
