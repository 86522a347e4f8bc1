/*
 * Builds DPoP proofs: compact JWTs whose header carries the P-256 public key and whose claims name
 * one request. NewDPoPSigner and LoadDPoPSigner each obtain a private key and pass it to
 * NewDPoPSignerFromKey, which checks the curve, splits the public point into its coordinates and
 * constructs the signer. The constructor encodes the header once. Proof then adds fresh claims,
 * has the key sign the SHA-256 digest of header and claims, and converts the DER signature with
 * JoseSignature.
 */
#include "signin/cliauth/dpop.h"

#include <openssl/evp.h>

#include <chrono>
#include <variant>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "crypto/nist.h"
#include "crypto/random.h"
#include "frame/http.h"
#include "keys/model/ec_key.h"
#include "signin/hwkey/software.h"

namespace qo::cliauth {
namespace {

constexpr size_t kCoordinate = 32;

std::string_view Text(crypto::ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string B64(crypto::ByteView b) {
  return Base64Encode(Text(b), Base64Alphabet::kUrl, false);
}

// The view borrows the string's bytes. View(FormatJSONCompact(x)) works as an argument because the
// temporary lives until the full expression ends; keeping such a view in a variable would leave it
// dangling.
crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Error Malformed() { return Error::New("DPoP sign: the key returned a malformed signature"); }
Error OutOfRange() { return Error::New("DPoP sign: the key returned a signature out of range"); }

// One DER element of `tag` at the front of `in`; definite lengths in their
// shortest form only.
bool ReadElement(crypto::ByteView& in, uint8_t tag, crypto::ByteView& content) {
  if (in.size() < 2 || in[0] != tag) return false;
  size_t length = in[1];
  size_t header = 2;
  // With the top bit set, the low seven bits count the length bytes that follow: 30 81 80
  // announces 128 bytes of content. A count of 0 is the indefinite form, which DER forbids.
  if (length & 0x80) {
    size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 2 || in.size() < 2 + bytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | in[2 + i];
    // Long form only where the short one cannot say it, without leading zeros.
    if (length < 0x80 || (bytes == 2 && length < 0x100)) return false;
    header += bytes;
  }
  // The checks above keep `header` within in.size(), so this unsigned subtraction cannot wrap.
  if (in.size() - header < length) return false;
  // On success `in` moves past the element, so repeated calls read one element after another and a
  // non-empty rest means trailing bytes. On failure `in` is unchanged.
  content = in.subspan(header, length);
  in = in.subspan(header + length);
  return true;
}

// A DER INTEGER as a positive number of at most 32 bytes, left-padded.
enum class IntegerRead { kOk, kMalformed, kOutOfRange };
// `out` needs room for 32 bytes and is written only on kOk. On kOutOfRange `in` has already moved
// past the integer, so the caller can read the next one.
IntegerRead ReadInteger(crypto::ByteView& in, uint8_t* out) {
  crypto::ByteView value;
  if (!ReadElement(in, 0x02, value) || value.empty()) return IntegerRead::kMalformed;
  // Minimal two's complement: no redundant leading 00 or FF.
  if (value.size() > 1 && ((value[0] == 0x00 && !(value[1] & 0x80)) ||
                           (value[0] == 0xFF && (value[1] & 0x80)))) {
    return IntegerRead::kMalformed;
  }
  if (value[0] & 0x80) return IntegerRead::kOutOfRange;  // negative
  // The sign byte goes before the size test, so a 33-byte encoding of a full 256-bit number
  // passes. A lone 00 becomes empty, which means zero.
  if (value[0] == 0x00) value = value.subspan(1);
  if (value.empty()) return IntegerRead::kOutOfRange;  // zero
  if (value.size() > kCoordinate) return IntegerRead::kOutOfRange;
  std::fill(out, out + kCoordinate, 0);
  // The number is right-aligned: 31 bytes start at out + 1, behind one zero byte.
  std::copy(value.begin(), value.end(), out + (kCoordinate - value.size()));
  return IntegerRead::kOk;
}

// Go's URL.String for the parts ParseURL gives, without the fragment.
std::string Format(const http::URL& u, bool force_query) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      out += "//";
      if (u.has_user) out += u.user + "@";
      out += u.host;
    }
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
    out += u.path;
  }
  if (force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

}  // namespace

std::string CanonicalHTU(std::string_view url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return std::string(url);
  std::string_view before_fragment = url.substr(0, url.find('#'));
  bool force_query = parsed->raw_query.empty() && !before_fragment.empty() &&
                     before_fragment.back() == '?';
  return Format(*parsed, force_query);
}

Result<crypto::Bytes> JoseSignature(crypto::ByteView der) {
  crypto::ByteView in = der;
  crypto::ByteView seq;
  // The SEQUENCE must fill the whole input; bytes after it make the signature malformed.
  if (!ReadElement(in, 0x30, seq) || !in.empty()) return Fail(Malformed());
  crypto::Bytes out(2 * kCoordinate);
  IntegerRead r = ReadInteger(seq, out.data());
  if (r == IntegerRead::kMalformed) return Fail(Malformed());
  // An out-of-range r does not stop the reading, so a bad encoding of s or extra bytes after it
  // are still reported as malformed.
  IntegerRead s = ReadInteger(seq, out.data() + kCoordinate);
  if (s == IntegerRead::kMalformed || !seq.empty()) return Fail(Malformed());
  if (r != IntegerRead::kOk || s != IntegerRead::kOk) return Fail(OutOfRange());
  return out;
}

DPoPSigner::DPoPSigner(std::shared_ptr<const hybridkeyset::MemberSigner> key,
                       crypto::Bytes x, crypto::Bytes y)
    : key_(std::move(key)), x_(std::move(x)), y_(std::move(y)) {
  Json jwk = Json::object();
  jwk["kty"] = "EC";
  jwk["crv"] = "P-256";
  jwk["x"] = B64(x_);
  jwk["y"] = B64(y_);
  Json header = Json::object();
  header["typ"] = "dpop+jwt";
  header["alg"] = "ES256";
  header["jwk"] = std::move(jwk);
  header_ = B64(View(FormatJSONCompact(header)));
}

// Proof only reads the signer's members; a member written here would need a lock, since calls may
// overlap.
Result<std::string> DPoPSigner::Proof(std::string_view method, std::string_view url,
                                      std::string_view access_token) {
  uint8_t jti[16];
  // Sixteen new random bytes give each proof its own identifier, 22 characters once encoded.
  crypto::SystemRandom().Fill(jti);
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(
                       Clock::Real().Now().time_since_epoch())
                       .count();
  // Members in ascending order of their names.
  Json claims = Json::object();
  if (!access_token.empty()) claims["ath"] = B64(crypto::Sha256Sum(View(access_token)));
  std::string upper(method);
  // Only ASCII letters change, whatever the locale: "post" becomes "POST".
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  claims["htm"] = upper;
  claims["htu"] = CanonicalHTU(url);
  claims["iat"] = static_cast<int64_t>(iat);
  claims["jti"] = B64(jti);
  // This same text is signed and returned, so the signature covers exactly the bytes the receiver
  // gets.
  std::string input = header_ + "." + B64(View(FormatJSONCompact(claims)));
  auto digest = crypto::Sha256Sum(View(input));
  auto der = key_->Sign(crypto::SystemRandom(), digest, keys::HashId::kSha256);
  if (!der) return Fail(Wrap(std::move(der).error(), "DPoP sign"));
  // JWS carries an ES256 signature as two fixed 32-byte numbers, while the key returns DER of
  // varying length.
  QO_ASSIGN_OR_RETURN(crypto::Bytes jose, JoseSignature(*der));
  return input + "." + B64(jose);
}

Result<std::shared_ptr<DPoPSigner>> NewDPoPSignerFromKey(
    std::shared_ptr<const hybridkeyset::MemberSigner> key) {
  // A null key becomes an error Result, so that a null key, a failed Public() and a key of another
  // type all end in the one message below. `ec` points into `pub`, which must therefore outlive
  // it.
  auto pub = key ? key->Public() : Result<keys::RuntimeKey>(Fail(Error::New("no key")));
  const keys::EcdsaPublicKey* ec =
      pub ? std::get_if<keys::EcdsaPublicKey>(&*pub) : nullptr;
  if (ec == nullptr || ec->curve() != keys::EcCurve::kP256 || !ec->pkey()) {
    return Failf("DPoP key is not an ECDSA P-256 key");
  }
  auto point = crypto::EcPublicPoint(ec->pkey());
  if (!point) return Fail(Wrap(std::move(point).error(), "converting DPoP key to ECDH"));
  // An uncompressed point is one prefix byte and two coordinates, 65 bytes: x at offsets 1 to 32,
  // y at 33 to 64.
  if (point->size() != 1 + 2 * kCoordinate) {
    return Failf("unexpected P-256 public-key length: {}", point->size());
  }
  crypto::Bytes x(point->begin() + 1, point->begin() + 1 + kCoordinate);
  crypto::Bytes y(point->begin() + 1 + kCoordinate, point->end());
  // The constructor is private and this function is its friend; std::make_shared could not reach
  // it.
  return std::shared_ptr<DPoPSigner>(new DPoPSigner(std::move(key), std::move(x), std::move(y)));
}

Result<std::shared_ptr<DPoPSigner>> NewDPoPSigner() {
  auto key = keys::EcdsaPrivateKey::Generate(crypto::NistCurve::kP256, crypto::SystemRandom());
  if (!key) return Fail(Wrap(std::move(key).error(), "generating DPoP key"));
  return NewDPoPSignerFromKey(std::make_shared<hwkey::software::MemoryKey>(std::move(*key)));
}

Result<std::shared_ptr<DPoPSigner>> LoadDPoPSigner(crypto::ByteView pkcs8) {
  auto pkey = crypto::ParsePkcs8(pkcs8);
  if (!pkey) return Fail(Wrap(std::move(pkey).error(), "parsing DPoP key"));
  // The type is tested before the conversion, so an RSA key gets a message of its own, apart from
  // that for a wrong curve.
  if (pkey->BaseId() != EVP_PKEY_EC) return Failf("DPoP key is not an ECDSA key");
  auto key = keys::EcdsaPrivateKey::FromPkey(*pkey);
  if (!key || key->curve() != crypto::NistCurve::kP256) {
    return Failf("DPoP key is not an ECDSA P-256 key");
  }
  return NewDPoPSignerFromKey(std::make_shared<hwkey::software::MemoryKey>(std::move(*key)));
}

}  // namespace qo::cliauth
