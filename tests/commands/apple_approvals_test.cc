#include "commands/apple_approvals.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qo::commands {
namespace {

namespace fs = std::filesystem;

class SignStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-sign-state-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/p.pkg.qo-signatures";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Get() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

const std::string kD1(32, '\x11');
const std::string kD2(32, '\x22');
const std::string kH1(64, '1');
const std::string kH2(64, '2');

TEST_F(SignStateTest, TicketsAndSignaturesAreWrittenInNameOrder) {
  SignState state = SignState::Read(path_);
  state.SetTicket(kD2, "id2");
  state.SetTicket(kD1, "id1");
  ASSERT_TRUE(state.Write(path_));
  EXPECT_EQ(Get(), "{\n  \"digests\": {\n    \"" + kH1 + "\": {\n      \"ticket\": \"id1\"\n    },\n    \"" +
                       kH2 + "\": {\n      \"ticket\": \"id2\"\n    }\n  }\n}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A signature clears the ticket; a new ticket keeps an older signature.
  SignState again = SignState::Read(path_);
  EXPECT_EQ(again.Ticket(kD1), "id1");
  again.SetSignature(kD1, "sig");
  EXPECT_EQ(again.Ticket(kD1), "");
  EXPECT_EQ(again.Signature(kD1), "sig");
  again.SetTicket(kD1, "id3");
  EXPECT_EQ(again.Signature(kD1), "sig");
  again.SetTicket(kD2, "");
  EXPECT_EQ(again.Text(), "{\n  \"digests\": {\n    \"" + kH1 +
                              "\": {\n      \"ticket\": \"id3\",\n      \"signature\": \"c2ln\"\n    },\n    \"" +
                              kH2 + "\": {}\n  }\n}");
}

TEST_F(SignStateTest, ReadingIsLenient) {
  for (std::string text : {"not json", "[]", "{\"digests\": null}", "{\"digests\": 5}", ""}) {
    Put(text);
    SignState state = SignState::Read(path_);
    EXPECT_EQ(state.Text(), "{\n  \"digests\": {}\n}") << text;
  }
  Put("{\"DIGESTS\": {\"" + kH1 + "\": {\"Ticket\": \"t\", \"signature\": \"%%%\", \"x\": 1}, \"" +
      std::string(64, 'f') + "\": {\"signature\": \"c2ln\"}}, \"other\": true}");
  SignState state = SignState::Read(path_);
  EXPECT_EQ(state.Ticket(kD1), "t");
  EXPECT_FALSE(state.Signature(kD1));  // not base64: absent
  // Entries of digests the file no longer has stay as they are.
  EXPECT_NE(state.Text().find(std::string(64, 'f') + "\": {\n      \"signature\": \"c2ln\""),
            std::string::npos);
  EXPECT_EQ(SignState::Read(dir_ + "/missing").Text(), "{\n  \"digests\": {}\n}");
}

TEST(AppleJustificationTest, NamesTheBuildAndTheDigest) {
  applesign::Manifest want;
  want.version = "1.2.3";
  want.tag = "v1.2.3";
  want.commit = "abc1234";
  want.run_url = "https://ci.example.test/runs/7";
  want.code = {{"arm64", "com.example.m", "TEAMID1234", "CDHASH", "d"}};
  std::string digest(32, '\xab');
  std::string hex(64, 'a');
  for (size_t i = 1; i < 64; i += 2) hex[i] = 'b';
  EXPECT_EQ(AppleJustification("ship 1.2.3.. ", want, "arm64", digest, 0, 1),
            "ship 1.2.3. Apple signature 1 of 1, arm64, for version 1.2.3 (tag v1.2.3, commit "
            "abc1234). Digest " + hex + ". cdhash CDHASH. Compare it with CI run "
            "https://ci.example.test/runs/7.");
  want.tag.clear();
  want.run_url.clear();
  EXPECT_EQ(AppleJustification("", want, "pkg RSA signature", digest, 1, 2),
            "Apple signature 2 of 2, pkg RSA signature, for version 1.2.3 (commit abc1234). "
            "Digest " + hex + ".");
  want.commit.clear();
  EXPECT_EQ(AppleJustification("...", want, "x86_64", digest, 0, 2),
            ". Apple signature 1 of 2, x86_64, for version 1.2.3. Digest " + hex + ".");
}

}  // namespace
}  // namespace qo::commands
