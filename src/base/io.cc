#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qo {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::New(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> FdReader::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::New(std::strerror(errno)));
  }
}

Status StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buffer_.append(data);
  return Ok();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buffer_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buffer_.clear();
}

Result<size_t> StringReader::Read(std::span<char> buffer) {
  size_t n = std::min(buffer.size(), data_.size() - offset_);
  if (n == 0) return n;  // an empty span may have no storage at all
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char chunk[8192];
  for (;;) {
    QO_ASSIGN_OR_RETURN(size_t n, reader.Read(chunk));
    if (n == 0) return out;
    out.append(chunk, n);
  }
}

}  // namespace qo
