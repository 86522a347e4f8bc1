/*
 * Wraps OpenSSL's EVP interface in Result-returning functions, with keys held as Pkey and each
 * curve described by one row of a shared table. EC functions first ask CurveOf which row a key
 * belongs to, and that row supplies the group name and the byte widths used for padding. Scalars
 * and points become keys through OpenSSL parameter lists, while the raw ECDSA forms are
 * conversions around the DER ones. Signing, ECDH and RSA each build a fresh context, initialise it
 * and only then configure it and run it. Failures normally take their text from OpenSSL's error
 * queue, and paths that answer with false, nullopt or a message of their own mostly clear that
 * queue so stale entries do not surface later.
 */
#include "crypto/nist.h"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

namespace qo::crypto {
namespace {

// An empty view may have a null data pointer, and OpenSSL calls can read a null pointer as a
// request of another kind. This one byte gives them a valid address to go with a length of zero;
// it is not read as data.
const uint8_t kEmpty[1] = {0};
const uint8_t* DataOrEmpty(ByteView bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

struct CurveInfo {
  NistCurve curve;
  std::string_view name;
  const char* group;  // OpenSSL's group name
  int nid;
  size_t size;
};

// The rows must stay in the order of the NistCurve enumerators, because Info indexes the table by
// the enum's value. The last column is the field size in bytes rounded up: 521 bits need 66 bytes,
// since 65 would hold only 520.
constexpr CurveInfo kCurves[] = {
    {NistCurve::kP256, "P-256", "prime256v1", NID_X9_62_prime256v1, 32},
    {NistCurve::kP384, "P-384", "secp384r1", NID_secp384r1, 48},
    {NistCurve::kP521, "P-521", "secp521r1", NID_secp521r1, 66},
};

const CurveInfo& Info(NistCurve curve) {
  return kCurves[static_cast<size_t>(curve)];
}

// Meant for private scalars: the number is allocated with BN_secure_new and flagged so that
// OpenSSL picks constant-time algorithms where it honours the flag. A null result means that
// allocation or conversion failed; the range is left for the caller to check.
BignumPtr ToBignum(ByteView bytes) {
  BignumPtr n(BN_secure_new());
  if (n && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n.get())) {
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
  }
  return nullptr;
}

// The EC key made from OSSL parameters (group, and public and perhaps
// private parts).
Result<Pkey> EcFromParams(const OSSL_PARAM* params, int selection,
                          std::string_view context) {
  // The selection tells OpenSSL which parts to take from the parameters: EVP_PKEY_KEYPAIR for a
  // private key with its point, EVP_PKEY_PUBLIC_KEY for a point alone. The const_cast is there
  // because EVP_PKEY_fromdata takes a non-const pointer.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection,
                        const_cast<OSSL_PARAM*>(params)) != 1) {
    return Fail(OsslError(context));
  }
  // Ownership of the new key passes to the Pkey here.
  return Pkey(key);
}

Result<Bytes> BuildPoint(const CurveInfo& c, const BIGNUM* x,
                         const BIGNUM* y) {
  // The layout is 0x04, X, Y with both coordinates left-padded with zeros. For P-256 that is 65
  // bytes, X at offsets 1 to 32 and Y at 33 to 64. Without the padding, a coordinate with a
  // leading zero byte would shift everything after it.
  Bytes out(1 + 2 * c.size);
  out[0] = 0x04;
  if (BN_bn2binpad(x, out.data() + 1, static_cast<int>(c.size)) < 0 ||
      BN_bn2binpad(y, out.data() + 1 + c.size, static_cast<int>(c.size)) < 0) {
    return Fail(OsslError("encoding EC point"));
  }
  return out;
}

const EVP_MD* HashMd(Hash hash) {
  switch (hash) {
    case Hash::kSha256:
      return EVP_sha256();
    case Hash::kSha384:
      return EVP_sha384();
    case Hash::kSha512:
      return EVP_sha512();
    case Hash::kSha3_256:
      return EVP_sha3_256();
    case Hash::kSha3_384:
      return EVP_sha3_384();
    case Hash::kSha3_512:
      return EVP_sha3_512();
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return EVP_sha256();
}

// N must equal the digest size of md, because EVP_Digest writes that many bytes into the array
// without being told its capacity. The callers below pair 32, 48 and 64 with SHA-256, SHA-384 and
// SHA-512.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out{};
  unsigned int length = 0;
  EVP_Digest(DataOrEmpty(data), data.size(), out.data(), &length, md, nullptr);
  return out;
}

}  // namespace

std::string_view CurveName(NistCurve curve) { return Info(curve).name; }
size_t CurveScalarSize(NistCurve curve) { return Info(curve).size; }
size_t CurvePointSize(NistCurve curve) { return 1 + 2 * Info(curve).size; }

std::optional<NistCurve> CurveOf(const Pkey& key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return std::nullopt;
  }
  char group[64] = {0};
  size_t length = 0;
  // A key whose group has no name to report ends up here as "no NIST curve" and not as an error,
  // so the entries OpenSSL queued are dropped.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                     group, sizeof(group), &length) != 1) {
    ClearOsslErrors();
    return std::nullopt;
  }
  for (const CurveInfo& c : kCurves) {
    // The comparison uses OpenSSL's own name, so P-256 matches as "prime256v1" and not as "P-256".
    if (std::string_view(group, length) == c.group) return c.curve;
  }
  return std::nullopt;
}

// Builds a full key pair: the public point is computed from the scalar here, so the two halves
// handed to OpenSSL belong together. The width check comes first, so a scalar with its leading
// zeros stripped is refused and not silently padded.
Result<Pkey> EcPrivateKeyFromScalar(NistCurve curve, ByteView scalar) {
  const CurveInfo& c = Info(curve);
  if (scalar.size() != c.size) {
    return Failf("{} private key must be {} bytes, got {}", c.name, c.size,
                 scalar.size());
  }
  EcGroupPtr group(EC_GROUP_new_by_curve_name(c.nid));
  BignumPtr d = ToBignum(scalar);
  BnCtxPtr bn_ctx(BN_CTX_new());
  if (!group || !d || !bn_ctx) return Fail(OsslError("EC private key"));
  // Zero would give the point at infinity, and a value of n or more would only repeat a smaller
  // scalar modulo n. Both are refused before the multiplication.
  if (BN_is_zero(d.get()) ||
      BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Failf("{} private key is out of range", c.name);
  }
  EcPointPtr point(EC_POINT_new(group.get()));
  Bytes pub(1 + 2 * c.size);
  // With no second point given, EC_POINT_mul computes d times the group's generator. The
  // conversion must then fill the buffer exactly: 1 + 2 * 32 = 65 bytes on P-256.
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr,
                   bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(),
                         POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                         bn_ctx.get()) != pub.size()) {
    return Fail(OsslError("EC private key"));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                      c.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                       pub.data(), pub.size()) != 1) {
    return Fail(OsslError("EC private key"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(OsslError("EC private key"));
  return EcFromParams(params.get(), EVP_PKEY_KEYPAIR, "EC private key");
}

Result<Pkey> EcGenerateKey(NistCurve curve, Random& random) {
  const CurveInfo& c = Info(curve);
  SecureBytes scalar(c.size);
  EcGroupPtr group(EC_GROUP_new_by_curve_name(c.nid));
  if (!group) return Fail(OsslError("EC key generation"));
  int order_bits = BN_num_bits(EC_GROUP_get0_order(group.get()));
  // The number of unused high bits in the first byte. P-521 has a 521-bit order in 66 bytes, so
  // 528 - 521 = 7 bits are spare and the mask below is 0xff >> 7 = 0x01; on P-256 and P-384
  // nothing is masked.
  int extra_bits = static_cast<int>(c.size) * 8 - order_bits;
  // Rejection sampling: each draw is below n with probability > 1/2.
  for (int attempt = 0; attempt < 256; ++attempt) {
    random.Fill(scalar);
    // Without this mask a P-521 draw would fall below n only about once in 128 tries. Clearing
    // bits keeps the accepted scalars uniform, which reducing a larger number modulo n would not
    // strictly do.
    scalar[0] &= static_cast<uint8_t>(0xff >> extra_bits);
    // The range check in EcPrivateKeyFromScalar is what rejects a draw. Any other failure there
    // also leads to another attempt, and its error is not passed on.
    auto key = EcPrivateKeyFromScalar(curve, scalar);
    if (key) return key;
  }
  // Given the odds above, 256 misses in a row have a probability below 2^-256 with a working
  // source. Ending here therefore points to a broken one, such as a source that yields only zeros,
  // and the bound keeps that from looping forever.
  return Failf("{} key generation: the random source gives no usable scalar",
               c.name);
}

Result<Pkey> EcPublicKeyFromPoint(NistCurve curve, ByteView point) {
  const CurveInfo& c = Info(curve);
  // The length is tested first, so point[0] is not read from an empty view. Requiring 0x04 turns
  // away the compressed forms, which start with 0x02 or 0x03.
  if (point.size() != 1 + 2 * c.size || point[0] != 0x04) {
    return Failf("invalid {} point: not an uncompressed point of {} bytes",
                 c.name, 1 + 2 * c.size);
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                      c.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                       point.data(), point.size()) != 1) {
    return Fail(OsslError("EC public key"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(OsslError("EC public key"));
  return EcFromParams(params.get(), EVP_PKEY_PUBLIC_KEY,
                      fmt::format("invalid {} point", c.name));
}

Result<Bytes> EcPublicPoint(const Pkey& key) {
  auto curve = CurveOf(key);
  if (!curve) return Fail(Error::New("not a NIST EC key"));
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok =
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Both numbers get owners before ok is examined: if reading X succeeds and reading Y fails, X
  // has already been allocated and must still be freed.
  BignumPtr xp(x), yp(y);
  if (!ok) return Fail(OsslError("EC public point"));
  return BuildPoint(Info(*curve), x, y);
}

Result<SecureBytes> EcPrivateScalar(const Pkey& key) {
  auto curve = CurveOf(key);
  if (!curve) return Fail(Error::New("not a NIST EC key"));
  BIGNUM* d = nullptr;
  // A key that holds only a public point fails here, as it has no private parameter to read.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return Fail(OsslError("EC private scalar"));
  }
  BignumPtr dp(d);
  // The fixed width keeps leading zero bytes, so the result can be passed back to
  // EcPrivateKeyFromScalar, which insists on the exact size.
  return BignumToFixed(d, Info(*curve).size);
}

Result<SecureBytes> MarshalEcPrivateKey(const Pkey& key) {
  if (!CurveOf(key)) return Fail(Error::New("not a NIST EC key"));
  // "type-specific" selects the SEC 1 structure; the PKCS #8 form goes by another name in OpenSSL.
  // The context can be created even when no encoder fits the key, hence the separate count below.
  OsslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER",
                                    "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t length = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    return Fail(OsslError("marshalling EC private key"));
  }
  // OpenSSL allocated the buffer and it contains the private scalar, so the bytes are copied into
  // a SecureBytes and the original is wiped as it is freed.
  SecureBytes out(data, data + length);
  OPENSSL_clear_free(data, length);
  return out;
}

Result<Pkey> ParseEcPrivateKey(ByteView der) {
  // OpenSSL's decoder also takes other structures (PKCS #8) for this one,
  // and does not look at the version.
  QO_TRY(CheckEcPrivateKeyVersion(der));
  EVP_PKEY* key = nullptr;
  OsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC",
                                    EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = der.data();
  size_t left = der.size();
  // The decoder advances data and reduces left as it consumes input, which is what lets the later
  // test see bytes after the structure.
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1) {
    if (key) EVP_PKEY_free(key);
    return Fail(OsslError("parsing EC private key"));
  }
  Pkey out(key);
  if (left != 0) return Fail(Error::New("parsing EC private key: trailing data"));
  // This has to come before CheckEcKeyPair, which does not refuse other curves itself and merely
  // falls back to the name "EC" in its messages.
  if (!CurveOf(out)) {
    return Fail(Error::New("parsing EC private key: not on a named NIST curve"));
  }
  QO_TRY(CheckEcKeyPair(out));
  return out;
}

namespace {

// One DER tag and length at `at` (short or long form, up to four length
// bytes); the contents' offset and size, or nullopt when the bytes do not
// hold them.
struct DerItem {
  uint8_t tag;
  // Counted from the start of the whole buffer, not from the item's tag, so offset + size is where
  // the next sibling begins.
  size_t offset;
  size_t size;
};
std::optional<DerItem> ReadDerItem(ByteView der, size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  // Assumes the short form, in which the second byte is itself the length; the long form below
  // replaces both the size and the offset.
  DerItem item{der[at], at + 2, der[at + 1]};
  if (der[at + 1] & 0x80) {
    size_t count = der[at + 1] & 0x7f;
    // A count of zero is the byte 0x80, BER's indefinite length, which DER does not allow. Four
    // bytes at most also keep the shifts below within 32 bits.
    if (count == 0 || count > 4 || item.offset + count > der.size()) {
      return std::nullopt;
    }
    item.size = 0;
    for (size_t i = 0; i < count; ++i) {
      // Big-endian accumulation: the bytes 0x30 0x81 0x87 give count 1 and size 0x87 = 135, with
      // the contents starting three bytes after the tag's position.
      item.size = (item.size << 8) | der[item.offset + i];
    }
    item.offset += count;
  }
  // The offset is at most der.size() by now, so this subtraction cannot wrap, whereas adding
  // offset and size might on a narrow size_t. It also means a returned item lies wholly inside the
  // buffer, so callers may index its contents and read on from its end.
  if (item.size > der.size() - item.offset) return std::nullopt;
  return item;
}

}  // namespace

Status CheckEcPrivateKeyVersion(ByteView der) {
  // SEQUENCE { INTEGER version, OCTET STRING privateKey, ... }.
  std::optional<DerItem> outer = ReadDerItem(der, 0);
  // Each step runs only if the previous item had the expected tag, so one test of key covers every
  // earlier failure. For 30 77 02 01 01 04 20 the outer contents start at 2, the version byte is
  // at 4 and the key's tag is read at 5.
  std::optional<DerItem> version =
      outer && outer->tag == 0x30 ? ReadDerItem(der, outer->offset)
                                  : std::nullopt;
  std::optional<DerItem> key =
      version && version->tag == 0x02
          ? ReadDerItem(der, version->offset + version->size)
          : std::nullopt;
  // This also turns away PKCS #8, where an algorithm SEQUENCE (0x30) follows the version instead
  // of an OCTET STRING. The error is a plain one, without kErrInvalidEcPrivateKey.
  if (!key || key->tag != 0x04) {
    return Fail(Error::New("parsing EC private key: not a SEC 1 ECPrivateKey"));
  }
  // The length is part of the test: the value 1 written in two bytes, 00 01, is refused and
  // reported as a version "of 2 bytes".
  if (version->size == 1 && der[version->offset] == 1) return {};
  std::string shown = version->size == 1
                          ? std::to_string(der[version->offset])
                          : "of " + std::to_string(version->size) + " bytes";
  return Fail(Error::WithCause(
      fmt::format("parsing EC private key: SEC 1 version {}, want 1", shown),
      Error::From(kErrInvalidEcPrivateKey)));
}

Status CheckEcKeyPair(const Pkey& key) {
  std::optional<NistCurve> curve = CurveOf(key);
  std::string name = curve ? std::string(CurveName(*curve)) : "EC";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return Fail(OsslError("checking EC private key"));
  // Both refusals carry their own text and the sentinel as cause, so callers can tell an invalid
  // key from undecodable bytes. OpenSSL's queued details are discarded, as they are not used.
  auto invalid = [](std::string text) {
    ClearOsslErrors();
    return Fail(Error::WithCause(std::move(text),
                                 Error::From(kErrInvalidEcPrivateKey)));
  };
  // OpenSSL's private check is the range 1..n-1; its pairwise check
  // recomputes d*G and compares it with the point the key holds.
  if (EVP_PKEY_private_check(ctx.get()) != 1) {
    return invalid(fmt::format(
        "{} private key is out of range (the scalar must be 1 to n-1)", name));
  }
  // Runs after the range check, so a failure here can be reported as a mismatch between the scalar
  // and the point.
  if (EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    return invalid(fmt::format(
        "{} private key carries a public key that does not belong to it",
        name));
  }
  return {};
}

Result<Bytes> EcdsaSignDigest(const Pkey& key, ByteView digest) {
  if (!CurveOf(key)) return Fail(Error::New("not a NIST EC key"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, DataOrEmpty(digest),
                    digest.size()) != 1) {
    return Fail(OsslError("ecdsa signing"));
  }
  Bytes sig(length);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, DataOrEmpty(digest),
                    digest.size()) != 1) {
    return Fail(OsslError("ecdsa signing"));
  }
  // A DER signature varies in length, because r and s drop leading zeros and gain a zero byte when
  // their top bit is set. The buffer is cut from the maximum to the size actually written.
  sig.resize(length);
  return sig;
}

bool EcdsaVerifyDigest(const Pkey& key, ByteView digest, ByteView der) {
  if (!CurveOf(key) || der.empty()) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der.data(), der.size(),
                            DataOrEmpty(digest), digest.size()) == 1;
  // Cleared whatever the outcome: a bad signature is an ordinary answer here, not an error to
  // leave queued.
  ClearOsslErrors();
  return ok;
}

Result<Bytes> EcdsaDerToRaw(NistCurve curve, ByteView der) {
  const CurveInfo& c = Info(curve);
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Fail(OsslError("parsing ecdsa signature"));
  // d2i_ECDSA_SIG moves p past what it parsed, so any other position than the end means extra
  // bytes followed the signature.
  if (p != der.data() + der.size()) {
    return Fail(Error::New("parsing ecdsa signature: trailing data"));
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  Bytes out(2 * c.size);
  // BN_bn2binpad left-pads to the curve's width and fails if the number does not fit. A P-256
  // result is therefore 64 bytes however short r or s is, with s starting at offset 32.
  if (BN_bn2binpad(r, out.data(), static_cast<int>(c.size)) < 0 ||
      BN_bn2binpad(s, out.data() + c.size, static_cast<int>(c.size)) < 0) {
    return Fail(Error::New("parsing ecdsa signature: number too large"));
  }
  return out;
}

Result<Bytes> EcdsaRawToDer(NistCurve curve, ByteView raw) {
  const CurveInfo& c = Info(curve);
  if (raw.size() != 2 * c.size) {
    return Failf("{} raw signature must be {} bytes, got {}", c.name,
                 2 * c.size, raw.size());
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(c.size), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + c.size, static_cast<int>(c.size), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On every failing path they still
  // belong to this function, and BN_free accepts null for one that was not made.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(OsslError("encoding ecdsa signature"));
  }
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return Fail(OsslError("encoding ecdsa signature"));
  Bytes out(static_cast<size_t>(length));
  // i2d_ECDSA_SIG advances the pointer it is given, so it gets a separate variable. The earlier
  // call with a null output only measured the length.
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return out;
}

Result<Bytes> EcdsaSignDigestRaw(const Pkey& key, ByteView digest) {
  auto curve = CurveOf(key);
  if (!curve) return Fail(Error::New("not a NIST EC key"));
  QO_ASSIGN_OR_RETURN(Bytes der, EcdsaSignDigest(key, digest));
  return EcdsaDerToRaw(*curve, der);
}

// Converts to DER and leaves the verdict to EcdsaVerifyDigest. A raw signature of the wrong length
// for the key's curve fails the conversion and so counts as not valid.
bool EcdsaVerifyDigestRaw(const Pkey& key, ByteView digest, ByteView raw) {
  auto curve = CurveOf(key);
  if (!curve) return false;
  auto der = EcdsaRawToDer(*curve, raw);
  if (!der) return false;
  return EcdsaVerifyDigest(key, digest, *der);
}

Result<SecureBytes> Ecdh(const Pkey& private_key, const Pkey& peer_public_key) {
  auto curve = CurveOf(private_key);
  if (!curve) return Fail(Error::New("ecdh: not a NIST EC key"));
  // Comparing the optionals also catches a peer key that is not on a NIST curve at all, since
  // nullopt differs from any curve.
  if (CurveOf(peer_public_key) != curve) {
    return Fail(Error::New("ecdh: the peer's key is on another curve"));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.get(), nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_public_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    return Fail(OsslError("ecdh"));
  }
  // As with signing, the first derive call asked for the size and this buffer receives the secret
  // in the second.
  SecureBytes secret(length);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
    return Fail(OsslError("ecdh"));
  }
  secret.resize(length);
  return secret;
}

size_t HashSize(Hash hash) {
  return static_cast<size_t>(EVP_MD_get_size(HashMd(hash)));
}

Bytes HashSum(Hash hash, ByteView data) {
  // Sized at run time from the hash, unlike Digest above, whose size is fixed by its template
  // argument.
  Bytes out(HashSize(hash));
  unsigned int length = 0;
  EVP_Digest(DataOrEmpty(data), data.size(), out.data(), &length, HashMd(hash),
             nullptr);
  return out;
}

Result<Pkey> RsaGenerateKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return Fail(OsslError("rsa key generation"));
  return Pkey(key);
}

namespace {

// Must be called after the sign or verify initialisation, which these settings depend on. The
// padding mode is set before the salt length because OpenSSL accepts a salt length only in PSS
// mode.
bool SetupRsa(EVP_PKEY_CTX* ctx, Hash hash, RsaPadding padding, bool sign) {
  // Telling OpenSSL the hash lets it build or check the DigestInfo prefix in PKCS #1 v1.5; a bare
  // digest does not say which hash made it.
  if (EVP_PKEY_CTX_set_signature_md(ctx, HashMd(hash)) != 1) return false;
  if (padding == RsaPadding::kPkcs1v15) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  }
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, HashMd(hash)) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(
             ctx, sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) == 1;
}

}  // namespace

Result<Bytes> RsaSignDigest(const Pkey& key, Hash hash, RsaPadding padding,
                            ByteView digest) {
  if (key.BaseId() != EVP_PKEY_RSA) return Fail(Error::New("not an RSA key"));
  // A length mismatch means the digest came from another hash than the one named. Since hash sizes
  // are not zero, this also rules out an empty digest before its data pointer is used.
  if (digest.size() != HashSize(hash)) {
    return Failf("rsa signing: digest must be {} bytes, got {}",
                 HashSize(hash), digest.size());
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      !SetupRsa(ctx.get(), hash, padding, true) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(),
                    digest.size()) != 1) {
    return Fail(OsslError("rsa signing"));
  }
  Bytes sig(length);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(),
                    digest.size()) != 1) {
    return Fail(OsslError("rsa signing"));
  }
  sig.resize(length);
  return sig;
}

bool RsaVerifyDigest(const Pkey& key, Hash hash, RsaPadding padding,
                     ByteView digest, ByteView signature) {
  // The wrong key type, a digest of the wrong length and an empty signature all give the same
  // false as a signature that does not match.
  if (key.BaseId() != EVP_PKEY_RSA || digest.size() != HashSize(hash) ||
      signature.empty()) {
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            SetupRsa(ctx.get(), hash, padding, false) &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(),
                            digest.data(), digest.size()) == 1;
  ClearOsslErrors();
  return ok;
}

// --- AES-GCM ---

namespace {

const EVP_CIPHER* GcmCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    // Stands for 32 bytes: New admits only 16, 24 and 32, and the constructor is private.
    default:
      return EVP_aes_256_gcm();
  }
}

}  // namespace

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Failf("aes: invalid key size {}", key.size());
  }
  return AesGcm(ToSecure(key));
}

Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext,
                           ByteView additional_data) const {
  // The length is all that can be checked here. The caller must use a different nonce for each
  // message under one key, since a repeat breaks both the secrecy and the authentication of GCM.
  if (nonce.size() != kNonceSize) {
    return Failf("aes-gcm: nonce must be {} bytes, got {}", kNonceSize,
                 nonce.size());
  }
  // OpenSSL's update calls take int lengths, so larger inputs are refused before the casts below
  // could change their value.
  if (!FitsInt(plaintext.size()) || !FitsInt(additional_data.size())) {
    return Fail(Error::New("aes-gcm: input too long"));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int length = 0;
  int tail = 0;
  // The order is fixed by GCM: key and nonce, additional data, plaintext, final, then the tag,
  // which exists only after the final call. A null output marks the additional data. The next
  // update overwrites length, so it ends as the plaintext's size. A 100-byte plaintext gives 116
  // bytes with the tag at offset 100.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), GcmCipher(key_.size()), nullptr,
                         key_.data(), nonce.data()) != 1 ||
      (!additional_data.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &length, additional_data.data(),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, DataOrEmpty(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return Fail(OsslError("aes-gcm: sealing"));
  }
  return out;
}

Result<SecureBytes> AesGcm::Open(ByteView nonce, ByteView sealed,
                                 ByteView additional_data) const {
  if (nonce.size() != kNonceSize) {
    return Failf("aes-gcm: nonce must be {} bytes, got {}", kNonceSize,
                 nonce.size());
  }
  // Keeps the subtraction below from wrapping. Exactly 16 bytes is allowed and stands for an empty
  // plaintext, which still has its tag checked.
  if (sealed.size() < kTagSize) {
    return Fail(Error::New("aes-gcm: ciphertext too short"));
  }
  if (!FitsInt(sealed.size()) || !FitsInt(additional_data.size())) {
    return Fail(Error::New("aes-gcm: input too long"));
  }
  size_t text_size = sealed.size() - kTagSize;
  uint8_t tag[kTagSize];
  // Copied out because the control call takes a non-const pointer, while sealed is a read-only
  // view.
  std::memcpy(tag, sealed.data() + text_size, kTagSize);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  SecureBytes out(text_size);
  int length = 0;
  int tail = 0;
  // The decrypted bytes are already in out after these calls but have not been authenticated yet.
  // The expected tag has to be set before the final call, which does the comparison.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), GcmCipher(key_.size()), nullptr,
                         key_.data(), nonce.data()) != 1 ||
      (!additional_data.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &length, additional_data.data(),
                         static_cast<int>(additional_data.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &length, DataOrEmpty(sealed),
                        static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) !=
          1) {
    return Fail(OsslError("aes-gcm: opening"));
  }
  // The one failure that means a wrong key, nonce, additional data or altered ciphertext, so it
  // has its own message, apart from setup errors. The plaintext is returned only once this
  // succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
    ClearOsslErrors();
    return Fail(Error::New("aes-gcm: message authentication failed"));
  }
  return out;
}

// --- HMAC and SHA-2 ---

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), DataOrEmpty(key), static_cast<int>(key.size()),
       DataOrEmpty(data), data.size(), out.data(), &length);
  return out;
}

std::array<uint8_t, 32> Sha256Sum(ByteView data) {
  return Digest<32>(EVP_sha256(), data);
}
std::array<uint8_t, 48> Sha384Sum(ByteView data) {
  return Digest<48>(EVP_sha384(), data);
}
std::array<uint8_t, 64> Sha512Sum(ByteView data) {
  return Digest<64>(EVP_sha512(), data);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

// Copies the running state into a context of its own, so the two hashes can go on separately from
// a shared prefix.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    // A moved-from object has given up its context, so assigning to it needs a new one before the
    // state can be copied in.
    if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
    EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  }
  return *this;
}

void Sha256::Update(ByteView data) {
  EVP_DigestUpdate(ctx_.get(), DataOrEmpty(data), data.size());
}

std::array<uint8_t, 32> Sha256::Sum() const {
  std::array<uint8_t, 32> out{};
  // Finalising ends a context's use for further input, so it is done on a copy. After
  // Update("ab"), Sum gives the digest of "ab"; a following Update("c") and Sum give that of
  // "abc".
  MdCtxPtr copy(EVP_MD_CTX_new());
  unsigned int length = 0;
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  EVP_DigestFinal_ex(copy.get(), out.data(), &length);
  return out;
}

}  // namespace qo::crypto
