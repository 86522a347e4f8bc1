// Byte sinks and sources: the process's streams, and in-memory ones for tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` (one call, so that concurrent writers do not
  // interleave within an entry).
  virtual Status Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the input.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// A file descriptor that the writer does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buffer) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe for concurrent writers.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buffer_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Reads a reader to its end.
Result<std::string> ReadAll(Reader& reader);

}  // namespace qo
