#include "openpgpkit/pgp/encrypt.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "crypto/random.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/seipd.h"
#include "openpgpkit/pgp/signature.h"

namespace qo::openpgpkit::pgp {

namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

SecureString Random(size_t n) {
  SecureString out(n, '\0');
  crypto::SystemRandom().Fill(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

// Algorithm octet, key, and the two-octet sum of the key's octets.
SecureString SessionKeyBlock(uint8_t sym_algo, std::string_view key) {
  SecureString m(1, static_cast<char>(sym_algo));
  m.append(key);
  unsigned sum = 0;
  for (char c : key) sum += static_cast<uint8_t>(c);
  m.push_back(static_cast<char>(sum >> 8));
  m.push_back(static_cast<char>(sum));
  return m;
}

Result<std::string> RSAEncrypt(const PublicKey& key, std::string_view m) {
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, U(m), m.size()) != 1) {
    return Fail(crypto::OsslError("RSA encryption"));
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       U(m), m.size()) != 1) {
    return Fail(crypto::OsslError("RSA encryption"));
  }
  out.resize(len);
  return out;
}

struct Ephemeral {
  std::string encoded;  // as the PKESK's MPI holds it
  SecureString shared;
};

Result<Ephemeral> ECDHEphemeral(const PublicKey& key) {
  const bool x25519 = key.oid == kOIDCurve25519;
  crypto::PkeyCtxPtr gen;
  EVP_PKEY* eph = nullptr;
  if (x25519) {
    gen.reset(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 ||
        EVP_PKEY_keygen(gen.get(), &eph) != 1) {
      return Fail(crypto::OsslError("making an ephemeral key"));
    }
  } else {
    gen.reset(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 ||
        EVP_PKEY_keygen(gen.get(), &eph) != 1) {
      // An EC public key carries its group; generate from its parameters.
      crypto::ClearOsslErrors();
      gen.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
      if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 ||
          EVP_PKEY_keygen(gen.get(), &eph) != 1) {
        return Fail(crypto::OsslError("making an ephemeral key"));
      }
    }
  }
  crypto::Pkey ephemeral(eph);
  Ephemeral out;
  if (x25519) {
    unsigned char pub[32];
    size_t n = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(eph, pub, &n) != 1 || n != 32) {
      return Fail(crypto::OsslError("reading the ephemeral key"));
    }
    out.encoded = std::string(1, '\x40') + std::string(reinterpret_cast<char*>(pub), 32);
  } else {
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        nullptr, 0, &n) != 1) {
      return Fail(crypto::OsslError("reading the ephemeral key"));
    }
    out.encoded.resize(n);
    if (EVP_PKEY_get_octet_string_param(
            eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
            reinterpret_cast<unsigned char*>(out.encoded.data()), n, &n) != 1) {
      return Fail(crypto::OsslError("reading the ephemeral key"));
    }
  }
  crypto::PkeyCtxPtr derive(EVP_PKEY_CTX_new(eph, nullptr));
  size_t len = 0;
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), key.pkey.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), nullptr, &len) != 1) {
    return Fail(crypto::OsslError("ECDH"));
  }
  out.shared.resize(len);
  if (EVP_PKEY_derive(derive.get(), reinterpret_cast<unsigned char*>(out.shared.data()),
                      &len) != 1) {
    return Fail(crypto::OsslError("ECDH"));
  }
  out.shared.resize(len);
  return out;
}

Result<SecureString> KeyWrap(std::string_view kek, std::string_view m) {
  std::string name = kek.size() == 16 ? "AES-128-WRAP"
                     : kek.size() == 24 ? "AES-192-WRAP"
                                        : "AES-256-WRAP";
  using CipherPtr = crypto::OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
  CipherPtr c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  crypto::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  SecureString out(m.size() + 8, '\0');
  int n = 0, f = 0;
  if (!c || !ctx) return Fail(crypto::OsslError("AES key wrap"));
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_EncryptInit_ex2(ctx.get(), c.get(), U(kek), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        U(m), static_cast<int>(m.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n,
                          &f) != 1) {
    return Fail(crypto::OsslError("AES key wrap"));
  }
  out.resize(n + f);
  return out;
}

}  // namespace

std::string EncodeNewFormatPacket(uint8_t tag, std::string_view body) {
  std::string out = NewFormatHeader(tag, body.size());
  out.reserve(out.size() + body.size());
  out.append(body);
  return out;
}

std::string NewFormatHeader(uint8_t tag, size_t n) {
  std::string out(1, static_cast<char>(0xC0 | tag));
  if (n < 192) {
    out.push_back(static_cast<char>(n));
  } else if (n < 8384) {
    out.push_back(static_cast<char>(((n - 192) >> 8) + 192));
    out.push_back(static_cast<char>((n - 192) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  return out;
}

Result<std::string> EncryptSessionKey(const PublicKey& key, uint8_t sym_algo,
                                      std::string_view session_key) {
  std::string body(1, 3);
  for (int shift = 56; shift >= 0; shift -= 8) {
    body.push_back(static_cast<char>(key.key_id >> shift));
  }
  body.push_back(static_cast<char>(key.algorithm));
  SecureString m = SessionKeyBlock(sym_algo, session_key);
  if ((key.algorithm == kAlgoRSA || key.algorithm == kAlgoRSAEncryptOnly) && key.pkey) {
    QO_ASSIGN_OR_RETURN(std::string c, RSAEncrypt(key, m));
    body.append(EncodeMPI(c));
    return body;
  }
  if (key.algorithm != kAlgoECDH || !key.pkey) {
    return Failf("cannot encrypt to public key algorithm {}", key.algorithm);
  }
  QO_ASSIGN_OR_RETURN(CipherInfo kek_cipher, Cipher(key.kdf_cipher));
  std::string_view hash = HashName(key.kdf_hash);
  if (kek_cipher.id < kCipherAES128 || kek_cipher.id > kCipherAES256 ||
      hash.empty() || key.kdf_hash == 2) {
    return Failf("unsupported ECDH KDF parameters {} {}", key.kdf_hash, key.kdf_cipher);
  }
  QO_ASSIGN_OR_RETURN(Ephemeral eph, ECDHEphemeral(key));
  std::string param(1, static_cast<char>(key.oid.size()));
  param.append(key.oid);
  param.push_back(static_cast<char>(kAlgoECDH));
  param.append({3, 1, static_cast<char>(key.kdf_hash), static_cast<char>(key.kdf_cipher)});
  param.append("Anonymous Sender    ");
  param.append(key.fingerprint);
  SecureString z("\x00\x00\x00\x01", 4);
  z.append(eph.shared);
  z.append(param);
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const EVP_MD* md = EVP_get_digestbyname(std::string(hash).c_str());
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1 ||
      dlen < kek_cipher.key_size) {
    return Fail(crypto::OsslError("ECDH key derivation"));
  }
  SecureString kek(reinterpret_cast<char*>(digest), kek_cipher.key_size);
  OPENSSL_cleanse(digest, sizeof digest);
  // PKCS#5 padding to a multiple of eight octets.
  size_t pad = 8 - m.size() % 8;
  m.append(pad, static_cast<char>(pad));
  QO_ASSIGN_OR_RETURN(SecureString wrapped, KeyWrap(kek, m));
  body.append(EncodeMPI(eph.encoded));
  body.push_back(static_cast<char>(wrapped.size()));
  body.append(wrapped);
  return body;
}

std::string LiteralDataBody(std::string_view data) {
  std::string out = {'b', 0, 0, 0, 0, 0};
  out.reserve(out.size() + data.size());
  out.append(data);
  return out;
}

Result<std::string> EncryptMessageWith(const PublicKey& key, uint8_t sym_algo,
                                       std::string_view session_key,
                                       std::string_view prefix,
                                       std::string_view plaintext) {
  QO_ASSIGN_OR_RETURN(CipherInfo cipher, Cipher(sym_algo));
  QO_ASSIGN_OR_RETURN(std::string pkesk, EncryptSessionKey(key, sym_algo, session_key));
  std::string literal = EncodeNewFormatPacket(kTagLiteral, LiteralDataBody(plaintext));
  QO_ASSIGN_OR_RETURN(std::string body,
                      EncryptSEIPDv1(cipher, session_key, prefix, literal));
  std::string out = EncodePacket(kTagPKESK, pkesk);
  out.append(EncodeNewFormatPacket(kTagSEIPD, body));
  return out;
}

Result<std::string> EncryptArmoredMessageWith(const PublicKey& key, uint8_t sym_algo,
                                              std::string_view session_key,
                                              std::string_view prefix,
                                              std::string_view plaintext) {
  QO_ASSIGN_OR_RETURN(CipherInfo cipher, Cipher(sym_algo));
  if (prefix.size() != cipher.block_size) {
    return Failf("prefix is {} bytes, want {}", prefix.size(), cipher.block_size);
  }
  if (session_key.size() != cipher.key_size) {
    return Failf("key is {} bytes, want {} for symmetric algorithm {}",
                 session_key.size(), cipher.key_size, cipher.id);
  }
  QO_ASSIGN_OR_RETURN(std::string pkesk, EncryptSessionKey(key, sym_algo, session_key));
  const std::string literal_body_header = LiteralDataBody("");
  const size_t literal_size = literal_body_header.size() + plaintext.size();
  // The body: version, then under CFB the prefix with its last two octets
  // again, the literal data packet, and the modification detection code.
  const std::string literal_header = NewFormatHeader(kTagLiteral, literal_size);
  const size_t body_size = 1 + cipher.block_size + 2 + literal_header.size() + literal_size + 22;
  const std::string head = EncodePacket(kTagPKESK, pkesk) +
                           NewFormatHeader(kTagSEIPD, body_size) + std::string(1, '\x01');
  std::string out;
  ArmorWriter armor(out, "PGP MESSAGE", head.size() + body_size - 1);
  armor.Write(head);

  using CipherPtr = crypto::OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
  const std::string name = std::string(cipher.ossl_name) + "-CFB";
  CipherPtr c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  crypto::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[16] = {};
  if (!c || !ctx || EVP_CipherInit_ex2(ctx.get(), c.get(), U(session_key), iv, 1, nullptr) != 1) {
    return Fail(crypto::OsslError("starting CFB"));
  }
  crypto::MdCtxPtr sha1(EVP_MD_CTX_new());
  if (!sha1 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
    return Fail(crypto::OsslError("SHA-1"));
  }
  // Plaintext in pieces: hashed (all but the digest), encrypted, armored.
  constexpr size_t kPiece = size_t{1} << 16;
  std::string encrypted(kPiece, '\0');
  auto put = [&](std::string_view plain, bool hash) -> Status {
    if (hash && EVP_DigestUpdate(sha1.get(), plain.data(), plain.size()) != 1) {
      return Fail(crypto::OsslError("SHA-1"));
    }
    for (size_t at = 0; at < plain.size(); at += kPiece) {
      size_t n = std::min(kPiece, plain.size() - at);
      int w = 0;
      if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(encrypted.data()), &w,
                           U(plain.substr(at, n)), static_cast<int>(n)) != 1 ||
          static_cast<size_t>(w) != n) {
        return Fail(crypto::OsslError("cipher update"));
      }
      armor.Write(std::string_view(encrypted.data(), n));
    }
    return Ok();
  };
  SecureString start(prefix);
  start.append(prefix.substr(prefix.size() - 2));
  start.append(literal_header);
  start.append(literal_body_header);
  QO_TRY(put(start, true));
  QO_TRY(put(plaintext, true));
  QO_TRY(put("\xD3\x14", true));
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (EVP_DigestFinal_ex(sha1.get(), digest, nullptr) != 1) {
    return Fail(crypto::OsslError("SHA-1"));
  }
  QO_TRY(put(std::string_view(reinterpret_cast<char*>(digest), sizeof digest), false));
  OPENSSL_cleanse(encrypted.data(), encrypted.size());
  armor.Finish(false);
  return out;
}

namespace {

// A fresh session key and prefix of the cipher, handed to `write`.
template <typename Write>
Result<std::string> WithFreshKey(uint8_t sym_algo, Write write) {
  QO_ASSIGN_OR_RETURN(CipherInfo cipher, Cipher(sym_algo));
  SecureString session_key = Random(cipher.key_size);
  SecureString prefix = Random(cipher.block_size);
  return write(session_key, prefix);
}

}  // namespace

Result<std::string> EncryptArmoredMessage(const PublicKey& key, uint8_t sym_algo,
                                          std::string_view plaintext) {
  return WithFreshKey(sym_algo, [&](std::string_view session_key, std::string_view prefix) {
    return EncryptArmoredMessageWith(key, sym_algo, session_key, prefix, plaintext);
  });
}

Result<std::string> EncryptMessage(const PublicKey& key, uint8_t sym_algo,
                                   std::string_view plaintext) {
  return WithFreshKey(sym_algo, [&](std::string_view session_key, std::string_view prefix) {
    return EncryptMessageWith(key, sym_algo, session_key, prefix, plaintext);
  });
}

}  // namespace qo::openpgpkit::pgp
