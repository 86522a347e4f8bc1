#include "signin/authn/key.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "crypto/eddsa.h"
#include "crypto/nist.h"
#include "crypto/random.h"

namespace qo::authn {
namespace {

Error KeyTypeError(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", kErrKeyType.text(), detail),
                          Error::From(kErrKeyType));
}

// One PEM block: its type and its bytes.
struct Block {
  std::string type;
  crypto::SecureBytes der;
};

// The blocks of `pem` in order, until the first one that is not EC
// PARAMETERS; nullopt when there is none.
std::optional<Block> FirstKeyBlock(std::string_view pem) {
  if (!crypto::FitsInt(pem.size())) return std::nullopt;
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      crypto::ClearOsslErrors();
      return std::nullopt;
    }
    Block block{name, crypto::SecureBytes(data, data + length)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    if (block.type != "EC PARAMETERS") return block;
  }
}

// The curve's name as people know it: "P-224" for secp224r1 and so on.
std::string CurveName(const crypto::Pkey& key) {
  char group[80] = {};
  size_t length = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1) {
    crypto::ClearOsslErrors();
    return "unknown";
  }
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = OBJ_ln2nid(group);
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  return nist != nullptr ? nist : group;
}

Result<SigningMethod> MethodOf(const crypto::Pkey& key) {
  switch (key.BaseId()) {
    case EVP_PKEY_EC: {
      if (auto curve = crypto::CurveOf(key)) {
        switch (*curve) {
          case crypto::NistCurve::kP256: return SigningMethod::kES256;
          case crypto::NistCurve::kP384: return SigningMethod::kES384;
          case crypto::NistCurve::kP521: return SigningMethod::kES512;
        }
      }
      return Fail(KeyTypeError(fmt::format("the curve is {}", CurveName(key))));
    }
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return Fail(KeyTypeError("it is an RSA key"));
    case EVP_PKEY_ED25519:
      return SigningMethod::kEdDSA;
    default:
      return Fail(Error::From(kErrKeyType));
  }
}

std::string B64(std::string_view bytes) {
  return Base64Encode(bytes, Base64Alphabet::kUrl, false);
}

std::string_view Text(crypto::ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string_view MethodName(SigningMethod method) {
  switch (method) {
    case SigningMethod::kES256: return "ES256";
    case SigningMethod::kES384: return "ES384";
    case SigningMethod::kES512: return "ES512";
    case SigningMethod::kEdDSA: return "EdDSA";
  }
  return "";
}

Result<std::shared_ptr<Key>> ParseKey(std::string_view service_account,
                                      std::string_view key_id,
                                      std::string_view pem) {
  if (service_account.empty()) return Failf("the service account is required");
  if (key_id.empty()) return Failf("the key ID is required");
  std::optional<Block> block = FirstKeyBlock(pem);
  if (!block) return Fail(Error::From(kErrNotPEM));
  crypto::Pkey key;
  if (block->type == "EC PRIVATE KEY") {
    const unsigned char* p = block->der.data();
    EVP_PKEY* parsed = crypto::FitsInt(block->der.size())
                           ? d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p,
                                            static_cast<long>(block->der.size()))
                           : nullptr;
    if (parsed == nullptr ||
        p != block->der.data() + block->der.size()) {
      if (parsed != nullptr) EVP_PKEY_free(parsed);
      return Fail(Wrap(crypto::OsslError("x509: failed to parse EC private key"),
                       "parsing the private key"));
    }
    key = crypto::Pkey(parsed);
  } else if (block->type == "PRIVATE KEY") {
    auto parsed = crypto::ParsePkcs8(block->der);
    if (!parsed) return Fail(Wrap(std::move(parsed).error(), "parsing the private key"));
    key = std::move(*parsed);
  } else {
    return Failf("the PEM block is a {}, not a PRIVATE KEY", block->type);
  }
  QO_ASSIGN_OR_RETURN(SigningMethod method, MethodOf(key));
  return std::shared_ptr<Key>(new Key(std::string(service_account), std::string(key_id),
                                      method, std::move(key)));
}

Result<std::string> Key::Assertion(std::string_view audience, int64_t iat) const {
  uint8_t jti[16];
  crypto::SystemRandom().Fill(jti);
  Json header = Json::object();
  header["typ"] = "JWT";
  header["alg"] = std::string(MethodName(method_));
  header["kid"] = key_id_;
  Json claims = Json::object();
  claims["iss"] = service_account_;
  claims["sub"] = service_account_;
  claims["aud"] = std::string(audience);
  claims["iat"] = iat;
  claims["exp"] = iat + 60;
  claims["jti"] = B64(Text(jti));
  std::string input = B64(FormatJSONCompact(header)) + "." + B64(FormatJSONCompact(claims));
  Result<crypto::Bytes> signature = [&]() -> Result<crypto::Bytes> {
    switch (method_) {
      case SigningMethod::kES256: {
        auto d = crypto::Sha256Sum(View(input));
        return crypto::EcdsaSignDigestRaw(private_, d);
      }
      case SigningMethod::kES384: {
        auto d = crypto::Sha384Sum(View(input));
        return crypto::EcdsaSignDigestRaw(private_, d);
      }
      case SigningMethod::kES512: {
        auto d = crypto::Sha512Sum(View(input));
        return crypto::EcdsaSignDigestRaw(private_, d);
      }
      case SigningMethod::kEdDSA: {
        crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
        size_t size = 64;
        crypto::Bytes sig(size);
        if (!ctx ||
            EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                  private_.get(), nullptr) != 1 ||
            EVP_DigestSign(ctx.get(), sig.data(), &size,
                           reinterpret_cast<const uint8_t*>(input.data()),
                           input.size()) != 1) {
          return Fail(crypto::OsslError("ed25519"));
        }
        sig.resize(size);
        return sig;
      }
    }
    return Failf("unknown signing method");
  }();
  if (!signature) return Fail(Wrap(std::move(signature).error(), "signing the assertion"));
  return input + "." + B64(Text(*signature));
}

Result<FormValues> Key::Form(const Context&, std::string_view issuer, bool) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::Real().Now().time_since_epoch())
                          .count();
  QO_ASSIGN_OR_RETURN(std::string assertion,
                      Assertion(std::string(issuer) + "/exchange", iat));
  return FormValues{{"grant_type", std::string(kJWTBearerGrant)},
                    {"assertion", std::move(assertion)}};
}

}  // namespace qo::authn
