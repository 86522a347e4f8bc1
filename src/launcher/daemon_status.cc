#include "launcher/daemon_status.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "daemon/localsock.h"
#include "daemon/peercred.h"
#include "frame/transport.h"
#include "launcher/status_wire.h"

namespace qo::launcher {
namespace {

// As the daemon client bounds its status call.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHeaderBytes = 64 << 10;

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::string_view> ProtoBody(std::string_view answer);

// What the daemon sends, until it closes the connection or a whole answer
// of its stated length is in, at most `limit` bytes; nullopt on a failure,
// a timeout or a longer answer.
std::optional<std::string> ReadAll(int fd, size_t limit,
                                   Clock::time_point deadline) {
  std::string data;
  char buf[16 << 10];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    if (ProtoBody(data)) return data;
  }
}

bool SameName(std::string_view a, std::string_view b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

// The body of a plain 200 answer of type application/proto with its length
// given, or nullopt for any other answer.
std::optional<std::string_view> ProtoBody(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = answer.substr(0, end);
  std::string_view body = answer.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line != "HTTP/1.1 200 OK" && status_line != "HTTP/1.0 200 OK") {
    return std::nullopt;
  }
  bool typed = false;
  std::optional<size_t> length;
  std::string_view rest =
      eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view()
                                          : rest.substr(next + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (SameName(name, "Content-Type")) {
      size_t semi = value.find(';');
      if (!SameName(TrimSpace(value.substr(0, semi)), "application/proto")) {
        return std::nullopt;
      }
      typed = true;
    } else if (SameName(name, "Content-Length")) {
      if (length || value.empty() || value.size() > 9) return std::nullopt;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      length = n;
    } else if (SameName(name, "Transfer-Encoding") ||
               SameName(name, "Content-Encoding")) {
      return std::nullopt;
    }
  }
  if (!typed || !length || *length != body.size()) return std::nullopt;
  return body;
}

}  // namespace

std::optional<commands::DaemonStatusView> AskDaemonStatus(
    const Context& ctx, const scope::Paths& paths) {
  Clock::time_point deadline = Clock::now() + kCallTimeout;
  Result<localsock::Fd> fd = localsock::Dial(ctx, paths.api_socket);
  if (!fd) return std::nullopt;
  // The daemon client's check: the identity's own account serves the
  // socket (or root, for the machine identity), before anything is sent.
  Result<peercred::Peer> server = peercred::ServerOf(fd->get());
  int own = static_cast<int>(::geteuid());
  if (!server || (server->uid != own && !(paths.machine && server->uid == 0))) {
    return std::nullopt;
  }
  std::string request =
      "POST /dadovizorevorire.qodaemon.v1.DaemonService/Status HTTP/1.1\r\n"
      "Host: qo-daemon\r\n"
      "User-Agent: " + transport::UserAgent() + "\r\n"
      "Connect-Timeout-Ms: " +
      std::to_string(std::chrono::milliseconds(kCallTimeout).count()) + "\r\n"
      "Content-Type: application/proto\r\n"
      "Connect-Protocol-Version: 1\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  timeval tv{static_cast<time_t>(kCallTimeout.count()), 0};
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!SendAll(fd->get(), request, deadline)) return std::nullopt;
  std::optional<std::string> answer =
      ReadAll(fd->get(), kMaxHeaderBytes + kMaxStatusBytes, deadline);
  if (!answer) return std::nullopt;
  std::optional<std::string_view> body = ProtoBody(*answer);
  if (!body) return std::nullopt;
  return DecodeStatus(*body);
}

}  // namespace qo::launcher
