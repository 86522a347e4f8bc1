#include "applesign/timestamp.h"

#include <gtest/gtest.h>

#include "crypto/der.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign {
namespace {

namespace der = crypto::der;
using testing::OpensslTsa;
using testing::PkiFile;
using testing::Read;
using testing::Shell;
using testing::TempDir;
using testing::TsaReply;
using testing::Write;

const std::string kUrl = "http://127.0.0.1:9/tsa";

// The status part and the token of a reply.
std::pair<std::string, std::string> Split(const std::string& reply) {
  der::DerReader outer(reply);
  std::string_view body, status, token;
  EXPECT_TRUE(outer.Read(der::kSequence, &body));
  der::DerReader r(body);
  std::string_view ignored;
  EXPECT_TRUE(r.Read(der::kSequence, &ignored, &status));
  EXPECT_TRUE(r.Read(der::kSequence, &ignored, &token));
  return {std::string(status), std::string(token)};
}

std::string StatusOnly(int64_t status, std::vector<std::string> texts, std::string bits) {
  std::vector<std::string> info = {der::Integer(status)};
  if (!texts.empty()) {
    std::vector<std::string> strings;
    for (auto& t : texts) strings.push_back(der::Element(der::kUtf8String, t));
    info.push_back(der::Sequence(strings));
  }
  if (!bits.empty()) info.push_back(der::Element(der::kBitString, bits));
  return der::Sequence({der::Sequence(info)});
}

class TimestampTest : public ::testing::Test {
 protected:
  Chain anchors = testing::LoadChain(PkiFile("root.pem"));
  std::string signature = std::string(256, '\x5a');

  Result<Token> Ask(OpensslTsa& tsa) {
    return Timestamp(Context::Background(), tsa, kUrl, signature, anchors);
  }
  std::string Refusal(OpensslTsa& tsa) {
    auto token = Ask(tsa);
    EXPECT_FALSE(token);
    return token ? "" : token.error().Text();
  }
};

TEST_F(TimestampTest, ATokenIsCheckedAndVerifiesWithOpenssl) {
  OpensslTsa tsa;
  auto token = Ask(tsa);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(tsa.calls, 1);
  EXPECT_GT(token->gen_time, 1767225600);  // after 2026-01-01
  TempDir dir;
  Write(dir / "token.der", token->content_info);
  Write(dir / "sig.bin", signature);
  std::string out = Shell("openssl ts -verify -in " + (dir / "token.der") + " -token_in -data " +
                              (dir / "sig.bin") + " -CAfile " + PkiFile("root.pem"),
                          true);
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;

  // The request: SHA-256 imprint of the signature, a non-negative nonce of at
  // most 17 bytes, certReq.
  Write(dir / "q.tsq", tsa.last_request);
  std::string query = Shell("openssl ts -query -in " + (dir / "q.tsq") + " -text");
  EXPECT_NE(query.find("Hash Algorithm: sha256"), std::string::npos) << query;
  EXPECT_NE(query.find("Certificate required: yes"), std::string::npos) << query;
  EXPECT_NE(query.find("Policy OID: unspecified"), std::string::npos) << query;
  der::DerReader r(tsa.last_request);
  std::string_view body, ignored, nonce;
  ASSERT_TRUE(r.Read(der::kSequence, &body));
  der::DerReader f(body);
  ASSERT_TRUE(f.Read(der::kInteger, &ignored) && f.Read(der::kSequence, &ignored) &&
              f.Read(der::kInteger, &nonce));
  bool negative;
  EXPECT_TRUE(der::CheckInteger(nonce, &negative));
  EXPECT_FALSE(negative);
  EXPECT_LE(nonce.size(), 17u);

  auto verified = VerifyToken(token->content_info, signature, anchors);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(*verified, token->gen_time);
  auto other = VerifyToken(token->content_info, "another signature", anchors);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "the time-stamp token covers another signature");
}

TEST_F(TimestampTest, RefusedAnswersSayWhy) {
  struct Case {
    std::function<void(TsaReply&)> mangle;
    std::string want;
  };
  const Case cases[] = {
      {[](TsaReply& r) { r.body = StatusOnly(2, {"bad request"}, std::string("\x05\x20", 2)); },
       "the time-stamp server refused: Bad TimeStampResp: Status(2) StatusString(bad request) "
       "FailInfo(0b001)"},
      {[](TsaReply& r) { r.body = StatusOnly(1, {}, ""); },
       "the time-stamp server refused: Bad TimeStampResp: Status(1)"},
      {[](TsaReply& r) { r.body = StatusOnly(2, {"a", "b"}, ""); },
       "the time-stamp server refused: Bad TimeStampResp: Status(2) StatusString(a,b)"},
      {[](TsaReply& r) { r.content_type = "application/timestamp-reply; charset=binary"; },
       "the time-stamp server " + kUrl +
           " answered with \"application/timestamp-reply; charset=binary\", not a time-stamp "
           "reply"},
      {[](TsaReply& r) { r.status = 503; },
       "the time-stamp server " + kUrl + " answered 503 Service Unavailable"},
      {[](TsaReply& r) { r.body = std::string(1048577, '\0'); },
       "the time-stamp reply is over 1048576 bytes"},
      {[](TsaReply& r) { r.body = "garbage"; }, "reading the time-stamp reply: "},
      {[](TsaReply& r) {
         auto [status, token] = Split(r.body);
         r.body = der::Sequence({status, der::Sequence({der::Oid("1.2.840.113549.1.7.1")})});
       },
       "the time-stamp server refused: "},
  };
  for (const Case& c : cases) {
    OpensslTsa tsa;
    tsa.mangle = c.mangle;
    std::string text = Refusal(tsa);
    EXPECT_TRUE(text.starts_with(c.want)) << text << "\nwant: " << c.want;
  }
}

TEST_F(TimestampTest, RepliesUpToTheLimitAndInBerAreRead) {
  // Exactly 1048576 bytes: the status strings pad the reply.
  OpensslTsa exact;
  exact.mangle = [](TsaReply& r) {
    auto [status, token] = Split(r.body);
    size_t pad = 1048576 - 200;
    for (int round = 0; round < 4; ++round) {
      std::string body = der::Sequence(
          {der::Sequence({der::Integer(0),
                          der::Sequence({der::Element(der::kUtf8String, std::string(pad, 'p'))})}),
           token});
      if (body.size() == 1048576) {
        r.body = body;
        return;
      }
      pad += 1048576 - body.size();
    }
    FAIL() << "no padding fits";
  };
  auto token = Ask(exact);
  ASSERT_TRUE(token) << token.error().Text();

  // Indefinite outer lengths: read through the lenient path, kept in DER.
  OpensslTsa ber;
  std::string der_token;
  ber.mangle = [&](TsaReply& r) {
    auto [status, tok] = Split(r.body);
    der_token = tok;
    r.body = std::string("\x30\x80", 2) + status + tok + std::string(2, '\0');
  };
  token = Ask(ber);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->content_info, der_token);
}

TEST_F(TimestampTest, TokensForOtherRequestsOrSignersAreRefused) {
  TempDir dir;
  Write(dir / "other.bin", "other bytes");
  Write(dir / "sig.bin", signature);
  OpensslTsa other_imprint;
  other_imprint.rewrite_query = [&](const std::string&) {
    Shell("openssl ts -query -data " + (dir / "other.bin") + " -sha256 -cert -out " +
          (dir / "o.tsq"));
    return Read(dir / "o.tsq");
  };
  EXPECT_EQ(Refusal(other_imprint),
            "the time-stamp token covers another signature or another request");
  OpensslTsa other_nonce;
  other_nonce.rewrite_query = [&](const std::string&) {
    Shell("openssl ts -query -data " + (dir / "sig.bin") + " -sha256 -cert -out " +
          (dir / "n.tsq"));
    return Read(dir / "n.tsq");
  };
  EXPECT_EQ(Refusal(other_nonce),
            "the time-stamp token covers another signature or another request");

  // An authority whose certificate was no longer valid at the token's time.
  OpensslTsa expired;
  expired.config = "ts-old.cnf";
  EXPECT_EQ(Refusal(expired), "the time-stamp token's signature: x509: certificate has expired");

  OpensslTsa tsa;
  anchors = testing::LoadChain(PkiFile("outside.pem"));
  EXPECT_EQ(Refusal(tsa),
            "the time-stamp token's signature: x509: unable to get local issuer certificate");

  // A token whose SignedData names its signer twice.
  anchors = testing::LoadChain(PkiFile("root.pem"));
  OpensslTsa twice;
  twice.mangle = [](TsaReply& r) {
    auto [status, token] = Split(r.body);
    der::DerReader ci(token);
    std::string_view ci_body, oid, explicit0, sd, whole;
    ASSERT_TRUE(ci.Read(der::kSequence, &ci_body));
    der::DerReader c(ci_body);
    ASSERT_TRUE(c.Read(der::kOid, &oid, &whole));
    std::string oid_whole(whole);
    ASSERT_TRUE(c.Read(der::ContextConstructed(0), &explicit0));
    der::DerReader e(explicit0);
    ASSERT_TRUE(e.Read(der::kSequence, &sd));
    der::DerReader f(sd);
    std::vector<std::string> fields;
    std::string_view signer_set;
    while (!f.Empty()) {
      uint8_t tag;
      std::string_view content;
      ASSERT_TRUE(f.ReadAny(&tag, &content, &whole));
      if (tag == der::kSet && f.Empty()) {
        signer_set = content;
      } else {
        fields.emplace_back(whole);
      }
    }
    fields.push_back(der::Element(der::kSet, std::string(signer_set) + std::string(signer_set)));
    std::string signed_data = der::Sequence(fields);
    std::string new_token = der::Sequence(
        {oid_whole, der::Constructed(der::ContextConstructed(0), {signed_data})});
    r.body = der::Sequence({status, new_token});
  };
  EXPECT_EQ(Refusal(twice), "the time-stamp token has 2 signers, want 1");
}

class FailingSender : public http::RequestSender {
 public:
  Result<http::Response> Send(const http::Request&) override {
    return Fail(Error::New("Post \"http://127.0.0.1:9/tsa\": connection refused"));
  }
};

TEST_F(TimestampTest, TransportFailuresNameTheServer) {
  FailingSender sender;
  auto token = Timestamp(Context::Background(), sender, kUrl, signature, anchors);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "asking " + kUrl +
                                      " for a time-stamp: Post \"http://127.0.0.1:9/tsa\": "
                                      "connection refused");
  EXPECT_EQ(StatusText(404), "404 Not Found");
}

}  // namespace
}  // namespace qo::applesign
