// The literal data of decrypted content read as it arrives, piece by piece,
// so a large body never sits whole in memory beside its plaintext. It takes
// the common shapes only: packets passed over up to a Literal Data packet,
// or to a Compressed Data packet (raw deflate or zlib) whose content holds
// the literal data. Anything else, and every fault, makes it give up: the
// caller then reads the whole content the ordinary way, which words the
// fault. What it hands out equals what that way returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/compress.h"

namespace qo::openpgpkit::pgp {

class LiteralStream {
 public:
  // `expected` sizes the output at first (the content's length); `budget`
  // bounds the decompressed octets as the ordinary reading does.
  LiteralStream(size_t expected, size_t budget);
  ~LiteralStream();
  LiteralStream(const LiteralStream&) = delete;
  LiteralStream& operator=(const LiteralStream&) = delete;

  // The next octets of the content; false once it gave up.
  bool Feed(std::string_view data);
  // The end of the content: the literal data, or nothing when it gave up.
  std::optional<SecureString> Finish();

 private:
  class Framer;
  class Inflater;
  std::unique_ptr<Framer> outer_;
  SecureString out_;
  ContentBudget budget_;
  bool gave_up_ = false;
};

}  // namespace qo::openpgpkit::pgp
