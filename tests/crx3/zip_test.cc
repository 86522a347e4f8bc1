#include "crx3/zip.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qo::zip {
namespace {

namespace fs = std::filesystem;

// A folder of its own for the archives one test makes with outside tools.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (fs::temp_directory_path() / "qo-zip-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, std::string_view data) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary).write(data.data(), data.size());
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs a command in the folder; it must succeed.
  void Run(const std::string& command) {
    std::string line = "cd '" + dir_.string() + "' && " + command;
    ASSERT_EQ(system(line.c_str()), 0) << line;
  }
  // An archive made by python's zipfile from (name, data, method) items.
  std::string PythonZip(const std::string& items) {
    Run("python3 -c '"
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(\"py.zip\",\"w\")\n"
        "for n,d,m in " + items + ":\n"
        "  z.writestr(zipfile.ZipInfo(n),d,compress_type=m)\n"
        "z.close()' 2>/dev/null");
    return Read("py.zip");
  }

  fs::path dir_;
};

constexpr uint64_t kLimit = 16 << 20;
const std::string kManifest = R"({"name":"Demo","version":"1.2.3"})";

std::string ManifestOf(std::string_view zip) {
  auto archive = Archive::Open(zip);
  if (!archive) return "open: " + archive.error().Text();
  auto found = archive->FindAll("manifest.json");
  if (found.size() != 1) return "found " + std::to_string(found.size());
  auto data = archive->Extract(*found[0], kLimit);
  if (!data) return "extract: " + data.error().Text();
  return *data;
}

TEST_F(ZipTest, ReadsTheRootEntryOfArchivesTheToolsMake) {
  Write("manifest.json", kManifest);
  Write("sub/manifest.json", R"({"name":"Other"})");
  Write("big.txt", std::string(200000, 'x'));
  Run("zip -q -r deflated.zip manifest.json sub big.txt");
  Run("zip -q -0 -r stored.zip manifest.json sub");
  // Written to a pipe, zip sets the data-descriptor bit and leaves zeros
  // in the local header's sizes.
  Run("zip -q - manifest.json big.txt | cat > piped.zip");
  Run("zip -q -fz -r zip64.zip manifest.json sub");
  for (const char* name :
       {"deflated.zip", "stored.zip", "piped.zip", "zip64.zip"}) {
    std::string zip = Read(name);
    EXPECT_EQ(ManifestOf(zip), kManifest) << name;
  }
  const std::string piped_zip = Read("piped.zip");
  auto piped = Archive::Open(piped_zip);
  ASSERT_TRUE(piped);
  auto big = piped->FindAll("big.txt");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_NE(big[0]->flags & 0x0008, 0);
  EXPECT_EQ(piped->Extract(*big[0], kLimit).value_or(""),
            std::string(200000, 'x'));

  // Names are compared byte for byte: the sub-folder's entry is not the root's.
  const std::string deflated = Read("deflated.zip");
  auto archive = Archive::Open(deflated);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->FindAll("sub/manifest.json").size(), 1u);
  EXPECT_TRUE(archive->FindAll("Manifest.json").empty());
  EXPECT_TRUE(archive->FindAll("/manifest.json").empty());
}

TEST_F(ZipTest, FindsEveryEntryOfADuplicatedName) {
  std::string zip =
      PythonZip("[(\"manifest.json\",\"{}\",8),(\"manifest.json\",\"[]\",0)]");
  auto archive = Archive::Open(zip);
  ASSERT_TRUE(archive);
  auto found = archive->FindAll("manifest.json");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(archive->Extract(*found[1], kLimit).value_or(""), "[]");
}

TEST_F(ZipTest, RefusesEntriesItCannotReadSafely) {
  Write("manifest.json", kManifest);
  Run("zip -q -P pw encrypted.zip manifest.json");
  Write("manifest.json", kManifest + std::string(10000, ' '));
  Run("zip -q -Z bzip2 bzip2.zip manifest.json");
  // 17 MiB of spaces deflate to a small entry that must not be inflated.
  Write("manifest.json", "{}" + std::string(17 << 20, ' '));
  Run("zip -q large.zip manifest.json");
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"encrypted.zip", "extract: the entry is encrypted"},
      {"bzip2.zip",
       "extract: compression method 12 is not supported (stored or deflated)"},
      {"large.zip",
       "extract: the entry holds 17825794 bytes, more than the 16777216 "
       "allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManifestOf(Read(c.file)), c.error) << c.file;
  }
}

// Damage at a known place of a small archive: python's zipfile writes one
// entry "manifest.json", then its central header and the end record.
TEST_F(ZipTest, RefusesDamagedStructures) {
  const std::string good = PythonZip("[(\"manifest.json\",\"" +
                                     std::string("{}") + "\",0)]");
  ASSERT_EQ(ManifestOf(good), "{}");
  const size_t local = 30 + 13 + 2;      // local header, name, data
  const size_t end = local + 46 + 13;    // then the central header
  ASSERT_EQ(good.size(), end + 22);

  auto patched = [&](size_t at, std::string_view bytes) {
    std::string z = good;
    z.replace(at, bytes.size(), bytes);
    return z;
  };
  struct Case {
    std::string name, zip, error;
  } cases[] = {
      {"empty", "", "open: not a ZIP archive: 0 bytes is too short"},
      {"text", std::string(100, 'a'),
       "open: not a ZIP archive: no end of central directory record"},
      {"cut end", good.substr(0, good.size() - 1),
       "open: not a ZIP archive: no end of central directory record"},
      {"directory offset past the end",
       patched(end + 16, std::string("\xff\xff\xff\x7f", 4)),
       "open: the central directory lies outside the archive"},
      {"count larger than the directory",
       patched(end + 8, std::string("\xff\xfe\xff\xfe", 4)),
       "open: the central directory ends after 1 of 65279 entries"},
      {"entries on another disk",
       patched(end + 8, std::string("\x01\x00\x02\x00", 4)),
       "open: archives split over several disks are not supported"},
      {"total count larger than the directory",
       patched(end + 8, std::string("\x02\x00\x02\x00", 4)),
       "open: the central directory ends after 1 of 2 entries"},
      {"name longer than the directory",
       patched(local + 28, std::string("\xff\x00", 2)),
       "open: central directory entry 0 runs past the directory"},
      {"wrong central signature", patched(local, "PK\x01\x03"),
       "open: central directory entry 0 has a wrong signature"},
      {"wrong local signature", patched(0, "PK\x03\x05"),
       "extract: the local header has a wrong signature"},
      {"local offset past the end",
       patched(local + 42, std::string("\x00\x00\x00\x70", 4)),
       "extract: the local header lies outside the archive"},
      {"data past the end",
       patched(local + 20, std::string("\x00\x00\x00\x70", 4)),
       "extract: the entry's data runs past the archive"},
      {"local name past the end",
       patched(26, std::string("\xff\xff", 2)),
       "extract: the entry's data runs past the archive"},
      {"CRC", patched(30 + 13, "{]"),
       "extract: CRC-32 mismatch: 98c89f8b, the directory says a3a6bf43"},
      {"stored sizes", patched(local + 24, "\x03"),
       "extract: a stored entry's sizes differ: 2 and 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManifestOf(c.zip), c.error) << c.name;
  }
}

TEST_F(ZipTest, RefusesDeflatedDataThatDoesNotMatchTheDirectory) {
  const std::string good = PythonZip("[(\"manifest.json\",\"" +
                                     std::string(1000, 'a') + "\",8)]");
  ASSERT_EQ(ManifestOf(good), std::string(1000, 'a'));
  const size_t data = 30 + 13;
  const size_t central = good.size() - 22 - 46 - 13;
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string z = good;
    z.replace(at, bytes.size(), bytes);
    return z;
  };
  struct Case {
    std::string name, zip, error;
  } cases[] = {
      {"declared shorter",
       patched(central + 24, std::string("\x10\x00\x00\x00", 4)),
       "extract: the data inflates to more than the 16 bytes declared"},
      {"declared longer",
       patched(central + 24, std::string("\x10\x27\x00\x00", 4)),
       "extract: the entry holds 1000 bytes, not the 10000 declared"},
      {"compressed size cut",
       patched(central + 20, std::string("\x03\x00\x00\x00", 4)),
       "extract: inflate: the data ends early"},
      {"corrupt stream", patched(data, "\xff\xff"),
       "extract: inflate: invalid block type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManifestOf(c.zip), c.error) << c.name;
  }
}

// A ZIP64 end record and extra field written by hand: sizes and the offset
// held as all ones in the central header come from the extra field.
TEST(Zip64, TakesAllOnesFieldsFromTheExtraField) {
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  const std::string name = "manifest.json", body = "{}";
  const uint32_t crc = 0xa3a6bf43;
  std::string zip = le(0x04034b50, 4) + le(45, 2) + le(0, 2) + le(0, 2) +
                    le(0, 4) + le(crc, 4) + le(0, 4) + le(0, 4) +
                    le(name.size(), 2) + le(0, 2) + name + body;
  uint64_t central_at = zip.size();
  std::string extra = le(1, 2) + le(24, 2) + le(2, 8) + le(2, 8) + le(0, 8);
  zip += le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(0, 2) +
         le(0, 4) + le(crc, 4) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) +
         le(name.size(), 2) + le(extra.size(), 2) + le(0, 2) + le(0, 2) +
         le(0, 2) + le(0, 4) + le(0xFFFFFFFF, 4) + name + extra;
  uint64_t central_size = zip.size() - central_at;
  uint64_t end64_at = zip.size();
  zip += le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) +
         le(0, 4) + le(1, 8) + le(1, 8) + le(central_size, 8) +
         le(central_at, 8);
  zip += le(0x07064b50, 4) + le(0, 4) + le(end64_at, 8) + le(1, 4);
  zip += le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) +
         le(0xFFFF, 2) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
  EXPECT_EQ(ManifestOf(zip), body);

  // The extra field missing, or too short for the fields it must hold.
  std::string missing = zip;
  missing[central_at + 46 + name.size()] = 0x09;  // its id is no longer ZIP64's
  EXPECT_EQ(ManifestOf(missing),
            "open: entry \"manifest.json\": the ZIP64 extra field is missing");
  std::string short_extra = zip;
  short_extra[central_at + 46 + name.size() + 2] = 8;
  EXPECT_EQ(ManifestOf(short_extra),
            "open: entry \"manifest.json\": the ZIP64 extra field is too short");
  // A locator that points outside the archive.
  std::string bad_locator = zip;
  bad_locator.replace(zip.size() - 22 - 12, 8, le(1 << 30, 8));
  EXPECT_EQ(ManifestOf(bad_locator),
            "open: the ZIP64 end record lies outside the archive");
}

}  // namespace
}  // namespace qo::zip
