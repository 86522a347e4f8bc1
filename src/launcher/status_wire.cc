#include "launcher/status_wire.h"

#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace qo::launcher {
namespace {

using commands::DaemonStatusView;
using commands::FrontEndRow;

enum WireType : uint32_t { kVarint = 0, kLengthDelimited = 2 };

// A forward-only view of the bytes; every read fails rather than run past
// the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool Empty() const { return data_.empty(); }

  // A value takes up to ten bytes; a key or a length at most five, as the
  // generated reader reads them (it refuses a longer one even when its value
  // is small, say a zero padded with 0x80 bytes).
  bool ReadVarint(uint64_t* out, int max_bytes = 10) {
    uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (data_.empty()) return false;
      auto byte = static_cast<uint8_t>(data_[0]);
      data_.remove_prefix(1);
      // The tenth byte may carry only the top bit of a 64-bit value.
      if (i == 9 && byte > 1) return false;
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }

  // A field's key: its number (1 to 2^29-1) and wire type.
  bool ReadTag(uint32_t* field, uint32_t* type) {
    uint64_t tag;
    if (!ReadVarint(&tag, 5) || tag > 0xffffffffu) return false;
    *field = static_cast<uint32_t>(tag >> 3);
    *type = static_cast<uint32_t>(tag & 7);
    return *field != 0;
  }

  bool ReadBytes(std::string_view* out) {
    uint64_t size;
    if (!ReadVarint(&size, 5) || size > data_.size()) return false;
    *out = data_.substr(0, static_cast<size_t>(size));
    data_.remove_prefix(static_cast<size_t>(size));
    return true;
  }

 private:
  std::string_view data_;
};

// One field of a known number: its wire type must be the schema's.
bool Varint(WireReader& r, uint32_t type, uint64_t* out) {
  return type == kVarint && r.ReadVarint(out);
}
bool Bytes(WireReader& r, uint32_t type, std::string_view* out) {
  return type == kLengthDelimited && r.ReadBytes(out);
}
bool Text(WireReader& r, uint32_t type, std::string* out) {
  std::string_view bytes;
  if (!Bytes(r, type, &bytes) || !IsValidUtf8(bytes)) return false;
  *out = std::string(bytes);
  return true;
}

// Embedded messages merge into what an earlier occurrence left, as the
// generated reader does.
bool ReadTimestamp(std::string_view bytes, DaemonStatusView* status) {
  WireReader r(bytes);
  while (!r.Empty()) {
    uint32_t field, type;
    uint64_t v;
    if (!r.ReadTag(&field, &type)) return false;
    switch (field) {
      case 1:
        if (!Varint(r, type, &v)) return false;
        status->start_seconds = static_cast<int64_t>(v);
        break;
      case 2:
        if (!Varint(r, type, &v)) return false;
        status->start_nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ReadAgent(std::string_view bytes, FrontEndRow* row) {
  WireReader r(bytes);
  while (!r.Empty()) {
    uint32_t field, type;
    if (!r.ReadTag(&field, &type)) return false;
    switch (field) {
      case 1:
        if (!Text(r, type, &row->upstream)) return false;
        break;
      case 2:
        if (!Text(r, type, &row->upstream_error)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ReadFrontEnd(std::string_view bytes, FrontEndRow* row) {
  WireReader r(bytes);
  while (!r.Empty()) {
    uint32_t field, type;
    uint64_t v;
    std::string_view sub;
    if (!r.ReadTag(&field, &type)) return false;
    switch (field) {
      case 1:
        if (!Text(r, type, &row->name)) return false;
        break;
      case 2:
        if (!Varint(r, type, &v)) return false;
        row->on = v != 0;
        break;
      case 3:
        if (!Varint(r, type, &v)) return false;
        row->serving = v != 0;
        break;
      case 4:
        if (!Text(r, type, &row->socket)) return false;
        break;
      case 5:
        if (!Text(r, type, &row->error)) return false;
        break;
      case 6:
        if (!Bytes(r, type, &sub) || !ReadAgent(sub, row)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void PutTag(std::string& out, uint32_t field, uint32_t type) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | type);
}
void PutUint(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}
void PutBytes(std::string& out, uint32_t field, std::string_view bytes,
              bool always = false) {
  if (bytes.empty() && !always) return;
  PutTag(out, field, kLengthDelimited);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::optional<DaemonStatusView> DecodeStatus(std::string_view bytes) {
  if (bytes.size() > kMaxStatusBytes) return std::nullopt;
  DaemonStatusView status;
  WireReader r(bytes);
  while (!r.Empty()) {
    uint32_t field, type;
    uint64_t v;
    std::string_view sub;
    if (!r.ReadTag(&field, &type)) return std::nullopt;
    bool ok = false;
    switch (field) {
      case 1:
        ok = Text(r, type, &status.version);
        break;
      case 2:
        ok = Varint(r, type, &v);
        status.pid = static_cast<int64_t>(v);
        break;
      case 3:
        ok = Varint(r, type, &v);
        status.machine = v != 0;
        break;
      case 4:
        ok = Bytes(r, type, &sub) && ReadTimestamp(sub, &status);
        break;
      case 5:
        ok = Text(r, type, &status.config_path);
        break;
      case 6:
        ok = Bytes(r, type, &sub) &&
             ReadFrontEnd(sub, &status.front_ends.emplace_back());
        break;
      case 7:
        ok = Text(r, type, &status.unknown_config_keys.emplace_back());
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return status;
}

std::string EncodeStatus(const DaemonStatusView& status) {
  std::string out;
  PutBytes(out, 1, status.version);
  PutUint(out, 2, static_cast<uint64_t>(status.pid));
  PutUint(out, 3, status.machine ? 1 : 0);
  if (status.start_seconds != 0 || status.start_nanos != 0) {
    std::string ts;
    PutUint(ts, 1, static_cast<uint64_t>(status.start_seconds));
    // int32 fields are sign-extended to 64 bits on the wire.
    PutUint(ts, 2, static_cast<uint64_t>(static_cast<int64_t>(status.start_nanos)));
    PutBytes(out, 4, ts, true);
  }
  PutBytes(out, 5, status.config_path);
  for (const FrontEndRow& row : status.front_ends) {
    std::string fe;
    PutBytes(fe, 1, row.name);
    PutUint(fe, 2, row.on ? 1 : 0);
    PutUint(fe, 3, row.serving ? 1 : 0);
    PutBytes(fe, 4, row.socket);
    PutBytes(fe, 5, row.error);
    if (!row.upstream.empty() || !row.upstream_error.empty()) {
      std::string agent;
      PutBytes(agent, 1, row.upstream);
      PutBytes(agent, 2, row.upstream_error);
      PutBytes(fe, 6, agent, true);
    }
    PutBytes(out, 6, fe, true);
  }
  for (const std::string& key : status.unknown_config_keys) {
    PutBytes(out, 7, key, true);
  }
  return out;
}

}  // namespace qo::launcher
