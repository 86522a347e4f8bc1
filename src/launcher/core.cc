#include "launcher/core.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/byte_reader.h"

extern char** environ;

namespace qo::launcher {
namespace {

bool ReadU16LE(ByteReader& r, uint16_t* out) {
  std::string_view b;
  if (!r.ReadBytes(2, &b)) return false;
  *out = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) |
                               static_cast<uint8_t>(b[1]) << 8);
  return true;
}

bool ReadU64LE(ByteReader& r, uint64_t* out) {
  uint32_t low, high;
  if (!r.ReadU32LE(&low) || !r.ReadU32LE(&high)) return false;
  *out = static_cast<uint64_t>(high) << 32 | low;
  return true;
}

// Bounds of what is read: a program's headers and its notes fit in these
// many bytes by far.
constexpr uint16_t kMaxHeaders = 128;
constexpr uint64_t kMaxNotes = 64 * 1024;

struct NoteArea {
  uint64_t offset;
  uint64_t size;
};

Error NotELF(std::string_view why) {
  return Errorf("it is not an ELF program of this machine ({})", why);
}

// The program headers' note areas, from the file header and the headers.
Result<std::vector<NoteArea>> NoteAreas(std::string_view headers) {
  std::vector<NoteArea> areas;
  ByteReader r(headers);
  for (uint16_t i = 0; !r.Empty(); ++i) {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
    if (!r.ReadU32LE(&type) || !r.ReadU32LE(&flags) || !ReadU64LE(r, &offset) ||
        !ReadU64LE(r, &vaddr) || !ReadU64LE(r, &paddr) || !ReadU64LE(r, &filesz) ||
        !ReadU64LE(r, &memsz) || !ReadU64LE(r, &align)) {
      return Fail(NotELF("a program header is cut short"));
    }
    if (type == PT_NOTE && filesz <= kMaxNotes) areas.push_back({offset, filesz});
  }
  return areas;
}

// The build id in one note area; empty when it holds none.
std::string BuildIDIn(std::string_view notes) {
  ByteReader r(notes);
  while (!r.Empty()) {
    uint32_t namesz, descsz, type;
    std::string_view name, desc;
    if (!r.ReadU32LE(&namesz) || !r.ReadU32LE(&descsz) || !r.ReadU32LE(&type) ||
        !r.ReadBytes(namesz, &name) || !r.Skip((4 - namesz % 4) % 4) ||
        !r.ReadBytes(descsz, &desc)) {
      return "";
    }
    if (type == NT_GNU_BUILD_ID && name == std::string_view("GNU\0", 4) &&
        !desc.empty()) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : desc) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      return hex;
    }
    // The last note may end without its padding.
    if (!r.Skip(std::min<size_t>((4 - descsz % 4) % 4, r.Remaining()))) return "";
  }
  return "";
}

struct FileHeader {
  uint64_t phoff;
  uint16_t phentsize;
  uint16_t phnum;
};

Result<FileHeader> ReadFileHeader(std::string_view bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr) ||
      std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return Fail(NotELF("no ELF header"));
  }
  if (bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB) {
    return Fail(NotELF("not a 64-bit little-endian file"));
  }
  ByteReader r(bytes.substr(32));
  FileHeader h;
  uint32_t flags;
  uint16_t ehsize;
  uint64_t shoff;
  if (!ReadU64LE(r, &h.phoff) || !ReadU64LE(r, &shoff) || !r.ReadU32LE(&flags) ||
      !ReadU16LE(r, &ehsize) || !ReadU16LE(r, &h.phentsize) ||
      !ReadU16LE(r, &h.phnum)) {
    return Fail(NotELF("the ELF header is cut short"));
  }
  if (h.phentsize != sizeof(Elf64_Phdr) || h.phnum > kMaxHeaders) {
    return Fail(NotELF("unexpected program headers"));
  }
  return h;
}

// `size` bytes at `offset` of the file, all of them or an error.
Result<std::string> ReadAt(int fd, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("reading it: {}", std::strerror(errno));
    if (n == 0) return Fail(NotELF("the file ends early"));
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

Result<std::string> BuildID(std::string_view elf) {
  QO_ASSIGN_OR_RETURN(FileHeader h, ReadFileHeader(elf));
  uint64_t headers_size = uint64_t{h.phentsize} * h.phnum;
  if (h.phoff > elf.size() || headers_size > elf.size() - h.phoff) {
    return Fail(NotELF("the program headers lie past the end"));
  }
  QO_ASSIGN_OR_RETURN(std::vector<NoteArea> areas,
                      NoteAreas(elf.substr(h.phoff, headers_size)));
  for (const NoteArea& area : areas) {
    if (area.offset > elf.size() || area.size > elf.size() - area.offset) continue;
    std::string id = BuildIDIn(elf.substr(area.offset, area.size));
    if (!id.empty()) return id;
  }
  return Failf("it carries no build id");
}

Result<std::string> FileBuildID(int fd) {
  QO_ASSIGN_OR_RETURN(std::string head, ReadAt(fd, 0, sizeof(Elf64_Ehdr)));
  QO_ASSIGN_OR_RETURN(FileHeader h, ReadFileHeader(head));
  uint64_t headers_size = uint64_t{h.phentsize} * h.phnum;
  QO_ASSIGN_OR_RETURN(std::string headers, ReadAt(fd, h.phoff, headers_size));
  QO_ASSIGN_OR_RETURN(std::vector<NoteArea> areas, NoteAreas(headers));
  for (const NoteArea& area : areas) {
    QO_ASSIGN_OR_RETURN(std::string notes, ReadAt(fd, area.offset, area.size));
    std::string id = BuildIDIn(notes);
    if (!id.empty()) return id;
  }
  return Failf("it carries no build id");
}

std::string CorePath(std::string_view launcher_path, std::string_view core_name) {
  size_t slash = launcher_path.rfind('/');
  std::string dir = slash == std::string_view::npos
                        ? std::string(".")
                        : std::string(launcher_path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return (dir == "/" ? dir : dir + "/") + std::string(core_name);
}

Error ExecCore(const std::string& path, std::string_view want_id, char** argv) {
  constexpr std::string_view kRemedy = "install qo again";
  // Without blocking: a FIFO or a device in its place is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return Errorf("{} is missing: qo runs its commands there; {}", path, kRemedy);
    }
    return Errorf("opening {}: {}; {}", path, std::strerror(err), kRemedy);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Errorf("reading {}: {}; {}", path, std::strerror(errno), kRemedy);
  }
  if (!S_ISREG(st.st_mode)) {
    return Errorf("{} is not a regular file; {}", path, kRemedy);
  }
  Result<std::string> id = FileBuildID(fd);
  if (!id) {
    return Errorf("{} is not the program built with this qo: {}; {}", path,
                  id.error(), kRemedy);
  }
  if (*id != want_id) {
    return Errorf("{} is not the program built with this qo (build {}, want {}); {}",
                  path, *id, want_id, kRemedy);
  }
  // The descriptor itself, so that what runs is the file just checked.
  ::fexecve(fd, argv, environ);
  return Errorf("running {}: {}", path, std::strerror(errno));
}

}  // namespace qo::launcher
