// The kit against sqop (Sequoia): its certificates (armor headers, a signing
// subkey with its back-signature) inspect, its messages decrypt with the
// session key it shows, and the kit's messages decrypt in sqop.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "openpgpkit/inspect.h"
#include "openpgpkit/message.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using namespace testing;

TEST(Sqop, CertificatesMessagesAndSignatures) {
  GpgHome dir;
  auto path = [&](const char* name) { return "'" + dir.Path(name).string() + "'"; };
  Shell("sqop generate-key 'Sq <sq@example.com>' > " + path("key"));
  Shell("sqop extract-cert < " + path("key") + " > " + path("cert"));
  std::string cert = ReadFile(dir.Path("cert"));
  ASSERT_NE(cert.find("Comment: "), std::string::npos);
  auto info = InspectTransferableKey(cert);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->user_id, "Sq <sq@example.com>");
  EXPECT_GE(info->subkeys.size(), 2u);

  std::string doc = "a document\r\nfrom sqop\n";
  WriteFile(dir.Path("doc"), doc);
  // sqop's message, decrypted with the session key sqop shows.
  Shell("sqop encrypt " + path("cert") + " < " + path("doc") + " > " + path("msg"));
  Shell("sqop decrypt --session-key-out " + path("sk") + " " + path("key") + " < " +
        path("msg") + " > /dev/null");
  std::string sk = ReadFile(dir.Path("sk"));
  ASSERT_GT(sk.size(), 3u);
  SessionKey key{SecureString(*HexDecode(sk.substr(2, sk.find_first_of("\r\n") - 2))),
                 static_cast<uint8_t>(std::stoi(sk.substr(0, 1)))};
  auto plain = DecryptMessageBody(*DearmorMessage(ReadFile(dir.Path("msg"))), key);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(*plain == SecureString(doc));

  // The kit's message, decrypted by sqop.
  auto ours = EncryptToKey(cert, doc);
  ASSERT_TRUE(ours) << ours.error().Text();
  WriteFile(dir.Path("ours"), *ours + "\n");
  EXPECT_EQ(Shell("sqop decrypt " + path("key") + " < " + path("ours")), doc);

  // sqop signs with its signing subkey; the signature verifies with it.
  Shell("sqop sign --as binary " + path("key") + " < " + path("doc") + " > " + path("sig"));
  auto ring = pgp::ReadArmoredKeyRing(cert);
  ASSERT_TRUE(ring);
  auto sig_bytes = DearmorMessage(ReadFile(dir.Path("sig")));
  auto packet = pgp::PacketReader(*sig_bytes).Next();
  ASSERT_TRUE(packet);
  auto sig = pgp::ParseSignature(packet->body);
  ASSERT_TRUE(sig) << sig.error().Text();
  bool verified = false;
  for (const pgp::Subkey& sub : ring->front().subkeys) {
    if (pgp::MayBeIssuedBy(*sig, sub.key) &&
        pgp::VerifySignature(*sig, sub.key, doc, false)) {
      verified = true;
      EXPECT_TRUE(sub.binding.key_flags && (*sub.binding.key_flags & pgp::kKeyFlagSign));
    }
  }
  EXPECT_TRUE(verified);
}

}  // namespace
}  // namespace qo::openpgpkit
