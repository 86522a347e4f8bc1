// The sample messages of RFC 9580's Appendix A, typed from the RFC text:
// the X25519 message and the three symmetric ones (version 2 bodies in
// OCB, EAX and GCM, each a literal "Hello, world!" and a padding packet),
// and the three Argon2 ones (version 1 bodies under AES-128, -192 and
// -256). Their encrypted body decrypts with the session key the RFC gives,
// through the same reading the decrypt command uses; a changed octet
// fails. Whole, each sequence starts with a symmetric-key session-key
// packet, which ends the walk over public-key ones and is refused.
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "openpgpkit/message.h"

namespace qo::openpgpkit {
namespace {

struct Sample {
  const char* name;
  const char* armored;
  uint8_t sym_algo;
  const char* session_key;
};

const Sample kSamples[] = {
    {"X25519-AEAD-OCB (A.8.5)",
     "-----BEGIN PGP MESSAGE-----\n"
     "\n"
     "wV0GIQYSyD8ecG9jCP4VGkF3Q6HwM3kOk+mXhIjR2zeNqZMIhRmHzxjV8bU/gXzO\n"
     "WgBM85PMiVi93AZfJfhK9QmxfdNnZBjeo1VDeVZheQHgaVf7yopqR6W1FT6NOrfS\n"
     "aQIHAgZhZBZTW+CwcW1g4FKlbExAf56zaw76/prQoN+bAzxpohup69LA7JW/Vp0l\n"
     "yZnuSj3hcFj0DfqLTGgr4/u717J+sPWbtQBfgMfG9AOIwwrUBqsFE9zW+f1zdlYo\n"
     "bhF30A+IitsxxA==\n"
     "-----END PGP MESSAGE-----\n",
     7, "dd708f6fa1ed65114d68d2343e7c2f1d"},
    {"AEAD-EAX (A.9.5)",
     "-----BEGIN PGP MESSAGE-----\n"
     "\n"
     "w0AGHgcBCwMIpa5XnR/F2Cv/aSJPkZmTs1Bvo7WaanPP+MXvxfQcV/tU4cImgV14\n"
     "KPX5LEVOtl6+AKtZhsaObnxV0mkCBwEGn/kOOzIZZPOkKRPI3MZhkyUBUifvt+rq\n"
     "pJ8EwuZ0F11KPSJu1q/LnKmsEiwUcOEcY9TAqyQcapOK1Iv5mlqZuQu6gyXeYQR1\n"
     "QCWKt5Wala0FHdqW6xVDHf719eIlXKeCYVRuM5o=\n"
     "-----END PGP MESSAGE-----\n",
     7, "3881bafe985412459b86c36f98cb9a5e"},
    {"AEAD-OCB (A.10.5)",
     "-----BEGIN PGP MESSAGE-----\n"
     "\n"
     "wz8GHQcCCwMIVqKY0vXjZFP/z8xcEWZO2520JZDX3EawckG2EsOBLP/76gDyNHsl\n"
     "ZBEj+IeuYNT9YU4IN9gZ02zSaQIHAgYgpmH3MfyaMDK1YjMmAn46XY21dI6+/wsM\n"
     "WRDQns3WQf+f04VidYA1vEl1TOG/P/+n2tCjuBBPUTPPQqQQCoPu9MobSAGohGv0\n"
     "K82nyM6dZeIS8wHLzZj9yt5pSod61CRzI/boVw==\n"
     "-----END PGP MESSAGE-----\n",
     7, "28e79ab82397d3c63de24ac217d7b791"},
    {"AEAD-GCM (A.11.5)",
     "-----BEGIN PGP MESSAGE-----\n"
     "\n"
     "wzwGGgcDCwMI6dOXhbIHAAj/tC58SD70iERXyzcmubPbn/d25fTZpAlS4kRymIUa\n"
     "v/91Jt8t1VRBdXmneZ/SaQIHAwb8uUSQvLmLvcnRBsYJAmaUD3LontwhtVlrFXax\n"
     "Ae0Pn/xvxtZbv9JNzQeQlm5tHoWjAFN4TLHYtqBpnvEhVaeyrWJYUxtXZR/Xd3kS\n"
     "+pXjXZtAIW9ppMJI2yj/QzHxYykHOZ5v+Q==\n"
     "-----END PGP MESSAGE-----\n",
     7, "1936fc8568980274bb900d8319360c77"},
    // Version 1 bodies; the armor carries Comment headers, which the
    // reader passes over.
    {"Argon2 AES-128 (A.12.1)",
     "-----BEGIN PGP MESSAGE-----\n"
     "Comment: Encrypted using AES with 128-bit key\n"
     "Comment: Session key: 01FE16BBACFD1E7B78EF3B865187374F\n"
     "\n"
     "wycEBwScUvg8J/leUNU1RA7N/zE2AQQVnlL8rSLPP5VlQsunlO+ECxHSPgGYGKY+\n"
     "YJz4u6F+DDlDBOr5NRQXt/KJIf4m4mOlKyC/uqLbpnLJZMnTq3o79GxBTdIdOzhH\n"
     "XfA3pqV4mTzF\n"
     "-----END PGP MESSAGE-----\n",
     7, "01FE16BBACFD1E7B78EF3B865187374F"},
    {"Argon2 AES-192 (A.12.2)",
     "-----BEGIN PGP MESSAGE-----\n"
     "Comment: Encrypted using AES with 192-bit key\n"
     "\n"
     "wy8ECAThTKxHFTRZGKli3KNH4UP4AQQVhzLJ2va3FG8/pmpIPd/H/mdoVS5VBLLw\n"
     "F9I+AdJ1Sw56PRYiKZjCvHg+2bnq02s33AJJoyBexBI4QKATFRkyez2gldJldRys\n"
     "LVg77Mwwfgl2n/d572WciAM=\n"
     "-----END PGP MESSAGE-----\n",
     8, "27006DAE68E509022CE45A14E569E91001C2955AF8DFE194"},
    {"Argon2 AES-256 (A.12.3)",
     "-----BEGIN PGP MESSAGE-----\n"
     "Comment: Encrypted using AES with 256-bit key\n"
     "\n"
     "wzcECQS4eJUgIG/3mcaILEJFpmJ8AQQVnZ9l7KtagdClm9UaQ/Z6M/5roklSGpGu\n"
     "623YmaXezGj80j4B+Ku1sgTdJo87X1Wrup7l0wJypZls21Uwd67m9koF60eefH/K\n"
     "95D1usliXOEm8ayQJQmZrjf6K6v9PWwqMQ==\n"
     "-----END PGP MESSAGE-----\n",
     9, "BBEDA55B9AAE63DAC45D4F49D89DACF4AF37FEFC13BAB2F1F8E18FB74580D8B0"},
};

TEST(RFC9580Samples, DecryptWithTheGivenSessionKey) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    auto message = DearmorMessage(s.armored);
    ASSERT_TRUE(message) << message.error().Text();
    auto key = HexDecode(s.session_key);
    ASSERT_TRUE(key);
    SessionKey session{SecureString(*key), s.sym_algo};
    std::string body = *message;
    if (static_cast<uint8_t>(body[0]) == 0xC3) {
      // A one-octet length follows the header in every sample.
      size_t skesk = 2 + static_cast<uint8_t>(body[1]);
      auto whole = DecryptMessageBody(body, session);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().Text(),
                "unexpected encrypted body packet type Symmetric-Key Encrypted Session Key "
                "(tag 3)");
      body = body.substr(skesk);
    }
    auto plain = DecryptMessageBody(body, session);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "Hello, world!");

    // The last octet is part of the final tag (version 2) or of the
    // modification detection code (version 1).
    std::string changed = body;
    changed.back() ^= 0x01;
    auto refused = DecryptMessageBody(changed, session);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("body integrity check failed: "))
        << refused.error().Text();

    // Another key of the same size never yields the content.
    std::string wrong = *key;
    wrong[0] ^= 0x80;
    EXPECT_FALSE(DecryptMessageBody(body, SessionKey{SecureString(wrong), s.sym_algo}));
  }
}

}  // namespace
}  // namespace qo::openpgpkit
