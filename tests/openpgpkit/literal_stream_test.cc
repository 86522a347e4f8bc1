// The literal data read piece by piece as a body is decrypted must be what
// reading the whole content gives, and wherever that reading fails the
// stream must give up (the caller then reads the whole content, which words
// the failure).
#include "openpgpkit/pgp/literal_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgpkit/message.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/compress.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/seipd.h"

namespace qo::openpgpkit {
namespace {

using pgp::EncodeNewFormatPacket;

std::string Data(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

std::string LiteralBody(std::string_view data, std::string_view name = "") {
  std::string out = {'b', static_cast<char>(name.size())};
  out.append(name);
  out.append(4, '\0');
  out.append(data);
  return out;
}

// A new-format packet in partial lengths of 2^power octets, the last part
// fixed.
std::string Partial(uint8_t tag, std::string_view body, int power) {
  std::string out(1, static_cast<char>(0xC0 | tag));
  size_t chunk = size_t{1} << power;
  while (body.size() > chunk) {
    out.push_back(static_cast<char>(0xE0 | power));
    out.append(body.substr(0, chunk));
    body.remove_prefix(chunk);
  }
  std::string last = EncodeNewFormatPacket(tag, body);
  return out + last.substr(1);
}

// An old-format packet: a four-octet length, or (indeterminate) none.
std::string Old(uint8_t tag, std::string_view body, bool indeterminate = false) {
  std::string out(1, static_cast<char>(0x80 | (tag << 2) | (indeterminate ? 3 : 2)));
  if (!indeterminate) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(body.size() >> shift));
    }
  }
  return out + std::string(body);
}

std::string Compressed(uint8_t algorithm, std::string_view content) {
  return EncodeNewFormatPacket(pgp::kTagCompressed, *pgp::Compress(algorithm, content));
}

struct Case {
  std::string name;
  std::string content;
};

std::vector<Case> Cases() {
  const std::string data = Data(70000);
  const std::string literal = EncodeNewFormatPacket(pgp::kTagLiteral, LiteralBody(data, "f.txt"));
  const std::string one_pass = EncodeNewFormatPacket(pgp::kTagOnePassSignature, std::string(13, '\3'));
  const std::string signature = EncodeNewFormatPacket(pgp::kTagSignature, std::string(40, '\4'));
  std::string zlib_body = *pgp::Compress(pgp::kCompressZLIB, literal);
  std::vector<Case> cases = {
      {"fixed literal", literal},
      {"empty literal", EncodeNewFormatPacket(pgp::kTagLiteral, LiteralBody(""))},
      {"partial literal", Partial(pgp::kTagLiteral, LiteralBody(data), 9)},
      {"partial literal, large parts", Partial(pgp::kTagLiteral, LiteralBody(data), 14)},
      {"old-format literal", Old(pgp::kTagLiteral, LiteralBody(data))},
      {"indeterminate literal", Old(pgp::kTagLiteral, LiteralBody(data), true)},
      {"packets before, a signature after", one_pass + EncodeNewFormatPacket(10, "PGP") +
                                                EncodeNewFormatPacket(60, "x") + literal + signature},
      {"trailing octets after the literal", literal + "\x01\x02garbage"},
      {"zlib", Compressed(pgp::kCompressZLIB, one_pass + literal + signature)},
      {"raw deflate", Compressed(pgp::kCompressZIP, literal)},
      {"zlib of a partial literal", Compressed(pgp::kCompressZLIB, Partial(pgp::kTagLiteral, LiteralBody(data), 10))},
      {"zlib in partial lengths", Partial(pgp::kTagCompressed, zlib_body, 9)},
      {"zlib, octets after its stream", EncodeNewFormatPacket(pgp::kTagCompressed, zlib_body + "tail")},
      {"zlib cut short", EncodeNewFormatPacket(pgp::kTagCompressed, zlib_body.substr(0, zlib_body.size() - 4))},
      {"zlib cut inside the literal", EncodeNewFormatPacket(pgp::kTagCompressed, zlib_body.substr(0, zlib_body.size() / 2))},
      {"zlib, broken", EncodeNewFormatPacket(pgp::kTagCompressed, "\x02garbage that is not zlib")},
      {"zlib of nothing literal", Compressed(pgp::kCompressZLIB, signature)},
      {"bzip2", Compressed(pgp::kCompressBZip2, literal)},
      {"stored", Compressed(pgp::kCompressNone, literal)},
      {"nested", Compressed(pgp::kCompressZLIB, Compressed(pgp::kCompressZIP, literal))},
      {"empty compressed packet", EncodeNewFormatPacket(pgp::kTagCompressed, "")},
      {"unknown compression", EncodeNewFormatPacket(pgp::kTagCompressed, "\x09xyz")},
      {"no literal", one_pass + signature},
      {"nothing", ""},
      {"literal header cut", EncodeNewFormatPacket(pgp::kTagLiteral, std::string("b\x05" "ab", 4))},
      {"literal body cut", literal.substr(0, literal.size() - 1)},
      {"short first partial part", std::string("\xCB\xE8", 2) + std::string(256, 'a') + std::string("\x01", 1) + "a"},
      {"not a packet", "\x01\x02\x03"},
      {"zero-length packets first", EncodeNewFormatPacket(pgp::kTagSignature, "") + literal},
  };
  return cases;
}

TEST(LiteralStream, AgreesWithReadingTheWholeContent) {
  for (const Case& c : Cases()) {
    auto whole = ReadLiteralData(c.content);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{512}, size_t{65536}, c.content.size() + 1}) {
      pgp::LiteralStream stream(c.content.size(), size_t{64} << 20);
      bool fed = true;
      for (size_t at = 0; at < c.content.size() && fed; at += piece) {
        fed = stream.Feed(std::string_view(c.content).substr(at, piece));
      }
      std::optional<SecureString> streamed = stream.Finish();
      if (!whole) {
        EXPECT_FALSE(streamed) << c.name << ", pieces of " << piece << ": "
                               << whole.error().Text();
      } else if (streamed) {
        EXPECT_TRUE(*streamed == *whole) << c.name << ", pieces of " << piece;
      }
    }
  }
}

// The shapes gpg writes are streamed, not read again.
TEST(LiteralStream, TakesTheCommonShapes) {
  for (const Case& c : Cases()) {
    if (c.name.find("zlib") != 0 && c.name.find("literal") == std::string::npos &&
        c.name != "raw deflate") {
      continue;
    }
    if (!ReadLiteralData(c.content) || c.name.find("cut") != std::string::npos) continue;
    pgp::LiteralStream stream(c.content.size(), size_t{64} << 20);
    EXPECT_TRUE(stream.Feed(c.content)) << c.name;
    EXPECT_TRUE(stream.Finish()) << c.name;
  }
}

// Near its budget the stream leaves the decision to the whole reading.
TEST(LiteralStream, GivesUpNearTheBudget) {
  std::string content = Compressed(pgp::kCompressZLIB, EncodeNewFormatPacket(
                                                           pgp::kTagLiteral, LiteralBody(std::string(1 << 20, 'z'))));
  pgp::LiteralStream stream(content.size(), 1 << 20);
  stream.Feed(content);
  EXPECT_FALSE(stream.Finish());
}

// Through DecryptMessageBody: every shape decrypts to what the whole
// reading gives, and a changed body fails its integrity check either way.
TEST(LiteralStream, DecryptMessageBodyGivesTheWholeReading) {
  auto cipher = pgp::Cipher(pgp::kCipherAES256);
  std::string key(32, 'k');
  for (const Case& c : Cases()) {
    auto body = pgp::EncryptSEIPDv1(*cipher, key, std::string(16, 'p'), c.content);
    for (bool partial : {false, true}) {
      std::string message = partial ? Partial(pgp::kTagSEIPD, *body, 10)
                                     : EncodeNewFormatPacket(pgp::kTagSEIPD, *body);
      auto plain = DecryptMessageBody(message, SessionKey{SecureString(key), pgp::kCipherAES256});
      auto whole = ReadLiteralData(c.content);
      ASSERT_EQ(static_cast<bool>(plain), static_cast<bool>(whole)) << c.name;
      if (plain) {
        EXPECT_TRUE(*plain == *whole) << c.name;
      } else {
        EXPECT_EQ(plain.error().Text(), whole.error().Text()) << c.name;
      }
      message[message.size() - 1] ^= 1;
      auto changed = DecryptMessageBody(message, SessionKey{SecureString(key), pgp::kCipherAES256});
      ASSERT_FALSE(changed) << c.name;
      EXPECT_TRUE(changed.error().Text().starts_with("body integrity check failed: "))
          << c.name << ": " << changed.error().Text();
    }
  }
}

}  // namespace
}  // namespace qo::openpgpkit

namespace qo::openpgpkit {
namespace {

// A body long enough to be hashed on a thread of its own beside its
// decryption, in one part and in parts, plain and compressed.
TEST(LiteralStream, LongBodiesDecryptAndRefuseChanges) {
  auto cipher = pgp::Cipher(pgp::kCipherAES128);
  std::string key(16, 'q');
  std::string data = Data(3 << 20);
  const std::string contents[] = {
      EncodeNewFormatPacket(pgp::kTagLiteral, LiteralBody(data)),
      Partial(pgp::kTagLiteral, LiteralBody(data), 13),
      Compressed(pgp::kCompressZLIB, Partial(pgp::kTagLiteral, LiteralBody(data), 16)),
  };
  for (const std::string& content : contents) {
    auto body = pgp::EncryptSEIPDv1(*cipher, key, std::string(16, 'p'), content);
    for (bool partial : {false, true}) {
      std::string message = partial ? Partial(pgp::kTagSEIPD, *body, 12)
                                     : EncodeNewFormatPacket(pgp::kTagSEIPD, *body);
      auto plain = DecryptMessageBody(message, SessionKey{SecureString(key), pgp::kCipherAES128});
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_TRUE(*plain == SecureString(data));
      for (size_t at : {message.size() / 2, message.size() - 1}) {
        std::string changed = message;
        changed[at] ^= 0x20;
        auto refused = DecryptMessageBody(changed, SessionKey{SecureString(key), pgp::kCipherAES128});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().Text().starts_with("body integrity check failed: ") ||
                    refused.error().Text().starts_with("parsing encrypted body packet: "))
            << refused.error().Text();
      }
    }
  }
}

}  // namespace
}  // namespace qo::openpgpkit
