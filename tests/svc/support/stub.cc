#include "svc/support/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qo::svctest {
namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request: the head, then a Content-Length body.
bool ReadRequest(int fd, SeenRequest& out) {
  std::string data;
  char chunk[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(chunk, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  std::string rest = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  out.request_line = head.substr(0, line_end);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      out.headers.Add(line.substr(0, colon),
                      value == std::string::npos ? "" : line.substr(value));
    }
    pos = end + 2;
  }
  size_t length =
      std::strtoul(out.headers.Get("Content-Length").c_str(), nullptr, 10);
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.append(chunk, static_cast<size_t>(n));
  }
  out.body = std::move(rest);
  return true;
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

StubServer::StubServer(CannedResponse answer) : answer_(std::move(answer)) {
  listen_fd_ = Listen(&port_);
  acceptor_ = std::thread([this] { Serve(); });
}

StubServer::~StubServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  for (int fd : connections_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string StubServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> StubServer::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

void StubServer::Serve() {
  if (listen_fd_ < 0) return;
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void StubServer::Handle(int fd) {
  for (;;) {
    SeenRequest request;
    if (!ReadRequest(fd, request)) return;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(request);
      if (answer_.hold) {
        cv_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
    std::string reply =
        "HTTP/1.1 " + std::to_string(answer_.status) +
        " Stub\r\nContent-Type: " + answer_.content_type +
        "\r\nContent-Length: " + std::to_string(answer_.body.size()) +
        "\r\n\r\n" + answer_.body;
    if (!WriteAll(fd, reply)) return;
  }
}

int ClosedPort() {
  int port = 0;
  int fd = Listen(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace qo::svctest
