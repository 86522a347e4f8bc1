#include "crypto/ossl.h"

#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "crypto/nist.h"

namespace qo::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool PublicKeysEqual(const Pkey& a, const Pkey& b) {
  if (!a || !b) return false;
  bool equal = EVP_PKEY_eq(a.get(), b.get()) == 1;
  ClearOsslErrors();
  return equal;
}

Error OsslError(std::string_view context) {
  // The first error queued is the one closest to the cause.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  std::string reason = "unknown error";
  if (first != 0) {
    if (const char* text = ERR_reason_error_string(first)) {
      reason = text;
    } else {
      char buffer[256];
      ERR_error_string_n(first, buffer, sizeof(buffer));
      reason = buffer;
    }
  }
  return Errorf("{}: {}", context, reason);
}

void ClearOsslErrors() { ERR_clear_error(); }

Result<Bytes> MarshalPkix(const Pkey& key) {
  if (!key) return Fail(Error::New("marshalling public key: no key"));
  int length = i2d_PUBKEY(key.get(), nullptr);
  if (length <= 0) return Fail(OsslError("marshalling public key"));
  Bytes out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key.get(), &p) != length) {
    return Fail(OsslError("marshalling public key"));
  }
  return out;
}

Result<Pkey> ParsePkix(ByteView der) {
  if (!FitsInt(der.size())) return Fail(Error::New("parsing public key: too long"));
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return Fail(OsslError("parsing public key"));
  Pkey out(key);
  if (p != der.data() + der.size()) {
    return Fail(Error::New("parsing public key: trailing data"));
  }
  return out;
}

Result<SecureBytes> MarshalPkcs8(const Pkey& key) {
  if (!key) return Fail(Error::New("marshalling private key: no key"));
  OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      EVP_PKEY2PKCS8(key.get()));
  if (!info) return Fail(OsslError("marshalling private key"));
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return Fail(OsslError("marshalling private key"));
  SecureBytes out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != length) {
    return Fail(OsslError("marshalling private key"));
  }
  return out;
}

Result<Pkey> ParsePkcs8(ByteView der) {
  if (!FitsInt(der.size())) return Fail(Error::New("parsing private key: too long"));
  const unsigned char* p = der.data();
  OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Fail(OsslError("parsing private key"));
  if (p != der.data() + der.size()) {
    return Fail(Error::New("parsing private key: trailing data"));
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return Fail(OsslError("parsing private key"));
  Pkey out(key);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    // The PKCS #8 body of an EC key is a SEC 1 ECPrivateKey: held to the same
    // checks as one read on its own.
    const unsigned char* inner = nullptr;
    int inner_length = 0;
    if (PKCS8_pkey_get0(nullptr, &inner, &inner_length, nullptr,
                        info.get()) != 1 ||
        inner_length < 0) {
      return Fail(OsslError("parsing private key"));
    }
    QO_TRY(CheckEcPrivateKeyVersion(
        ByteView(inner, static_cast<size_t>(inner_length))));
    QO_TRY(CheckEcKeyPair(out));
  }
  return out;
}

Result<SecureBytes> BignumToFixed(const BIGNUM* n, size_t size) {
  if (!FitsInt(size)) return Fail(Error::New("number too long"));
  SecureBytes out(size);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(size)) < 0) {
    return Fail(OsslError("encoding number"));
  }
  return out;
}

}  // namespace qo::crypto
