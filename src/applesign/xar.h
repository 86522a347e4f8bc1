// Flat installer packages (xar archives) laid out for signing: the table of
// contents already names an RSA and a CMS signature over zeroed room in the
// heap. OpenLaidOut proves that layout and keeps the package's bytes; Fill
// writes those very bytes with the two signatures in their room.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "applesign/chain.h"
#include "base/result.h"

namespace qo::applesign::xar {

inline constexpr uint64_t kMaxToc = 16777216;

struct HeapRange {
  int64_t offset = 0;
  int64_t size = 0;
};

class LaidOut {
 public:
  // The table-of-contents checksum (20 bytes for SHA-1, 32 for SHA-256).
  std::string Checksum() const { return checksum_; }
  const Chain& GetChain() const { return chain_; }
  const std::string& path() const { return path_; }
  HeapRange rsa() const { return rsa_; }
  HeapRange cms() const { return cms_; }
  uint64_t heap_start() const { return heap_start_; }

  // Writes the signed package to a new file at `destination` (created
  // exclusively, never through a link, mode 0644).
  Status Fill(const std::string& destination, std::string_view rsa_signature,
              std::string_view cms) const;
  // The same onto an open, empty file (named `name` in errors).
  Status FillFd(int fd, const std::string& name, std::string_view rsa_signature,
                std::string_view cms) const;

 private:
  friend Result<LaidOut> OpenLaidOutBytes(const std::string& path, std::string file);
  std::string path_;
  std::string file_;
  std::string checksum_;
  uint64_t heap_start_ = 0;
  HeapRange rsa_, cms_;
  Chain chain_;
};

// Reads and vets a laid-out package.
Result<LaidOut> OpenLaidOut(const std::string& path);
// The same over the package's bytes (`path` names it in messages).
Result<LaidOut> OpenLaidOutBytes(const std::string& path, std::string file);

// Inflates a zlib stream, never more than kMaxToc + 1 bytes.
Result<std::string> Inflate(std::string_view compressed);

}  // namespace qo::applesign::xar
