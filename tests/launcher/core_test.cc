// The launcher's checks of its core program: the build id read from ELF
// notes (against readelf's reading of the same file), bounded over damaged
// headers, and the refusals before anything is executed.
#include "launcher/core.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qo::launcher {
namespace {

using ::testing::HasSubstr;

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ReadelfBuildID(const std::string& path) {
  std::string command = "readelf -n '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("Build ID: ([0-9a-f]+)"))) return "";
  return m[1];
}

TEST(LauncherCore, BuildIDIsReadelfs) {
  std::string want = ReadelfBuildID(Self());
  ASSERT_FALSE(want.empty()) << "the test program carries no build id";
  int fd = ::open(Self().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<std::string> from_file = FileBuildID(fd);
  ::close(fd);
  ASSERT_TRUE(from_file) << from_file.error().Text();
  EXPECT_EQ(*from_file, want);
  // The first pages of the file hold what is read.
  std::string head = Slurp(Self()).substr(0, 64 * 1024);
  Result<std::string> from_bytes = BuildID(head);
  ASSERT_TRUE(from_bytes) << from_bytes.error().Text();
  EXPECT_EQ(*from_bytes, want);
}

// A small ELF file: the file header, one PT_NOTE header, then the notes.
std::string TinyELF(const std::string& notes, uint16_t phnum = 1) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = phnum;
  Elf64_Phdr ph{};
  ph.p_type = PT_NOTE;
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_filesz = notes.size();
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  return out + notes;
}

std::string Note(uint32_t type, const std::string& name, const std::string& desc) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto padded = [](std::string s) {
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
  };
  return u32(static_cast<uint32_t>(name.size())) + u32(static_cast<uint32_t>(desc.size())) +
         u32(type) + padded(name) + padded(desc);
}

TEST(LauncherCore, BuildIDOfSmallFilesAndDamagedOnes) {
  const std::string gnu("GNU\0", 4);
  const std::string id = Note(NT_GNU_BUILD_ID, gnu, "\x01\xab\xff");
  EXPECT_EQ(BuildID(TinyELF(id)).value_or("?"), "01abff");
  // Another note first, then the id.
  EXPECT_EQ(BuildID(TinyELF(Note(1, gnu, "abcd") + id)).value_or("?"), "01abff");
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string elf = TinyELF(id);
  std::string class32 = elf;
  class32[EI_CLASS] = ELFCLASS32;
  std::string big_endian = elf;
  big_endian[EI_DATA] = ELFDATA2MSB;
  std::string far_headers = elf;
  uint64_t far = uint64_t{1} << 62;
  std::memcpy(far_headers.data() + offsetof(Elf64_Ehdr, e_phoff), &far, 8);
  std::string bad_entry = elf;
  uint16_t entry = 12;
  std::memcpy(bad_entry.data() + offsetof(Elf64_Ehdr, e_phentsize), &entry, 2);
  std::string cut_note = elf.substr(0, elf.size() - 2);
  std::string huge_name = TinyELF(Note(NT_GNU_BUILD_ID, gnu, "\x01").replace(0, 4, "\xff\xff\xff\x7f"));
  const Case cases[] = {
      {"empty", "", "no ELF header"},
      {"no ELF", std::string(64, 'x'), "no ELF header"},
      {"32-bit", class32, "64-bit little-endian"},
      {"big-endian", big_endian, "64-bit little-endian"},
      {"headers past the end", far_headers, "past the end"},
      {"odd header size", bad_entry, "unexpected program headers"},
      {"too many headers", TinyELF(id, 5000), "unexpected program headers"},
      {"headers cut short", TinyELF(id, 3), "past the end"},
      {"note cut short", cut_note, "no build id"},
      {"name longer than the notes", huge_name, "no build id"},
      {"only another note", TinyELF(Note(1, gnu, "abcd")), "no build id"},
      {"the id under another name", TinyELF(Note(NT_GNU_BUILD_ID, "XYZ", "\x01")), "no build id"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = BuildID(c.bytes);
    ASSERT_FALSE(got) << c.what << ": " << *got;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.what;
  }
}

TEST(LauncherCore, CorePathIsBesideTheLauncher) {
  EXPECT_EQ(CorePath("/usr/bin/qo", "qo-core"), "/usr/bin/qo-core");
  EXPECT_EQ(CorePath("/qo", "qo-core"), "/qo-core");
  EXPECT_EQ(CorePath("qo", "qo-core"), "./qo-core");
  EXPECT_EQ(CorePath("/a b/qo-develop", "qo-develop-core"), "/a b/qo-develop-core");
}

class LauncherExec : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qo-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Each refusal names the file and what helps, and nothing is executed.
TEST_F(LauncherExec, RefusesAMissingOddOrForeignCore) {
  char* argv[] = {const_cast<char*>("qo"), nullptr};
  std::string missing = dir_ + "/qo-core";
  EXPECT_EQ(ExecCore(missing, "00", argv).Text(),
            missing + " is missing: qo runs its commands there; install qo again");

  std::string folder = dir_ + "/folder";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(ExecCore(folder, "00", argv).Text(),
            folder + " is not a regular file; install qo again");

  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer: refused, not waited on.
  EXPECT_EQ(ExecCore(fifo, "00", argv).Text(), fifo + " is not a regular file; install qo again");

  std::string text = dir_ + "/text";
  std::ofstream(text) << "#!/bin/sh\necho ran\n";
  ::chmod(text.c_str(), 0755);
  EXPECT_THAT(ExecCore(text, "00", argv).Text(),
              HasSubstr(text + " is not the program built with this qo: it is not an ELF"));

  // A real program with another build id.
  std::string self = Self();
  std::string id = ReadelfBuildID(self);
  Error foreign = ExecCore(self, "0123", argv);
  EXPECT_EQ(foreign.Text(), self + " is not the program built with this qo (build " + id +
                                ", want 0123); install qo again");
}

}  // namespace
}  // namespace qo::launcher
