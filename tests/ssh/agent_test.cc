#include "ssh/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "crypto/nist.h"
#include "ssh/cert.h"
#include "ssh/keyring.h"
#include "ssh/signature.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<Signer> P256Signer() {
  return *NewPkeySigner(
      *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
}

// A certificate of `signer`'s key, signed by itself (the keyring does not
// check CA signatures).
std::string CertOf(Signer& signer, uint64_t valid_before = kCertForever) {
  Certificate cert;
  cert.type = CertTypeFor(BlobType(signer.PublicBlob()));
  cert.key = *ParsePublicKey(signer.PublicBlob());
  cert.principals = {"dev"};
  cert.valid_before = valid_before;
  cert.signature_key = signer.PublicBlob();
  cert.signature = *signer.Sign(CertSignedPart(cert), 0);
  EncodeCertificate(cert);
  return cert.blob;
}

std::string Msg(uint8_t number) { return std::string(1, static_cast<char>(number)); }

TEST(KeyringTest, ServesSignersAndTheirCertificates) {
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  Keyring ring(clock);
  std::shared_ptr<Signer> plain = P256Signer();
  std::shared_ptr<Signer> certified = P256Signer();
  std::string cert = CertOf(*certified);
  ASSERT_TRUE(ring.AddSigner(plain, "", "plain", 0));
  ASSERT_TRUE(ring.AddSigner(certified, cert, "qo a/b", 0));
  // A certificate of another key is refused.
  Status other = ring.AddSigner(plain, cert, "x", 0);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(), HasSubstr("not for the signer's"));

  Result<std::vector<Identity>> ids = ring.List();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].blob, plain->PublicBlob());
  EXPECT_EQ((*ids)[1].blob, cert);
  EXPECT_EQ((*ids)[1].comment, "qo a/b");

  // Signing through the certificate uses the certified key.
  Result<std::string> sig = ring.Sign(cert, "data", 0);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(*ParsePublicKey(certified->PublicBlob()), "data", *sig));
  EXPECT_TRUE(Is(ring.Sign("nope", "data", 0).error(), kErrKeyNotFound));

  // Adding the same blob again replaces it.
  ASSERT_TRUE(ring.AddSigner(certified, cert, "again", 0));
  EXPECT_EQ(ring.List()->size(), 2u);
  EXPECT_EQ(ring.List()->back().comment, "again");

  EXPECT_TRUE(ring.Remove(plain->PublicBlob()));
  EXPECT_TRUE(Is(ring.Remove(plain->PublicBlob()).error(), kErrKeyNotFound));
  EXPECT_EQ(ring.List()->size(), 1u);
  EXPECT_FALSE(ring.Add(AddedKey{}));
  EXPECT_TRUE(Is(ring.Extension("x", "").error(), kErrExtensionUnsupported));
  EXPECT_TRUE(ring.RemoveAll());
  EXPECT_TRUE(ring.List()->empty());
}

TEST(KeyringTest, LifetimesEndAtTheirSecond) {
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  Keyring ring(clock);
  std::shared_ptr<Signer> short_lived = P256Signer();
  std::shared_ptr<Signer> forever = P256Signer();
  ASSERT_TRUE(ring.AddSigner(short_lived, "", "3s", 3));
  ASSERT_TRUE(ring.AddSigner(forever, "", "none", 0));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(ring.List()->size(), 2u);
  EXPECT_TRUE(ring.Sign(short_lived->PublicBlob(), "d", 0));
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(ring.List()->size(), 1u);
  EXPECT_EQ(ring.List()->front().comment, "none");
  EXPECT_FALSE(ring.Sign(short_lived->PublicBlob(), "d", 0));
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(ring.List()->size(), 1u);
}

TEST(KeyringTest, LockedHidesEverythingUntilTheSamePassPhrase) {
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  Keyring ring(clock);
  std::shared_ptr<Signer> key = P256Signer();
  ASSERT_TRUE(ring.AddSigner(key, "", "k", 0));
  ASSERT_TRUE(ring.Lock("secret"));
  Result<std::vector<Identity>> listed = ring.List();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(Is(ring.Sign(key->PublicBlob(), "d", 0).error(), kErrLocked));
  EXPECT_TRUE(Is(ring.Remove(key->PublicBlob()).error(), kErrLocked));
  EXPECT_TRUE(Is(ring.RemoveAll().error(), kErrLocked));
  EXPECT_TRUE(Is(ring.Lock("secret").error(), kErrLocked));
  EXPECT_TRUE(Is(ring.AddSigner(key, "", "k", 0).error(), kErrLocked));
  Status wrong = ring.Unlock("secreT");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "agent: incorrect passphrase");
  EXPECT_FALSE(ring.Unlock("secret-longer"));
  ASSERT_TRUE(ring.Unlock("secret"));
  EXPECT_EQ(ring.List()->size(), 1u);
  EXPECT_EQ(ring.Unlock("secret").error().Text(), "agent: not locked");
}

// An agent whose every answer is scripted, recording what it was asked.
class Recorder : public Agent {
 public:
  std::vector<std::string> calls;
  Status next = Ok();
  Result<std::vector<Identity>> List() override {
    calls.push_back("list");
    if (!next) return Fail(next.error());
    return std::vector<Identity>{{Writer().String("ssh-foo").Take(), "c"}};
  }
  Result<std::string> Sign(std::string_view blob, std::string_view data,
                           uint32_t flags) override {
    calls.push_back("sign " + std::string(data) + " " + std::to_string(flags));
    if (!next) return Fail(next.error());
    return std::string(blob) + "sig";
  }
  Status Add(const AddedKey& key) override {
    calls.push_back("add " + key.key_type + " " + key.comment + " " +
                    std::to_string(key.lifetime) + (key.confirm ? " confirm" : ""));
    for (const auto& [name, data] : key.extensions) calls.back() += " " + name;
    added = key.message;
    return next;
  }
  Status Remove(std::string_view) override {
    calls.push_back("remove");
    return next;
  }
  Status RemoveAll() override {
    calls.push_back("removeall");
    return next;
  }
  Status Lock(std::string_view p) override {
    calls.push_back("lock " + std::string(p));
    return next;
  }
  Status Unlock(std::string_view p) override {
    calls.push_back("unlock " + std::string(p));
    return next;
  }
  Result<std::string> Extension(std::string_view type,
                                std::string_view contents) override {
    calls.push_back("ext " + std::string(type) + " " + std::string(contents));
    if (type == "unsupported") return Fail(Error::From(kErrExtensionUnsupported));
    if (type == "broken") return Failf("broken");
    return Msg(kAgentSuccess) + "answer";
  }
  std::string added;
};

TEST(AgentCodecTest, RequestsAndAnswers) {
  std::string ed_add = Writer()
                           .U8(kAddIdConstrained)
                           .String("ssh-ed25519")
                           .String(std::string(32, 'p'))
                           .String(std::string(64, 's'))
                           .String("comment")
                           .U8(kConstrainLifetime)
                           .U32(3)
                           .U8(kConstrainConfirm)
                           .U8(kConstrainExtension)
                           .String("restrict-destination-v00@openssh.com")
                           .String("data")
                           .Take();
  struct Case {
    std::string request;
    std::string answer;
    std::string call;  // "" for none
    bool fail = false;
  };
  const std::string blob = Writer().String("ssh-foo").Take();
  const Case cases[] = {
      {Msg(kRequestIdentities),
       Writer().U8(kIdentitiesAnswer).U32(1).String(blob).String("c").Take(),
       "list"},
      {Msg(kRequestIdentities), Msg(kAgentFailure), "list", true},
      {Writer().U8(kSignRequest).String("k").String("data").U32(4).Take(),
       Writer().U8(kSignResponse).String("ksig").Take(), "sign data 4"},
      {Writer().U8(kSignRequest).String("k").String("data").Take(),
       Msg(kAgentFailure), ""},
      {ed_add, Msg(kAgentSuccess),
       "add ssh-ed25519 comment 3 confirm restrict-destination-v00@openssh.com"},
      {ed_add + "x", Msg(kAgentFailure), ""},
      {Writer().U8(kAddIdentity).String("sk-unknown").String("whatever").Take(),
       Msg(kAgentSuccess), "add sk-unknown  0"},
      {Writer().U8(kRemoveIdentity).String("k").Take(), Msg(kAgentSuccess),
       "remove"},
      {Writer().U8(kRemoveIdentity).String("k").Take(), Msg(kAgentFailure),
       "remove", true},
      {Msg(kRemoveAllIdentities), Msg(kAgentSuccess), "removeall"},
      {Writer().U8(kLock).String("pw").Take(), Msg(kAgentSuccess), "lock pw"},
      {Writer().U8(kUnlock).String("pw").Take(), Msg(kAgentSuccess), "unlock pw"},
      {Writer().U8(kExtension).String("query").Raw("xyz").Take(),
       Msg(kAgentSuccess) + "answer", "ext query xyz"},
      {Writer().U8(kExtension).String("unsupported").Take(), Msg(kAgentFailure),
       "ext unsupported "},
      {Writer().U8(kExtension).String("broken").Take(), Msg(kExtensionFailure),
       "ext broken "},
      {Msg(99), Msg(kAgentFailure), ""},
      {"", Msg(kAgentFailure), ""},
  };
  for (const Case& c : cases) {
    Recorder agent;
    if (c.fail) agent.next = Failf("no");
    EXPECT_EQ(HandleRequest(agent, c.request), c.answer) << c.call;
    if (c.call.empty()) {
      EXPECT_TRUE(agent.calls.empty()) << c.request.size();
    } else {
      EXPECT_THAT(agent.calls, ElementsAre(c.call));
    }
  }
  // An add keeps the request byte for byte.
  Recorder agent;
  HandleRequest(agent, ed_add);
  EXPECT_EQ(agent.added, ed_add);
}

TEST(AgentClientTest, TalksToTheServerLoop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  Keyring ring(clock);
  std::shared_ptr<Signer> key = P256Signer();
  ASSERT_TRUE(ring.AddSigner(key, "", "k", 0));
  Status served;
  std::thread server([&] { served = ServeAgent(fds[1], Context::Background(), ring); });
  {
    AgentClient client(fds[0], Context::Background());
    Result<std::vector<Identity>> ids = client.List();
    ASSERT_TRUE(ids) << ids.error().Text();
    ASSERT_EQ(ids->size(), 1u);
    Result<std::string> sig = client.Sign(key->PublicBlob(), "data", 0);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Verify(*ParsePublicKey(key->PublicBlob()), "data", *sig));
    EXPECT_TRUE(Is(client.Sign("other", "d", 0).error(), kErrAgentFailure));
    EXPECT_TRUE(client.Lock("p"));
    EXPECT_TRUE(client.List()->empty());
    EXPECT_FALSE(client.Unlock("q"));
    EXPECT_TRUE(client.Unlock("p"));
    EXPECT_TRUE(Is(client.Extension("e", "").error(), kErrExtensionUnsupported));
  }
  ::shutdown(fds[0], SHUT_WR);
  server.join();
  EXPECT_TRUE(Is(served.error(), kErrEndOfStream));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(AgentClientTest, OversizedAndEmptyMessagesEndTheConnection) {
  for (std::string header : {std::string("\0\x04\0\x01", 4),
                             std::string("\xff\xff\xff\xff", 4),
                             std::string("\0\0\0\0", 4)}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Recorder agent;
    ASSERT_EQ(::write(fds[0], header.data(), header.size()), 4);
    Status served = ServeAgent(fds[1], Context::Background(), agent);
    ASSERT_FALSE(served);
    EXPECT_FALSE(Is(served.error(), kErrEndOfStream));
    EXPECT_TRUE(agent.calls.empty());
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // A message cut short by the peer is not a clean end.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Recorder agent;
  ASSERT_EQ(::write(fds[0], "\0\0\0\x05\x0b", 5), 5);
  ::shutdown(fds[0], SHUT_WR);
  Status served = ServeAgent(fds[1], Context::Background(), agent);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Text(), "unexpected EOF");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(AgentClientTest, AnEndedContextEndsTheWait) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  AgentClient client(fds[0], ctx);
  Result<std::vector<Identity>> ids = client.List();  // nobody answers
  ASSERT_FALSE(ids);
  EXPECT_TRUE(Is(ids.error(), kErrDeadlineExceeded));
  cancel();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qo::ssh
