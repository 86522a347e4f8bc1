#include "sshagent/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon/localsock.h"
#include "ssh/support/shell.h"

namespace qo::sshagent {
namespace {

using ::qo::sshtest::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Frame(const std::string& body) {
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

std::string U32(uint32_t n) { return Frame(std::string(n, 'x')).substr(0, 4); }
std::string Str(const std::string& s) { return U32(s.size()) + s; }

// A server that takes one connection, reads the request, answers with
// `answer` (possibly nothing) and then closes the connection, or with `hold`
// keeps it open until the server is dropped.
class FakeAgent {
 public:
  FakeAgent(const std::string& path, std::string answer, bool hold = true)
      : answer_(std::move(answer)), hold_(hold) {
    Result<localsock::Fd> listener = localsock::Listen(path);
    EXPECT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeAgent() {
    done_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string request() const { return request_; }

 private:
  void Serve() {
    int conn = ::accept(listener_.get(), nullptr, nullptr);
    if (conn < 0) return;
    char buffer[64];
    ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n > 0) request_.assign(buffer, static_cast<size_t>(n));
    if (!answer_.empty()) {
      (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
    while (hold_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(conn);
  }

  std::string answer_;
  bool hold_;
  localsock::Fd listener_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string request_;
};

const std::string kKey = Str(Str("ssh-ed25519") + Str(std::string(32, 'k')));

TEST(ProbeTest, WellFormedListingsFromAFakeAgent) {
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", "\x0c" + U32(0)},
      {"one", "\x0c" + U32(1) + kKey + Str("ana@host")},
      {"two", "\x0c" + U32(2) + kKey + Str("") + kKey + Str("c")},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    FakeAgent agent(tmp / "agent.sock", Frame(c.body));
    Status probed = Probe(Context::Background(), tmp / "agent.sock");
    EXPECT_TRUE(probed) << c.name << ": " << probed.error().Text();
    EXPECT_EQ(agent.request(), std::string("\0\0\0\x01\x0b", 5));
  }
}

TEST(ProbeTest, BadAnswersFail) {
  struct Case {
    std::string name;
    std::string answer;
    std::string cause;
  };
  const Case cases[] = {
      {"failure", Frame("\x05"), "the agent refused to list its keys"},
      {"other type", Frame("\x06"),
       "unexpected answer of type 6 to a key listing"},
      {"empty frame", Frame(""), "empty answer"},
      {"huge frame", "\xff\xff\xff\xff\x0c",
       "the answer is 4294967295 bytes, more than 262144"},
      {"no count", Frame(std::string("\x0c\x00\x00", 3)),
       "malformed key listing"},
      {"count too big", Frame("\x0c" + U32(1000000) + kKey + Str("c")),
       "malformed key listing: 1000000 keys in"},
      {"cut short", Frame("\x0c" + U32(2) + kKey + Str("c") + U32(900) + "xx"),
       "malformed key listing: key 2 is cut short"},
      {"no format", Frame("\x0c" + U32(1) + Str("") + Str("c")),
       "malformed key listing: key 1 has no format"},
      {"trailing", Frame("\x0c" + U32(1) + kKey + Str("c") + "zz"),
       "malformed key listing: 2 bytes after the keys"},
      {"short body", U32(40) + "\x0c", "the agent closed the connection"},
      {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", "the answer is"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string path = tmp / "agent.sock";
    FakeAgent agent(path, c.answer, /*hold=*/false);
    Status probed = Probe(Context::Background(), path);
    ASSERT_FALSE(probed) << c.name;
    EXPECT_THAT(probed.error().Text(),
                StartsWith("listing keys through " + path + ": "))
        << c.name;
    EXPECT_THAT(probed.error().Text(), HasSubstr(c.cause)) << c.name;
  }
}

TEST(ProbeTest, ASilentAgentFailsAtTheDeadline) {
  TempDir tmp;
  std::string path = tmp / "agent.sock";
  FakeAgent agent(path, "");
  // The caller's shorter deadline ends the wait.
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Status probed = Probe(ctx, path);
  ASSERT_FALSE(probed);
  EXPECT_TRUE(Is(probed.error(), kErrDeadlineExceeded));
  EXPECT_EQ(probed.error().Text(), "listing keys through " + path +
                                       ": reading the answer: context "
                                       "deadline exceeded");
  // Without one, the probe's own 2 s limit does.
  FakeAgent again(tmp / "b.sock", "");
  probed = Probe(Context::Background(), tmp / "b.sock");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(Is(probed.error(), kErrDeadlineExceeded));
}

TEST(ProbeTest, ACancelledCallerEndsTheWait) {
  TempDir tmp;
  FakeAgent agent(tmp / "agent.sock", "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  Status probed = Probe(ctx, tmp / "agent.sock");
  canceller.join();
  ASSERT_FALSE(probed);
  EXPECT_TRUE(Is(probed.error(), kErrCanceled));
}

TEST(ProbeTest, NothingListening) {
  TempDir tmp;
  // No file at all.
  Status probed = Probe(Context::Background(), tmp / "none.sock");
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Text(), "dial unix " + (tmp / "none.sock") +
                                       ": no such file or directory");
  EXPECT_TRUE(localsock::NotServed(probed.error()));

  // A socket file whose server has gone.
  {
    Result<localsock::Fd> listener = localsock::Listen(tmp / "stale.sock");
    ASSERT_TRUE(listener);
  }
  probed = Probe(Context::Background(), tmp / "stale.sock");
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().Text(), StartsWith("dial unix "));
  EXPECT_TRUE(localsock::NotServed(probed.error()));
}

class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup installs openssh-client.
    ASSERT_TRUE(sshtest::Have("ssh-agent") && sshtest::Have("ssh-add"));
    socket_ = tmp_ / "agent.sock";
    pid_ = sshtest::Spawn("ssh-agent -D -a " + sshtest::Quote(socket_));
    ASSERT_TRUE(sshtest::WaitForPath(socket_));
  }
  void TearDown() override { sshtest::Stop(pid_); }

  TempDir tmp_;
  std::string socket_;
  int pid_ = -1;
};

TEST_F(RealAgentTest, EmptyThenWithKeys) {
  Status probed = Probe(Context::Background(), socket_);
  ASSERT_TRUE(probed) << probed.error().Text();

  std::string env = "SSH_AUTH_SOCK=" + sshtest::Quote(socket_) + " ";
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::string key = tmp_ / (std::string("id_") + type);
    ASSERT_EQ(sshtest::Sh(std::string("ssh-keygen -q -t ") + type +
                          " -N '' -C 'probe test' -f " + sshtest::Quote(key))
                  .exit_code,
              0);
    sshtest::ShellResult added =
        sshtest::Sh(env + "ssh-add " + sshtest::Quote(key) + " 2>&1");
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  sshtest::ShellResult listed = sshtest::Sh(env + "ssh-add -l");
  ASSERT_EQ(listed.exit_code, 0);
  probed = Probe(Context::Background(), socket_);
  EXPECT_TRUE(probed) << probed.error().Text();
}

}  // namespace
}  // namespace qo::sshagent
