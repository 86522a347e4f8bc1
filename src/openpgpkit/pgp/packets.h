// Reading OpenPGP packets as a library does: both header formats, partial
// body lengths joined, the indeterminate length of the old format (the rest
// of the input), and marker packets passed over by the reader that asks for
// it. A fixed-length body is a view into the input; a body of partial
// lengths is joined into a buffer the packet owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_reader.h"
#include "base/result.h"

namespace qo::openpgpkit::pgp {

inline constexpr uint8_t kTagPKESK = 1;
inline constexpr uint8_t kTagSignature = 2;
inline constexpr uint8_t kTagSKESK = 3;
inline constexpr uint8_t kTagOnePassSignature = 4;
inline constexpr uint8_t kTagSecretKey = 5;
inline constexpr uint8_t kTagPublicKey = 6;
inline constexpr uint8_t kTagSecretSubkey = 7;
inline constexpr uint8_t kTagCompressed = 8;
inline constexpr uint8_t kTagSymmetricallyEncrypted = 9;
inline constexpr uint8_t kTagMarker = 10;
inline constexpr uint8_t kTagLiteral = 11;
inline constexpr uint8_t kTagTrust = 12;
inline constexpr uint8_t kTagUserID = 13;
inline constexpr uint8_t kTagPublicSubkey = 14;
inline constexpr uint8_t kTagUserAttribute = 17;
inline constexpr uint8_t kTagSEIPD = 18;
inline constexpr uint8_t kTagMDC = 19;
inline constexpr uint8_t kTagAEAD = 20;
inline constexpr uint8_t kTagPadding = 21;

struct RawPacket {
  uint8_t tag = 0;
  std::string_view body;
  // Holds the joined body when the packet used partial lengths.
  std::shared_ptr<std::string> joined;
  // A reader that does not join (PacketReader::kKeepParts): the body's
  // pieces as they lie in the input, in order; `body` is set only when
  // there is one piece.
  std::vector<std::string_view> parts;
  size_t Size() const;
};

// The kind of packet a tag names, as "Literal Data (tag 11)".
std::string PacketKindName(uint8_t tag);

class PacketReader {
 public:
  // kKeepParts leaves a body of partial lengths in its pieces (`parts`)
  // instead of joining it into a buffer.
  enum Bodies { kJoin, kKeepParts };
  explicit PacketReader(std::string_view data, Bodies bodies = kJoin)
      : in_(data), bodies_(bodies) {}

  bool Done() const { return in_.Empty(); }
  std::string_view Rest() const { return in_.Rest(); }
  // The next packet, whatever its tag. Fails at the end of the input with
  // "unexpected EOF".
  Result<RawPacket> Next();
  // The next packet that is not a marker, padding or of an unknown kind.
  Result<RawPacket> NextKnown();

 private:
  ByteReader in_;
  Bodies bodies_;
};

// Whether a tag names a packet kind this library knows.
bool KnownTag(uint8_t tag);

}  // namespace qo::openpgpkit::pgp
