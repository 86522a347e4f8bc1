#include "crx3/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "base/byte_reader.h"

namespace qo::zip {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kZip64ExtraID = 0x0001;

constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// Little-endian fields, read through the bounded reader.
class LE {
 public:
  explicit LE(std::string_view data) : in_(data) {}
  bool U16(uint16_t* out) { return Read(2, out); }
  bool U32(uint32_t* out) { return Read(4, out); }
  bool U64(uint64_t* out) { return Read(8, out); }
  bool Bytes(size_t n, std::string_view* out) { return in_.ReadBytes(n, out); }
  bool Skip(size_t n) { return in_.Skip(n); }
  size_t Remaining() const { return in_.Remaining(); }

 private:
  template <typename T>
  bool Read(size_t n, T* out) {
    std::string_view bytes;
    if (!in_.ReadBytes(n, &bytes)) return false;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
    *out = static_cast<T>(v);
    return true;
  }
  ByteReader in_;
};

uint32_t LE32At(std::string_view data, size_t at) {
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(data[at + i]);
  return v;
}

// Whether [offset, offset + size) lies within `total`, without overflow.
bool Within(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

struct Directory {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// The end of central directory record, searched backwards from the end, and
// its ZIP64 successor when a locator precedes it.
Result<Directory> FindDirectory(std::string_view data) {
  if (data.size() < kEndSize) {
    return Failf("not a ZIP archive: {} bytes is too short", data.size());
  }
  size_t lowest = data.size() > kEndSearch ? data.size() - kEndSearch : 0;
  size_t at = data.size() - kEndSize;
  for (;; --at) {
    if (LE32At(data, at) == kEndSignature) {
      // The comment must fit in what follows the record.
      uint16_t comment = static_cast<uint8_t>(data[at + 20]) |
                         (static_cast<uint8_t>(data[at + 21]) << 8);
      if (comment <= data.size() - at - kEndSize) break;
    }
    if (at == lowest) {
      return Failf("not a ZIP archive: no end of central directory record");
    }
  }

  LE end(data.substr(at + 4, kEndSize - 4));
  uint16_t disk = 0, directory_disk = 0, disk_count = 0, count = 0;
  uint32_t size = 0, offset = 0;
  end.U16(&disk);
  end.U16(&directory_disk);
  end.U16(&disk_count);
  end.U16(&count);
  end.U32(&size);
  end.U32(&offset);
  Directory dir{count, size, offset};

  if (at >= kZip64LocatorSize &&
      LE32At(data, at - kZip64LocatorSize) == kZip64LocatorSignature) {
    LE locator(data.substr(at - kZip64LocatorSize + 4, kZip64LocatorSize - 4));
    uint32_t end_disk = 0, disks = 0;
    uint64_t end_offset = 0;
    locator.U32(&end_disk);
    locator.U64(&end_offset);
    locator.U32(&disks);
    if (end_disk != 0 || disks > 1) {
      return Failf("archives split over several disks are not supported");
    }
    if (!Within(end_offset, kZip64EndSize, at - kZip64LocatorSize)) {
      return Failf("the ZIP64 end record lies outside the archive");
    }
    LE record(data.substr(end_offset, kZip64EndSize));
    uint32_t signature = 0, disk64 = 0, directory_disk64 = 0;
    uint64_t record_size = 0, disk_count64 = 0;
    record.U32(&signature);
    if (signature != kZip64EndSignature) {
      return Failf("the ZIP64 locator points at no ZIP64 end record");
    }
    record.U64(&record_size);
    record.Skip(4);  // versions
    record.U32(&disk64);
    record.U32(&directory_disk64);
    record.U64(&disk_count64);
    record.U64(&dir.count);
    record.U64(&dir.size);
    record.U64(&dir.offset);
    if (disk64 != 0 || directory_disk64 != 0 || disk_count64 != dir.count) {
      return Failf("archives split over several disks are not supported");
    }
  } else if (disk != 0 || directory_disk != 0 || disk_count != count) {
    return Failf("archives split over several disks are not supported");
  }
  if (!Within(dir.offset, dir.size, data.size())) {
    return Failf("the central directory lies outside the archive");
  }
  return dir;
}

// The ZIP64 extended information of a central header: each field that the
// header holds as all ones is taken from it, in the order of the format.
Status ApplyZip64(std::string_view extra, bool want_size, bool want_compressed,
                  bool want_offset, Entry& entry) {
  LE fields(extra);
  while (fields.Remaining() >= 4) {
    uint16_t id = 0, length = 0;
    fields.U16(&id);
    fields.U16(&length);
    std::string_view body;
    if (!fields.Bytes(length, &body)) {
      return Failf("entry {:?}: an extra field runs past its header",
                   std::string(entry.name));
    }
    if (id != kZip64ExtraID) continue;
    LE values(body);
    if ((want_size && !values.U64(&entry.size)) ||
        (want_compressed && !values.U64(&entry.compressed_size)) ||
        (want_offset && !values.U64(&entry.local_offset))) {
      return Failf("entry {:?}: the ZIP64 extra field is too short",
                   std::string(entry.name));
    }
    return Ok();
  }
  if (want_size || want_compressed || want_offset) {
    return Failf("entry {:?}: the ZIP64 extra field is missing",
                 std::string(entry.name));
  }
  return Ok();
}

Result<std::string> Inflate(std::string_view input, uint64_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    return Failf("inflate: cannot start");
  }
  // The output grows with what inflates, up to the declared size and one
  // byte more to see an entry that inflates longer than declared.
  std::string out;
  char buffer[65536];
  size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t chunk = std::min<size_t>(input.size() - offset,
                                    std::numeric_limits<uInt>::max());
    stream.next_in =
        reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
    stream.avail_in = static_cast<uInt>(chunk);
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    offset += chunk - stream.avail_in;
    size_t produced = sizeof buffer - stream.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      if (rc == Z_BUF_ERROR) return Failf("inflate: the data ends early");
      return Failf("inflate: {}", stream.msg ? stream.msg : "corrupt data");
    }
    if (out.size() + produced > size) {
      inflateEnd(&stream);
      return Failf("the data inflates to more than the {} bytes declared",
                   size);
    }
    out.append(buffer, produced);
    if (rc == Z_OK && produced == 0 && offset == input.size()) {
      inflateEnd(&stream);
      return Failf("inflate: the data ends early");
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

Result<Archive> Archive::Open(std::string_view data) {
  QO_ASSIGN_OR_RETURN(Directory dir, FindDirectory(data));
  Archive archive(data);
  LE in(data.substr(dir.offset, dir.size));
  // Each header takes at least 46 bytes of the directory, so the walk, not
  // the declared count, bounds the list.
  for (uint64_t i = 0; i < dir.count; ++i) {
    uint32_t signature = 0, crc = 0, compressed = 0, size = 0, offset = 0;
    uint16_t flags = 0, method = 0, name_length = 0, extra_length = 0,
             comment_length = 0;
    if (in.Remaining() < kCentralSize) {
      return Failf("the central directory ends after {} of {} entries", i,
                   dir.count);
    }
    in.U32(&signature);
    if (signature != kCentralSignature) {
      return Failf("central directory entry {} has a wrong signature", i);
    }
    in.Skip(4);  // versions
    in.U16(&flags);
    in.U16(&method);
    in.Skip(4);  // time and date
    in.U32(&crc);
    in.U32(&compressed);
    in.U32(&size);
    in.U16(&name_length);
    in.U16(&extra_length);
    in.U16(&comment_length);
    in.Skip(8);  // disk, internal and external attributes
    in.U32(&offset);
    Entry entry;
    std::string_view extra;
    if (!in.Bytes(name_length, &entry.name) || !in.Bytes(extra_length, &extra) ||
        !in.Skip(comment_length)) {
      return Failf("central directory entry {} runs past the directory", i);
    }
    entry.flags = flags;
    entry.method = method;
    entry.crc32 = crc;
    entry.compressed_size = compressed;
    entry.size = size;
    entry.local_offset = offset;
    constexpr uint32_t kAllOnes = 0xFFFFFFFF;
    QO_TRY(ApplyZip64(extra, size == kAllOnes, compressed == kAllOnes,
                      offset == kAllOnes, entry));
    archive.entries_.push_back(entry);
  }
  return archive;
}

std::vector<const Entry*> Archive::FindAll(std::string_view name) const {
  std::vector<const Entry*> found;
  for (const Entry& entry : entries_) {
    if (entry.name == name) found.push_back(&entry);
  }
  return found;
}

Result<std::string> Archive::Extract(const Entry& entry,
                                     uint64_t max_size) const {
  if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    return Failf("the entry is encrypted");
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Failf("compression method {} is not supported (stored or deflated)",
                 entry.method);
  }
  if (entry.size > max_size) {
    return Failf("the entry holds {} bytes, more than the {} allowed",
                 entry.size, max_size);
  }
  if (!Within(entry.local_offset, kLocalSize, data_.size())) {
    return Failf("the local header lies outside the archive");
  }
  LE local(data_.substr(entry.local_offset));
  uint32_t signature = 0;
  uint16_t name_length = 0, extra_length = 0;
  local.U32(&signature);
  if (signature != kLocalSignature) {
    return Failf("the local header has a wrong signature");
  }
  local.Skip(22);
  local.U16(&name_length);
  local.U16(&extra_length);
  std::string_view ignored, data;
  if (!local.Bytes(name_length, &ignored) ||
      !local.Bytes(extra_length, &ignored) ||
      !local.Bytes(entry.compressed_size > local.Remaining()
                       ? local.Remaining() + 1
                       : entry.compressed_size,
                   &data)) {
    return Failf("the entry's data runs past the archive");
  }
  std::string out;
  if (entry.method == kMethodStored) {
    if (entry.compressed_size != entry.size) {
      return Failf("a stored entry's sizes differ: {} and {}",
                   entry.compressed_size, entry.size);
    }
    out.assign(data);
  } else {
    QO_ASSIGN_OR_RETURN(out, Inflate(data, entry.size));
  }
  if (out.size() != entry.size) {
    return Failf("the entry holds {} bytes, not the {} declared", out.size(),
                 entry.size);
  }
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size());
  if (crc != entry.crc32) {
    return Failf("CRC-32 mismatch: {:08x}, the directory says {:08x}", crc,
                 entry.crc32);
  }
  return out;
}

}  // namespace qo::zip
