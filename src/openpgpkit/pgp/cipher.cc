/*
 * Wraps OpenSSL for the symmetric side of OpenPGP: CFB, three AEAD modes and HKDF. Cipher turns an
 * algorithm id into a CipherInfo, and the other functions append a mode to its name to fetch the
 * OpenSSL cipher. AEADSeal and AEADOpen build EAX here from CMAC and CTR and leave OCB and GCM to
 * OpenSSL. CFB takes a whole input, while CFBDecryptor takes it in consecutive pieces and carries
 * the last ciphertext block from one to the next. Output buffers belong to the caller and must
 * hold as many octets as the input.
 */
#include "openpgpkit/pgp/cipher.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstring>

#include <fmt/format.h>

namespace qo::openpgpkit::pgp {

using crypto::CipherCtxPtr;
using crypto::OsslError;

// The sizes are the key's and the block's, in octets. The name is only a stem: "AES-128" becomes
// "AES-128-CFB", "AES-128-ECB" and so on at the point of use.
Result<CipherInfo> Cipher(uint8_t id) {
  switch (id) {
    case kCipherTripleDES: return CipherInfo{id, 24, 8, "DES-EDE3"};
    case kCipherAES128: return CipherInfo{id, 16, 16, "AES-128"};
    case kCipherAES192: return CipherInfo{id, 24, 16, "AES-192"};
    case kCipherAES256: return CipherInfo{id, 32, 16, "AES-256"};
    case kCipherCamellia128: return CipherInfo{id, 16, 16, "CAMELLIA-128"};
    case kCipherCamellia192: return CipherInfo{id, 24, 16, "CAMELLIA-192"};
    case kCipherCamellia256: return CipherInfo{id, 32, 16, "CAMELLIA-256"};
    default: return Failf("unsupported symmetric algorithm {}", id);
  }
}

namespace {

using CipherPtr = crypto::OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// The context that is started with the result takes its own reference, so the pointer may be
// released while the context lives on.
Result<CipherPtr> Fetch(const std::string& name) {
  CipherPtr c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!c) return Fail(OsslError(fmt::format("fetching cipher {}", name)));
  return c;
}

// Runs `in` through a cipher context in slices that fit an int.
Status Update(EVP_CIPHER_CTX* ctx, std::string_view in, char* out) {
  size_t done = 0;
  constexpr size_t kSlice = size_t{1} << 30;
  while (done < in.size()) {
    size_t n = std::min(kSlice, in.size() - done);
    int written = 0;
    // Callers must use a mode that returns as many octets as it is given, as CFB and CTR do; a
    // mode that holds octets back would fail the length test.
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out + done),
                         &written,
                         reinterpret_cast<const unsigned char*>(in.data() + done),
                         static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return Fail(OsslError("cipher update"));
    }
    done += n;
  }
  return Ok();
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// CMAC over the block [t] (fifteen zeros and t) followed by `data`.
Status OMAC(const CipherInfo& cipher, std::string_view key, uint8_t t,
            std::string_view data, unsigned char out[16]) {
  crypto::MacPtr mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) return Fail(OsslError("fetching CMAC"));
  crypto::MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  // The parameter keeps a pointer into this string, so the string has to live until the init call.
  std::string cbc = std::string(cipher.ossl_name) + "-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cbc.data(), 0),
      OSSL_PARAM_construct_end()};
  // One whole AES block. The number in its last octet separates the three uses in EAX, so equal
  // nonce, associated data and ciphertext still give different MACs.
  unsigned char block[16] = {};
  block[15] = t;
  size_t n = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), U(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), block, 16) != 1 ||
      EVP_MAC_update(ctx.get(), U(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &n, 16) != 1 || n != 16) {
    return Fail(OsslError("computing CMAC"));
  }
  return Ok();
}

// Encrypts and decrypts alike, since both XOR the same keystream; hence the fixed 1 for the
// direction. `iv` is the first counter block.
Status CTR(const CipherInfo& cipher, std::string_view key,
           const unsigned char iv[16], std::string_view in, char* out) {
  QO_ASSIGN_OR_RETURN(CipherPtr c, Fetch(std::string(cipher.ossl_name) + "-CTR"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), c.get(), U(key), iv, 1, nullptr) != 1) {
    return Fail(OsslError("starting CTR"));
  }
  return Update(ctx.get(), in, out);
}

// EAX (Bellare, Rogaway, Wagner): N' = OMAC0(N), H' = OMAC1(H),
// C = CTR(N', M), tag = N' ^ OMAC2(C) ^ H'.
Status EAX(const CipherInfo& cipher, bool seal, std::string_view key,
           std::string_view nonce, std::string_view ad, std::string_view in,
           char* out, unsigned char tag[16]) {
  unsigned char n[16], h[16], c[16];
  QO_TRY(OMAC(cipher, key, 0, nonce, n));
  QO_TRY(OMAC(cipher, key, 1, ad, h));
  // The tag covers the ciphertext, which is `out` after CTR when sealing but `in` when opening.
  // Opening therefore writes nothing to `out`; AEADOpen decrypts once the tags match.
  if (seal) {
    QO_TRY(CTR(cipher, key, n, in, out));
    QO_TRY(OMAC(cipher, key, 2, std::string_view(out, in.size()), c));
  } else {
    QO_TRY(OMAC(cipher, key, 2, in, c));
  }
  for (int i = 0; i < 16; ++i) tag[i] = n[i] ^ c[i] ^ h[i];
  return Ok();
}

Result<std::string> AEADName(const CipherInfo& cipher, uint8_t mode) {
  // The range test relies on the three AES ids being consecutive. EAX never gets a name here,
  // because AEADSeal and AEADOpen branch off before.
  if (cipher.id < kCipherAES128 || cipher.id > kCipherAES256) {
    return Failf("AEAD with symmetric algorithm {} is not supported", cipher.id);
  }
  if (mode == kAEADModeOCB) return std::string(cipher.ossl_name) + "-OCB";
  if (mode == kAEADModeGCM) return std::string(cipher.ossl_name) + "-GCM";
  return Failf("unsupported AEAD mode {}", mode);
}

// `tag` is an output when sealing and an input when opening. On opening, plaintext reaches `out`
// before the tag is checked, so a caller must discard `out` when this returns an error.
Status OpenSSLAEAD(const CipherInfo& cipher, uint8_t mode, bool seal,
                   std::string_view key, std::string_view nonce,
                   std::string_view ad, std::string_view in, char* out,
                   unsigned char tag[16]) {
  QO_ASSIGN_OR_RETURN(std::string name, AEADName(cipher, mode));
  QO_ASSIGN_OR_RETURN(CipherPtr c, Fetch(name));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  size_t ivlen = nonce.size();
  size_t taglen = kAEADTagSize;
  // The second entry is a spare slot that OCB fills with its tag below; the third then still ends
  // the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
      OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (mode == kAEADModeOCB) {
    // OCB takes the tag length before the key; decryption passes the tag
    // itself below.
    params[1] = OSSL_PARAM_construct_octet_string(
        OSSL_CIPHER_PARAM_AEAD_TAG, seal ? nullptr : tag, taglen);
  }
  // Two steps, because the nonce length, and for OCB the tag length, must be set before the key
  // and nonce are taken in.
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), c.get(), nullptr, nullptr, seal ? 1 : 0,
                         params) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, U(key), U(nonce), seal ? 1 : 0,
                         nullptr) != 1) {
    return Fail(OsslError("starting AEAD"));
  }
  int n = 0;
  // A null output pointer tells OpenSSL that these octets are associated data, to be authenticated
  // but not encrypted.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &n, U(ad), static_cast<int>(ad.size())) != 1) {
    return Fail(OsslError("AEAD associated data"));
  }
  // OCB holds back a partial block until the end: count what each step
  // writes.
  size_t written = 0;
  constexpr size_t kSlice = size_t{1} << 30;
  for (size_t done = 0; done < in.size();) {
    size_t step = std::min(kSlice, in.size() - done);
    int w = 0;
    // Output goes to `written`, not `done`, as the two can differ: of 20 octets OCB may return 16
    // here and the other 4 at the end.
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + written), &w,
                         U(in.substr(done, step)), static_cast<int>(step)) != 1) {
      return Fail(OsslError("AEAD update"));
    }
    written += static_cast<size_t>(w);
    done += step;
  }
  // The expected tag must be in place before the final call, which does the comparison. GCM gets
  // it here for the first time.
  if (!seal) {
    OSSL_PARAM set[] = {OSSL_PARAM_construct_octet_string(
                            OSSL_CIPHER_PARAM_AEAD_TAG, tag, taglen),
                        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx.get(), set) != 1) {
      return Fail(OsslError("AEAD tag"));
    }
  }
  // The final octets land here first, so nothing is written past the end of `out` before the total
  // length is checked.
  unsigned char rest[32];
  if (EVP_CipherFinal_ex(ctx.get(), rest, &n) != 1) {
    // A failed final call leaves entries in OpenSSL's error queue; clearing them keeps them out of
    // a later, unrelated error message.
    crypto::ClearOsslErrors();
    return Failf("authentication failed");
  }
  if (written + static_cast<size_t>(n) != in.size()) return Failf("AEAD output length mismatch");
  if (n > 0) std::memcpy(out + written, rest, static_cast<size_t>(n));
  // The tag exists only after the final call, so it is read out last.
  if (seal) {
    OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(
                            OSSL_CIPHER_PARAM_AEAD_TAG, tag, taglen),
                        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(ctx.get(), get) != 1) {
      return Fail(OsslError("AEAD tag"));
    }
  }
  return Ok();
}

}  // namespace

Status CFB(const CipherInfo& cipher, std::string_view key, bool encrypt,
           std::string_view in, char* out) {
  // OpenSSL reads as many key octets as the cipher needs and is not told how many there are, so a
  // short key has to be stopped here.
  if (key.size() != cipher.key_size) {
    return Failf("key is {} bytes, want {} for symmetric algorithm {}",
                 key.size(), cipher.key_size, cipher.id);
  }
  if (encrypt) {
    QO_ASSIGN_OR_RETURN(CipherPtr c, Fetch(std::string(cipher.ossl_name) + "-CFB"));
    // The zero IV, 16 octets to fit the largest block; Triple DES uses the first 8.
    unsigned char iv[16] = {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), c.get(), U(key), iv, 1, nullptr) != 1) {
      return Fail(OsslError("starting CFB"));
    }
    return Update(ctx.get(), in, out);
  }
  // Decryption needs no chaining: plaintext block i is the cipher of
  // ciphertext block i-1 (the zero IV for the first) XOR ciphertext block i,
  // so whole runs of blocks go through ECB at once. The final partial block
  // takes the leading octets of its keystream block.
  QO_ASSIGN_OR_RETURN(CipherPtr c, Fetch(std::string(cipher.ossl_name) + "-ECB"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), c.get(), U(key), nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(OsslError("starting CFB"));
  }
  const size_t bs = cipher.block_size;
  const size_t n = in.size();
  if (n == 0) return Ok();
  unsigned char zero[16] = {};
  // The keystream of block 0, which has no ciphertext block before it and so comes from the zero
  // IV.
  unsigned char first[16];
  int w = 0;
  if (EVP_CipherUpdate(ctx.get(), first, &w, zero, static_cast<int>(bs)) != 1) {
    return Fail(OsslError("CFB"));
  }
  const size_t head = std::min(bs, n);
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<char>(first[i] ^ U(in)[i]);
  // Blocks 1..: the cipher of the previous ciphertext block, in slices.
  const size_t full = (n / bs) * bs;  // octets of whole blocks
  // Must stay a multiple of the block size, so that each ECB call gets whole blocks and returns
  // all of them.
  constexpr size_t kSlice = size_t{1} << 20;
  // With 40 octets and 16-octet blocks, `full` is 32: octets 0-15 are done above, this loop
  // ciphers input 0-15 to decrypt 16-31, and the tail ciphers input 16-31 to decrypt 32-39.
  for (size_t at = bs; at < full; at += kSlice) {
    size_t len = std::min(kSlice, full - at);
    // Writes keystream into `out` before the same stretch of `in` is read for the XOR, so
    // decryption needs two separate buffers.
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out + at), &w,
                         U(in) + at - bs, static_cast<int>(len)) != 1) {
      return Fail(OsslError("CFB"));
    }
    for (size_t i = 0; i < len; ++i) out[at + i] ^= in[at + i];
  }
  // An input shorter than one block has `full` = 0 and was finished by `head`, with no earlier
  // block to cipher.
  if (full < n && full >= bs) {
    unsigned char last[16];
    if (EVP_CipherUpdate(ctx.get(), last, &w, U(in) + full - bs, static_cast<int>(bs)) != 1) {
      return Fail(OsslError("CFB"));
    }
    for (size_t i = full; i < n; ++i) out[i] = static_cast<char>(last[i - full] ^ U(in)[i]);
  }
  return Ok();
}

// Sets up ECB in the encrypting direction, since CFB decryption also runs the block cipher
// forwards. The context keeps the key schedule, so Update needs no key.
Result<CFBDecryptor> CFBDecryptor::Start(const CipherInfo& cipher,
                                         std::string_view key) {
  if (key.size() != cipher.key_size) {
    return Failf("key is {} bytes, want {} for symmetric algorithm {}",
                 key.size(), cipher.key_size, cipher.id);
  }
  QO_ASSIGN_OR_RETURN(CipherPtr c, Fetch(std::string(cipher.ossl_name) + "-ECB"));
  CFBDecryptor d;
  d.block_size_ = cipher.block_size;
  d.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!d.ctx_ ||
      EVP_CipherInit_ex2(d.ctx_.get(), c.get(), U(key), nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(d.ctx_.get(), 0) != 1) {
    return Fail(OsslError("starting CFB"));
  }
  return d;
}

// Unlike a plain memset just before the object goes away, this wipe is not optimized out.
CFBDecryptor::~CFBDecryptor() { OPENSSL_cleanse(prev_, sizeof prev_); }

// Plaintext block i is the cipher of ciphertext block i-1 (the zero IV for
// the first) XOR ciphertext block i, so a piece needs no chaining: the
// keystream of its blocks is the cipher, as ECB, of the block before the
// piece and of the piece's own blocks but its last, all still ciphertext.
Status CFBDecryptor::Update(const char* in_octets, char* out_octets, size_t n) {
  const size_t bs = block_size_;
  // Rounds up, so a partial block gets a full keystream block: 40 octets at block size 16 make 3.
  // Block 0 then comes from prev_, and blocks 1 and 2 from input octets 0-31.
  const size_t blocks = (n + bs - 1) / bs;
  if (blocks == 0) return Ok();
  // Only grows, so later pieces of the same size reuse the buffer. The new room is not zeroed, as
  // the cipher calls below fill all that is used.
  if (keystream_.size() < blocks * bs) {
    keystream_.resize_and_overwrite(blocks * bs, [](char*, size_t m) { return m; });
  }
  auto* ks = reinterpret_cast<unsigned char*>(keystream_.data());
  auto* in = reinterpret_cast<const unsigned char*>(in_octets);
  auto* out = reinterpret_cast<unsigned char*>(out_octets);
  int w = 0;
  if (EVP_CipherUpdate(ctx_.get(), ks, &w, prev_, static_cast<int>(bs)) != 1) {
    return Fail(OsslError("CFB"));
  }
  for (size_t done = 0; done + 1 < blocks;) {
    // At most 64 MiB per call, which keeps the length within an int and on a block boundary.
    size_t step = std::min<size_t>(blocks - 1 - done, (size_t{1} << 26) / bs);
    if (EVP_CipherUpdate(ctx_.get(), ks + bs * (done + 1), &w, in + bs * done,
                         static_cast<int>(step * bs)) != 1) {
      return Fail(OsslError("CFB"));
    }
    done += step;
  }
  // Has to happen before the XOR, which may overwrite the input when both buffers are the same. A
  // piece that ends inside a block leaves prev_ as it was, so only the last piece may have such a
  // length.
  if (n % bs == 0) std::memcpy(prev_, in + n - bs, bs);
  size_t i = 0;
  // Eight octets at a time through memcpy, as the buffers need not be aligned. XOR gives the same
  // octets in either byte order.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
  return Ok();
}

// AEADSeal and AEADOpen go by the length of the nonce they are handed, so a caller should size it
// from here.
Result<size_t> AEADNonceSize(uint8_t mode) {
  switch (mode) {
    case kAEADModeEAX: return size_t{16};
    case kAEADModeOCB: return size_t{15};
    case kAEADModeGCM: return size_t{12};
    default: return Failf("unsupported AEAD mode {}", mode);
  }
}

// Writes the ciphertext to `out` and the 16-octet tag separately to `tag`; joining them is left to
// the caller.
Status AEADSeal(const CipherInfo& cipher, uint8_t mode, std::string_view key,
                std::string_view nonce, std::string_view ad,
                std::string_view in, char* out, char* tag) {
  auto* t = reinterpret_cast<unsigned char*>(tag);
  if (mode == kAEADModeEAX) {
    // EAX does not pass through AEADName, so the AES-only rule is repeated here.
    if (cipher.id < kCipherAES128 || cipher.id > kCipherAES256) {
      return Failf("AEAD with symmetric algorithm {} is not supported", cipher.id);
    }
    return EAX(cipher, true, key, nonce, ad, in, out, t);
  }
  return OpenSSLAEAD(cipher, mode, true, key, nonce, ad, in, out, t);
}

Status AEADOpen(const CipherInfo& cipher, uint8_t mode, std::string_view key,
                std::string_view nonce, std::string_view ad,
                std::string_view in, std::string_view tag, char* out) {
  // A tag of the wrong length gives the same message as a wrong tag.
  if (tag.size() != kAEADTagSize) return Failf("authentication failed");
  unsigned char t[16];
  // A copy, because OpenSSL's parameters take a pointer to non-const data.
  std::memcpy(t, tag.data(), 16);
  if (mode == kAEADModeEAX) {
    if (cipher.id < kCipherAES128 || cipher.id > kCipherAES256) {
      return Failf("AEAD with symmetric algorithm {} is not supported", cipher.id);
    }
    unsigned char want[16];
    // This pass only computes the tag that the ciphertext ought to have.
    QO_TRY(EAX(cipher, false, key, nonce, ad, in, out, want));
    // The comparison takes the same time wherever the tags differ, so timing does not tell how
    // much of a tag was right.
    if (!crypto::ConstantTimeEqual(crypto::ByteView(want, 16),
                                   crypto::ByteView(t, 16))) {
      return Failf("authentication failed");
    }
    unsigned char n[16];
    // EAX keeps its nonce MAC to itself, so the counter start is computed again before decrypting.
    QO_TRY(OMAC(cipher, key, 0, nonce, n));
    return CTR(cipher, key, n, in, out);
  }
  return OpenSSLAEAD(cipher, mode, false, key, nonce, ad, in, out, t);
}

Result<SecureString> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                std::string_view info, size_t length) {
  using KdfPtr = crypto::OsslPtr<EVP_KDF, EVP_KDF_free>;
  using KdfCtxPtr = crypto::OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(OsslError("fetching HKDF"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  // No mode is named, so OpenSSL runs both HKDF steps, extract and expand. The casts only satisfy
  // the parameter type; the inputs are read, not changed.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  SecureString out(length, '\0');
  // HKDF can give at most 255 hash lengths, 8160 octets with SHA-256; a larger `length` fails
  // here.
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                             length, params) != 1) {
    return Fail(OsslError("deriving the message key"));
  }
  return out;
}

}  // namespace qo::openpgpkit::pgp
