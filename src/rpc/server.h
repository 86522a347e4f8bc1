// An HTTP/1.1 server (Boost.Beast's parser on plain sockets) that answers
// every request through a Router: one task per connection, keep-alive, on a
// listening Unix-domain stream socket or on connections handed over one by
// one (a socketpair for the in-process road).
//
// Limits, each answered with a Connect error or a clean close, never a hang:
// request bodies (1 MiB by default, resource_exhausted), the request header
// (431), what one connection may buffer whatever its framing (header cap +
// body cap + a little, resource_exhausted), the number of connections open
// at once (a connection over the cap waits briefly for a free slot, and gets
// resource_exhausted with "Retry-After" when none frees in time), the number
// of unary calls answered at once (a call over it waits briefly, then gets
// resource_exhausted), read time-outs (the connection closes). A connection
// holds a call slot only while a unary call runs on it: one that is still
// sending its header, sits idle between requests or runs a server stream (a
// long wait) never keeps a unary call out. Every accepted connection that is
// admitted gets an HTTP answer. A server stream's context ends when its
// client goes away or the server is cut.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "rpc/router.h"

namespace qo::rpc {

struct ServerOptions {
  size_t max_body_bytes = 1 << 20;
  size_t max_header_bytes = 64 << 10;
  // Connections open at once, whatever they are doing.
  size_t max_connections = 1024;
  // Unary calls answered at once; server streams do not count.
  size_t max_unary_calls = 128;
  // How long an accepted connection over the cap waits for a free slot
  // before it is answered resource_exhausted; short, so that the client
  // reads the refusal rather than running into its own deadline.
  Duration slot_wait = std::chrono::seconds(1);
  // How long a unary call over its cap waits for a free call slot before it
  // is answered resource_exhausted.
  Duration call_wait = std::chrono::milliseconds(500);
  // Accepted connections that may wait for a slot; with that many waiting
  // the server accepts no more until one is served (the rest wait in the
  // socket's backlog).
  size_t max_waiting = 1024;
  // From the moment a connection waits for a request (once its first byte
  // has come, on a kept-alive connection) to the end of its header fields.
  Duration header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(120);
  // For the whole body of a request.
  Duration body_timeout = std::chrono::seconds(30);
  // For each write of an answer to make progress.
  Duration write_timeout = std::chrono::seconds(60);
  // Called with a connection's descriptor once its first bytes have
  // arrived, before anything is answered; an error closes the connection
  // without an answer (the caller logs it if it wants).
  std::function<Status(int fd)> check_peer;
  // Called by Serve with each accepted socket before it counts against any
  // limit; an error closes it at once without an answer (the caller logs it
  // if it wants).
  std::function<Status(int fd)> admit;
  // The parent of every call's context (its values reach the handlers).
  Context base;
};

class Server {
 public:
  explicit Server(std::shared_ptr<const Router> router,
                  ServerOptions options = {});
  // Closes hard (as Close) what is still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listening socket (which the server then
  // owns and closes) until Shutdown or Close; returns success then, or the
  // error that stopped accepting.
  Status Serve(int listen_fd);
  // Serves one connected socket (owned from here on) on its own task.
  // Fails, closing it, once the server is shutting down.
  Status ServeConn(int fd);

  // Stops accepting, closes idle connections and waits up to `grace` for
  // the busy ones to finish. Those still busy then are cut (their calls'
  // contexts end, their sockets close) and the result is an error naming
  // how many. Returns once every connection task has ended.
  Status Shutdown(Duration grace);
  // Cuts every connection at once and waits for their tasks.
  void Close();

  // Connections being served now.
  size_t ConnectionCount() const;

 private:
  struct Conn;
  void RunConn(const std::shared_ptr<Conn>& conn);
  void Reject(int fd);
  // The answer to a body over the cap: the router's for the path, if any.
  std::string TooLargeAnswer(std::string_view target) const;
  void ServeRequests(Conn& conn);
  // Moves waiting connections whose time is up to a rejecting task; the
  // time until the next one is due.
  std::optional<Duration> ExpireWaiting();
  void ReapLocked(std::list<std::shared_ptr<Conn>>& done);
  bool StartConn(int fd, bool reject);
  bool StartConnLocked(int fd, bool reject);
  void Cut();
  // Takes a unary call slot, waiting up to call_wait; false when none
  // freed in time or the server is shutting down.
  bool TakeCallSlot();
  void GiveCallSlot();

  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool draining_ = false;
  std::list<std::shared_ptr<Conn>> conns_;
  struct Waiting {
    int fd;
    SteadyTime until;
  };
  std::deque<Waiting> waiting_;
  size_t live_ = 0;
  size_t rejecting_ = 0;
  size_t calls_ = 0;
  std::condition_variable call_cv_;
};

}  // namespace qo::rpc
