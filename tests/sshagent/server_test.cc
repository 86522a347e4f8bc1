#include "sshagent/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "crypto/nist.h"
#include "ssh/cert.h"
#include "ssh/keyring.h"
#include "ssh/signature.h"
#include "ssh/support/shell.h"
#include "ssh/wire.h"

namespace qo::sshagent {
namespace {

using ssh::Writer;
using sshtest::Quote;
using sshtest::Sh;
using sshtest::TempDir;
using ::testing::HasSubstr;

std::string Msg(uint8_t number) { return std::string(1, static_cast<char>(number)); }

std::shared_ptr<ssh::Signer> P256Signer() {
  return *ssh::NewPkeySigner(
      *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
}

// A user certificate of the signer's key, signed by `ca`.
std::string CertOf(ssh::Signer& key, ssh::Signer& ca,
                   const std::string& principal) {
  ssh::Certificate cert;
  cert.type = ssh::CertTypeFor(ssh::BlobType(key.PublicBlob()));
  cert.nonce = std::string(16, 'n');
  cert.key = *ssh::ParsePublicKey(key.PublicBlob());
  cert.key_id = "test";
  cert.principals = {principal};
  cert.valid_after = 0;
  cert.valid_before = ssh::kCertForever;
  cert.extensions = {{"permit-pty", ""}};
  cert.signature_key = ca.PublicBlob();
  cert.signature = *ca.Sign(ssh::CertSignedPart(cert), 0);
  ssh::EncodeCertificate(cert);
  return cert.blob;
}

// A scripted upstream agent.
class Upstream : public ssh::Agent {
 public:
  std::vector<std::string> calls;
  bool refuse_lock = false;
  Result<std::vector<ssh::Identity>> List() override {
    calls.push_back("list");
    return std::vector<ssh::Identity>{{Writer().String("ssh-up").Take(), "up"}};
  }
  Result<std::string> Sign(std::string_view, std::string_view,
                           uint32_t) override {
    calls.push_back("sign");
    return Writer().String("ssh-up").String("sig").Take();
  }
  Status Add(const ssh::AddedKey& key) override {
    calls.push_back("add");
    added = key.message;
    return Ok();
  }
  Status Remove(std::string_view) override {
    calls.push_back("remove");
    return Ok();
  }
  Status RemoveAll() override {
    calls.push_back("removeall");
    return Ok();
  }
  Status Lock(std::string_view) override {
    calls.push_back("lock");
    if (refuse_lock) return Failf("no");
    return Ok();
  }
  Status Unlock(std::string_view) override {
    calls.push_back("unlock");
    return Ok();
  }
  Result<std::string> Extension(std::string_view type,
                                std::string_view) override {
    calls.push_back("ext " + std::string(type));
    if (type == "unsupported") {
      return Fail(Error::From(ssh::kErrExtensionUnsupported));
    }
    if (type == "broken") return Failf("broken");
    return Msg(ssh::kAgentSuccess) + "fine";
  }
  std::string added;
};

// A proxy on one end of a socket pair, with a dialler that hands out
// connections to `upstream` (when set) and records its calls.
class ProxyFixture {
 public:
  ProxyFixture(std::string upstream_path, Upstream* upstream, bool refuse = false)
      : clock_(Time(std::chrono::seconds(1'800'000'000))),
        ring_(std::make_shared<ssh::Keyring>(clock_)),
        server_(ring_, logging::NewDaemon(log_, logging::Level::kDebug),
                [this, upstream, refuse](const Context& ctx,
                                         std::string_view) -> Result<localsock::Fd> {
                  ++dials_;
                  if (std::optional<SteadyTime> d = ctx.Deadline()) {
                    dial_window_ = *d - std::chrono::steady_clock::now();
                  }
                  if (refuse || !upstream) return Failf("connection refused");
                  int fds[2];
                  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
                  upstream_fds_.push_back(fds[1]);
                  upstream_threads_.emplace_back([upstream, fd = fds[1]] {
                    (void)ssh::ServeAgent(fd, Context::Background(), *upstream);
                  });
                  return localsock::Fd(fds[0]);
                }) {
    server_.SetSocket("/run/qo/ssh-agent.sock");
    server_.SetUpstream(std::move(upstream_path));
    own_ = P256Signer();
    ca_ = P256Signer();
    cert_ = CertOf(*own_, *ca_, "dev@example.test");
    EXPECT_TRUE(ring_->AddSigner(own_, cert_, "qo v/demo/dev", 0));
  }

  ~ProxyFixture() {
    for (auto& c : conns_) c.Close();
    for (auto& t : conn_threads_) t.join();
    for (int fd : upstream_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : upstream_threads_) t.join();
    for (int fd : upstream_fds_) ::close(fd);
  }

  // A client connection served by the proxy.
  struct Client {
    int fd = -1;
    std::unique_ptr<ssh::AgentClient> client;
    std::string Ask(const std::string& request) {
      Result<std::string> answer = client->Call(request);
      EXPECT_TRUE(answer) << answer.error().Text();
      return answer ? *answer : "";
    }
    void Close() {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR), ::close(fd);
      fd = -1;
    }
  };
  Client& Connect() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    conn_threads_.emplace_back([this, fd = fds[1]] {
      server_.ServeConn(Context::Background(), localsock::Fd(fd));
    });
    conns_.push_back(Client{fds[0], std::make_unique<ssh::AgentClient>(
                                        fds[0], Context::Background())});
    return conns_.back();
  }

  std::shared_ptr<StringWriter> log_ = std::make_shared<StringWriter>();
  FakeClock clock_;
  std::shared_ptr<ssh::Keyring> ring_;
  Server server_;
  std::shared_ptr<ssh::Signer> own_, ca_;
  std::string cert_;
  std::atomic<int> dials_{0};
  Duration dial_window_{};

 private:
  std::list<Client> conns_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> upstream_fds_;
  std::vector<std::thread> upstream_threads_;
};

std::string SignOf(const std::string& blob) {
  return Writer().U8(ssh::kSignRequest).String(blob).String("data").U32(0).Take();
}

const std::string kAdd = Writer()
                             .U8(ssh::kAddIdConstrained)
                             .String("ssh-ed25519")
                             .String(std::string(32, 'p'))
                             .String(std::string(64, 's'))
                             .String("k2")
                             .U8(ssh::kConstrainLifetime)
                             .U32(3)
                             .U8(ssh::kConstrainExtension)
                             .String("restrict-destination-v00@openssh.com")
                             .String("hops")
                             .Take();

TEST(ProxyTest, WithoutAnUpstream) {
  ProxyFixture f("", nullptr);
  auto& c = f.Connect();
  std::string listed = c.Ask(Msg(ssh::kRequestIdentities));
  EXPECT_EQ(listed, Writer()
                        .U8(ssh::kIdentitiesAnswer)
                        .U32(1)
                        .String(f.cert_)
                        .String("qo v/demo/dev")
                        .Take());
  // Our certificate signs; another key, an add and a removal of another key
  // have nowhere to go; extensions are unsupported.
  std::string signed_ = c.Ask(SignOf(f.cert_));
  EXPECT_EQ(signed_[0], ssh::kSignResponse);
  EXPECT_EQ(c.Ask(SignOf("other")), Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(kAdd), Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kRemoveIdentity).String("other").Take()),
            Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kExtension).String("query").Take()),
            Msg(ssh::kAgentFailure));
  // Our own certificate cannot be removed; it stays listed.
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kRemoveIdentity).String(f.cert_).Take()),
            Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)), listed);
  // Lock, unlock and remove-all work on the own keyring alone.
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kLock).String("pw").Take()),
            Msg(ssh::kAgentSuccess));
  EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)),
            Writer().U8(ssh::kIdentitiesAnswer).U32(0).Take());
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kUnlock).String("pw").Take()),
            Msg(ssh::kAgentSuccess));
  EXPECT_EQ(c.Ask(Msg(ssh::kRemoveAllIdentities)), Msg(ssh::kAgentSuccess));
  EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)),
            Writer().U8(ssh::kIdentitiesAnswer).U32(0).Take());
  EXPECT_EQ(f.dials_, 0);
}

TEST(ProxyTest, WithAnUpstream) {
  Upstream up;
  ProxyFixture f("/run/user/up.sock", &up);
  auto& c = f.Connect();
  std::string listed = c.Ask(Msg(ssh::kRequestIdentities));
  EXPECT_EQ(listed, Writer()
                        .U8(ssh::kIdentitiesAnswer)
                        .U32(2)
                        .String(f.cert_)
                        .String("qo v/demo/dev")
                        .String(Writer().String("ssh-up").Take())
                        .String("up")
                        .Take());
  EXPECT_EQ(c.Ask(SignOf(f.cert_))[0], ssh::kSignResponse);
  EXPECT_EQ(c.Ask(SignOf("other")),
            Writer().U8(ssh::kSignResponse)
                .String(Writer().String("ssh-up").String("sig").Take())
                .Take());
  EXPECT_EQ(c.Ask(kAdd), Msg(ssh::kAgentSuccess));
  EXPECT_EQ(up.added, kAdd);  // byte for byte, constraints included
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kRemoveIdentity).String(f.cert_).Take()),
            Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kRemoveIdentity).String("other").Take()),
            Msg(ssh::kAgentSuccess));
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kExtension).String("query").Take()),
            Msg(ssh::kAgentSuccess) + "fine");
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kExtension).String("unsupported").Take()),
            Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kExtension).String("broken").Take()),
            Msg(ssh::kExtensionFailure));
  EXPECT_EQ(c.Ask(Msg(ssh::kRemoveAllIdentities)), Msg(ssh::kAgentSuccess));
  EXPECT_THAT(up.calls,
              ::testing::ElementsAre("list", "sign", "add", "remove",
                                     "ext query", "ext unsupported",
                                     "ext broken", "removeall"));
  // One dial for the whole connection, within 2 s.
  EXPECT_EQ(f.dials_, 1);
  EXPECT_GT(f.dial_window_, std::chrono::milliseconds(1500));
  EXPECT_LE(f.dial_window_, std::chrono::seconds(2));
  // Another connection dials again.
  f.Connect().Ask(Msg(ssh::kRequestIdentities));
  EXPECT_EQ(f.dials_, 2);
}

TEST(ProxyTest, ARefusedUpstreamLockLeavesTheOwnKeyringUnlocked) {
  Upstream up;
  up.refuse_lock = true;
  ProxyFixture f("/run/user/up.sock", &up);
  auto& c = f.Connect();
  EXPECT_EQ(c.Ask(Writer().U8(ssh::kLock).String("pw").Take()),
            Msg(ssh::kAgentFailure));
  Result<std::vector<ssh::Identity>> own = f.ring_->List();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 1u);
  EXPECT_FALSE(f.ring_->Unlock("pw"));  // not locked
}

TEST(ProxyTest, AnUpstreamThatDoesNotAnswerIsTriedOncePerConnection) {
  ProxyFixture f("/run/user/up.sock", nullptr, /*refuse=*/true);
  auto& c = f.Connect();
  // Listings still answer with our identities.
  EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)).substr(0, 5),
            Writer().U8(ssh::kIdentitiesAnswer).U32(1).Take());
  EXPECT_EQ(c.Ask(SignOf("other")), Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(kAdd), Msg(ssh::kAgentFailure));
  EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)).substr(0, 5),
            Writer().U8(ssh::kIdentitiesAnswer).U32(1).Take());
  EXPECT_EQ(f.dials_, 1);
  EXPECT_THAT(f.log_->str(), HasSubstr("the upstream agent does not answer"));
}

TEST(ProxyTest, AnUpstreamNamingTheOwnSocketIsNeverDialled) {
  for (std::string self : {"/run/qo/./ssh-agent.sock", "/RUN/qo/ssh-agent.sock",
                           "/run/qo//ssh-agent.sock"}) {
    Upstream up;
    ProxyFixture f(self, &up);
    auto& c = f.Connect();
    EXPECT_EQ(c.Ask(Msg(ssh::kRequestIdentities)).substr(0, 5),
              Writer().U8(ssh::kIdentitiesAnswer).U32(1).Take());
    EXPECT_EQ(c.Ask(kAdd), Msg(ssh::kAgentFailure));
    EXPECT_EQ(f.dials_, 0) << self;
    EXPECT_THAT(f.log_->str(),
                HasSubstr("ignoring the upstream agent: it is the qo agent itself"));
  }
}

// The front end on a real socket, with OpenSSH's tools as its clients and a
// real ssh-agent as its upstream.
class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshtest::Have("ssh-agent") && sshtest::Have("ssh-add") &&
                sshtest::Have("ssh-keygen"));
    socket_ = tmp_ / "qo-agent.sock";
    Result<localsock::Fd> listener = localsock::Listen(socket_);
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    ring_ = std::make_shared<ssh::Keyring>(Clock::Real());
    server_ = std::make_unique<Server>(ring_, logging::Discard());
    server_->SetSocket(socket_);
    std::tie(ctx_, stop_) = WithCancel(Context::Background());
    serving_ = std::thread([this] {
      served_ = server_->Serve(ctx_, listener_.get());
    });
  }
  void TearDown() override {
    stop_();
    serving_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
    sshtest::Stop(upstream_pid_);
  }

  void StartUpstream() {
    upstream_ = tmp_ / "upstream.sock";
    upstream_pid_ = sshtest::Spawn("ssh-agent -D -a " + Quote(upstream_));
    ASSERT_TRUE(sshtest::WaitForPath(upstream_));
    server_->SetUpstream(upstream_);
  }

  sshtest::ShellResult Agent(const std::string& command) {
    return Sh("SSH_AUTH_SOCK=" + Quote(socket_) + " " + command + " 2>&1");
  }
  sshtest::ShellResult Up(const std::string& command) {
    return Sh("SSH_AUTH_SOCK=" + Quote(upstream_) + " " + command + " 2>&1");
  }

  // Our certificate, from a CA made by ssh-keygen, in the keyring.
  void ServeCert() {
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + Quote(tmp_ / "ca"))
                  .exit_code,
              0);
    std::shared_ptr<ssh::Signer> key = P256Signer();
    sshtest::WriteFile(tmp_ / "key.pub",
                       ssh::AuthorizedKeyLine(key->PublicBlob(), "k") + "\n");
    ASSERT_EQ(Sh("ssh-keygen -q -s " + Quote(tmp_ / "ca") +
                 " -I qo -n dev@example.test " + Quote(tmp_ / "key.pub"))
                  .exit_code,
              0);
    Result<ssh::AuthorizedKey> cert =
        ssh::ParseAuthorizedKey(sshtest::ReadFile(tmp_ / "key-cert.pub"));
    ASSERT_TRUE(cert);
    cert_ = cert->blob;
    ASSERT_TRUE(ring_->AddSigner(key, cert_, "qo v/demo/dev", 0));
  }

  TempDir tmp_;
  std::string socket_, upstream_, cert_;
  localsock::Fd listener_;
  std::shared_ptr<ssh::Keyring> ring_;
  std::unique_ptr<Server> server_;
  Context ctx_;
  CancelFunc stop_;
  std::thread serving_;
  Status served_;
  int upstream_pid_ = -1;
};

TEST_F(RealToolsTest, SshAddAndSshKeygenThroughOurAgent) {
  sshtest::ShellResult listed = Agent("ssh-add -l");
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_THAT(listed.output, HasSubstr("The agent has no identities."));
  ServeCert();
  listed = Agent("ssh-add -L");
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_EQ(listed.output, ssh::AuthorizedKeyLine(cert_, "qo v/demo/dev") + "\n");
  sshtest::WriteFile(tmp_ / "cert.pub", listed.output);
  sshtest::ShellResult fp = Agent("ssh-add -l");
  // ssh-add names a certificate by its certified key.
  EXPECT_THAT(fp.output,
              HasSubstr(ssh::Fingerprint(ssh::ParseCertificate(cert_)->key.blob)));
  // A signature made through the agent verifies under the CA.
  sshtest::WriteFile(tmp_ / "file", "signed data\n");
  sshtest::ShellResult sig = Agent("ssh-keygen -Y sign -n file -f " +
                                   Quote(tmp_ / "cert.pub") + " " +
                                   Quote(tmp_ / "file"));
  ASSERT_EQ(sig.exit_code, 0) << sig.output;
  sshtest::WriteFile(tmp_ / "allowed",
                     "dev@example.test cert-authority " +
                         sshtest::ReadFile(tmp_ / "ca.pub"));
  sshtest::ShellResult verified = Sh(
      "ssh-keygen -Y verify -n file -f " + Quote(tmp_ / "allowed") +
      " -I dev@example.test -s " + Quote(tmp_ / "file.sig") + " < " +
      Quote(tmp_ / "file") + " 2>&1");
  EXPECT_EQ(verified.exit_code, 0) << verified.output;
  EXPECT_THAT(verified.output,
              HasSubstr("Good \"file\" signature for dev@example.test"));
  // Removing our certificate is refused; it stays.
  EXPECT_NE(Agent("ssh-add -d " + Quote(tmp_ / "cert.pub")).exit_code, 0);
  EXPECT_EQ(Agent("ssh-add -L").output, listed.output);
}

TEST_F(RealToolsTest, AnUpstreamSshAgentBehindOurs) {
  StartUpstream();
  ServeCert();
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C k2 -f " + Quote(tmp_ / "k2"))
                .exit_code,
            0);
  // An add lands upstream, with its lifetime and a constraint extension.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + Quote(tmp_ / "hostkey"))
                .exit_code,
            0);
  sshtest::WriteFile(tmp_ / "kh",
                     "127.0.0.1 " + sshtest::ReadFile(tmp_ / "hostkey.pub"));
  sshtest::ShellResult added = Agent("ssh-add -t 3 -H " + Quote(tmp_ / "kh") +
                                     " -h 127.0.0.1 " + Quote(tmp_ / "k2"));
  ASSERT_EQ(added.exit_code, 0) << added.output;
  std::string k2 = sshtest::ReadFile(tmp_ / "k2.pub");
  k2 = k2.substr(0, k2.rfind(' '));
  EXPECT_THAT(Up("ssh-add -L").output, HasSubstr(k2));
  sshtest::ShellResult both = Agent("ssh-add -L");
  ASSERT_EQ(both.exit_code, 0);
  // Ours first, then upstream's.
  EXPECT_EQ(both.output.find(ssh::AuthorizedKeyLine(cert_)), 0u);
  EXPECT_NE(both.output.find(k2), std::string::npos);
  // Removing k2 removes it upstream.
  EXPECT_EQ(Agent("ssh-add -d " + Quote(tmp_ / "k2.pub")).exit_code, 0);
  EXPECT_THAT(Up("ssh-add -L").output, HasSubstr("no identities"));
  // Signing with an upstream key goes through (one without a destination
  // constraint, which ssh-agent keeps for logins).
  ASSERT_EQ(Agent("ssh-add " + Quote(tmp_ / "k2")).exit_code, 0);
  sshtest::WriteFile(tmp_ / "file", "x");
  sshtest::ShellResult signed_ = Agent("ssh-keygen -Y sign -n file -f " +
                                       Quote(tmp_ / "k2.pub") + " " +
                                       Quote(tmp_ / "file"));
  EXPECT_EQ(signed_.exit_code, 0) << signed_.output;
  EXPECT_EQ(Agent("ssh-add -d " + Quote(tmp_ / "k2.pub")).exit_code, 0);
  // Lock and unlock both; remove all empties both.
  ASSERT_EQ(Up("ssh-add " + Quote(tmp_ / "k2")).exit_code, 0);
  sshtest::WriteFile(tmp_ / "pass", "#!/bin/sh\necho pw\n");
  Sh("chmod +x " + Quote(tmp_ / "pass"));
  std::string askpass = "SSH_ASKPASS=" + Quote(tmp_ / "pass") +
                        " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
  ASSERT_EQ(Agent(askpass + "ssh-add -x").exit_code, 0);
  EXPECT_EQ(Agent("ssh-add -L").exit_code, 1);
  EXPECT_EQ(Up("ssh-add -L").exit_code, 1);
  ASSERT_EQ(Agent(askpass + "ssh-add -X").exit_code, 0);
  EXPECT_THAT(Agent("ssh-add -L").output, HasSubstr(k2));
  EXPECT_EQ(Agent("ssh-add -D").exit_code, 0);
  EXPECT_EQ(Agent("ssh-add -L").exit_code, 1);
  EXPECT_EQ(Up("ssh-add -L").exit_code, 1);
}

TEST_F(RealToolsTest, AnAddedKeyWithALifetimeEndsUpstream) {
  StartUpstream();
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C k2 -f " + Quote(tmp_ / "k2"))
                .exit_code,
            0);
  ASSERT_EQ(Agent("ssh-add -t 1 " + Quote(tmp_ / "k2")).exit_code, 0);
  EXPECT_EQ(Agent("ssh-add -l").exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Agent("ssh-add -l").exit_code, 1);
}

TEST_F(RealToolsTest, ManyClientsAtOnce) {
  ServeCert();
  sshtest::ShellResult all = Sh(
      "for i in $(seq 200); do (SSH_AUTH_SOCK=" + Quote(socket_) +
      " ssh-add -l | grep -q ECDSA-CERT || echo failed) & done; wait");
  EXPECT_EQ(all.output, "");
}

}  // namespace
}  // namespace qo::sshagent
