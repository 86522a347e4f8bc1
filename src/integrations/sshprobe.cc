#include "integrations/sshprobe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "daemon/localsock.h"

namespace qo::sshagent {
namespace {

constexpr uint8_t kAgentFailure = 5;
constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;

// How often a wait looks at the context between readiness checks.
constexpr std::chrono::milliseconds kPollSlice{50};

// Waits until the socket is ready for `events` or the context ends.
Status WaitReady(const Context& ctx, int fd, short events) {
  for (;;) {
    if (std::optional<Error> done = ctx.Err()) return Fail(*done);
    std::chrono::milliseconds slice = kPollSlice;
    if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(ErrnoText(errno)));
    }
    if (n > 0) return Ok();
  }
}

Status WriteAll(const Context& ctx, int fd, const std::vector<uint8_t>& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    QO_TRY(WaitReady(ctx, fd, POLLOUT));
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Wrap(Error::New(ErrnoText(errno)), "sending the request"));
    }
    sent += static_cast<size_t>(n);
  }
  return Ok();
}

// Appends exactly `count` bytes read from the socket to `out`; memory grows
// only as bytes arrive.
Status ReadExactly(const Context& ctx, int fd, size_t count,
                   std::vector<uint8_t>& out) {
  uint8_t chunk[4096];
  while (count > 0) {
    QO_TRY(WaitReady(ctx, fd, POLLIN));
    ssize_t n =
        ::recv(fd, chunk, std::min(count, sizeof chunk), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Error::New(ErrnoText(errno)));
    }
    if (n == 0) return Failf("the agent closed the connection");
    out.insert(out.end(), chunk, chunk + n);
    count -= static_cast<size_t>(n);
  }
  return Ok();
}

// A view over outside bytes that only advances, and whose reads fail
// instead of running past the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool ReadU8(uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool ReadU32(uint32_t& out) {
    if (data_.size() < 4) return false;
    out = uint32_t{data_[0]} << 24 | uint32_t{data_[1]} << 16 |
          uint32_t{data_[2]} << 8 | uint32_t{data_[3]};
    data_ = data_.subspan(4);
    return true;
  }
  bool ReadString(std::span<const uint8_t>& out) {
    uint32_t size;
    if (!ReadU32(size) || size > data_.size()) return false;
    out = data_.first(size);
    data_ = data_.subspan(size);
    return true;
  }
  size_t Left() const { return data_.size(); }
  bool Done() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// Checks an answer to the identities request.
Status CheckListing(std::span<const uint8_t> message) {
  Reader r(message);
  uint8_t type = 0;
  if (!r.ReadU8(type)) return Failf("empty answer");
  if (type == kAgentFailure) return Failf("the agent refused to list its keys");
  if (type != kIdentitiesAnswer) {
    return Failf("unexpected answer of type {} to a key listing", type);
  }
  uint32_t count = 0;
  if (!r.ReadU32(count)) return Failf("malformed key listing");
  // Each identity takes at least two length prefixes.
  if (count > r.Left() / 8) {
    return Failf("malformed key listing: {} keys in {} bytes", count,
                 r.Left());
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::span<const uint8_t> blob, comment;
    if (!r.ReadString(blob) || !r.ReadString(comment)) {
      return Failf("malformed key listing: key {} is cut short", i + 1);
    }
    // A key blob starts with its non-empty format name.
    Reader key(blob);
    std::span<const uint8_t> format;
    if (!key.ReadString(format) || format.empty()) {
      return Failf("malformed key listing: key {} has no format", i + 1);
    }
  }
  if (!r.Done()) {
    return Failf("malformed key listing: {} bytes after the keys", r.Left());
  }
  return Ok();
}

Status ListKeys(const Context& ctx, int fd) {
  const std::vector<uint8_t> request = {0, 0, 0, 1, kRequestIdentities};
  QO_TRY(WriteAll(ctx, fd, request));
  std::vector<uint8_t> header;
  Status got = ReadExactly(ctx, fd, 4, header);
  if (!got) return Fail(Wrap(std::move(got).error(), "reading the answer"));
  uint32_t size = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                  uint32_t{header[2]} << 8 | uint32_t{header[3]};
  if (size == 0) return Failf("empty answer");
  if (size > kMaxAgentMessage) {
    return Failf("the answer is {} bytes, more than {}", size,
                 kMaxAgentMessage);
  }
  std::vector<uint8_t> body;
  got = ReadExactly(ctx, fd, size, body);
  if (!got) return Fail(Wrap(std::move(got).error(), "reading the answer"));
  return CheckListing(body);
}

}  // namespace

Status Probe(const Context& ctx, std::string_view path) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  Result<localsock::Fd> conn = localsock::Dial(probe_ctx, path);
  if (!conn) {
    cancel();
    return Fail(std::move(conn).error());
  }
  // The connection works under the same deadline: every wait below ends
  // with the context.
  Status listed = ListKeys(probe_ctx, conn->get());
  conn->Reset();
  cancel();
  if (!listed) {
    return Fail(Wrapf(std::move(listed).error(), "listing keys through {}",
                      path));
  }
  return Ok();
}

}  // namespace qo::sshagent
