// The launcher's status exchange against a stand-in daemon on a socket: a
// plain answer is read; every other answer, and no daemon at all, leaves the
// command to the core.
#include "launcher/daemon_status.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/localsock.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"

namespace qo::launcher {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

// Serves one connection: reads the request's head, sends `answer`, and
// closes the connection unless told to keep it open.
class OneAnswer {
 public:
  OneAnswer(const std::string& path, std::string answer, bool keep_open)
      : listener_(*localsock::Listen(path)) {
    thread_ = std::thread([this, answer = std::move(answer), keep_open] {
      int conn = ::accept(listener_.get(), nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (keep_open) {
        // Until the client is done with it.
        while (::recv(conn, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(conn);
    });
  }
  ~OneAnswer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& request() const { return request_; }

 private:
  localsock::Fd listener_;
  std::thread thread_;
  std::string request_;
};

std::string Answer(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class DaemonStatusExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qo-launcher-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    paths_.api_socket = dir_ + "/api.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  scope::Paths paths_;
};

TEST_F(DaemonStatusExchange, ReadsAPlainAnswer) {
  v1::StatusResponse status;
  status.set_version("1.0");
  status.set_pid(77);
  status.add_front_ends()->set_name("mcp");
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n";
  for (bool keep_open : {false, true}) {
    OneAnswer server(paths_.api_socket, Answer(ok, status.SerializeAsString()),
                     keep_open);
    auto started = std::chrono::steady_clock::now();
    std::optional<commands::DaemonStatusView> view =
        AskDaemonStatus(Context::Background(), paths_);
    ASSERT_TRUE(view.has_value()) << keep_open;
    EXPECT_EQ(view->pid, 77);
    ASSERT_EQ(view->front_ends.size(), 1u);
    // A whole answer ends the read, closed or not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (!keep_open) {
      EXPECT_TRUE(server.request().starts_with(
          "POST /dadovizorevorire.qodaemon.v1.DaemonService/Status HTTP/1.1\r\n"));
      EXPECT_NE(server.request().find("\r\nContent-Type: application/proto\r\n"),
                std::string::npos);
      EXPECT_NE(server.request().find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
}

TEST_F(DaemonStatusExchange, LeavesEveryOtherAnswerToTheCore) {
  v1::StatusResponse status;
  status.set_version("1.0");
  const std::string body = status.SerializeAsString();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n";
  struct Case {
    const char* what;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an error status",
       Answer("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n",
              R"({"code":"unavailable"})")},
      {"busy", Answer("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n", "")},
      {"another type", Answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "{}")},
      {"no type", Answer("HTTP/1.1 200 OK\r\n", body)},
      {"a compressed body",
       Answer(ok + "Content-Encoding: gzip\r\n", body)},
      {"a chunked body", ok + "Transfer-Encoding: chunked\r\n\r\n" +
                             "2\r\n\x0a\x00\r\n0\r\n\r\n"},
      {"no length", ok + "\r\n" + body},
      {"a body shorter than its length",
       ok + "Content-Length: 50\r\n\r\n" + body},
      {"a body longer than its length",
       ok + "Content-Length: 1\r\n\r\n" + body},
      {"two lengths",
       ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n" + body},
      {"a header line without a colon", Answer(ok + "nonsense\r\n", body)},
      {"a field the reader does not know", Answer(ok, body + "\x40\x01")},
      {"no head at all", "garbage"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    OneAnswer server(paths_.api_socket, c.answer, false);
    EXPECT_FALSE(AskDaemonStatus(Context::Background(), paths_).has_value()) << c.what;
  }
}

// A socket that another account serves is never sent the request.
TEST_F(DaemonStatusExchange, RefusesASocketOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another account";
  ::chmod(dir_.c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    Result<localsock::Fd> listener = localsock::Listen(paths_.api_socket);
    if (!listener) ::_exit(3);
    ::chmod(paths_.api_socket.c_str(), 0666);
    (void)!::write(ready[1], "x", 1);
    int conn = ::accept(listener->get(), nullptr, nullptr);
    char buf[64];
    // Any byte of a request is a failure; the client's close is the pass.
    ::_exit(conn >= 0 && ::recv(conn, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(AskDaemonStatus(Context::Background(), paths_).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(DaemonStatusExchange, NoDaemonIsTheCores) {
  EXPECT_FALSE(AskDaemonStatus(Context::Background(), paths_).has_value());
}

}  // namespace
}  // namespace qo::launcher
