#include "daemon/localsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace qo::localsock {
namespace {

Result<sockaddr_un> Address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Failf("socket path {} is {} bytes; this OS accepts at most {}", path,
                 path.size(), sizeof addr.sun_path - 1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// One connection attempt.
int Connect(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Fd> Listen(std::string_view path) {
  std::string name(path);
  QO_ASSIGN_OR_RETURN(sockaddr_un addr, Address(name));
  // A socket file left by a daemon that died is replaced; one that answers
  // belongs to a live server.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Failf("listening on {}: the path exists and is not a socket",
                   name);
    }
    int probe = Connect(addr);
    if (probe >= 0) {
      ::close(probe);
      return Failf("another process holds the socket {}", name);
    }
    ::unlink(name.c_str());
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Wrapf(PathError("socket", name, errno), "listening on {}", name));
  // The socket is made owner-only from the start.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                     sizeof addr);
  int bind_err = errno;
  ::umask(old);
  if (bound != 0) {
    if (bind_err == EADDRINUSE) {
      return Failf("another process holds the socket {}", name);
    }
    return Fail(Wrapf(PathError("bind", name, bind_err), "listening on {}", name));
  }
  // The system's largest backlog: a crowd of commands connecting at once
  // waits in line rather than being refused by the kernel.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return Fail(Wrapf(PathError("listen", name, err), "listening on {}", name));
  }
  return fd;
}

Result<Fd> Dial(const Context& ctx, std::string_view path) {
  std::string name(path);
  QO_ASSIGN_OR_RETURN(sockaddr_un addr, Address(name));
  for (;;) {
    int fd = Connect(addr);
    if (fd >= 0) return Fd(fd);
    int err = -fd;
    // A full backlog: try again shortly, until the context ends.
    if (err == EAGAIN && !ctx.WaitFor(std::chrono::milliseconds(10))) continue;
    if (err == EACCES || err == EPERM) {
      // Both the refusal and the cause stay reachable.
      Error cause = Error::New(ErrnoText(err)).WithPayload(DialError{name, err});
      Error refused = Error::From(kErrRefused);
      std::string text = fmt::format("the socket {} {}: {}", name,
                                     refused.Text(), cause.Text());
      return Fail(Error::WithCause(std::move(text),
                                   Error::Join({refused, cause})));
    }
    return Fail(Errorf("dial unix {}: {}", name, ErrnoText(err))
                    .WithPayload(DialError{name, err}));
  }
}

bool NotServed(const Error& error) {
  const DialError* dial = As<DialError>(error);
  return dial != nullptr && (dial->err == ENOENT || dial->err == ECONNREFUSED ||
                             dial->err == ENOTDIR);
}

void Remove(std::string_view path) { ::unlink(std::string(path).c_str()); }

}  // namespace qo::localsock
