// qo apple codesign's check of the signed file on macOS, through the seam:
// the system's name says "darwin" and a fake runner stands for codesign; the
// fake service stands for the time-stamp server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/daemon_report.h"
#include "fakeservice/support/fake_service.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/root.h"
#include "frame/system.h"

namespace qo::commands {
namespace {

namespace fs = std::filesystem;

const std::string kScripts = std::string(QO_SOURCE_DIR) + "/tests/applesign/";

std::string Shell(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeRunner : public platform::Runner {
 public:
  Status result = Ok();
  std::vector<std::string> calls;
  Status Run(const Context&, std::string_view name, const std::vector<std::string>& args) override {
    std::string line(name);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    return result;
  }
};

class AppleCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-apple-cmd-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Shell("sh " + kScripts + "make_pki.sh " + dir_ + "/pki");
    // The chain of the local key from the fake's Developer ID authority,
    // whose root also anchors its time stamps.
    auto leaf = fake_.Control("POST", "/apple/leaf",
                              {{"spki_pem", Read(dir_ + "/pki/leafpub.pem")}});
    Write(dir_ + "/pki/chain.pem", leaf["chain_pem"]);
    m_ = dir_ + "/m";
    Shell("/usr/bin/python3 " + kScripts + "layout_macho.py --synthetic arm64 x " + m_);
    Shell("/usr/bin/python3 " + kScripts + "manifest.py " + m_ + " > " + m_ + ".digests");
    Shell("/usr/bin/python3 -c 'import json,sys; sys.stdout.buffer.write(bytes.fromhex("
          "json.load(open(sys.argv[1]))[\"code\"][0][\"digest\"]))' " + m_ + ".digests > " +
          dir_ + "/d.bin");
    Shell("openssl pkeyutl -sign -inkey " + dir_ + "/pki/leaf.key -pkeyopt digest:sha256 -in " +
          dir_ + "/d.bin -out " + dir_ + "/a.sig");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  int Run(frame::System& sys) {
    sys.out = out_;
    sys.err = err_;
    sys.goos = "darwin";
    sys.runner = runner_;
    static constexpr frame::CommandTable kTable{Tree, RootGroups, GlobalFlags, ExplainRefusal};
    return frame::Execute(sys, kTable,
                          {"apple", "codesign", "--cert", dir_ + "/pki/chain.pem", "--file", m_,
                           "--signature", dir_ + "/a.sig", "--timestamp-url",
                           fake_.plain_url() + "/tsa"});
  }

  qo::testing::FakeService fake_;
  std::string dir_, m_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
};

TEST_F(AppleCmdTest, CodesignChecksTheSignedFileOnMacOS) {
  frame::System sys = frame::RealSystem();
  ASSERT_EQ(Run(sys), 0) << err_->str();
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_TRUE(runner_->calls[0].starts_with("codesign --verify --strict " + dir_ + "/.m.signing-"))
      << runner_->calls[0];
  EXPECT_TRUE(err_->str().ends_with("Signed " + m_ + ". codesign reports it valid.\n"))
      << err_->str();
}

TEST_F(AppleCmdTest, ARefusalOfCodesignLeavesTheFileAsItWas) {
  std::string before = Read(m_);
  runner_->result = Fail(Error::New("codesign --verify --strict x: exit status 1: invalid"));
  frame::System sys = frame::RealSystem();
  EXPECT_EQ(Run(sys), 1);
  EXPECT_TRUE(err_->str().ends_with(
      "qo: codesign refuses the signed file: codesign --verify --strict x: exit status 1: "
      "invalid\n"))
      << err_->str();
  EXPECT_TRUE(Read(m_) == before);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".signing-"), std::string::npos);
  }
}

}  // namespace
}  // namespace qo::commands
