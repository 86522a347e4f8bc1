#include "frame/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qo::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/qo/config.jsonc";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteSettings(std::string_view text) {
    std::filesystem::create_directories(dir_ + "/qo");
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string ReadSettings() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Config MustLoad() {
    Result<Config> config = Config::Load(path_);
    EXPECT_TRUE(config) << config.error().Text();
    return config ? *config : Config();
  }
  std::string LoadError() {
    Result<Config> config = Config::Load(path_);
    EXPECT_FALSE(config);
    return config ? "" : config.error().Text();
  }

  std::string dir_;
  std::string path_;
};

TEST(KeysTest, TableAndLookup) {
  std::vector<std::string> names;
  for (const Key& key : Keys()) names.push_back(key.name);
  EXPECT_THAT(names, ElementsAre("frontends.ssh_agent", "frontends.mcp",
                                 "frontends.browser", "ssh_agent.upstream",
                                 "server.env"));
  EXPECT_EQ(Keys()[4].help,
            "the environment that commands use: prod, stg. --env overrides it");
  EXPECT_FALSE(Keys()[4].daemon);
  EXPECT_TRUE(Keys()[3].daemon);

  for (std::string name :
       {"server.url", "server.ca_file", "server.ztproxy_user", "server.sts_url"}) {
    Result<Key> key = Lookup(name);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(),
              name +
                  " is a develop-build setting: this release build "
                  "reaches prod and stg only");
  }
  Result<Key> key = Lookup("frontends");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(),
            "unknown key \"frontends\": known keys are frontends.ssh_agent, "
            "frontends.mcp, frontends.browser, ssh_agent.upstream, server.env");
}

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  Config config = MustLoad();
  EXPECT_EQ(config.Path(), path_);
  std::vector<std::string> lines;
  for (const Entry& entry : config.Entries()) {
    lines.push_back(entry.key.name + "=" + entry.value +
                    (entry.set ? " set" : ""));
  }
  EXPECT_THAT(lines,
              ElementsAre("frontends.ssh_agent=true", "frontends.mcp=false",
                          "frontends.browser=false",
                          "ssh_agent.upstream=", "server.env=prod"));
  EXPECT_TRUE(config.Bool("frontends.ssh_agent"));
  EXPECT_FALSE(config.Bool("frontends.mcp"));
  EXPECT_EQ(config.String("server.env"), "prod");
  EXPECT_EQ(config.String("server.url"), "");  // refused name: errors ignored
  EXPECT_TRUE(config.Unknown().empty());
  Result<Value> value = config.Get("server.url");
  ASSERT_FALSE(value);
  EXPECT_THAT(value.error().Text(), HasSubstr("develop-build"));
}

TEST_F(ConfigTest, SetChecksWithoutWriting) {
  Config config = MustLoad();
  Status status = config.Set("frontends.mcp", "yes");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "frontends.mcp must be true or false, not \"yes\"");

  status = config.Set("server.env", "nowhere");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "server.env: unknown environment \"nowhere\": this qo knows prod, "
            "stg");
  EXPECT_EQ(config.String("server.env"), "prod");

  ASSERT_TRUE(config.Set("frontends.mcp", "1"));
  Result<Value> value = config.Get("frontends.mcp");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, "true");
  EXPECT_TRUE(value->set);
  ASSERT_TRUE(config.Set("ssh_agent.upstream", "$SSH_AUTH_SOCK"));
  EXPECT_EQ(config.String("ssh_agent.upstream"), "$SSH_AUTH_SOCK");
  EXPECT_FALSE(std::filesystem::exists(path_));  // Set never writes
}

TEST_F(ConfigTest, SaveNestsSortsAndDropsComments) {
  WriteSettings(
      "// written by hand\n"
      "{\n"
      "  /* the agent */ \"frontends.mcp\": true,\n"
      "}"
      "\n");
  // A trailing comma is refused, as in plain JSON.
  EXPECT_THAT(LoadError(), StartsWith("parsing " + path_ + ": "));

  WriteSettings(
      "// written by hand\n"
      "{\n"
      "  /* the agent */ \"frontends.mcp\": true\n"
      "}\n");
  Config config = MustLoad();
  EXPECT_TRUE(config.Bool("frontends.mcp"));
  ASSERT_TRUE(config.Set("server.env", "stg"));
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(ReadSettings(),
            "{\n"
            "  \"frontends\": {\n"
            "    \"mcp\": true\n"
            "  },\n"
            "  \"server\": {\n"
            "    \"env\": \"stg\"\n"
            "  }\n"
            "}\n");

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((dir_ + "/qo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // Read back, the saved file holds the same settings.
  Config again = MustLoad();
  EXPECT_TRUE(again.Bool("frontends.mcp"));
  EXPECT_EQ(again.String("server.env"), "stg");
}

TEST_F(ConfigTest, SaveCreatesPrivateFolder) {
  path_ = dir_ + "/a/b/config.jsonc";
  Config config = MustLoad();
  ASSERT_TRUE(config.Set("frontends.browser", "true"));
  ASSERT_TRUE(config.Save());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ConfigTest, UnknownKeysAreKeptAndListed) {
  WriteSettings(R"({
    "zeta": [1, {"b": 2, "a": null}],
    "server": {"url": "https://dev.example", "env": "stg"},
    "alpha": {"deep": {"x": 1.5}},
    "frontends": {"ssh_agent": false}
  })");
  Config config = MustLoad();
  EXPECT_THAT(config.Unknown(),
              ElementsAre("alpha.deep.x", "server.url", "zeta"));
  ASSERT_TRUE(config.Set("frontends.mcp", "true"));
  ASSERT_TRUE(config.Save());
  // Members of every object in byte order, also inside arrays.
  EXPECT_EQ(ReadSettings(),
            "{\n"
            "  \"alpha\": {\n"
            "    \"deep\": {\n"
            "      \"x\": 1.5\n"
            "    }\n"
            "  },\n"
            "  \"frontends\": {\n"
            "    \"mcp\": true,\n"
            "    \"ssh_agent\": false\n"
            "  },\n"
            "  \"server\": {\n"
            "    \"env\": \"stg\",\n"
            "    \"url\": \"https://dev.example\"\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"b\": 2\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(ConfigTest, ConflictsFailTheSave) {
  const std::string before =
      R"({"frontends": 1, "x": {"y": true}, "x.y.z": 2})";
  WriteSettings(before);
  Config config = MustLoad();
  Status status = config.Save();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            path_ + ": x.y.z conflicts with the value of y");

  WriteSettings(R"({"frontends": 1})");
  config = MustLoad();
  ASSERT_TRUE(config.Set("frontends.mcp", "true"));
  status = config.Save();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            path_ + ": frontends.mcp conflicts with the value of frontends");
  EXPECT_EQ(ReadSettings(), R"({"frontends": 1})");
}

TEST_F(ConfigTest, WrongTypeUnderKnownKeyFailsTheLoad) {
  struct Case {
    std::string file;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {R"({"frontends": {"mcp": 1}})",
       "frontends.mcp must be true or false, not 1"},
      {R"({"frontends.ssh_agent": "true"})",
       "frontends.ssh_agent must be true or false, not true"},
      {R"({"server": {"env": ["a", 2.5, null]}})",
       "server.env must be a string, not [a 2.5 <nil>]"},
      // An object under a key's name would flatten away; inside an array it
      // stays an object.
      {R"({"server": {"env": [{"b": 1e6, "a": true}]}})",
       "server.env must be a string, not [map[a:true b:1e+06]]"},
      {R"({"ssh_agent": {"upstream": 123456}})",
       "ssh_agent.upstream must be a string, not 123456"},
      {R"({"ssh_agent": {"upstream": 0.0001}})",
       "ssh_agent.upstream must be a string, not 0.0001"},
      {R"({"ssh_agent": {"upstream": 12345678901234567890}})",
       "ssh_agent.upstream must be a string, not 1.2345678901234567e+19"},
      {R"({"ssh_agent": {"upstream": -0.00001}})",
       "ssh_agent.upstream must be a string, not -1e-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteSettings(c.file);
    EXPECT_EQ(LoadError(), path_ + ": " + c.cause);
  }
}

TEST_F(ConfigTest, ParseFailures) {
  struct Case {
    std::string file;
    std::string want;  // a prefix of the cause
  };
  const std::vector<Case> cases = {
      {"", ""},  // zero bytes is no configuration
      {"// only a comment\n", ""},
      {"[true]", "want a JSON object at the top level"},
      {"null", "want a JSON object at the top level"},
      {"{\"a\": 1} {}", ""},
      {"{\"a\": 1e999}", "number overflow"},
      {"{\"a\": 1 /* open", "jsonc: unterminated block comment"},
      {"// caf\xc3\n{\"a\": \"\xff\"}", "jsonc: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteSettings(c.file);
    EXPECT_THAT(LoadError(), StartsWith("parsing " + path_ + ": " + c.want));
  }
  std::string deep = std::string(600, '[') + std::string(600, ']');
  WriteSettings("{\"a\": " + deep + "}");
  EXPECT_THAT(LoadError(), HasSubstr("nested deeper than 512 levels"));

  // A NUL byte makes the file unreadable as settings, wherever it stands:
  // nothing after it is silently dropped.
  for (std::string file : {std::string("{\"a\": \"x\"}\0{\"b\": 1}", 20),
                           std::string("\0", 1),
                           std::string("{\"a\": \"x\0y\"}", 13)}) {
    WriteSettings(file);
    EXPECT_THAT(LoadError(),
                StartsWith("parsing " + path_ + ": the file holds a NUL byte"));
  }

  // A folder in the file's place is a read error.
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_);
  EXPECT_THAT(LoadError(), StartsWith("reading " + path_ + ": "));

  // So is a link that loops: it is not a missing file.
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(path_, path_);
  EXPECT_THAT(LoadError(), StartsWith("reading " + path_ + ": "));
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(dir_ + "/qo/other", path_);
  std::filesystem::create_symlink(path_, dir_ + "/qo/other");
  EXPECT_THAT(LoadError(), StartsWith("reading " + path_ + ": "));
}

TEST_F(ConfigTest, CommentsAndUtf8) {
  // Comment markers inside strings are text; invalid UTF-8 without comments
  // reads as U+FFFD.
  WriteSettings(
      "{\"ssh_agent\": {\"upstream\": \"/tmp//a/*b*/\\\"//\"}, "
      "\"note\": \"x\xffy\"}");
  Config config = MustLoad();
  EXPECT_EQ(config.String("ssh_agent.upstream"), "/tmp//a/*b*/\"//");
  Result<std::map<std::string, Json>> flat =
      ParseFlat("{\"note\": \"x\xffy\"}");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->at("note"), "x\xef\xbf\xbdy");
}

TEST(ParseFlatTest, LaterSpellingWins) {
  struct Case {
    std::string text;
    std::map<std::string, Json> want;
  };
  const std::vector<Case> cases = {
      {R"({"frontends": {"mcp": true}, "frontends.mcp": false})",
       {{"frontends.mcp", false}}},
      {R"({"frontends.mcp": false, "frontends": {"mcp": true}})",
       {{"frontends.mcp", true}}},
      {R"({"server": {"env": "a"}, "server": {"env": "b"}})",
       {{"server.env", "b"}}},
      // Members of an object given twice are merged, name by name.
      {R"({"f": {"a": 1, "b": 2}, "f": {"b": 3, "c": 4}})",
       {{"f.a", 1}, {"f.b", 3}, {"f.c", 4}}},
      {R"({"x": [1], "x": {"y": 2}})", {{"x", Json::array({1})}, {"x.y", 2}}},
      {R"({"a": {}, "b": {"c": {}}})", {}},
      {R"({"": {"": 1}})", {{".", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::map<std::string, Json>> flat = ParseFlat(c.text);
    ASSERT_TRUE(flat) << flat.error().Text();
    EXPECT_EQ(*flat, c.want);
  }
}

TEST_F(ConfigTest, UnsetReportsWhetherSet) {
  WriteSettings(R"({"frontends": {"mcp": true}})");
  Config config = MustLoad();
  Result<bool> was = config.Unset("frontends.mcp");
  ASSERT_TRUE(was);
  EXPECT_TRUE(*was);
  EXPECT_FALSE(config.Bool("frontends.mcp"));
  was = config.Unset("frontends.mcp");
  ASSERT_TRUE(was);
  EXPECT_FALSE(*was);
  EXPECT_FALSE(config.Unset("server.url"));
}

}  // namespace
}  // namespace qo::config
