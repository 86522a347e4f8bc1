#include "daemon/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Beast's parser trips GCC's maybe-uninitialized analysis on Boost's optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "daemon/peercred.h"
#include "frame/transport.h"
#include "rpc/fd_stream.h"

namespace qo::daemon {
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// The descriptor of one request's connection, shared with the callback that
// cuts it when the request's context ends (so the callback never touches a
// descriptor number that was closed and handed out again).
struct Conn {
  std::mutex mu;
  int fd = -1;
  bool cut = false;

  explicit Conn(int fd) : fd(fd) {}
  ~Conn() { Close(); }
  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Close() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The descriptor, now the caller's, unless the connection was cut.
  int Release() {
    std::lock_guard lock(mu);
    if (cut) return -1;
    int out = fd;
    fd = -1;
    return out;
  }
};

// One connection kept open between the calls of one command: the calls
// that follow each other closely go over it instead of each opening a
// connection (and a serving thread in the daemon) of its own. It is kept
// only briefly, well within the daemon's own idle time, and only while the
// daemon has not closed it; anything else takes a fresh connection.
class Idle {
 public:
  ~Idle() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The kept connection when it is still fresh and open, else -1.
  int Take() {
    int fd;
    Clock::time_point since;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
      since = since_;
      fd_ = -1;
    }
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    // Readable while idle: the daemon closed it (or sent what it should
    // not have); either way it carries no next call.
    if (Clock::now() - since > kKeepFor || ::poll(&p, 1, 0) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Give(int fd) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    since_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Duration kKeepFor = std::chrono::seconds(1);
  std::mutex mu_;
  int fd_ = -1;
  Clock::time_point since_;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Marks the failure of a request whose connection could not be opened, and
// keeps the dial's own error for WrapCallError.
struct DialFailure {
  Error dial;
};

constexpr size_t kReadSize = 64 << 10;

// Everything one exchange holds until its body has been read or dropped.
struct Exchange {
  Context ctx;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Idle> idle;
  Context::Subscription cut;
  rpc::FdStream stream;
  boost::beast::flat_buffer buffer;
  Parser parser;
  std::string what;  // "Post \"http://qo-daemon/...\"", for failures
  // Set once the whole answer has been read without a fault.
  bool finished = false;

  Exchange(Context c, std::shared_ptr<Conn> cn, std::shared_ptr<Idle> i,
           std::string w)
      : ctx(std::move(c)),
        conn(std::move(cn)),
        idle(std::move(i)),
        stream(conn->fd),
        what(std::move(w)) {
    parser.header_limit(64 << 10);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Beast reads as much as the buffer has room for, and an empty buffer
    // has room for 512 bytes: a listing of a thousand nodes would take a
    // hundred reads.
    buffer.reserve(kReadSize);
  }
  ~Exchange() {
    cut.Reset();
    // A connection whose answer was read whole, that the daemon keeps
    // open, and that holds no further bytes can carry the next call.
    if (finished && idle && parser.is_done() && parser.get().keep_alive() &&
        buffer.size() == 0) {
      int fd = conn->Release();
      if (fd >= 0) {
        idle->Give(fd);
        return;
      }
    }
    conn->Close();
  }

  // The context's error once it has ended, else "<what>: <reason>".
  Error Failure(std::string_view reason) const {
    if (std::optional<Error> err = ctx.Err()) return *err;
    return Errorf("{}: {}", what, reason);
  }
};

class BodyReader : public Reader {
 public:
  explicit BodyReader(std::unique_ptr<Exchange> exchange)
      : exchange_(std::move(exchange)) {
    if (exchange_->parser.is_done()) Finish();
  }

  Result<size_t> Read(std::span<char> out) override {
    if (!exchange_ || out.empty()) return size_t{0};
    try {
      for (;;) {
        Parser& parser = exchange_->parser;
        parser.get().body().data = out.data();
        parser.get().body().size = out.size();
        error_code ec;
        // Some bytes, not a full buffer: a stream's message must reach the
        // reader as soon as it has arrived.
        bhttp::read_some(exchange_->stream, exchange_->buffer, parser, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        size_t n = out.size() - parser.get().body().size;
        if (ec) {
          Error failure = exchange_->Failure(ec.message());
          exchange_.reset();
          return Fail(std::move(failure));
        }
        if (parser.is_done()) Finish();
        if (n > 0 || !exchange_) return n;
      }
    } catch (const std::exception& e) {
      Error failure = exchange_->Failure(e.what());
      exchange_.reset();
      return Fail(std::move(failure));
    }
  }

 private:
  void Finish() {
    exchange_->finished = true;
    exchange_.reset();
  }

  std::unique_ptr<Exchange> exchange_;
};

// "POST" as Go's client names the method in its failures: "Post".
std::string MethodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

bool Hop(std::string_view name) {
  auto is = [&](std::string_view other) {
    if (name.size() != other.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) !=
          std::tolower(static_cast<unsigned char>(other[i]))) {
        return false;
      }
    }
    return true;
  };
  return is("Host") || is("Content-Length") || is("Connection") ||
         is("Transfer-Encoding");
}

Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Fail(Error::New(ErrnoText(n < 0 ? errno : EPIPE)));
  }
  return Ok();
}

class ConnSender : public http::RequestSender {
 public:
  explicit ConnSender(ConnDialer dial) : dial_(std::move(dial)) {}

  // A daemon that serves as many connections as it allows says so with 429
  // and "Retry-After" once no slot freed in its own wait; the request is
  // sent again after a short back-off, a few times, before that answer is
  // the caller's.
  Result<http::Response> Send(const http::Request& request) override {
    Duration delay = std::chrono::milliseconds(100);
    for (int retries = 0;; ++retries) {
      Result<http::Response> response = SendOnce(request);
      if (!response || response->status != 429 ||
          !response->headers.Has("Retry-After") || retries == kBusyRetries) {
        return response;
      }
      response->body.reset();
      if (request.ctx.WaitFor(delay)) return Fail(*request.ctx.Err());
      delay *= 2;
    }
  }

 private:
  static constexpr int kBusyRetries = 4;

  Result<http::Response> SendOnce(const http::Request& request) {
    std::string what =
        fmt::format("{} {}", MethodWord(request.method), Q(request.url));
    Result<http::URL> url = http::ParseURL(request.url);
    if (!url) return Fail(Wrap(url.error(), what));
    if (std::optional<Error> err = request.ctx.Err()) return Fail(*err);

    int kept = idle_->Take();
    if (kept >= 0) {
      bool stale = false;
      Result<http::Response> response =
          SendOver(request, *url, what, kept, &stale);
      // The daemon closed the kept connection before it took the call (no
      // byte of an answer came back): the call goes again, once, over a
      // fresh connection.
      if (!stale) return response;
      if (std::optional<Error> err = request.ctx.Err()) return Fail(*err);
    }
    Result<localsock::Fd> fd = dial_(request.ctx);
    if (!fd) {
      return Fail(Wrap(fd.error(), what).WithPayload(DialFailure{fd.error()}));
    }
    return SendOver(request, *url, what, fd->Release(), nullptr);
  }

  // One request and its answer's head over the connection `fd` (now this
  // exchange's). With `stale` set, a kept connection that the daemon closed
  // before any answer arrived is reported there instead of as a failure.
  Result<http::Response> SendOver(const http::Request& request,
                                   const http::URL& url, const std::string& what,
                                   int fd, bool* stale) {
    auto conn = std::make_shared<Conn>(fd);
    auto exchange = std::make_unique<Exchange>(request.ctx, conn, idle_, what);
    exchange->cut = request.ctx.OnDone([conn] { conn->Cut(); });

    std::string target = url.path.empty() ? "/" : url.path;
    if (!url.raw_query.empty()) target += "?" + url.raw_query;
    std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\n",
        request.method.empty() ? "GET" : request.method, target, url.host);
    for (const auto& [name, value] : request.headers.entries()) {
      if (Hop(name)) continue;
      head += name + ": " + value + "\r\n";
    }
    head += fmt::format("Content-Length: {}\r\n\r\n", request.body.size());
    // A server may answer (and close) before it has read the whole body;
    // its answer then counts more than the failed write.
    Status sent = SendAll(conn->fd, head);
    if (sent) sent = SendAll(conn->fd, request.body);

    try {
      error_code ec;
      bhttp::read_header(exchange->stream, exchange->buffer, exchange->parser,
                         ec);
      if (ec) {
        if (stale != nullptr && exchange->buffer.size() == 0 &&
            !request.ctx.Err() &&
            (ec == bhttp::error::end_of_stream ||
             ec == boost::asio::error::connection_reset ||
             ec == boost::asio::error::broken_pipe)) {
          *stale = true;
          return Fail(exchange->Failure(ec.message()));
        }
        if (!sent) {
          return Fail(exchange->Failure("writing the request: " +
                                        sent.error().Text()));
        }
        return Fail(exchange->Failure(ec.message()));
      }
      http::Response response;
      const auto& message = exchange->parser.get();
      response.status = static_cast<int>(message.result_int());
      for (const auto& field : message) {
        response.headers.Add(std::string_view(field.name_string()),
                             std::string_view(field.value()));
      }
      response.body = std::make_unique<BodyReader>(std::move(exchange));
      return response;
    } catch (const std::exception& e) {
      return Fail(exchange->Failure(e.what()));
    }
  }

  ConnDialer dial_;
  std::shared_ptr<Idle> idle_ = std::make_shared<Idle>();
};


// Ends a derived context on every way out.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Result<localsock::Fd> Dial(const Context& ctx, const scope::Paths& paths,
                           std::string_view endpoint) {
  QO_ASSIGN_OR_RETURN(localsock::Fd fd, localsock::Dial(ctx, endpoint));
  // Whoever took the socket's path first serves it; make sure it is the
  // identity's own account before anything is sent.
  int own = static_cast<int>(::geteuid());
  std::optional<Error> cause;
  Result<peercred::Peer> server = peercred::ServerOf(fd.get());
  if (!server) {
    cause = server.error();
  } else if (server->uid != own && !(paths.machine && server->uid == 0)) {
    cause = Errorf("uid {} serves it, not {}", server->uid, own);
  }
  if (cause) return Fail(Wrapf(*std::move(cause), "refusing {}", endpoint));
  return fd;
}

std::shared_ptr<http::RequestSender> NewConnSender(ConnDialer dial) {
  return std::make_shared<ConnSender>(std::move(dial));
}

Error WrapCallError(Error error) {
  // A connection that could not be opened speaks for itself: the transport's
  // layers around it ("unavailable", the request line) add nothing.
  if (const DialFailure* failure = As<DialFailure>(error)) {
    Error dial = failure->dial;
    if (!Is(dial, localsock::kErrRefused) && localsock::NotServed(dial)) {
      std::string text =
          fmt::format("{}: {}", kErrNotRunning.text(), dial.Text());
      return Error::WithCause(
          std::move(text),
          Error::Join({Error::From(kErrNotRunning), std::move(dial)}));
    }
    return Wrap(std::move(dial), "calling the qo daemon");
  }
  return Wrap(std::move(error), "calling the qo daemon");
}

Error ServerAnswer(Error error) {
  if (!error.Causes().empty()) {
    const Error& inner = error.Causes().front();
    const rpc::ErrorInfo* info = rpc::Info(inner);
    if (info && info->from_server) return inner;
  }
  return error;
}

Client::Client(std::shared_ptr<http::RequestSender> http,
               std::string state_dir)
    : http_(std::move(http)),
      api_(std::make_shared<rpc::Client>(http_, std::string(kBaseURL))),
      state_dir_(std::move(state_dir)) {}

Result<v1::StatusResponse> Client::Status(const Context& ctx) const {
  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  CancelOnExit end{cancel};
  return api_.Call<v1::StatusResponse>(call_ctx, "Status",
                                       v1::StatusRequest());
}

Result<std::optional<v1::StatusResponse>> Client::Reload(
    const Context& ctx) const {
  auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
  CancelOnExit end{cancel};
  QO_ASSIGN_OR_RETURN(v1::ReloadResponse response,
                      api_.Call<v1::ReloadResponse>(call_ctx, "Reload",
                                                    v1::ReloadRequest()));
  if (!response.has_status()) return std::optional<v1::StatusResponse>();
  return std::optional<v1::StatusResponse>(response.status());
}

::qo::Status Client::Stop(const Context& ctx, Duration wait) const {
  {
    auto [call_ctx, cancel] = WithTimeout(ctx, kCallTimeout);
    CancelOnExit end{cancel};
    QO_TRY(api_.Call<v1::StopResponse>(call_ctx, "Stop", v1::StopRequest()));
  }
  QO_TRY(WaitFor(ctx, wait, [](const std::optional<Error>& err) {
    return err && Is(*err, kErrNotRunning);
  }));
  // The endpoint is gone; a free state lock proves the process has ended.
  Result<Lock> lock = LockWithin(ctx, state_dir_, wait);
  if (!lock) return Fail(Wrap(lock.error(), "waiting for the daemon to exit"));
  lock->Release();
  return Ok();
}

::qo::Status Client::WaitFor(
    const Context& ctx, Duration wait,
    const std::function<bool(const std::optional<Error>&)>& done) const {
  auto [wait_ctx, cancel] = WithTimeout(ctx, wait);
  CancelOnExit end{cancel};
  for (;;) {
    Result<v1::StatusResponse> status = Status(wait_ctx);
    std::optional<Error> err;
    if (!status) err = status.error();
    if (done(err)) return Ok();
    if (wait_ctx.WaitFor(kPollInterval)) {
      return Failf("the daemon still answers after {}", FormatDuration(wait));
    }
  }
}

Result<v1::StatusResponse> Client::WaitRunning(
    const Context& ctx, Duration wait,
    const std::shared_ptr<ExitQueue>& exited) const {
  auto [wait_ctx, cancel] = WithTimeout(ctx, wait);
  CancelOnExit end{cancel};
  // An exit with success is no verdict: a second daemon that finds the
  // state lock held ends that way while the first one starts to answer.
  bool watching = exited != nullptr;
  // The reason given at the end is the last one that the daemon's absence
  // gave, not the wait's own deadline cutting the last call short.
  std::optional<Error> last;
  for (;;) {
    Result<v1::StatusResponse> status = Status(wait_ctx);
    if (status) return status;
    if (!last || !wait_ctx.Done()) last = status.error();
    std::optional<::qo::Status> end_of_child;
    if (watching) end_of_child = exited->Wait(wait_ctx, kPollInterval);
    if (end_of_child && !*end_of_child) {
      return Fail(Wrap(end_of_child->error(), "the daemon exited at start"));
    }
    if (end_of_child) {
      watching = false;  // and wait for the tick that did not pass
    }
    if (!watching) wait_ctx.WaitFor(kPollInterval);
    if (wait_ctx.Done()) {
      return Fail(Wrapf(*last, "the daemon did not answer within {}",
                        FormatDuration(wait)));
    }
  }
}

Client NewClient(const scope::Paths& paths) {
  auto dial = [paths](const Context& ctx) {
    return Dial(ctx, paths, paths.api_socket);
  };
  return Client(transport::WithUserAgent(NewConnSender(std::move(dial))),
                paths.state_dir);
}

}  // namespace qo::daemon
