#include "eif/cbor.h"

#include <bit>
#include <vector>

#include "base/byte_reader.h"

namespace qo::eif::cbor {

void Head(std::string& out, uint8_t major, uint64_t n) {
  uint8_t top = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(top | n));
    return;
  }
  int bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8;
  out.push_back(static_cast<char>(
      top | (24 + std::countr_zero(static_cast<unsigned>(bytes)))));
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>(n >> (8 * i)));
  }
}

void Text(std::string& out, std::string_view text) {
  Head(out, kText, text.size());
  out.append(text);
}

void Bytes(std::string& out, std::string_view bytes) {
  Head(out, kBytes, bytes.size());
  out.append(bytes);
}

void Uint8Array(std::string& out, std::string_view bytes) {
  Head(out, kArray, bytes.size());
  for (char c : bytes) Head(out, kUnsigned, static_cast<uint8_t>(c));
}

void EmptyMap(std::string& out) { Head(out, kMap, 0); }

namespace {

struct ItemHead {
  uint8_t major = 0;
  uint64_t arg = 0;
};

// One head; indefinite lengths and reserved forms are refused.
Result<ItemHead> ReadHead(ByteReader& in) {
  uint8_t first = 0;
  if (!in.ReadU8(&first)) return Failf("cbor: unexpected end of data");
  ItemHead head{static_cast<uint8_t>(first >> 5), 0u};
  uint8_t info = first & 0x1F;
  if (info < 24) {
    head.arg = info;
  } else if (info <= 27) {
    size_t size = size_t{1} << (info - 24);
    for (size_t i = 0; i < size; ++i) {
      uint8_t b = 0;
      if (!in.ReadU8(&b)) return Failf("cbor: unexpected end of data");
      head.arg = (head.arg << 8) | b;
    }
  } else if (info == 31) {
    return Failf("cbor: indefinite lengths are not accepted");
  } else {
    return Failf("cbor: reserved additional information {}", info);
  }
  return head;
}

// Skips the rest of an item whose head was read, without recursion: a
// stack of the items still owed at each open level.
Status SkipAfterHead(ByteReader& in, ItemHead head) {
  std::vector<uint64_t> owed;
  for (;;) {
    switch (head.major) {
      case kBytes:
      case kText:
        if (!in.Skip(head.arg)) return Failf("cbor: unexpected end of data");
        break;
      case kArray:
      case kMap: {
        // Every item takes a byte at least, so a count above what is left
        // cannot be met.
        uint64_t items = head.arg;
        if (items > in.Remaining()) return Failf("cbor: unexpected end of data");
        if (head.major == kMap) items *= 2;
        if (items > in.Remaining()) return Failf("cbor: unexpected end of data");
        if (items > 0) {
          if (owed.size() >= static_cast<size_t>(kMaxDepth)) {
            return Failf("cbor: nested deeper than {}", kMaxDepth);
          }
          owed.push_back(items);
        }
        break;
      }
      case kTag:
        if (owed.size() >= static_cast<size_t>(kMaxDepth)) {
          return Failf("cbor: nested deeper than {}", kMaxDepth);
        }
        owed.push_back(1);
        break;
      default:  // integers and simple values: the head was all
        break;
    }
    // Close the levels this item completed; a new item is owed otherwise.
    while (!owed.empty() && owed.back() == 0) owed.pop_back();
    if (owed.empty()) return Ok();
    --owed.back();
    QO_ASSIGN_OR_RETURN(head, ReadHead(in));
  }
}

// A byte string, or an array of unsigned integers of at most 16 bits.
Result<std::string> ReadByteValue(ByteReader& in) {
  QO_ASSIGN_OR_RETURN(ItemHead head, ReadHead(in));
  std::string_view view;
  if (head.major == kBytes) {
    if (!in.ReadBytes(head.arg, &view)) {
      return Failf("cbor: unexpected end of data");
    }
    return std::string(view);
  }
  if (head.major != kArray) {
    return Failf("cbor: want a byte string or an array, got major type {}",
                 head.major);
  }
  if (head.arg > in.Remaining()) return Failf("cbor: unexpected end of data");
  std::string out;
  for (uint64_t i = 0; i < head.arg; ++i) {
    QO_ASSIGN_OR_RETURN(ItemHead item, ReadHead(in));
    if (item.major != kUnsigned || item.arg > 0xFFFF) {
      return Failf("cbor: array item {} is not a byte", i);
    }
    out.push_back(static_cast<char>(item.arg & 0xFF));
  }
  return out;
}

}  // namespace

Result<SignatureEntry> ReadFirstSignatureEntry(std::string_view data) {
  ByteReader in(data);
  QO_ASSIGN_OR_RETURN(ItemHead entries, ReadHead(in));
  if (entries.major != kArray) {
    return Failf("cbor: the signature section is not an array");
  }
  if (entries.arg == 0) return Failf("the signature section holds no entry");
  QO_ASSIGN_OR_RETURN(ItemHead entry, ReadHead(in));
  if (entry.major != kMap) {
    return Failf("cbor: the first signature entry is not a map");
  }
  if (entry.arg > in.Remaining()) return Failf("cbor: unexpected end of data");
  SignatureEntry out;
  for (uint64_t i = 0; i < entry.arg; ++i) {
    QO_ASSIGN_OR_RETURN(ItemHead key, ReadHead(in));
    std::string_view name;
    if (key.major == kText) {
      if (!in.ReadBytes(key.arg, &name)) {
        return Failf("cbor: unexpected end of data");
      }
    } else {
      QO_TRY(SkipAfterHead(in, key));
    }
    if (key.major == kText && name == "signing_certificate") {
      QO_ASSIGN_OR_RETURN(out.signing_certificate, ReadByteValue(in));
    } else if (key.major == kText && name == "signature") {
      QO_ASSIGN_OR_RETURN(out.signature, ReadByteValue(in));
    } else {
      QO_ASSIGN_OR_RETURN(ItemHead value, ReadHead(in));
      QO_TRY(SkipAfterHead(in, value));
    }
  }
  return out;
}

}  // namespace qo::eif::cbor
