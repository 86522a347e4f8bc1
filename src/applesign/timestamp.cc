#include "applesign/timestamp.h"

#include <openssl/err.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "crypto/der.h"
#include "crypto/random.h"
#include "base/strings.h"

namespace qo::applesign {

namespace der = crypto::der;

namespace {

constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kOidTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr std::string_view kOidContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";

// An AlgorithmIdentifier: its OID text and its parameters' whole encoding
// (empty when absent).
struct AlgorithmId {
  std::string oid;
  std::string params;
};

bool ReadAlgorithm(der::DerReader& r, AlgorithmId* out) {
  std::string_view seq, oid;
  if (!r.Read(der::kSequence, &seq)) return false;
  der::DerReader fields(seq);
  if (!fields.Read(der::kOid, &oid) || !der::OidText(oid, &out->oid)) return false;
  out->params.clear();
  if (!fields.Empty()) {
    uint8_t tag;
    std::string_view content, whole;
    if (!fields.ReadAny(&tag, &content, &whole)) return false;
    out->params = std::string(whole);
  }
  return fields.Empty();
}

struct Imprint {
  AlgorithmId algorithm;
  std::string hashed;
};

struct TstInfo {
  Imprint imprint;
  bool has_nonce = false;
  std::string nonce;  // INTEGER content
  int64_t gen_time = 0;
};

struct SignerInfo {
  std::string sid;  // the whole SignerIdentifier element
  uint8_t sid_tag = 0;
  AlgorithmId digest;
  bool has_signed_attrs = false;
  std::string signed_attrs;  // the whole [0] element
  AlgorithmId signature_algorithm;
  std::string signature;
};

struct SignedDataParts {
  std::string content_type;
  std::string content;  // eContent's octets
  std::vector<std::string> certificates;
  std::vector<SignerInfo> signers;
};

Result<SignerInfo> ReadSignerInfo(std::string_view body) {
  der::DerReader r(body);
  SignerInfo s;
  std::string_view version, sid_content, sid_whole, attrs_content, attrs_whole, sig;
  if (!r.Read(der::kInteger, &version)) return Failf("malformed SignerInfo");
  if (!r.PeekTag(&s.sid_tag) || !r.ReadAny(&s.sid_tag, &sid_content, &sid_whole)) {
    return Failf("malformed SignerInfo");
  }
  s.sid = std::string(sid_whole);
  if (!ReadAlgorithm(r, &s.digest)) return Failf("malformed SignerInfo");
  if (!r.ReadOptional(der::ContextConstructed(0), &attrs_content, &s.has_signed_attrs,
                      &attrs_whole)) {
    return Failf("malformed SignerInfo");
  }
  s.signed_attrs = std::string(attrs_whole);
  if (!ReadAlgorithm(r, &s.signature_algorithm) || !r.Read(der::kOctetString, &sig) ||
      !r.SkipOptional(der::ContextConstructed(1)) || !r.Empty()) {
    return Failf("malformed SignerInfo");
  }
  s.signature = std::string(sig);
  return s;
}

// The SignedData of a ContentInfo.
Result<SignedDataParts> ReadSignedData(std::string_view content_info) {
  der::DerReader outer(content_info);
  std::string_view ci, oid, explicit0, sd;
  std::string oid_text;
  if (!outer.Read(der::kSequence, &ci) || !outer.Empty()) return Failf("malformed ContentInfo");
  der::DerReader r(ci);
  if (!r.Read(der::kOid, &oid) || !der::OidText(oid, &oid_text)) {
    return Failf("malformed ContentInfo");
  }
  if (oid_text != kOidSignedData) return Failf("the token is a {}, not a SignedData", oid_text);
  if (!r.Read(der::ContextConstructed(0), &explicit0) || !r.Empty()) {
    return Failf("malformed ContentInfo");
  }
  der::DerReader e(explicit0);
  if (!e.Read(der::kSequence, &sd) || !e.Empty()) return Failf("malformed SignedData");
  der::DerReader f(sd);
  std::string_view version, algs, encap, econtent_type, econtent_wrap, econtent, certs, signers;
  SignedDataParts out;
  bool has_certs, has_content;
  if (!f.Read(der::kInteger, &version) || !f.Read(der::kSet, &algs) ||
      !f.Read(der::kSequence, &encap)) {
    return Failf("malformed SignedData");
  }
  der::DerReader ec(encap);
  if (!ec.Read(der::kOid, &econtent_type) || !der::OidText(econtent_type, &out.content_type) ||
      !ec.ReadOptional(der::ContextConstructed(0), &econtent_wrap, &has_content) || !ec.Empty()) {
    return Failf("malformed SignedData");
  }
  if (has_content) {
    der::DerReader w(econtent_wrap);
    if (!w.Read(der::kOctetString, &econtent) || !w.Empty()) return Failf("malformed SignedData");
    out.content = std::string(econtent);
  }
  if (!f.ReadOptional(der::ContextConstructed(0), &certs, &has_certs) ||
      !f.SkipOptional(der::ContextConstructed(1)) || !f.Read(der::kSet, &signers) || !f.Empty()) {
    return Failf("malformed SignedData");
  }
  if (has_certs) {
    der::DerReader c(certs);
    while (!c.Empty()) {
      uint8_t tag;
      std::string_view body, whole;
      if (!c.ReadAny(&tag, &body, &whole)) return Failf("malformed SignedData");
      if (tag == der::kSequence) out.certificates.emplace_back(whole);
    }
  }
  der::DerReader s(signers);
  while (!s.Empty()) {
    std::string_view body;
    if (!s.Read(der::kSequence, &body)) return Failf("malformed SignedData");
    QO_ASSIGN_OR_RETURN(SignerInfo info, ReadSignerInfo(body));
    out.signers.push_back(std::move(info));
  }
  if (!has_content) return Failf("the token has no content");
  return out;
}

Result<TstInfo> ReadTstInfo(std::string_view bytes) {
  der::DerReader outer(bytes);
  std::string_view body;
  if (!outer.Read(der::kSequence, &body) || !outer.Empty()) return Failf("malformed TSTInfo");
  der::DerReader r(body);
  std::string_view version, policy, imprint, serial, hashed, nonce, time;
  TstInfo out;
  if (!r.Read(der::kInteger, &version) || !r.Read(der::kOid, &policy) ||
      !r.Read(der::kSequence, &imprint) || !r.Read(der::kInteger, &serial)) {
    return Failf("malformed TSTInfo");
  }
  der::DerReader im(imprint);
  if (!ReadAlgorithm(im, &out.imprint.algorithm) || !im.Read(der::kOctetString, &hashed) ||
      !im.Empty()) {
    return Failf("malformed TSTInfo");
  }
  out.imprint.hashed = std::string(hashed);
  if (!r.Read(der::kGeneralizedTime, &time) ||
      !der::ParseTime(der::kGeneralizedTime, time, &out.gen_time)) {
    return Failf("malformed TSTInfo");
  }
  if (!r.SkipOptional(der::kSequence) || !r.SkipOptional(der::kBoolean) ||
      !r.ReadOptional(der::kInteger, &nonce, &out.has_nonce) ||
      !r.SkipOptional(der::ContextConstructed(0)) || !r.SkipOptional(der::ContextConstructed(1)) ||
      !r.Empty()) {
    return Failf("malformed TSTInfo");
  }
  out.nonce = std::string(nonce);
  return out;
}

// The token's SignedData and TSTInfo, both well formed.
Result<std::pair<SignedDataParts, TstInfo>> ReadToken(std::string_view content_info) {
  QO_ASSIGN_OR_RETURN(SignedDataParts sd, ReadSignedData(content_info));
  if (sd.content_type != kOidTstInfo) {
    return Failf("the token holds a {}, not a TSTInfo", sd.content_type);
  }
  QO_ASSIGN_OR_RETURN(TstInfo info, ReadTstInfo(sd.content));
  return std::make_pair(std::move(sd), std::move(info));
}

bool SameParams(const std::string& a, const std::string& b) { return a == b; }

// A non-negative INTEGER's magnitude without leading zeros; nullopt when
// negative or malformed.
std::optional<std::string> Magnitude(std::string_view content) {
  bool negative;
  if (!der::CheckInteger(content, &negative) || negative) return std::nullopt;
  size_t start = 0;
  while (start < content.size() && content[start] == '\0') ++start;
  return std::string(content.substr(start));
}

const EVP_MD* DigestOf(const std::string& oid) {
  if (oid == "1.2.840.113549.2.5") return EVP_md5();
  if (oid == "1.3.14.3.2.26") return EVP_sha1();
  if (oid == kOidSha256) return EVP_sha256();
  if (oid == "2.16.840.1.101.3.4.2.2") return EVP_sha384();
  if (oid == "2.16.840.1.101.3.4.2.3") return EVP_sha512();
  return nullptr;
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The single value of an attribute in a SET OF Attribute.
std::optional<std::string> AttributeValue(std::string_view attrs_content, std::string_view oid) {
  der::DerReader r(attrs_content);
  while (!r.Empty()) {
    std::string_view attr, type, values;
    std::string type_text;
    if (!r.Read(der::kSequence, &attr)) return std::nullopt;
    der::DerReader a(attr);
    if (!a.Read(der::kOid, &type) || !der::OidText(type, &type_text) ||
        !a.Read(der::kSet, &values)) {
      return std::nullopt;
    }
    if (type_text != oid) continue;
    der::DerReader v(values);
    uint8_t tag;
    std::string_view content, whole;
    if (!v.ReadAny(&tag, &content, &whole) || !v.Empty()) return std::nullopt;
    return std::string(whole);
  }
  return std::nullopt;
}

Status VerifyTokenSigner(const SignedDataParts& sd, const SignerInfo& signer, int64_t time,
                         const Chain& anchors) {
  if (!signer.has_signed_attrs) return Failf("the token's signer has no signed attributes");
  der::DerReader wrapped(signer.signed_attrs);
  std::string_view attrs_content;
  uint8_t tag;
  wrapped.ReadAny(&tag, &attrs_content);
  auto content_type = AttributeValue(attrs_content, kOidContentType);
  std::string ct_text;
  if (!content_type || content_type->size() < 2 ||
      !der::OidText(std::string_view(*content_type).substr(2), &ct_text) ||
      ct_text != sd.content_type) {
    return Failf("the signed content type is not the token's");
  }
  const EVP_MD* md = DigestOf(signer.digest.oid);
  if (md == nullptr) return Failf("x509: unsupported hash algorithm {}", signer.digest.oid);
  auto digest = AttributeValue(attrs_content, kOidMessageDigest);
  if (!digest || *digest != der::OctetString(Hash(md, sd.content))) {
    return Failf("the message digest does not match the token");
  }
  // The signer's certificate, by issuer and serial number or by key id.
  std::vector<Certificate> certs;
  for (const std::string& bytes : sd.certificates) {
    QO_ASSIGN_OR_RETURN(Certificate cert, ParseCertificate(bytes));
    certs.push_back(std::move(cert));
  }
  const Certificate* signer_cert = nullptr;
  der::DerReader sid(signer.sid);
  std::string_view sid_content;
  sid.ReadAny(&tag, &sid_content);
  for (const Certificate& cert : certs) {
    if (signer.sid_tag == der::kSequence) {
      auto is = IssuerAndSerial(cert.der);
      if (is && is->issuer + is->serial == sid_content) signer_cert = &cert;
    } else if (signer.sid_tag == der::ContextPrimitive(0)) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.x509.get());
      if (ski != nullptr &&
          std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                           static_cast<size_t>(ASN1_STRING_length(ski))) == sid_content) {
        signer_cert = &cert;
      }
    }
    if (signer_cert != nullptr) break;
  }
  if (signer_cert == nullptr) return Failf("the token holds no certificate of its signer");
  QO_ASSIGN_OR_RETURN(crypto::Pkey key, PublicKeyOf(*signer_cert));
  std::string signed_bytes = signer.signed_attrs;
  signed_bytes[0] = static_cast<char>(der::kSet);
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    return Fail(crypto::OsslError("checking the signature"));
  }
  int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signer.signature.data()),
      signer.signature.size(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
      signed_bytes.size());
  crypto::ClearOsslErrors();
  if (ok != 1) return Failf("the signature does not verify");

  // The chain: the anchors trusted, the token's certificates untrusted, at
  // the token's time, for time stamping.
  using StorePtr = crypto::OsslPtr<X509_STORE, X509_STORE_free>;
  using StoreCtxPtr = crypto::OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
  StorePtr store(X509_STORE_new());
  for (const Certificate& anchor : anchors) X509_STORE_add_cert(store.get(), anchor.x509.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const Certificate& cert : certs) sk_X509_push(untrusted, cert.x509.get());
  StoreCtxPtr sctx(X509_STORE_CTX_new());
  Status result = Ok();
  if (!sctx || X509_STORE_CTX_init(sctx.get(), store.get(), signer_cert->x509.get(), untrusted) != 1) {
    result = Fail(crypto::OsslError("building the chain"));
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx.get());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(time));
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_TIMESTAMP_SIGN);
    if (X509_verify_cert(sctx.get()) != 1) {
      int err = X509_STORE_CTX_get_error(sctx.get());
      result = Failf("x509: {}", X509_verify_cert_error_string(err));
    }
  }
  sk_X509_free(untrusted);
  crypto::ClearOsslErrors();
  return result;
}

Result<TimestampReply> ParseStrict(std::string_view reply) {
  der::DerReader outer(reply);
  std::string_view resp, status_info, status, strings, bits, token_body, token_whole;
  if (!outer.Read(der::kSequence, &resp) || !outer.Empty()) {
    return Failf("asn1: the reply is not a DER TimeStampResp");
  }
  der::DerReader r(resp);
  if (!r.Read(der::kSequence, &status_info)) return Failf("asn1: malformed PKIStatusInfo");
  TimestampReply out;
  der::DerReader si(status_info);
  bool has_strings, has_bits;
  if (!si.Read(der::kInteger, &status) || !der::ParseInt64(status, &out.status) ||
      !si.ReadOptional(der::kSequence, &strings, &has_strings) ||
      !si.ReadOptional(der::kBitString, &bits, &has_bits) || !si.Empty()) {
    return Failf("asn1: malformed PKIStatusInfo");
  }
  if (has_strings) {
    der::DerReader s(strings);
    while (!s.Empty()) {
      std::string_view text;
      if (!s.Read(der::kUtf8String, &text)) return Failf("asn1: malformed PKIFreeText");
      out.status_strings.emplace_back(text);
    }
  }
  if (has_bits) {
    if (bits.empty() || static_cast<uint8_t>(bits[0]) > 7 ||
        (bits.size() == 1 && bits[0] != 0)) {
      return Failf("asn1: malformed PKIFailureInfo");
    }
    size_t unused = static_cast<uint8_t>(bits[0]);
    size_t count = (bits.size() - 1) * 8 - unused;
    for (size_t i = 0; i < count; ++i) {
      uint8_t byte = static_cast<uint8_t>(bits[1 + i / 8]);
      out.fail_info_bits.push_back((byte >> (7 - i % 8)) & 1 ? '1' : '0');
    }
  }
  if (!r.ReadOptional(der::kSequence, &token_body, &out.has_token, &token_whole) || !r.Empty()) {
    return Failf("asn1: malformed TimeStampResp");
  }
  out.token = std::string(token_whole);
  return out;
}

Result<std::string> PostTimestampQuery(const Context& ctx, http::RequestSender& client,
                                       std::string_view url, const std::string& body) {
  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.Set("Content-Type", "application/timestamp-query");
  request.body = body;
  auto response = client.Send(request);
  if (!response) return Fail(Wrapf(response.error(), "asking {} for a time-stamp", url));
  if (response->status != 200) {
    return Failf("the time-stamp server {} answered {}", url, StatusText(response->status));
  }
  std::string type = response->headers.Get("Content-Type");
  if (type != "application/timestamp-reply") {
    return Failf("the time-stamp server {} answered with {}, not a time-stamp reply", url,
                 Quote(type));
  }
  QO_ASSIGN_OR_RETURN(std::string reply, http::ReadAtMost(*response, kMaxTimestampReply + 1));
  if (reply.size() > kMaxTimestampReply) {
    return Failf("the time-stamp reply is over {} bytes", kMaxTimestampReply);
  }
  return reply;
}

}  // namespace

std::mutex& BerMu() {
  static std::mutex mu;
  return mu;
}

std::string StatusText(int status) {
  static const std::pair<int, const char*> kTexts[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, text] : kTexts) {
    if (code == status) return fmt::format("{} {}", code, text);
  }
  return fmt::format("{} status code {}", status, status);
}

std::string TimestampRequest(std::string_view signature, std::string_view nonce) {
  return der::Sequence({
      der::Integer(1),
      der::Sequence({der::Sequence({der::Oid(kOidSha256)}), der::OctetString(Sha256(signature))}),
      der::UnsignedInteger(nonce),
      der::Boolean(true),
  });
}

Result<TimestampReply> ParseResponse(std::string_view reply) {
  if (auto strict = ParseStrict(reply)) return strict;
  std::lock_guard lock(BerMu());
  if (!crypto::FitsInt(reply.size())) return Failf("asn1: the reply is too long");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(reply.data());
  TS_RESP* resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size()));
  if (resp == nullptr) return Fail(crypto::OsslError("asn1"));
  bool whole = p == reinterpret_cast<const unsigned char*>(reply.data()) + reply.size();
  unsigned char* out = nullptr;
  int n = i2d_TS_RESP(resp, &out);
  TS_RESP_free(resp);
  if (!whole) {
    OPENSSL_free(out);
    return Failf("asn1: trailing data after the TimeStampResp");
  }
  if (n <= 0) return Fail(crypto::OsslError("asn1"));
  std::string converted(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return ParseStrict(converted);
}

Result<int64_t> VerifyToken(std::string_view content_info, std::string_view signature,
                            const Chain& anchors) {
  auto token = ReadToken(content_info);
  if (!token) return Fail(Wrap(token.error(), "reading the time-stamp token"));
  const auto& [sd, info] = *token;
  const EVP_MD* md = DigestOf(info.imprint.algorithm.oid);
  if (md == nullptr) {
    return Failf("x509: unsupported hash algorithm {}", info.imprint.algorithm.oid);
  }
  if (Hash(md, signature) != info.imprint.hashed) {
    return Failf("the time-stamp token covers another signature");
  }
  if (sd.signers.size() != 1) {
    return Failf("the time-stamp token has {} signers, want 1", sd.signers.size());
  }
  if (auto ok = VerifyTokenSigner(sd, sd.signers[0], info.gen_time, anchors); !ok) {
    return Fail(Wrap(ok.error(), "the time-stamp token's signature"));
  }
  return info.gen_time;
}

Result<Token> Timestamp(const Context& ctx, http::RequestSender& client, std::string_view url,
                        std::string_view signature, const Chain& anchors) {
  std::string nonce(16, '\0');
  crypto::SystemRandom().Fill(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()));
  std::string request = TimestampRequest(signature, nonce);
  QO_ASSIGN_OR_RETURN(std::string reply, PostTimestampQuery(ctx, client, url, request));
  auto parsed = ParseResponse(reply);
  if (!parsed) return Fail(Wrap(parsed.error(), "reading the time-stamp reply"));
  if (parsed->status != 0) {
    std::string text = fmt::format("Bad TimeStampResp: Status({})", parsed->status);
    if (!parsed->status_strings.empty()) {
      std::string joined;
      for (size_t i = 0; i < parsed->status_strings.size(); ++i) {
        if (i) joined += ",";
        joined += parsed->status_strings[i];
      }
      text += fmt::format(" StatusString({})", joined);
    }
    if (!parsed->fail_info_bits.empty()) text += fmt::format(" FailInfo(0b{})", parsed->fail_info_bits);
    return Fail(Wrap(Error::New(text), "the time-stamp server refused"));
  }
  if (!parsed->has_token) {
    return Fail(Wrap(Errorf("the reply holds no token"), "the time-stamp server refused"));
  }
  auto token = ReadToken(parsed->token);
  if (!token) return Fail(Wrap(token.error(), "the time-stamp server refused"));
  const TstInfo& info = token->second;
  auto nonce_back = info.has_nonce ? Magnitude(info.nonce) : std::nullopt;
  size_t lead = 0;
  while (lead < nonce.size() && nonce[lead] == '\0') ++lead;
  if (info.imprint.algorithm.oid != kOidSha256 ||
      !SameParams(info.imprint.algorithm.params, "") ||
      info.imprint.hashed != Sha256(signature) || !nonce_back ||
      *nonce_back != std::string_view(nonce).substr(lead)) {
    return Failf("the time-stamp token covers another signature or another request");
  }
  QO_ASSIGN_OR_RETURN(int64_t gen_time, VerifyToken(parsed->token, signature, anchors));
  return Token{parsed->token, gen_time};
}

}  // namespace qo::applesign
