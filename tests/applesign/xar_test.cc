#include "applesign/xar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/hex.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign::xar {
namespace {

namespace fs = std::filesystem;
using testing::PkiFile;
using testing::Python;
using testing::Read;
using testing::Script;
using testing::Shell;
using testing::TempDir;

std::string Pkg(const TempDir& dir, const std::string& name, const std::string& switches = "") {
  std::string out = dir / name;
  Shell(Python() + " " + Script("layout_pkg.py") + " " + switches + " " + PkiFile("chain.pem") +
            " " + out,
        true);
  return out;
}

TEST(XarTest, LaidOutPackagesOpenWithTheirChainAndChecksum) {
  TempDir dir;
  for (std::string algorithm : {"sha1", "sha256"}) {
    std::string path = Pkg(dir, algorithm + ".pkg", "--algorithm " + algorithm);
    auto laid = OpenLaidOut(path);
    ASSERT_TRUE(laid) << laid.error().Text();
    EXPECT_EQ(laid->Checksum().size(), algorithm == "sha1" ? 20u : 32u);
    ASSERT_EQ(laid->GetChain().size(), 3u);
    EXPECT_EQ(laid->GetChain()[0].der, testing::LoadChain(PkiFile("chain.pem"))[0].der);
    // The build's own reader finds the same checksum.
    std::string manifest = Shell(Python() + " " + Script("manifest.py") + " " + path);
    EXPECT_NE(manifest.find(HexEncode(laid->Checksum())), std::string::npos) << manifest;
  }
}

TEST(XarTest, FaultyLayoutsAreRefused) {
  TempDir dir;
  struct Case {
    std::string switches;
    std::string want;  // empty: opens; "PATH" stands for the package's path
  };
  const Case cases[] = {
      {"--algorithm 0", "the archive's checksum algorithm 0 is not sha1 or sha256"},
      {"--algorithm 2", "the archive's checksum algorithm 2 is not sha1 or sha256"},
      {"--algorithm sha512", "the archive's checksum is \"sha512\", not sha1 or sha256"},
      {"--style SHA1", "the checksum is not the heap's first bytes"},
      {"--gap 1", "the signatures' room does not follow the checksum"},
      {"--nonzero-room", "the archive is already signed"},
      {"--cms-certs linebreaks", "the two signatures name different certificates"},
      {"--cms-certs none", "the two signatures name different certificates"},
      {"--no-certs", "the two signatures name different certificates"},
      {"--bad-checksum", "the stored checksum is not the table of contents'"},
      {"--toc-length 16777217", "PATH has a bad xar header"},
      {"--toc-length 16777216", "PATH has a bad xar header"},  // the file is shorter
      {"--offset-text x",
       "reading the table of contents: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"--offset-text 99999999999999999999",
       "reading the table of contents: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {"--pad-toc 16777300", "the table of contents is over 16777216 bytes"},
      {"--pad-toc 16000000", ""},
      // A DOCTYPE is skipped, its entities (nested, SYSTEM) never expanded.
      {"--doctype", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Pkg(dir, "p" + std::to_string(++n) + ".pkg", c.switches);
    auto laid = OpenLaidOut(path);
    std::string want = c.want;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    if (want.empty()) {
      EXPECT_TRUE(laid) << c.switches << ": " << laid.error().Text();
    } else {
      ASSERT_FALSE(laid) << c.switches;
      EXPECT_EQ(laid.error().Text(), want) << c.switches;
    }
  }
}

TEST(XarTest, HeadersAndInflationAreBounded) {
  TempDir dir;
  testing::Write(dir / "short", "xar!");
  auto laid = OpenLaidOut(dir / "short");
  ASSERT_FALSE(laid);
  EXPECT_EQ(laid.error().Text(), dir / "short" + " is not a xar archive");
  testing::Write(dir / "zip", std::string("PK\x03\x04", 4) + std::string(40, '\0'));
  laid = OpenLaidOut(dir / "zip");
  ASSERT_FALSE(laid);
  EXPECT_EQ(laid.error().Text(), dir / "zip" + " is not a xar archive");

  auto bad = Inflate("not zlib at all");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("the table of contents is not zlib data: "));
  // A zlib stream cut short.
  std::string stream = Read(Pkg(dir, "z.pkg")).substr(28, 40);
  auto cut = Inflate(stream);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("inflating the table of contents: "))
      << cut.error().Text();
}

TEST(XarTest, FillWritesBothSignaturesIntoTheirRoom) {
  TempDir dir;
  std::string path = Pkg(dir, "p.pkg", "--cms-size 100");
  std::string before = Read(path);
  auto laid = OpenLaidOut(path);
  ASSERT_TRUE(laid) << laid.error().Text();

  auto short_rsa = laid->Fill(dir / "a.pkg", std::string(255, 'r'), "c");
  ASSERT_FALSE(short_rsa);
  EXPECT_EQ(short_rsa.error().Text(), "the RSA signature is 255 bytes, want 256");
  auto long_cms = laid->Fill(dir / "a.pkg", std::string(256, 'r'), std::string(101, 'c'));
  ASSERT_FALSE(long_cms);
  EXPECT_EQ(long_cms.error().Text(), "the CMS is 101 bytes, 1 bytes over its room");
  EXPECT_FALSE(fs::exists(dir / "a.pkg"));

  std::string rsa(256, 'r');
  std::string cms(99, 'c');
  ASSERT_TRUE(laid->Fill(dir / "signed.pkg", rsa, cms));
  std::string after = Read(dir / "signed.pkg");
  ASSERT_EQ(after.size(), before.size());
  size_t heap = laid->heap_start();
  EXPECT_EQ(after.substr(0, heap + 20), before.substr(0, heap + 20));
  EXPECT_EQ(after.substr(heap + 20, 256), rsa);
  EXPECT_EQ(after.substr(heap + 276, 99), cms);
  EXPECT_EQ(after[heap + 375], '\0');  // the one byte of room left
  EXPECT_EQ(after.substr(heap + 376), before.substr(heap + 376));
  EXPECT_EQ(Read(path), before);  // the source is untouched
  struct stat st;
  ASSERT_EQ(stat((dir / "signed.pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // bsdtar reads the signed package and its payload.
  EXPECT_NE(Shell("bsdtar -tf " + (dir / "signed.pkg")).find("payload"), std::string::npos);
  EXPECT_EQ(Shell("bsdtar -xOf " + (dir / "signed.pkg") + " payload"), "hello from the payload\n");
  // Once signed, it opens as signed.
  auto again = OpenLaidOut(dir / "signed.pkg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "the archive is already signed");
}

TEST(XarTest, FillNeverWritesThroughAPlantedLink) {
  TempDir dir;
  std::string path = Pkg(dir, "p.pkg", "--cms-size 100");
  auto laid = OpenLaidOut(path);
  ASSERT_TRUE(laid);
  fs::create_symlink(dir / "victim", dir / "planted");
  auto filled = laid->Fill(dir / "planted", std::string(256, 'r'), "c");
  ASSERT_FALSE(filled);
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

}  // namespace
}  // namespace qo::applesign::xar
