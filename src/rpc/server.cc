#include "rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Beast's parser trips GCC's maybe-uninitialized analysis on Boost's optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/file.h"
#include "rpc/fd_stream.h"

namespace qo::rpc {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;


Status SendAll(int fd, std::string_view data, Duration timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, Clock::now() + timeout)) {
        return Failf("writing the answer: timed out");
      }
      continue;
    }
    return Failf("writing the answer: {}", ErrnoText(n < 0 ? errno : EPIPE));
  }
  return Ok();
}

std::string StatusLine(int status) {
  std::string text = HttpStatusText(status);
  std::string prefix = std::to_string(status) + " ";
  if (text.starts_with(prefix)) return "HTTP/1.1 " + text + "\r\n";
  return "HTTP/1.1 " + std::to_string(status) + " \r\n";
}

// A canned answer that ends the connection.
std::string ClosingAnswer(int status, std::string_view type,
                          std::string_view body,
                          std::string_view extra_headers = {}) {
  std::string out = StatusLine(status);
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  out += extra_headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string ErrorAnswer(Code code, std::string message,
                        std::string_view extra_headers = {}) {
  WireError wire{code, std::move(message), {}};
  return ClosingAnswer(HttpStatusOf(code), "application/json", ErrorJson(wire),
                       extra_headers);
}

std::string BodyLimitAnswer(size_t limit) {
  return ErrorAnswer(Code::kResourceExhausted,
                     fmt::format("the request body is larger than {} bytes",
                                 limit));
}

// Unparsed request bytes one connection may hold beyond the header and body
// caps (a chunk header, the trailer's end, the next pipelined request's
// start).
constexpr size_t kFramingSlack = 64 << 10;

std::string FramingLimitAnswer(size_t limit) {
  return ErrorAnswer(Code::kResourceExhausted,
                     fmt::format("the request's framing holds more than {} "
                                 "bytes that are not its body",
                                 limit));
}

std::string BadRequestAnswer() {
  return ClosingAnswer(400, "text/plain; charset=utf-8", "400 Bad Request");
}

// A parse failure of the request itself (not the connection's end).
bool IsHttpSyntaxError(const error_code& ec) {
  static const boost::system::error_category& http_category =
      bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// Ends a connection whose request was not read to its end: stop sending,
// read and drop what the client still sends (bounded), then close, so that
// the client reads the answer rather than a reset.
void Linger(int fd, size_t max_bytes, Duration max_wait) {
  ::shutdown(fd, SHUT_WR);
  SteadyTime deadline = Clock::now() + max_wait;
  char buffer[16 << 10];
  size_t dropped = 0;
  while (dropped < max_bytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLIN, deadline)) break;
      continue;
    }
    break;
  }
}

// Writes an answer on a connection: fixed length when the headers hold
// Content-Length, else chunked.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool keep_alive, Duration timeout)
      : fd_(fd), keep_alive_(keep_alive), timeout_(timeout) {}

  Status WriteHeader(int status, const http::Headers& headers) override {
    if (started_) return Failf("the answer has started already");
    started_ = true;
    chunked_ = !headers.Has("Content-Length");
    std::string out = StatusLine(status);
    for (const auto& [name, value] : headers.entries()) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) out += "Connection: close\r\n";
    out += "\r\n";
    return Send(out);
  }

  Status Write(std::string_view data) override {
    if (!started_) return Failf("the answer has not started");
    if (data.empty()) return Ok();
    if (!chunked_) return Send(data);
    std::string out = fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
    return Send(out);
  }

  void Abort() override { failed_ = true; }

  // Ends the answer; false when the connection cannot go on.
  bool Finish() {
    if (failed_) return false;
    if (!started_) {
      std::string body = ErrorJson(WireError{Code::kInternal, "no answer", {}});
      http::Headers headers;
      headers.Set("Content-Type", "application/json");
      headers.Set("Content-Length", std::to_string(body.size()));
      if (!WriteHeader(500, headers) || !Write(body)) return false;
    }
    if (chunked_ && !Send("0\r\n\r\n")) return false;
    return !failed_;
  }

 private:
  Status Send(std::string_view data) {
    if (failed_) return Failf("the client went away");
    Status sent = SendAll(fd_, data, timeout_);
    if (!sent) failed_ = true;
    return sent;
  }

  int fd_;
  bool keep_alive_;
  Duration timeout_;
  bool started_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

// Watches a connection while a stream runs and cancels the call when the
// client hangs up.
class HangupWatch {
 public:
  HangupWatch(int fd, CancelFunc cancel) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) return;
    thread_ = std::thread([fd, stop = stop_, cancel = std::move(cancel)] {
      for (;;) {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {stop, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (p[1].revents != 0) return;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          cancel();
          return;
        }
      }
    });
  }
  ~HangupWatch() {
    if (stop_ < 0) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  int stop_ = -1;
  std::thread thread_;
};

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

struct Server::Conn {
  int fd = -1;
  bool idle = true;
  bool finished = false;
  bool reject = false;
  Context ctx;
  CancelFunc cancel;
  std::thread thread;
};

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : router_(std::move(router)), options_(std::move(options)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
}

Server::~Server() {
  Close();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return live_;
}

void Server::ReapLocked(std::list<std::shared_ptr<Conn>>& done) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->finished) {
      done.push_back(std::move(*it));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Server::StartConn(int fd, bool reject) {
  std::list<std::shared_ptr<Conn>> done;
  bool started;
  {
    std::lock_guard lock(mu_);
    ReapLocked(done);
    started = StartConnLocked(fd, reject);
  }
  for (auto& finished : done) {
    if (finished->thread.joinable()) finished->thread.join();
  }
  return started;
}

bool Server::StartConnLocked(int fd, bool reject) {
  if (draining_) {
    ::close(fd);
    return false;
  }
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  conn->reject = reject;
  auto [ctx, cancel] = WithCancel(options_.base);
  conn->ctx = ctx;
  conn->cancel = cancel;
  if (reject) {
    ++rejecting_;
  } else {
    ++live_;
  }
  conns_.push_back(conn);
  conn->thread = std::thread([this, conn] { RunConn(conn); });
  return true;
}

Status Server::ServeConn(int fd) {
  SetNonBlocking(fd);
  if (!StartConn(fd, false)) return Failf("the server is shutting down");
  return Ok();
}

std::optional<Duration> Server::ExpireWaiting() {
  std::list<std::shared_ptr<Conn>> done;
  std::optional<Duration> next;
  {
    std::lock_guard lock(mu_);
    ReapLocked(done);
    SteadyTime now = Clock::now();
    while (!waiting_.empty() && waiting_.front().until <= now) {
      if (rejecting_ >= options_.max_connections) {
        // Every rejecting task is busy: ask again shortly.
        next = std::chrono::milliseconds(20);
        break;
      }
      int fd = waiting_.front().fd;
      waiting_.pop_front();
      StartConnLocked(fd, true);
    }
    if (!next && !waiting_.empty()) next = waiting_.front().until - now;
  }
  for (auto& finished : done) {
    if (finished->thread.joinable()) finished->thread.join();
  }
  return next;
}

Status Server::Serve(int listen_fd) {
  SetNonBlocking(listen_fd);
  Status result = Ok();
  for (;;) {
    std::optional<Duration> next = ExpireWaiting();
    bool accepting;
    {
      std::lock_guard lock(mu_);
      if (draining_) break;
      accepting = waiting_.size() < options_.max_waiting;
    }
    if (!accepting) {
      // Served connections take waiting ones; look again soon.
      Duration soon = std::chrono::milliseconds(20);
      next = next ? std::min(*next, soon) : soon;
    }
    int timeout = -1;
    if (next) {
      timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*next).count(), 0,
          1 << 30));
    }
    pollfd p[2] = {{accepting ? listen_fd : -1, POLLIN, 0},
                   {wake_read_, POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Failf("accept: {}", ErrnoText(errno));
      break;
    }
    if (p[1].revents != 0) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      continue;  // re-check draining_
    }
    if (p[0].revents == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK ||
          err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: wait a little and try again.
        pollfd w{wake_read_, POLLIN, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      result = Failf("accept: {}", ErrnoText(err));
      break;
    }
    // A peer that is not admitted never takes a slot or a place in line.
    if (options_.admit && !options_.admit(fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (draining_) {
        ::close(fd);
        continue;
      }
      if (live_ >= options_.max_connections || !waiting_.empty()) {
        waiting_.push_back({fd, Clock::now() + options_.slot_wait});
        continue;
      }
    }
    StartConn(fd, false);
  }
  ::close(listen_fd);
  return result;
}

std::string Server::TooLargeAnswer(std::string_view target) const {
  if (const Error* own = router_->TooLarge(target)) {
    WireError wire = ToWire(*own);
    return ClosingAnswer(HttpStatusOf(wire.code), "application/json",
                         ErrorJson(wire));
  }
  return BodyLimitAnswer(options_.max_body_bytes);
}

void Server::Reject(int fd) {
  (void)SendAll(fd,
                ErrorAnswer(Code::kResourceExhausted,
                            "the server is serving as many connections as it "
                            "allows",
                            "Retry-After: 1\r\n"),
                std::chrono::seconds(1));
  Linger(fd, options_.max_header_bytes + options_.max_body_bytes,
         std::chrono::seconds(1));
}

void Server::RunConn(const std::shared_ptr<Conn>& conn) {
  for (;;) {
    if (conn->reject) {
      Reject(conn->fd);
    } else {
      ServeRequests(*conn);
    }
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = conn->fd;
      conn->fd = -1;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(mu_);
    if (conn->reject || draining_ || waiting_.empty()) break;
    // The slot goes to the connection that has waited longest.
    conn->fd = waiting_.front().fd;
    conn->idle = true;
    waiting_.pop_front();
  }
  {
    std::lock_guard lock(mu_);
    conn->finished = true;
    if (conn->reject) {
      --rejecting_;
    } else {
      --live_;
    }
  }
  cv_.notify_all();
}

void Server::ServeRequests(Conn& conn) {
  const int fd = conn.fd;
  FdStream stream(fd);
  if (options_.check_peer) {
    stream.set_on_first_bytes([this, fd] {
      return static_cast<bool>(options_.check_peer(fd));
    });
  }
  // Bounded whatever the framing: Beast keeps a chunk header, an extension
  // or a trailer in this buffer until its line ends.
  const size_t buffer_cap =
      options_.max_header_bytes + options_.max_body_bytes + kFramingSlack;
  beast::flat_buffer buffer(buffer_cap);
  auto over_framing = [&] {
    (void)SendAll(fd, FramingLimitAnswer(buffer_cap), options_.write_timeout);
    Linger(fd, 64 << 20, std::chrono::seconds(2));
  };
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (draining_) break;
      conn.idle = true;
    }
    if (!first && buffer.size() == 0) {
      // A kept-alive connection waits for its next request.
      if (!WaitFd(fd, POLLIN, Clock::now() + options_.idle_timeout)) break;
    }
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser.body_limit(options_.max_body_bytes);
    stream.set_deadline(Clock::now() + options_.header_timeout);
    error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        // A declared length over the cap, found with the header.
        (void)SendAll(fd, TooLargeAnswer(std::string(parser.get().target())),
                      options_.write_timeout);
        Linger(fd, 64 << 20, std::chrono::seconds(2));
      } else if (ec == bhttp::error::buffer_overflow) {
        over_framing();
      } else if (ec == bhttp::error::header_limit) {
        (void)SendAll(fd,
                      ClosingAnswer(431, "text/plain; charset=utf-8",
                                    "431 Request Header Fields Too Large"),
                      options_.write_timeout);
        Linger(fd, options_.max_header_bytes, std::chrono::seconds(1));
      } else if (ec != boost::asio::error::eof &&
                 ec != boost::asio::error::timed_out &&
                 ec != boost::asio::error::access_denied &&
                 ec != bhttp::error::end_of_stream &&
                 ec.category() != boost::system::system_category()) {
        (void)SendAll(fd, BadRequestAnswer(), options_.write_timeout);
      }
      break;
    }
    bool draining;
    {
      std::lock_guard lock(mu_);
      conn.idle = false;
      draining = draining_;
    }
    auto& header = parser.get();
    if (parser.content_length() &&
        *parser.content_length() > options_.max_body_bytes) {
      (void)SendAll(fd, TooLargeAnswer(std::string(header.target())),
                    options_.write_timeout);
      Linger(fd, std::min<size_t>(*parser.content_length(), 64 << 20),
             std::chrono::seconds(2));
      break;
    }
    auto expect = header.find(bhttp::field::expect);
    if (expect != header.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", options_.write_timeout)) {
        break;
      }
    }
    stream.set_deadline(Clock::now() + options_.body_timeout);
    bhttp::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        (void)SendAll(fd, TooLargeAnswer(std::string(parser.get().target())),
                      options_.write_timeout);
        Linger(fd, 64 << 20, std::chrono::seconds(2));
      } else if (ec == bhttp::error::buffer_overflow ||
                 ec == bhttp::error::header_limit) {
        // An endless chunk line, or trailer fields over the header cap.
        over_framing();
      } else if (IsHttpSyntaxError(ec)) {
        // A malformed chunk size (one that overflows, say) or trailer.
        (void)SendAll(fd, BadRequestAnswer(), options_.write_timeout);
        Linger(fd, 1 << 20, std::chrono::seconds(1));
      }
      break;
    }
    HttpRequest request;
    auto message = parser.release();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.Add(std::string(field.name_string()),
                          std::string(field.value()));
    }
    request.body = std::move(message.body());
    bool keep_alive = message.keep_alive() && !draining;

    ConnWriter writer(fd, keep_alive, options_.write_timeout);
    auto [call_ctx, cancel] = WithCancel(conn.ctx);
    const bool streaming =
        request.headers.Get("Content-Type").starts_with("application/connect+");
    if (!streaming && !TakeCallSlot()) {
      (void)WriteUnaryError(
          writer, Local(Code::kResourceExhausted,
                        "the server is answering as many calls as it allows; "
                        "try again in a moment"));
      cancel();
      if (!writer.Finish() || !keep_alive) break;
      continue;
    }
    {
      std::optional<HangupWatch> watch;
      if (streaming) watch.emplace(fd, cancel);
      struct SlotGuard {
        Server* server;
        bool held;
        ~SlotGuard() {
          if (held) server->GiveCallSlot();
        }
      } slot{this, !streaming};
      try {
        router_->Dispatch(call_ctx, request, writer);
      } catch (const std::exception& e) {
        (void)WriteUnaryError(writer, Local(Code::kInternal, e.what()));
      } catch (...) {
        (void)WriteUnaryError(writer, Local(Code::kInternal, "handler failed"));
      }
    }
    cancel();
    if (!writer.Finish() || !keep_alive) break;
  }
}

bool Server::TakeCallSlot() {
  std::unique_lock lock(mu_);
  bool free = call_cv_.wait_for(lock, options_.call_wait, [&] {
    return draining_ || calls_ < options_.max_unary_calls;
  });
  if (!free || calls_ >= options_.max_unary_calls) return false;
  ++calls_;
  return true;
}

void Server::GiveCallSlot() {
  {
    std::lock_guard lock(mu_);
    --calls_;
  }
  call_cv_.notify_one();
}

void Server::Cut() {
  std::lock_guard lock(mu_);
  for (auto& conn : conns_) {
    if (conn->finished) continue;
    conn->cancel();
    if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
}

Status Server::Shutdown(Duration grace) {
  size_t cut = 0;
  {
    std::unique_lock lock(mu_);
    draining_ = true;
    if (wake_write_ >= 0) {
      char one = 1;
      (void)!::write(wake_write_, &one, 1);
    }
    for (auto& conn : conns_) {
      if (!conn->finished && conn->idle && conn->fd >= 0) {
        ::shutdown(conn->fd, SHUT_RDWR);
      }
    }
    bool ended = cv_.wait_for(lock, grace, [&] {
      for (auto& conn : conns_) {
        if (!conn->finished) return false;
      }
      return true;
    });
    if (!ended) {
      for (auto& conn : conns_) {
        if (!conn->finished) ++cut;
      }
    }
  }
  if (cut > 0) Cut();
  Close();
  if (cut > 0) {
    return Failf("{} connection{} outlived the shutdown", cut,
                 cut == 1 ? "" : "s");
  }
  return Ok();
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    if (wake_write_ >= 0) {
      char one = 1;
      (void)!::write(wake_write_, &one, 1);
    }
  }
  Cut();
  std::list<std::shared_ptr<Conn>> all;
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
    waiting.swap(waiting_);
  }
  const std::string closing =
      ErrorAnswer(Code::kUnavailable, "the server is shutting down");
  for (const Waiting& w : waiting) {
    (void)!::send(w.fd, closing.data(), closing.size(), MSG_NOSIGNAL);
    ::shutdown(w.fd, SHUT_RDWR);
    ::close(w.fd);
  }
  for (auto& conn : all) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

}  // namespace qo::rpc
