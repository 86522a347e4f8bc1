#include "signin/support/test_prover.h"

#include <chrono>

#include "base/base64.h"
#include "crypto/nist.h"
#include "crypto/random.h"

namespace qo::testing {
namespace {

std::string B64(std::string_view bytes) {
  return Base64Encode(bytes, Base64Alphabet::kUrl, false);
}

std::string B64(crypto::ByteView bytes) {
  return B64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

TestProver::TestProver() {
  key_ = crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()).value();
  crypto::Bytes point = crypto::EcPublicPoint(key_).value();
  std::string x = B64(crypto::ByteView(point).subspan(1, 32));
  std::string y = B64(crypto::ByteView(point).subspan(33, 32));
  jwk_ = R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})";
  std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
  jkt_ = B64(crypto::ByteView(crypto::Sha256Sum(View(canonical))));
}

Result<std::string> TestProver::Proof(std::string_view method,
                                      std::string_view url,
                                      std::string_view access_token) {
  if (fail_) return Fail(Error::New("the test key is switched off"));
  ++proofs_;
  std::string htu(url.substr(0, url.find_first_of("?#")));
  std::string header = R"({"typ":"dpop+jwt","alg":"ES256","jwk":)" + jwk_ + "}";
  uint8_t jti[16];
  crypto::SystemRandom().Fill(jti);
  std::string claims = "{";
  if (!access_token.empty()) {
    claims += R"("ath":")" + B64(crypto::ByteView(crypto::Sha256Sum(View(access_token)))) + R"(",)";
  }
  long iat = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  claims += R"("htm":")" + std::string(method) + R"(","htu":")" + htu +
            R"(","iat":)" + std::to_string(iat) + R"(,"jti":")" +
            B64(crypto::ByteView(jti, sizeof jti)) + R"("})";
  std::string input = B64(header) + "." + B64(claims);
  auto digest = crypto::Sha256Sum(View(input));
  QO_ASSIGN_OR_RETURN(crypto::Bytes sig, crypto::EcdsaSignDigestRaw(key_, crypto::ByteView(digest)));
  return input + "." + B64(crypto::ByteView(sig));
}

}  // namespace qo::testing
