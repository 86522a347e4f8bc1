// The daemon client against a fake daemon on a Unix socket in a temporary
// folder.
#include "daemon/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/locks.h"
#include "rpc/server.h"
#include "support/fake_daemon.h"

namespace qo::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the daemon client over a Unix socket in a temporary folder and checks what its calls
// report while a daemon is absent, serving, busy, stopping or owned by another user. The fixture
// puts the socket and the state lock in one folder, where the client and the daemon of a test
// meet. FakeDaemon plays the daemon where its behaviour as a whole matters; hand-written socket
// loops take over where exact bytes or the number of connections do. Those loops block in accept,
// so their tests shut the listening socket down before they join the thread.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    paths_.state_dir = dir_.path();
    paths_.socket_dir = dir_.path();
    paths_.api_socket = dir_.path() + "/api.sock";
  }

  // A listening socket at the daemon's path, for a hand-written daemon;
  // -1 when it cannot be made.
  int Listen() {
    // bind fails on a path that exists, even if its socket is long closed, so the file of the case
    // before has to go first.
    std::filesystem::remove(paths_.api_socket);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and strncpy leaves its last byte alone, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, paths_.api_socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir_;
  scope::Paths paths_;
};

TEST_F(ClientTest, NoDaemonIsNotRunning) {
  // Nothing at the path, and a socket file that nobody serves any more.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale socket file" : "no socket file");
    if (stale) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, paths_.api_socket.c_str(),
                   sizeof addr.sun_path - 1);
      // Closing a bound socket leaves its file behind. The connect of this pass therefore finds a
      // path without a listener (ECONNREFUSED), while the first pass finds no path at all
      // (ENOENT); both must read as not running.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    Client client = NewClient(paths_);
    auto status = client.Status(Context());
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), kErrNotRunning)) << status.error().Text();
    // Stops at the colon because the system's reason after it differs between the two passes.
    EXPECT_THAT(status.error().Text(),
                StartsWith("the qo daemon is not running: dial unix " +
                           paths_.api_socket + ": "));
    EXPECT_TRUE(localsock::NotServed(status.error()));
  }
}

TEST_F(ClientTest, StatusAndReloadAnswer) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.Start();
  Client client = NewClient(paths_);

  auto status = client.Status(Context());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version(), "v9.9.9");
  // FakeDaemon serves from within this process, so the pid it reports is the test's own.
  EXPECT_EQ(status->pid(), ::getpid());
  EXPECT_THAT(daemon.user_agent(), StartsWith("qo/"));

  auto reloaded = client.Reload(Context());
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  // Reload answers in two layers: the outer result says whether the call worked, the inner
  // optional whether the daemon sent a status with it.
  ASSERT_TRUE(reloaded->has_value());
  EXPECT_EQ((*reloaded)->version(), "v9.9.9");

  // A reload answered without a status is still a success, with an empty optional.
  daemon.reload_with_status = false;
  reloaded = client.Reload(Context());
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  EXPECT_FALSE(reloaded->has_value());

  // An answer of the daemon keeps its code behind the client's context.
  daemon.fail_reload = true;
  reloaded = client.Reload(Context());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().Text(),
            "calling the qo daemon: failed_precondition: the settings do not "
            "parse");
  EXPECT_EQ(CodeOf(reloaded.error()), Code::kFailedPrecondition);
  // Tells an answer that the daemon gave from a failure to reach it; a refusal must not pass for a
  // daemon that is not running.
  EXPECT_TRUE(rpc::FromServer(reloaded.error()));
  EXPECT_FALSE(Is(reloaded.error(), kErrNotRunning));
}

TEST_F(ClientTest, ClientOutlivesARestart) {
  // Made before a daemon exists: NewClient needs no connection, and the same client has to notice
  // that the first daemon went away and then reach the second.
  Client client = NewClient(paths_);
  {
    FakeDaemon first(paths_.state_dir, paths_.api_socket);
    first.Start();
    ASSERT_TRUE(client.Status(Context()));
  }
  EXPECT_TRUE(Is(client.Status(Context()).error(), kErrNotRunning));
  FakeDaemon second(paths_.state_dir, paths_.api_socket);
  second.Start();
  EXPECT_TRUE(client.Status(Context()));
}

TEST_F(ClientTest, StopOfNoDaemonIsNotRunning) {
  // The wait of an hour would hang the test if Stop began to wait before it noticed that there is
  // no daemon.
  Status stopped = NewClient(paths_).Stop(Context(), std::chrono::hours(1));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kErrNotRunning)) << stopped.error().Text();
}

TEST_F(ClientTest, StopWaitsForTheStateLock) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.Start();
  Status stopped = NewClient(paths_).Stop(Context(), std::chrono::seconds(20));
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // The socket went away before the lock; Stop returned only after both.
  EXPECT_TRUE(daemon.lock_released);
}

TEST_F(ClientTest, StopFailsWhileTheLockStaysHeld) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  // The daemon keeps its state lock after the stop, so the 300 ms run out and Stop has to report a
  // failure although the request itself was answered.
  daemon.keep_lock = true;
  daemon.Start();
  Status stopped =
      NewClient(paths_).Stop(Context(), std::chrono::milliseconds(300));
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Text(),
              StartsWith("waiting for the daemon to exit: " +
                         std::string(kErrLocked.text())));
  EXPECT_TRUE(Is(stopped.error(), kErrLocked));
}

TEST_F(ClientTest, WaitRunningAnswersTheFirstStatus) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.Start();
  Client client = NewClient(paths_);
  // Even a child that has ended already does not matter once Status answers.
  auto exited = std::make_shared<ExitQueue>();
  // The exit is queued before the first Status, so the test fixes which of the two wins: an answer
  // beats even a failed exit.
  exited->Put(Fail(Error::New("exit status 1")));
  auto status = client.WaitRunning(Context(), std::chrono::seconds(10), exited);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version(), "v9.9.9");
  // Without a queue there is no child to watch, and WaitRunning goes by Status alone.
  status = client.WaitRunning(Context(), std::chrono::seconds(10), nullptr);
  EXPECT_TRUE(status);
}

TEST_F(ClientTest, WaitRunningOutlastsAChildThatEndsWithSuccess) {
  // A second daemon that lost the lock exits 0 while the first one is about
  // to answer.
  auto exited = std::make_shared<ExitQueue>();
  exited->Put(Ok());
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  // The first attempts, within some 400 ms, find no socket, so WaitRunning must take the exit with
  // success for no verdict and go on asking.
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    daemon.Start();
  });
  auto status =
      NewClient(paths_).WaitRunning(Context(), std::chrono::seconds(30), exited);
  // Comes before the first ASSERT: leaving the test with a thread not yet joined would end the
  // whole program through std::terminate.
  starter.join();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version(), "v9.9.9");
}

TEST_F(ClientTest, WaitRunningEndsOnAFailedChild) {
  auto exited = std::make_shared<ExitQueue>();
  exited->Put(Fail(Error::New("exit status 1")));
  // With an hour to wait, returning at all shows that a failed exit ends the wait early.
  auto status =
      NewClient(paths_).WaitRunning(Context(), std::chrono::hours(1), exited);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "the daemon exited at start: exit status 1");
}

TEST_F(ClientTest, WaitRunningGivesUpAfterTheWait) {
  // Neither a missing queue nor a child that exited 0 may cut the wait short or change the final
  // error.
  for (bool with_exit_zero : {false, true}) {
    std::shared_ptr<ExitQueue> exited;
    if (with_exit_zero) {
      exited = std::make_shared<ExitQueue>();
      exited->Put(Ok());
    }
    auto status = NewClient(paths_).WaitRunning(
        Context(), std::chrono::seconds(2), exited);
    ASSERT_FALSE(status);
    // The message names the wait (2s) and then the last failure, which stays the cause, so the
    // check for kErrNotRunning still matches.
    EXPECT_THAT(status.error().Text(),
                StartsWith("the daemon did not answer within 2s: the qo "
                           "daemon is not running: "));
    EXPECT_TRUE(Is(status.error(), kErrNotRunning));
  }
}

TEST_F(ClientTest, RefusesASocketServedByAnotherUser) {
  // Only root may switch the child to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another uid";
  // The child creates its socket after it has given up root, so the folder must let other users
  // write to it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the test program's exit handlers do not run a second time
  // in the copy. It changes the group before the user, since without root it could no longer
  // change the group.
  if (child == 0) {
    // Listen as nobody; the client refuses before it sends a byte.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths_.api_socket.c_str(),
                 sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0) {
      ::_exit(2);
    }
    // Sent after listen has succeeded, so a parent that has read this byte knows that a connect
    // will find a listener.
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    // Keeps the listening socket open until the parent kills the child.
    for (;;) ::pause();
  }
  // Kills and reaps the child from a destructor because an ASSERT below may leave the test early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  ::close(ready[1]);
  char one = 0;
  // The parent has closed its own write end, so if the child exits before it is ready, read
  // returns 0 and the test fails instead of blocking.
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);

  // The test runs as root, so both settings of machine expect uid 0 and give the same text.
  for (bool machine : {false, true}) {
    paths_.machine = machine;
    auto status = NewClient(paths_).Status(Context());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "calling the qo daemon: refusing " +
                                         paths_.api_socket +
                                         ": uid 65534 serves it, not 0");
    // A socket that the wrong user serves is not the same as an absent daemon.
    EXPECT_FALSE(Is(status.error(), kErrNotRunning));
  }
  // Dial refuses by itself; the words "calling the qo daemon" in front of the refusal come from
  // the client.
  auto direct = Dial(Context(), paths_, paths_.api_socket);
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().Text(), StartsWith("refusing "));
}

// A daemon that serves as many connections as it allows answers 429 with
// "Retry-After"; the client sends again after a short back-off, a few times.
// Another 429 (a request over a limit) is the answer at once.
TEST_F(ClientTest, BusyAnswersAreRetriedAFewTimes) {
  struct Case {
    std::string name;
    int busy;          // connections answered 429 before one is served
    bool retry_after;  // whether the 429 says "Retry-After"
    int connections;   // how many the client opened
    bool ok;
  };
  // In the first case connections 1 and 2 get a 429 and the third is served, so 3 are opened. In
  // the second, 100 is more than the client will try: one first attempt and four retries make 5,
  // and the last refusal is the result. Without Retry-After the first 429 is final.
  const std::vector<Case> cases = {
      {"served after two busy answers", 2, true, 3, true},
      {"busy throughout", 100, true, 5, false},
      {"a 429 without Retry-After", 1, false, 1, false},
  };
  v1::StatusResponse served;
  served.set_version("v9.9.9");
  const std::string ok_body = served.SerializeAsString();
  const std::string busy_body =
      R"({"code":"resource_exhausted","message":"the server is serving as many connections as it allows"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Listen();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
      while (!stop) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        // Numbers the connections from 1, so with busy = 2 the third is the first to be served.
        int n = ++connections;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          request.append(buffer, static_cast<size_t>(got));
        }
        std::string answer;
        if (n <= c.busy) {
          // Closing after the answer makes each attempt open a connection of its own, so that
          // counting connections counts attempts.
          answer = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: "
                   "application/json\r\n" +
                   std::string(c.retry_after ? "Retry-After: 1\r\n" : "") +
                   "Content-Length: " + std::to_string(busy_body.size()) +
                   "\r\nConnection: close\r\n\r\n" + busy_body;
        } else {
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n"
                   "Content-Length: " + std::to_string(ok_body.size()) +
                   "\r\nConnection: close\r\n\r\n" + ok_body;
        }
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
    auto status = NewClient(paths_).Status(Context());
    // The flag alone would not wake a thread that is blocked in accept; the shutdown that follows
    // makes accept fail, and the thread returns. The descriptor is closed only after the join, so
    // the thread cannot touch a number that has been given out again.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    server.join();
    ::close(fd);
    EXPECT_EQ(connections.load(), c.connections);
    if (c.ok) {
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(status->version(), "v9.9.9");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(CodeOf(status.error()), Code::kResourceExhausted)
          << status.error().Text();
    }
  }
}

// Calls that follow each other go over one connection while the daemon
// keeps it open; one the daemon closed or asked to close is not used again.
TEST_F(ClientTest, CallsInARowShareAConnectionTheDaemonKeepsOpen) {
  struct Case {
    std::string name;
    bool says_close;   // the answer carries "Connection: close"
    bool closes;       // the daemon closes the connection after answering
    bool drops_next;   // the daemon closes it, unanswered, at the next call
    int connections;   // how many the client opened for three calls
  };
  // In the last case call 1 is served on connection 1, and call 2 arrives there as its second
  // request and is dropped. The client sends it again on connection 2, where call 3 is again the
  // second request, dropped and sent on connection 3. That makes 3 connections for 3 answers.
  const std::vector<Case> cases = {
      {"kept open", false, false, false, 1},
      {"closed without saying so", false, true, false, 3},
      {"Connection: close", true, false, false, 3},
      {"closed as the next call comes", false, false, true, 3},
  };
  v1::StatusResponse served;
  served.set_version("v9.9.9");
  const std::string body = served.SerializeAsString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Listen();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::atomic<int> connections{0}, requests{0};
    std::vector<std::thread> served_conns;
    // Guards open and served_conns, which the accept thread fills and the test's own thread reads
    // at the end.
    std::mutex conns_mu;
    // The connection threads only shut their sockets down; the descriptors are closed at the end,
    // after the joins, so no number in this list is reused while a thread still works with it.
    std::vector<int> open;
    std::thread server([&] {
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        ++connections;
        std::lock_guard lock(conns_mu);
        open.push_back(conn);
        // Takes conn by value because it ends with this turn of the loop; what is taken by
        // reference outlives the thread, which is joined within the same case.
        served_conns.emplace_back([&, conn] {
          std::string pending;
          char buffer[4096];
          for (int on_this = 0;; ++on_this) {
            while (pending.find("\r\n\r\n") == std::string::npos) {
              ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
              if (got <= 0) return;
              pending.append(buffer, static_cast<size_t>(got));
            }
            // The request's body: its Content-Length bytes after the head.
            size_t head = pending.find("\r\n\r\n") + 4;
            // The 16 is the length of "Content-Length: ", and stoul stops at the carriage return
            // behind the digits. Without the header the body counts as empty.
            size_t at = pending.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::stoul(pending.substr(at + 16));
            while (pending.size() < head + length) {
              ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
              if (got <= 0) return;
              pending.append(buffer, static_cast<size_t>(got));
            }
            // Removes exactly one request; bytes that came in behind it stay for the next turn.
            pending.erase(0, head + length);
            // on_this counts from 0, so 1 is the second request on this connection. It is dropped
            // before it is counted, which keeps requests at 3 when the client sends it again.
            if (c.drops_next && on_this == 1) {
              ::shutdown(conn, SHUT_RDWR);
              return;
            }
            ++requests;
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                (c.says_close ? "Connection: close\r\n" : "") + "\r\n" + body;
            (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (c.closes || c.says_close) {
              ::shutdown(conn, SHUT_RDWR);
              return;
            }
          }
        });
      }
    });
    {
      // Ends with this block, before the sockets are torn down.
      Client client = NewClient(paths_);
      for (int i = 0; i < 3; ++i) {
        auto status = client.Status(Context());
        ASSERT_TRUE(status) << i << ": " << status.error().Text();
        EXPECT_EQ(status->version(), "v9.9.9");
        // Room for the daemon's close to arrive before the next call.
        if (c.closes) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // Once the accept thread is gone, nothing adds to open or served_conns. Then the connections
    // are shut down, which wakes a thread still waiting in recv on a kept connection, the threads
    // are joined, and the descriptors are closed last.
    server.join();
    {
      std::lock_guard lock(conns_mu);
      for (int conn : open) ::shutdown(conn, SHUT_RDWR);
    }
    for (std::thread& t : served_conns) t.join();
    for (int conn : open) ::close(conn);
    ::close(fd);
    EXPECT_EQ(connections.load(), c.connections);
    EXPECT_EQ(requests.load(), 3);
  }
}

// Disabled until rpc::Client's SendError stops reading its cause after
// moving it (an ended context with a failed send reads a moved-from error).
TEST_F(ClientTest, CancelledCallEnds) {
  // A daemon that never answers: the caller's context ends the call.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths_.api_socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept, but the kernel completes a connect into the backlog. The client therefore
  // gets a connection and lacks just the answer, until the 200 ms of its context are over.
  ASSERT_EQ(::listen(fd, 8), 0);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  auto status = NewClient(paths_).Status(ctx);
  ASSERT_FALSE(status);
  EXPECT_EQ(CodeOf(status.error()), Code::kDeadlineExceeded)
      << status.error().Text();
  // The daemon was reached, so running out of time must not read as an absent daemon.
  EXPECT_FALSE(Is(status.error(), kErrNotRunning));
  ::close(fd);
}

}  // namespace
}  // namespace qo::daemon
