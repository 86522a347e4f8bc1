// A whole file read once into one buffer of the file's size, for inputs
// that are held while they are worked on (archives, images): no copy while
// the buffer grows, so the peak is the file's size. A file that grows while
// it is read, or a pipe, grows the buffer as it reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace qo {

// Failures: "<open_context>: open <path>: ..." and "<read_context>: read
// <path>: ...".
inline Result<std::string> ReadWholeFile(std::string_view path, std::string_view open_context,
                                         std::string_view read_context) {
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrap(PathError("open", path, errno), open_context));
  std::string data;
  struct stat st {};
  size_t want = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;  // one more to see the end
  }
  // Room without filling it first: read() writes every byte kept.
  auto grow = [&data](size_t size) {
    data.resize_and_overwrite(size, [](char*, size_t n) { return n; });
  };
  size_t used = 0;
  grow(want);
  for (;;) {
    if (used == data.size()) grow(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Wrap(PathError("read", path, err), read_context));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace qo
