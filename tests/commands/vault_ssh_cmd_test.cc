// The option readers of qo vault ssh (algorithm words, templates, key ids,
// permits, export forms) and the printer of a minted certificate.
#include "commands/vault_ssh_cmd.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/json.h"
#include "commands/results.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/ssh/v2/mint_certificate.pb.h"

namespace qo::commands {
namespace {

namespace sshv1 = ::quellora::ssh::v1;

constexpr char kWords[] =
    "ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, rsa-2048, rsa-3072, rsa-4096";

// The message in protobuf text form, for comparing whole messages.
template <typename M>
M Text(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

template <typename M>
::testing::AssertionResult Same(const M& got, const std::string& want) {
  if (google::protobuf::util::MessageDifferencer::Equals(got, Text<M>(want))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "got {" << got.ShortDebugString() << "}, want {" << want << "}";
}

TEST(ParseCAAlgorithmTest, WordsInAnyCaseAndTheirRefusals) {
  struct Case {
    std::string word;
    sshv1::CAAlgorithm want;
  } cases[] = {
      {"ed25519", sshv1::CA_ALGORITHM_ED25519},
      {"ECDSA_P384", sshv1::CA_ALGORITHM_ECDSA_P384},
      {"ecdsa-p384", sshv1::CA_ALGORITHM_ECDSA_P384},
      {"Ecdsa-P521", sshv1::CA_ALGORITHM_ECDSA_P521},
      {"rsa_2048", sshv1::CA_ALGORITHM_RSA_2048},
      {"rsa-4096", sshv1::CA_ALGORITHM_RSA_4096},
  };
  for (const Case& c : cases) {
    auto got = ParseCAAlgorithm(c.word);
    ASSERT_TRUE(got) << c.word << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.word;
  }
  for (std::string word :
       {"unspecified", "dsa", "", "ecdsa p256", "rsa-1024"}) {
    auto got = ParseCAAlgorithm(word);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().Text(),
              "--alg \"" + word + "\": want " + std::string(kWords));
  }
}

TEST(SSHTemplateTest, PartsOfATemplate) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{email}", "parts { variable: REQUESTER_VARIABLE_EMAIL }"},
      {"dev-{user-id}-x",
       "parts { text: 'dev-' } parts { variable: REQUESTER_VARIABLE_USER_ID } "
       "parts { text: '-x' }"},
      {"{email}{user-id}",
       "parts { variable: REQUESTER_VARIABLE_EMAIL } "
       "parts { variable: REQUESTER_VARIABLE_USER_ID }"},
      // A "}" outside a variable is text.
      {"a}b{email}}",
       "parts { text: 'a}b' } parts { variable: "
       "REQUESTER_VARIABLE_EMAIL } parts { text: '}' }"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = SSHTemplate(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_TRUE(Same(*got, c.want)) << c.text;
  }
}

TEST(SSHTemplateTest, Refusals) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"{name}", "{name} is not a variable: use {email} or {user-id}"},
      {"{}", "{} is not a variable: use {email} or {user-id}"},
      {"{Email}", "{Email} is not a variable: use {email} or {user-id}"},
      {"a{email", "\"a{email\" opens { with no }"},
      // The quoted rest starts after the last complete variable.
      {"x{email}y{user-id", "\"y{user-id\" opens { with no }"},
      {"{email}{", "\"{\" opens { with no }"},
      // The first brace pair decides: "{a{email}" names the variable "a{email".
      {"{a{email}", "{a{email} is not a variable: use {email} or {user-id}"},
  };
  for (const Case& c : cases) {
    auto got = SSHTemplate(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.err) << c.text;
  }
}

TEST(SSHTextAndKeyIDTest, FixedTemplateOrPerCertificate) {
  EXPECT_TRUE(Same(SSHText("deploy").value(), "fixed: 'deploy'"));
  EXPECT_TRUE(Same(SSHText("").value(), "fixed: ''"));
  EXPECT_TRUE(
      Same(SSHText("{email}").value(),
           "template { parts { variable: REQUESTER_VARIABLE_EMAIL } }"));
  EXPECT_EQ(SSHText("{name}").error().Text(),
            "{name} is not a variable: use {email} or {user-id}");

  EXPECT_TRUE(Same(SSHKeyID("per-certificate").value(), "per_certificate {}"));
  EXPECT_TRUE(Same(SSHKeyID("ci").value(), "fixed: 'ci'"));
  EXPECT_TRUE(Same(SSHKeyID("").value(), "fixed: ''"));
  EXPECT_TRUE(
      Same(SSHKeyID("Per-Certificate").value(), "fixed: 'Per-Certificate'"));
  EXPECT_TRUE(Same(SSHKeyID("ci-{user-id}").value(),
                   "template { parts { text: 'ci-' } parts { variable: "
                   "REQUESTER_VARIABLE_USER_ID } }"));
  EXPECT_EQ(SSHKeyID("ci-{user-id").error().Text(),
            "\"ci-{user-id\" opens { with no }");
}

TEST(SSHPermitsTest, WordsAndRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"pty"}, "permit_pty: true"},
      {{"pty", "pty", "user-rc"}, "permit_pty: true permit_user_rc: true"},
      {{"agent-forwarding", "port-forwarding", "x11-forwarding"},
       "permit_agent_forwarding: true permit_port_forwarding: true "
       "permit_x11_forwarding: true"},
  };
  for (const Case& c : cases) {
    auto got = SSHPermits(c.words);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(Same(*got, c.want));
  }
  for (std::string word : {"PTY", "x11", "", "agent_forwarding"}) {
    std::vector<std::string> words = {"pty", word};
    auto got = SSHPermits(words);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().Text(),
              "--permit \"" + word +
                  "\": want pty, agent-forwarding, port-forwarding, "
                  "x11-forwarding or user-rc");
  }
}

TEST(SSHExportPrefixTest, OneFormAtMost) {
  EXPECT_EQ(SSHExportPrefix(false, false, false).value(), "");
  EXPECT_EQ(SSHExportPrefix(true, false, false).value(), "cert-authority ");
  EXPECT_EQ(SSHExportPrefix(false, true, false).value(), "@cert-authority * ");
  EXPECT_EQ(SSHExportPrefix(false, false, true).value(), "* cert-authority ");
  for (auto [a, k, s] : {std::tuple{true, true, false},
                         {true, false, true},
                         {false, true, true},
                         {true, true, true}}) {
    EXPECT_EQ(SSHExportPrefix(a, k, s).error().Text(),
              "pick one of --authorized-keys, --known-hosts and "
              "--allowed-signers");
  }
}

class PrintSSHCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    inv_.sys = &sys_;
    cli::Flag flag;
    flag.name = "out";
    cmd_.AddFlag(flag, false);
    inv_.cmd = &cmd_;
    dir_ = std::filesystem::temp_directory_path() /
           ("qo-vault-ssh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void SetOut(const std::string& path) {
    cli::Flag* flag = cmd_.LookupFlag("out");
    flag->value = path;
    flag->changed = true;
  }
  static std::string Output(const std::string& certificate) {
    ::quellora::enclaveservices::ssh::v2::MintCertificateResult r;
    r.set_certificate(certificate);
    r.set_authority_public_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA");
    return r.SerializeAsString();
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
  std::filesystem::path dir_;
};

constexpr char kCert[] =
    "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQ= dev";

TEST_F(PrintSSHCertificateTest, TextJsonAndFile) {
  // Through the ticket commands' dispatch, the white space around the
  // certificate trimmed and one line feed added.
  ASSERT_TRUE(PrintOutput(inv_, "quellora.ssh/mint-cert",
                          Output(std::string("\n ") + kCert + "\r\n\n")));
  EXPECT_EQ(out_->str(), std::string(kCert) + "\n");
  EXPECT_EQ(err_->str(), "");

  out_->clear();
  inv_.json = true;
  ASSERT_TRUE(PrintSSHCertificate(inv_, Output(std::string(kCert) + "\n")));
  EXPECT_EQ(out_->str(),
            "{\n  \"authority_public_key\": \"ssh-ed25519 "
            "AAAAC3NzaC1lZDI1NTE5AAAAIA\",\n  \"certificate\": \"" +
                std::string(kCert) + "\"\n}\n");

  // --out wins over JSON: the file (0600) and only the note on stderr.
  out_->clear();
  std::string path = (dir_ / "cert.pub").string();
  SetOut(path);
  ASSERT_TRUE(PrintSSHCertificate(inv_, Output(std::string(kCert) + "\n")));
  EXPECT_EQ(out_->str(), "");
  EXPECT_EQ(err_->str(), "Wrote the certificate to " + path + ".\n");
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, std::string(kCert) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrintSSHCertificateTest, OutputsThatHoldNoCertificate) {
  auto bad = PrintSSHCertificate(inv_, "\xff\xff\xff");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              ::testing::StartsWith("decoding the certificate: "));
  for (std::string empty : {std::string(), Output(" \n")}) {
    auto none = PrintSSHCertificate(inv_, empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "the server released no certificate");
  }
  EXPECT_EQ(out_->str(), "");
}

}  // namespace
}  // namespace qo::commands
