#include "applesign/macho.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "applesign/chain.h"
#include "base/hex.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign::macho {
namespace {

namespace fs = std::filesystem;
using testing::Llvm;
using testing::Python;
using testing::Read;
using testing::Script;
using testing::Shell;
using testing::TempDir;

std::string Synthetic(const TempDir& dir, const std::string& name, const std::string& switches) {
  std::string out = dir / name;
  Shell(Python() + " " + Script("layout_macho.py") + " --synthetic " + switches + " x " + out,
        true);
  return out;
}

TEST(MachOTest, LinkedSlicesVerifyWithTheirIdentity) {
  TempDir dir;
  for (std::string arch : {"arm64", "x86_64"}) {
    std::string path = testing::LinkedSlice(dir, arch);
    auto stored = Verify(path);
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(stored->identifier, "com.example.m");
    EXPECT_EQ(stored->team_id, "TEAMID1234");
    EXPECT_TRUE(stored->cms.empty());
    EXPECT_EQ(stored->CDHash(), Sha256(stored->signature.code_directory));
    // The cdhash the build computes with its own reader.
    std::string manifest = Shell(Python() + " " + Script("manifest.py") + " " + path);
    EXPECT_NE(manifest.find(HexEncode(stored->CDHash())), std::string::npos);
  }
}

// Each faulty layout and the text that refuses it.
TEST(MachOTest, FaultyLayoutsAreRefused) {
  TempDir dir;
  struct Case {
    std::string switches;
    std::string want;  // empty: verifies
  };
  const Case cases[] = {
      {"arm64", ""},
      {"arm64 --big-endian", ""},
      {"x86_64 --page-exp 16", ""},
      {"arm64 --page-exp 12 --code-size 8192", ""},
      {"arm64 --code-size 4097", ""},
      {"arm64 --special-slots 7", ""},
      {"arm64 --special-slots 0", ""},
      {"arm64 --team ''", ""},
      {"arm64 --dup-slot0", ""},
      {"arm64 --wrapper 0", ""},
      {"arm64 --magic32", "the file is not a 64-bit Mach-O file"},
      {"arm64 --claim-page-exp 11",
       "the CodeDirectory's page size, 2^11, is not one that Apple uses"},
      {"arm64 --claim-page-exp 17",
       "the CodeDirectory's page size, 2^17, is not one that Apple uses"},
      {"arm64 --hash-type 1", "the CodeDirectory is not a SHA-256 one"},
      {"arm64 --slot1", "special slot 1 of the CodeDirectory does not match"},
      {"arm64 --code-limit-delta 1", "the CodeDirectory does not cover the file's code"},
      {"arm64 --code-limit-delta -1", "the CodeDirectory does not cover the file's code"},
      {"arm64 --no-code-signature", "the file has no code signature"},
      {"arm64 --dataoff 0xFFFFFF00 --datasize 0x200", "the code signature lies outside the file"},
      {"arm64 --hash-offset 0xFFFFFFF0", "the CodeDirectory does not cover the file's code"},
      {"arm64 --blob-outside 2", "blob 0x2 lies outside the superblob"},
      {"arm64 --blob-outside 0x10000", "blob 0x10000 lies outside the superblob"},
      {"arm64 --no-requirements", "the signature has no requirements"},
      {"arm64 --bad-magic", "the signature is not an embedded signature superblob"},
      {"arm64 --flip-page 2", "page 2 of the code does not match the CodeDirectory"},
      {"arm64 --flip-page 0", "page 0 of the code does not match the CodeDirectory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Synthetic(dir, "s" + std::to_string(++n), c.switches);
    auto stored = Verify(path);
    if (c.want.empty()) {
      EXPECT_TRUE(stored) << c.switches << ": " << stored.error().Text();
      if (stored) {
        EXPECT_TRUE(stored->cms.empty()) << c.switches;
      }
    } else {
      ASSERT_FALSE(stored) << c.switches;
      EXPECT_EQ(stored.error().Text(), c.want) << c.switches;
    }
  }
}

TEST(MachOTest, ShortAndForeignFilesAreNotMachO) {
  TempDir dir;
  testing::Write(dir / "short", "abc");
  auto stored = Verify(dir / "short");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "reading the Mach-O header: EOF");
  testing::Write(dir / "text", "#!/bin/sh\necho hello, this is no binary\n");
  stored = Verify(dir / "text");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(),
            "reading the Mach-O header: invalid magic number in record at byte 0x0");
  // Load commands that claim more bytes than the file has.
  std::string path = Synthetic(dir, "s", "arm64");
  std::string bytes = Read(path).substr(0, 64);
  testing::Write(dir / "cut", bytes);
  stored = Verify(dir / "cut");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "reading the load commands: unexpected EOF");
}

TEST(MachOTest, AWrapperWithContentIsStoredCMS) {
  TempDir dir;
  auto stored = Verify(Synthetic(dir, "w", "arm64 --wrapper 5"));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->cms, std::string(5, '\x30'));
}

TEST(MachOTest, FillWritesTheSuperblobInTheRoomOnly) {
  TempDir dir;
  std::string path = Synthetic(dir, "f", "arm64 --room 300");
  std::string before = Read(path);
  auto stored = Verify(path);
  ASSERT_TRUE(stored);
  const Signature& sig = stored->signature;
  size_t fixed = 44 + sig.code_directory.size() + sig.requirements.size();
  // The signature's room: the superblob as laid out plus 300 bytes.
  size_t room = 12 + 24 + sig.code_directory.size() + sig.requirements.size() + 8 + 300;
  size_t data_offset = before.size() - room;

  // A CMS that fills the room exactly leaves no zero byte.
  std::string cms(room - fixed, '\x42');
  ASSERT_TRUE(Fill(path, cms));
  std::string after = Read(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, data_offset), before.substr(0, data_offset));
  auto filled = Verify(path);
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_EQ(filled->cms, cms);
  EXPECT_EQ(filled->CDHash(), stored->CDHash());
  EXPECT_EQ(after.back(), '\x42');
  // The superblob's header: three blobs at 36, 36 + CD, then the wrapper.
  std::string_view sb = std::string_view(after).substr(data_offset);
  EXPECT_EQ(HexEncode(sb.substr(0, 4)), "fade0cc0");
  EXPECT_EQ(HexEncode(sb.substr(8, 4)), "00000003");
  EXPECT_EQ(HexEncode(sb.substr(16, 4)), "00000024");
  EXPECT_EQ(sb.substr(36, sig.code_directory.size()), sig.code_directory);

  // One byte more than the room is refused, and nothing is written.
  std::string path2 = Synthetic(dir, "g", "arm64 --room 300");
  std::string untouched = Read(path2);
  auto over = Fill(path2, std::string(room - fixed + 1, '\x42'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), fmt::format("the CMS is {} bytes, 1 bytes over the room that the "
                                             "layout left",
                                             room - fixed + 1));
  EXPECT_EQ(Read(path2), untouched);

  // A shorter CMS is followed by zeros.
  ASSERT_TRUE(Fill(path2, "abc"));
  auto short_cms = Verify(path2);
  ASSERT_TRUE(short_cms);
  EXPECT_EQ(short_cms->cms, "abc");
  EXPECT_EQ(Read(path2).back(), '\0');
}

TEST(MachOTest, SplitAndJoinMatchLipo) {
  TempDir dir;
  std::string u = testing::Universal(dir);
  fs::create_directory(dir / "work");
  auto slices = SplitUniversal(u, dir / "work");
  ASSERT_TRUE(slices) << slices.error().Text();
  ASSERT_EQ(slices->size(), 2u);
  EXPECT_EQ((*slices)[0].arch, "x86_64");
  EXPECT_EQ((*slices)[1].arch, "arm64");
  for (const Slice& s : *slices) {
    Shell(Llvm("llvm-lipo") + " -thin " + s.arch + " " + u + " -output " + (dir / ("thin-" + s.arch)));
    EXPECT_TRUE(Read(s.path) == Read(dir / ("thin-" + s.arch))) << s.arch;
    EXPECT_TRUE(Verify(s.path)) << s.arch;
  }
  ASSERT_TRUE(JoinUniversal(dir / "joined", *slices));
  std::string joined = dir / "joined";
  // Every slice at a multiple of 16384, aligned 2^14, with the CPU type,
  // subtype and capability bits that llvm-lipo writes.
  std::string otool = Shell(Llvm("llvm-otool") + " -f " + joined);
  EXPECT_NE(otool.find("offset 16384\n"), std::string::npos) << otool;
  EXPECT_EQ(otool.find("align 2^12"), std::string::npos) << otool;
  EXPECT_NE(otool.find("align 2^14 (16384)"), std::string::npos) << otool;
  std::string lipo = Shell(Llvm("llvm-otool") + " -f " + u);
  for (std::string field : {"cputype 16777223\n    cpusubtype 3\n    capabilities 0x80",
                            "cputype 16777228\n    cpusubtype 0\n    capabilities 0x0"}) {
    EXPECT_NE(otool.find(field), std::string::npos) << otool;
    EXPECT_NE(lipo.find(field), std::string::npos) << lipo;
  }
  for (const Slice& s : *slices) {
    std::string back = dir / ("back-" + s.arch);
    Shell(Llvm("llvm-lipo") + " -thin " + s.arch + " " + joined + " -output " + back);
    EXPECT_TRUE(Read(back) == Read(s.path)) << s.arch;
  }
  struct stat st;
  ASSERT_EQ(stat(joined.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0775u & ~mask);
}

TEST(MachOTest, SplitRefusesForeignSlicesAndBrokenTables) {
  TempDir dir;
  std::string arm = Synthetic(dir, "a", "arm64");
  std::string i386 = Synthetic(dir, "i", "i386");
  std::string u = dir / "u";
  Shell(Llvm("llvm-lipo") + " -create " + arm + " " + i386 + " -output " + u, true);
  auto split = SplitUniversal(u, dir.path());
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text(), "the universal binary holds a Cpu386 slice, which qo does not sign");

  // An entry that reaches past the end of the file.
  std::string joined = dir / "j";
  Shell(Llvm("llvm-lipo") + " -create " + arm + " -output " + joined, true);
  std::string bytes = Read(joined);
  bytes.resize(bytes.size() - 100);
  testing::Write(dir / "cut", bytes);
  split = SplitUniversal(dir / "cut", dir.path());
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().Text().starts_with(dir / "cut" + " is not a universal binary: "))
      << split.error().Text();
}

TEST(MachOTest, ArchNamesFollowTheCpuTypeOnly) {
  EXPECT_EQ(CpuName(0x01000012), "CpuPpc64");
  EXPECT_EQ(CpuName(7), "Cpu386");
  EXPECT_EQ(CpuName(12), "CpuArm");
  EXPECT_EQ(CpuName(99), "99");
  // arm64e: the arm64 CPU type with another subtype.
  TempDir dir;
  std::string arm = Synthetic(dir, "a", "arm64");
  std::string bytes = Read(arm);
  bytes[8] = 2;  // CPU_SUBTYPE_ARM64E, little-endian
  testing::Write(arm, bytes);
  std::string u = dir / "u";
  Shell(Llvm("llvm-lipo") + " -create " + arm + " -output " + u, true);
  auto split = SplitUniversal(u, dir.path());
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ((*split)[0].arch, "arm64");
}

TEST(MachOTest, JoinNeverWritesThroughALinkAndRefusesSlicesPast4GiB) {
  TempDir dir;
  std::string arm = Synthetic(dir, "a", "arm64");
  fs::create_symlink(dir / "target", dir / "planted");
  auto joined = JoinUniversal(dir / "planted", {Slice{arm, "arm64"}});
  ASSERT_FALSE(joined);
  EXPECT_FALSE(fs::exists(dir / "target"));

  auto copied = CopyFileExclusive(arm, dir / "planted", 0755);
  ASSERT_FALSE(copied);
  EXPECT_FALSE(fs::exists(dir / "target"));

  // A sparse slice that ends exactly at 4 GiB fits; one byte more does not.
  std::string big = dir / "big";
  Shell("cp " + arm + " " + big + " && truncate -s 4294950913 " + big);
  auto refused = JoinUniversal(dir / "out", {Slice{big, "arm64"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the arm64 slice does not fit the 32-bit offsets and sizes of a universal binary");
  EXPECT_FALSE(fs::exists(dir / "out"));
  std::string second = dir / "second";
  Shell("cp " + arm + " " + second + " && truncate -s 4294950912 " + second);
  refused = JoinUniversal(dir / "out", {Slice{second, "arm64"}, Slice{arm, "arm64"}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace qo::applesign::macho
