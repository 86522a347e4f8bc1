#include "applesign/macho.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <map>

#include "applesign/chain.h"
#include "base/file.h"

namespace qo::applesign::macho {

namespace {

constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr uint32_t kRequirementsMagic = 0xfade0c01;
constexpr uint32_t kBlobWrapperMagic = 0xfade0b01;
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotRequirements = 2;
constexpr uint32_t kSlotSignature = 0x10000;
constexpr uint64_t kFatAlign = 16384;

// A 32-bit integer at `off` of `b`, in either order; false past the end.
bool Get32(std::string_view b, uint64_t off, bool big, uint32_t* out) {
  if (off > b.size() || b.size() - off < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = static_cast<uint8_t>(b[off + (big ? i : 3 - i)]);
    v = (v << 8) | byte;
  }
  *out = v;
  return true;
}
uint32_t Be32(std::string_view b, uint64_t off) {
  uint32_t v = 0;
  Get32(b, off, true, &v);
  return v;
}
void PutBe32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct LoadCommands {
  bool big_endian = false;
  uint32_t ncmds = 0;
  std::string_view raw;
};

Result<LoadCommands> ReadLoadCommands(std::string_view file) {
  auto header = ParseHeader(file);
  if (!header) return Fail(Wrap(header.error(), "reading the Mach-O header"));
  if (!header->is64) return Failf("the file is not a 64-bit Mach-O file");
  if (file.size() < 32 || file.size() - 32 < header->sizeofcmds) {
    return Failf("reading the load commands: unexpected EOF");
  }
  return LoadCommands{header->big_endian, header->ncmds, file.substr(32, header->sizeofcmds)};
}

// The offset of the first command of `type` in the load-command bytes.
std::optional<size_t> Find(const LoadCommands& lc, uint32_t type) {
  size_t off = 0;
  for (uint32_t i = 0; i < lc.ncmds; ++i) {
    if (lc.raw.size() - off < 8) return std::nullopt;
    uint32_t cmd, size;
    Get32(lc.raw, off, lc.big_endian, &cmd);
    Get32(lc.raw, off + 4, lc.big_endian, &size);
    if (size < 8 || size > lc.raw.size() - off) return std::nullopt;
    if (cmd == type) {
      if (size < 16) return std::nullopt;
      return off;
    }
    off += size;
  }
  return std::nullopt;
}

// The data offset and size of the LC_CODE_SIGNATURE command.
std::optional<std::pair<uint32_t, uint32_t>> CodeSignatureRange(const LoadCommands& lc) {
  auto at = Find(lc, kLcCodeSignature);
  if (!at) return std::nullopt;
  uint32_t offset, size;
  Get32(lc.raw, *at + 8, lc.big_endian, &offset);
  Get32(lc.raw, *at + 12, lc.big_endian, &size);
  return std::make_pair(offset, size);
}

Result<std::map<uint32_t, std::string_view>> ParseSuperBlob(std::string_view b) {
  if (b.size() < 12 || Be32(b, 0) != kSuperBlobMagic) {
    return Failf("the signature is not an embedded signature superblob");
  }
  uint64_t length = Be32(b, 4);
  uint64_t count = Be32(b, 8);
  if (length > b.size() || length < 12 + 8 * count) {
    return Failf("the signature superblob is truncated");
  }
  std::map<uint32_t, std::string_view> blobs;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t type = Be32(b, 12 + 8 * i);
    uint64_t offset = Be32(b, 16 + 8 * i);
    if (offset + 8 > length) return Failf("blob {:#x} lies outside the superblob", type);
    uint64_t blob_length = Be32(b, offset + 4);
    if (blob_length < 8 || offset + blob_length > length) {
      return Failf("blob {:#x} lies outside the superblob", type);
    }
    blobs[type] = b.substr(offset, blob_length);
  }
  return blobs;
}

Result<Signature> SignatureOf(const std::map<uint32_t, std::string_view>& blobs) {
  auto cd = blobs.find(kSlotCodeDirectory);
  if (cd == blobs.end() || Be32(cd->second, 0) != kCodeDirectoryMagic) {
    return Failf("the signature has no CodeDirectory");
  }
  auto req = blobs.find(kSlotRequirements);
  if (req == blobs.end() || Be32(req->second, 0) != kRequirementsMagic) {
    return Failf("the signature has no requirements");
  }
  return Signature{std::string(cd->second), std::string(req->second)};
}

// The NUL-terminated text at `offset` of the blob; "" when there is none.
std::string TextAt(std::string_view blob, uint32_t offset) {
  if (offset == 0 || offset >= blob.size()) return "";
  size_t end = blob.find('\0', offset);
  if (end == std::string_view::npos) return "";
  return std::string(blob.substr(offset, end - offset));
}

// SHA-256 of many small pieces (the code pages): the algorithm is fetched
// once and one context serves every page.
class PageHasher {
 public:
  PageHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~PageHasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  PageHasher(const PageHasher&) = delete;
  PageHasher& operator=(const PageHasher&) = delete;

  // Whether SHA-256 of `data` is the 32 bytes of `want`.
  bool Matches(std::string_view data, std::string_view want) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (md_ == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_, out, &n) != 1) {
      return Sha256(data) == want;
    }
    return n == 32 && want == std::string_view(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// A file mapped for reading, unmapped with the object.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Status Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("stat", path, err));
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        size_ = 0;
        return Fail(PathError("read", path, err));
      }
      data_ = p;
    }
    ::close(fd);
    return Ok();
  }
  std::string_view view() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

Status CheckCodeDirectory(const Signature& sig, std::string_view code, Stored* out) {
  std::string_view cd = sig.code_directory;
  if (cd.size() < 52 || static_cast<uint8_t>(cd[37]) != 2 || static_cast<uint8_t>(cd[36]) != 32) {
    return Failf("the CodeDirectory is not a SHA-256 one");
  }
  int exponent = static_cast<uint8_t>(cd[39]);
  if (exponent < 12 || exponent > 16) {
    return Failf("the CodeDirectory's page size, 2^{}, is not one that Apple uses", exponent);
  }
  uint64_t page = uint64_t{1} << exponent;
  uint64_t hash_offset = Be32(cd, 16);
  uint64_t special = Be32(cd, 24);
  uint64_t slots = Be32(cd, 28);
  uint64_t limit = Be32(cd, 32);
  uint64_t length = code.size();
  uint64_t pages = length / page + (length % page != 0 ? 1 : 0);
  if (limit != length || slots != pages || hash_offset < 32 * special ||
      cd.size() < hash_offset + 32 * slots) {
    return Failf("the CodeDirectory does not cover the file's code");
  }
  PageHasher hasher;
  for (uint64_t i = 0; i < slots; ++i) {
    uint64_t start = i * page;
    uint64_t end = std::min(start + page, length);
    if (!hasher.Matches(code.substr(start, end - start), cd.substr(hash_offset + 32 * i, 32))) {
      return Failf("page {} of the code does not match the CodeDirectory", i);
    }
  }
  const std::string zeros(32, '\0');
  const std::string requirements_hash = Sha256(sig.requirements);
  for (uint64_t s = 1; s <= special; ++s) {
    std::string_view slot = cd.substr(hash_offset - 32 * s, 32);
    if (slot != (s == 2 ? requirements_hash : zeros)) {
      return Failf("special slot {} of the CodeDirectory does not match", s);
    }
  }
  out->identifier = TextAt(cd, Be32(cd, 20));
  out->team_id = TextAt(cd, Be32(cd, 48));
  return Ok();
}

// The superblob of the three blobs, padded with zeros to `room` bytes.
Result<std::string> WriteSuperBlob(const Signature& sig, std::string_view cms, uint64_t room) {
  uint64_t cd = sig.code_directory.size();
  uint64_t req = sig.requirements.size();
  uint64_t total = 44 + cd + req + cms.size();
  if (room < total) {
    return Failf("the CMS is {} bytes, {} bytes over the room that the layout left", cms.size(),
                 total - room);
  }
  std::string out;
  out.reserve(room);
  PutBe32(out, kSuperBlobMagic);
  PutBe32(out, static_cast<uint32_t>(total));
  PutBe32(out, 3);
  PutBe32(out, kSlotCodeDirectory);
  PutBe32(out, 36);
  PutBe32(out, kSlotRequirements);
  PutBe32(out, static_cast<uint32_t>(36 + cd));
  PutBe32(out, kSlotSignature);
  PutBe32(out, static_cast<uint32_t>(36 + cd + req));
  out += sig.code_directory;
  out += sig.requirements;
  PutBe32(out, kBlobWrapperMagic);
  PutBe32(out, static_cast<uint32_t>(cms.size() + 8));
  out += cms;
  out.resize(room, '\0');
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, uint64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Ok();
}

// Copies `size` bytes at `in_off` of one file to `out_off` of another.
Status CopyRange(int in, uint64_t in_off, uint64_t size, int out, uint64_t out_off,
                 const std::string& out_path) {
  loff_t src = static_cast<loff_t>(in_off);
  loff_t dst = static_cast<loff_t>(out_off);
  while (size > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, 1 << 30));
    ssize_t n = ::copy_file_range(in, &src, out, &dst, chunk, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // Fall back to reading and writing.
      std::string buffer(std::min<uint64_t>(size, 1 << 20), '\0');
      ssize_t r = ::pread(in, buffer.data(), buffer.size(), src);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return Fail(PathError("read", out_path, r < 0 ? errno : EIO));
      }
      QO_TRY(WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(r)),
                      static_cast<uint64_t>(dst), out_path));
      src += r;
      dst += r;
      size -= static_cast<uint64_t>(r);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", out_path, errno));
    }
    if (n == 0) return Fail(PathError("read", out_path, EIO));
    size -= static_cast<uint64_t>(n);
  }
  return Ok();
}

Result<int> CreateExclusive(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

std::optional<std::string> ArchName(uint32_t cpu_type) {
  if (cpu_type == kCpuTypeArm64) return "arm64";
  if (cpu_type == kCpuTypeX86_64) return "x86_64";
  return std::nullopt;
}

}  // namespace

std::string Signature::CDHash() const { return Sha256(code_directory); }

Result<Header> ParseHeader(std::string_view bytes) {
  uint32_t le;
  if (!Get32(bytes, 0, false, &le)) return Failf("EOF");
  Header h;
  if (le == kMagic32 || le == kMagic64) {
    h.big_endian = false;
  } else if (Be32(bytes, 0) == kMagic32 || Be32(bytes, 0) == kMagic64) {
    h.big_endian = true;
  } else {
    return Failf("invalid magic number in record at byte 0x0");
  }
  uint32_t magic;
  Get32(bytes, 0, h.big_endian, &magic);
  h.is64 = magic == kMagic64;
  if (bytes.size() < (h.is64 ? 32u : 28u)) return Failf("unexpected EOF");
  Get32(bytes, 4, h.big_endian, &h.cpu_type);
  Get32(bytes, 8, h.big_endian, &h.cpu_subtype);
  Get32(bytes, 16, h.big_endian, &h.ncmds);
  Get32(bytes, 20, h.big_endian, &h.sizeofcmds);
  return h;
}

bool LooksUniversal(std::string_view bytes) {
  uint32_t magic, narch;
  return Get32(bytes, 0, true, &magic) && magic == kFatMagic && Get32(bytes, 4, true, &narch) &&
         narch >= 1;
}

std::string CpuName(uint32_t cpu_type) {
  switch (cpu_type) {
    case 7:
      return "Cpu386";
    case 0x01000007:
      return "CpuAmd64";
    case 12:
      return "CpuArm";
    case 0x0100000C:
      return "CpuArm64";
    case 18:
      return "CpuPpc";
    case 0x01000012:
      return "CpuPpc64";
    default:
      return std::to_string(cpu_type);
  }
}

Result<Stored> Verify(const std::string& path) {
  MappedFile file;
  QO_TRY(file.Open(path));
  return VerifyBytes(file.view());
}

Result<Stored> VerifyBytes(std::string_view file) {
  QO_ASSIGN_OR_RETURN(LoadCommands lc, ReadLoadCommands(file));
  auto range = CodeSignatureRange(lc);
  if (!range) return Failf("the file has no code signature");
  auto [offset, size] = *range;
  if (uint64_t{offset} + size > file.size()) return Failf("the code signature lies outside the file");
  std::string_view view(file);
  QO_ASSIGN_OR_RETURN(auto blobs, ParseSuperBlob(view.substr(offset, size)));
  Stored out;
  QO_ASSIGN_OR_RETURN(out.signature, SignatureOf(blobs));
  QO_TRY(CheckCodeDirectory(out.signature, view.substr(0, offset), &out));
  if (auto cms = blobs.find(kSlotSignature); cms != blobs.end() && cms->second.size() > 8) {
    out.cms = std::string(cms->second.substr(8));
  }
  return out;
}

Status Fill(const std::string& path, std::string_view cms) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // The header and the load commands first, then the room alone: nothing is
  // allocated for a size the file does not hold.
  std::string head(std::min<uint64_t>(file_size, 32), '\0');
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    return Fail(PathError("read", path, errno ? errno : EIO));
  }
  auto header = ParseHeader(head);
  if (!header) return Fail(Wrap(header.error(), "reading the Mach-O header"));
  if (!header->is64) return Failf("the file is not a 64-bit Mach-O file");
  if (file_size - 32 < header->sizeofcmds) {
    return Failf("the file has no code signature: reading the load commands: unexpected EOF");
  }
  std::string raw(header->sizeofcmds, '\0');
  if (::pread(fd.get(), raw.data(), raw.size(), 32) != static_cast<ssize_t>(raw.size())) {
    return Fail(Wrap(PathError("read", path, errno ? errno : EIO), "the file has no code signature"));
  }
  LoadCommands lc{header->big_endian, header->ncmds, raw};
  auto range = CodeSignatureRange(lc);
  if (!range) return Failf("the file has no code signature: no LC_CODE_SIGNATURE command");
  auto [offset, size] = *range;
  if (uint64_t{offset} + size > file_size) {
    return Failf("reading the signature: the code signature lies outside the file");
  }
  std::string room(size, '\0');
  if (::pread(fd.get(), room.data(), room.size(), offset) != static_cast<ssize_t>(room.size())) {
    return Fail(Wrap(PathError("read", path, errno ? errno : EIO), "reading the signature"));
  }
  QO_ASSIGN_OR_RETURN(auto blobs, ParseSuperBlob(room));
  QO_ASSIGN_OR_RETURN(Signature sig, SignatureOf(blobs));
  QO_ASSIGN_OR_RETURN(std::string blob, WriteSuperBlob(sig, cms, size));
  if (auto ok = WriteAll(fd.get(), blob, offset, path); !ok) {
    return Fail(Wrap(ok.error(), "writing the signature"));
  }
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

Result<std::vector<Slice>> SplitUniversal(const std::string& path, const std::string& dir) {
  auto not_universal = [&](Error e) { return Fail(Wrap(std::move(e), path + " is not a universal binary")); };
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return not_universal(PathError("open", path, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return not_universal(PathError("stat", path, errno));
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string head(std::min<uint64_t>(file_size, 8), '\0');
  if (::pread(in.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      !LooksUniversal(head)) {
    return not_universal(Errorf("invalid magic number in record at byte 0x0"));
  }
  uint64_t narch = Be32(head, 4);
  if (8 + 20 * narch > file_size) return not_universal(Errorf("unexpected EOF"));
  std::string table(20 * narch, '\0');
  if (::pread(in.get(), table.data(), table.size(), 8) != static_cast<ssize_t>(table.size())) {
    return not_universal(Errorf("unexpected EOF"));
  }
  struct Entry {
    uint32_t cpu_type, offset, size;
  };
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < narch; ++i) {
    Entry e{Be32(table, 20 * i), Be32(table, 20 * i + 8), Be32(table, 20 * i + 12)};
    if (uint64_t{e.offset} + e.size > file_size) {
      return not_universal(Errorf("the slice at offset {} of {} bytes lies outside the file",
                                  e.offset, e.size));
    }
    std::string slice_head(std::min<uint32_t>(e.size, 32), '\0');
    if (::pread(in.get(), slice_head.data(), slice_head.size(), e.offset) !=
        static_cast<ssize_t>(slice_head.size())) {
      return not_universal(Errorf("unexpected EOF"));
    }
    auto header = ParseHeader(slice_head);
    if (!header) return not_universal(header.error());
    if (header->cpu_type != e.cpu_type) {
      return not_universal(Errorf("Mach-O header does not match fat header"));
    }
    for (const Entry& earlier : entries) {
      if (earlier.cpu_type == e.cpu_type) {
        return not_universal(Errorf("duplicate architecture {}", CpuName(e.cpu_type)));
      }
    }
    entries.push_back(e);
  }
  std::vector<Slice> slices;
  for (const Entry& e : entries) {
    auto arch = ArchName(e.cpu_type);
    if (!arch) {
      return Failf("the universal binary holds a {} slice, which qo does not sign",
                   CpuName(e.cpu_type));
    }
    slices.push_back(Slice{"", *arch});
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string templ = dir + "/" + std::to_string(i) + "-" + slices[i].arch + "-XXXXXX";
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return not_universal(PathError("create", templ, errno));
    Fd out(fd);
    slices[i].path = templ;
    if (auto ok = CopyRange(in.get(), entries[i].offset, entries[i].size, out.get(), 0, templ);
        !ok) {
      return not_universal(ok.error());
    }
    if (::close(out.release()) != 0) return not_universal(PathError("close", templ, errno));
  }
  return slices;
}

Status JoinUniversal(const std::string& destination, const std::vector<Slice>& slices) {
  struct Entry {
    int fd;
    uint32_t cpu_type, cpu_subtype;
    uint64_t offset, size;
  };
  std::vector<std::unique_ptr<Fd>> fds;
  std::vector<Entry> entries;
  uint64_t next = kFatAlign;
  for (const Slice& slice : slices) {
    auto fd = std::make_unique<Fd>(::open(slice.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->get() < 0) return Fail(PathError("open", slice.path, errno));
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", slice.path, errno));
    std::string head(32, '\0');
    ssize_t n = ::pread(fd->get(), head.data(), head.size(), 0);
    if (n < 0) return Fail(PathError("read", slice.path, errno));
    head.resize(static_cast<size_t>(n));
    auto parsed = ParseHeader(head);
    if (!parsed) return Fail(Wrap(parsed.error(), slice.path));
    Header header = *parsed;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The table holds 32-bit offsets and sizes: a slice must end within them.
    if (next + size > (uint64_t{1} << 32)) {
      return Failf("the {} slice does not fit the 32-bit offsets and sizes of a universal binary",
                   slice.arch);
    }
    entries.push_back(Entry{fd->get(), header.cpu_type, header.cpu_subtype, next, size});
    fds.push_back(std::move(fd));
    next = (next + size + kFatAlign - 1) / kFatAlign * kFatAlign;
  }
  std::string table;
  PutBe32(table, kFatMagic);
  PutBe32(table, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    PutBe32(table, e.cpu_type);
    PutBe32(table, e.cpu_subtype);
    PutBe32(table, static_cast<uint32_t>(e.offset));
    PutBe32(table, static_cast<uint32_t>(e.size));
    PutBe32(table, 14);
  }
  QO_ASSIGN_OR_RETURN(int raw_fd, CreateExclusive(destination, 0775));
  Fd out(raw_fd);
  auto write = [&]() -> Status {
    QO_TRY(WriteAll(out.get(), table, 0, destination));
    for (const Entry& e : entries) {
      QO_TRY(CopyRange(e.fd, 0, e.size, out.get(), e.offset, destination));
    }
    uint64_t end = entries.empty() ? table.size() : entries.back().offset + entries.back().size;
    if (::ftruncate(out.get(), static_cast<off_t>(end)) != 0) {
      return Fail(PathError("truncate", destination, errno));
    }
    if (::close(out.release()) != 0) return Fail(PathError("close", destination, errno));
    return Ok();
  };
  Status written = write();
  // What was created here is removed again on failure.
  if (!written) ::unlink(destination.c_str());
  return written;
}

Status CopyFileExclusive(const std::string& source, const std::string& destination,
                         unsigned mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(PathError("open", source, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", source, errno));
  QO_ASSIGN_OR_RETURN(int raw_fd, CreateExclusive(destination, mode));
  Fd out(raw_fd);
  Status copied = CopyRange(in.get(), 0, static_cast<uint64_t>(st.st_size), out.get(), 0, destination);
  if (copied && ::close(out.release()) != 0) copied = Fail(PathError("close", destination, errno));
  if (!copied) ::unlink(destination.c_str());
  return copied;
}

}  // namespace qo::applesign::macho
