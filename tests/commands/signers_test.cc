#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crx3/manifest.h"
#include "commands/file_output.h"

namespace qo::commands {
namespace {

using crx3::ExtensionManifest;
using crx3::kMaxManifestSize;

TEST(OutPath, ReplacesTheLastElementsExtension) {
  struct Case {
    const char* out;
    const char* input;
    const char* ending;
    const char* want;
  } cases[] = {
      {"", "ext.zip", ".crx", "ext.crx"},
      {"", "ext", ".crx", "ext.crx"},
      {"", "v1.2/ext", ".crx", "v1.2/ext.crx"},
      {"", "v1.2\\ext", ".crx", "v1.2\\ext.crx"},
      {"", "a/b.c/ext.tar.zip", ".crx", "a/b.c/ext.tar.crx"},
      {"", ".zip", ".crx", ".crx"},
      {"", "image.eif", ".signed.eif", "image.signed.eif"},
      {"", "dir.v2/image", ".signed.eif", "dir.v2/image.signed.eif"},
      {"out.bin", "ext.zip", ".crx", "out.bin"},
      {"o", "v1.2/ext", ".signed.eif", "o"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutPathFor(c.out, c.input, c.ending), c.want) << c.input;
  }
}

// Archives made by zip and python's zipfile in a folder of the test's own.
class ExtensionManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qo-crx-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The archive of one root manifest.json with this content.
  std::string ZipOf(std::string_view manifest) {
    {
      std::ofstream out(dir_ / "manifest.json", std::ios::binary);
      out.write(manifest.data(), manifest.size());
    }
    std::string line = "cd '" + dir_.string() +
                       "' && rm -f m.zip && zip -q m.zip manifest.json";
    EXPECT_EQ(system(line.c_str()), 0);
    std::ifstream in(dir_ / "m.zip", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Describe(std::string_view archive) {
    auto manifest = ExtensionManifest(archive);
    if (!manifest) return "error: " + manifest.error().Text();
    return manifest->name + "|" + manifest->version;
  }

  std::filesystem::path dir_;
};

TEST_F(ExtensionManifestTest, TheFirstValuesTopLevelTexts) {
  struct Case {
    const char* manifest;
    const char* want;
  } cases[] = {
      {R"({"name":"Demo","version":"1.2.3","manifest_version":3})", "Demo|1.2.3"},
      {R"({"name":"A"} tail)", "A|"},
      {R"({"version":"1","name":"B","x":{"name":5,"version":[]}})", "B|1"},
      {R"({})", "|"},
      {"not json",
       "error: reading manifest.json: [json.exception.parse_error.101] parse error at "
       "line 1, column 2: syntax error while parsing value - invalid literal; last "
       "read: 'no'"},
      {R"({"name": 5})", "error: reading manifest.json: the manifest's \"name\" is not text"},
      {R"({"version": {"a":"b"}})",
       "error: reading manifest.json: the manifest's \"version\" is not text"},
      {R"({"name": null})", "error: reading manifest.json: the manifest's \"name\" is not text"},
      {"[]", "error: reading manifest.json: the manifest is not a JSON object"},
      {"\"text\"", "error: reading manifest.json: the manifest is not a JSON object"},
      {"", "error: reading manifest.json: [json.exception.parse_error.101] parse error at "
           "line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ZipOf(c.manifest)), c.want) << c.manifest;
  }
  // Deep nesting below a member is read without recursion.
  std::string deep = R"({"name":"D","x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  EXPECT_EQ(Describe(ZipOf(deep)), "D|");
}

TEST_F(ExtensionManifestTest, TheArchiveAndItsRootEntry) {
  std::string line = "cd '" + dir_.string() +
                     "' && mkdir -p sub && echo '{}' > sub/manifest.json && "
                     "zip -q sub.zip sub/manifest.json && echo text > text.zip && "
                     "python3 -c 'import zipfile,warnings\n"
                     "warnings.simplefilter(\"ignore\")\n"
                     "z=zipfile.ZipFile(\"two.zip\",\"w\")\n"
                     "z.writestr(\"manifest.json\",\"{}\")\n"
                     "z.writestr(\"manifest.json\",\"{}\")\n'";
  ASSERT_EQ(system(line.c_str()), 0) << line;
  auto read = [&](const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(Describe(read("sub.zip")), "error: the ZIP has no manifest.json at its root");
  EXPECT_EQ(Describe(read("text.zip")),
            "error: reading the ZIP: not a ZIP archive: 5 bytes is too short");
  EXPECT_EQ(Describe(read("two.zip")),
            "error: reading the ZIP: the archive holds manifest.json twice at its root");
  // A manifest over the limit is refused before it is inflated.
  std::string large = "{}" + std::string(kMaxManifestSize, ' ');
  EXPECT_EQ(Describe(ZipOf(large)),
            "error: reading manifest.json: the entry holds 16777218 bytes, more than the "
            "16777216 allowed");
}

}  // namespace
}  // namespace qo::commands
