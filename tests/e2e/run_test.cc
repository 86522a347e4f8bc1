// qo run against the local fake of the service: secrets in a command's
// environment and in private files, read by real programs, the refusals, the
// approvals of several secrets at once, the signals before and while the
// command runs, and the exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/background_run.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kReleases = "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret";
constexpr const char* kBrowse = "/quellora.vaultbrowse.v1.VaultBrowseService/*";

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::string> SplitNul(const std::string& bytes) {
  std::vector<std::string> out;
  std::string item;
  for (char c : bytes) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RunTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    probe_ = work_.Join("probe.py");
    std::filesystem::copy_file(std::string(QO_SOURCE_DIR) + "/tests/e2e/run_probe.py", probe_);
    std::filesystem::permissions(probe_, std::filesystem::perms(0755));
  }
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // A generic secret at `path` with that value, released at once unless
  // gated, with the use case given (a SecretUseCase name) or none.
  void Record(const std::string& path, const std::string& value, bool gated = false,
              const std::string& use_case = "") {
    nlohmann::json body = {
        {"path", Ref(path)}, {"kind", "generic-secret"}, {"value", value}, {"gated", gated}};
    if (!use_case.empty()) body["params"] = {{"useCase", use_case}};
    fake_.Control("POST", "/records", body);
  }
  QoResult RunCmd(std::vector<std::string> args,
                  const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), "run");
    return Dev(std::move(args), extra);
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"HOME", home_.path()},
                                           {"USER", "dev"},
                                           {"QO_STATE_DIR", state_.path()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  std::unique_ptr<BackgroundRun> Start(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), "run");
    return BackgroundRun::Develop(args, Env(extra));
  }
  // The probe's report, once it is there.
  nlohmann::json Report(const std::string& out) {
    EXPECT_TRUE(WaitForFile(out)) << "the probe did not start";
    return nlohmann::json::parse(ReadFile(out));
  }
  std::vector<std::string> ProbeArgs(const std::string& out, int code, int count) {
    return {"/usr/bin/python3", probe_, out, std::to_string(code), std::to_string(count)};
  }
  // The ids of the pending requests, in the order of the lines asking for
  // their approval.
  std::string IdOf(const std::string& err, const std::string& name) {
    std::string tail = " for " + name + " waits for approval.";
    size_t at = err.find(tail);
    if (at == std::string::npos) return "";
    size_t start = err.rfind("Request ", at);
    return err.substr(start + 8, at - start - 8);
  }
  void AwaitFollowed(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fake_.Control("GET", "/tickets/" + id)["open_long_polls"].get<int>() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "nothing follows " << id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TempDir work_;
  std::string probe_;
};

TEST_F(RunTest, RealProgramsReadTheSecretFromTheirEnvironment) {
  QoResult r = RunCmd({"--env", "P=" + Ref("open/plain"), "--", "sh", "-c", "printf \"%s|\" \"$P\""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to hide|");
  EXPECT_EQ(r.err, "");

  // Flags end at the command.
  QoResult flags = RunCmd({"--env", "P=" + Ref("open/plain"), "--", "printf", "%s\\n", "--env",
                           "Q=x", "--", "--field"});
  ASSERT_EQ(flags.code, 0) << flags.err;
  EXPECT_EQ(flags.out, "--env\nQ=x\n--\n--field\n");

  // With P inherited, every reader sees the secret, whichever entry of a
  // name it takes.
  const std::vector<std::vector<std::string>> readers = {
      {"/bin/dash", "-c", "printf %s \"$P\""},
      {"/bin/bash", "-c", "printf %s \"$P\""},
      {"/usr/bin/python3", "-c", "import os,sys; sys.stdout.buffer.write(os.environb[b'P'])"},
  };
  for (const auto& reader : readers) {
    std::vector<std::string> args = {"--env", "P=" + Ref("open/plain"), "--"};
    args.insert(args.end(), reader.begin(), reader.end());
    QoResult seen = RunCmd(args, {{"P", "old"}});
    EXPECT_EQ(seen.code, 0) << seen.err;
    EXPECT_EQ(seen.out, "nothing to hide") << reader[0];
    // A raw environment that holds P twice.
    std::vector<std::string> argv = {QoDevelopBinary(), "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> raw = ProgramEnvironment(Env());
    raw.insert(raw.begin(), "P=old");
    raw.push_back("P=old");
    QoResult twice = RunRawEnvironment(AsQoUser(argv), raw);
    EXPECT_EQ(twice.code, 0) << twice.err;
    EXPECT_EQ(twice.out, "nothing to hide") << reader[0];
  }

  std::vector<std::string> argv = {QoDevelopBinary(), "run", "--env", "P=" + Ref("open/plain"),
                                   "--", "env", "-0"};
  std::vector<std::string> raw = ProgramEnvironment(Env());
  raw.insert(raw.begin(), "P=old");
  raw.insert(raw.begin() + 2, "P=older");
  raw.push_back("QO_SOMETHING=kept");
  QoResult listed = RunRawEnvironment(AsQoUser(argv), raw);
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::vector<std::string> entries = SplitNul(listed.out);
  std::vector<std::string> want;
  for (const std::string& entry : raw) {
    if (!entry.starts_with("P=")) want.push_back(entry);
  }
  want.push_back("P=nothing to hide");
  EXPECT_EQ(entries, want);
}

TEST_F(RunTest, AMemberReachesTheCommandByteForByte) {
  Record("t/hostile", R"({"v":"$(touch x) \" \n \t é )" + std::string(4096, 'a') + R"("})");
  const std::string member = "$(touch x) \" \n \t \xc3\xa9 " + std::string(4096, 'a');
  QoResult r = RunCmd({"--env", "P=" + Ref("t/hostile"), "--", "/usr/bin/python3", "-c",
                       "import os,sys; sys.stdout.write(os.environb[b'P'].hex())"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Hex(member));
  EXPECT_FALSE(std::filesystem::exists("x"));
  EXPECT_FALSE(std::filesystem::exists(home_.Join("x")));
}

TEST_F(RunTest, TheMemberFollowsTheUseCaseOrField) {
  const std::string kS = R"({"password":"pw","user":"app"})";
  Record("t/pw", kS, false, "SECRET_USE_CASE_PASSWORD");
  Record("t/plain", kS);
  Record("t/acct", kS, false, "SECRET_USE_CASE_ACCOUNT");
  Record("t/note", R"({"note":"the note","x":1})", false, "SECRET_USE_CASE_NOTE");
  Record("t/array", R"(["a"])");
  Record("t/num", R"({"n":42})");
  Record("t/null", R"({"n":null})");
  struct Case {
    std::string path;
    std::vector<std::string> flags;
    int code;
    std::string out, err;
  } cases[] = {
      {"t/pw", {}, 0, "pw|", ""},
      {"t/pw", {"--field", "P=user"}, 0, "app|", ""},
      {"t/plain", {}, 1, "",
       "qo: P (" + Ref("t/plain") +
           "): the secret holds the keys password, user: pick one with --field P=<key>\n"},
      {"t/acct", {}, 1, "",
       "qo: P (" + Ref("t/acct") +
           "): the secret has no key \"credential\". It holds password, user\n"},
      {"t/note", {}, 0, "the note|", ""},
      {"t/array", {}, 1, "",
       "qo: P (" + Ref("t/array") + "): the secret's value is not a JSON object\n"},
      {"t/num", {}, 0, "42|", ""},
      {"t/null", {}, 0, "|", ""},
  };
  std::string marker = work_.Join("ran");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {"--env", "P=" + Ref(c.path)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "sh", "-c", "printf '%s|' \"$P\"; touch " + marker});
    QoResult r = RunCmd(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(std::filesystem::exists(marker), c.code == 0);
    std::filesystem::remove(marker);
  }
  QoResult list = Dev({"vault", "ticket", "list"});
  EXPECT_EQ(list.out, "qo holds no request.\n");
}

TEST_F(RunTest, SecretFilesArePrivateAndGoWithTheCommand) {
  Record("t/s", R"({"password":"pw\u0000tail","user":"app"})");
  TempDir tmp;
  std::string out = work_.Join("report");
  std::vector<std::string> args = {"--file", "F=" + Ref("t/s"), "--field", "F=password", "--",
                                   "/usr/bin/python3", "-c",
                                   "import os,sys,json\n"
                                   "p=os.environ['F']; d=os.path.dirname(p)\n"
                                   "sd=os.stat(d); sf=os.stat(p)\n"
                                   "json.dump({'path':p,'dir':oct(sd.st_mode&0o7777),"
                                   "'file':oct(sf.st_mode&0o7777),'uid':[sd.st_uid,sf.st_uid],"
                                   "'me':os.getuid(),'hex':open(p,'rb').read().hex()},"
                                   "open(sys.argv[1],'w'))\n"
                                   "sys.exit(3)",
                                   out};
  QoResult r = RunCmd(args, {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "");
  nlohmann::json seen = nlohmann::json::parse(ReadFile(out));
  std::string path = seen["path"];
  EXPECT_THAT(path, MatchesRegex(tmp.path() + "/qo-run-[A-Za-z0-9]{6}/F"));
  EXPECT_EQ(seen["dir"], "0o700");
  EXPECT_EQ(seen["file"], "0o600");
  EXPECT_EQ(seen["uid"][0], seen["me"]);
  EXPECT_EQ(seen["uid"][1], seen["me"]);
  EXPECT_EQ(Unhex(seen["hex"]), std::string("pw\0tail", 7));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Killed by a signal, the command still has its files deleted.
  QoResult killed = RunCmd({"--file", "F=" + Ref("t/s"), "--field", "F=user", "--", "sh", "-c",
                            "test -f \"$F\" && kill -KILL $$"},
                           {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(killed.code, 137);
  EXPECT_EQ(killed.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Without TMPDIR the folder is in /tmp.
  QoResult plain = RunCmd({"--file", "F=" + Ref("t/s"), "--field", "F=user", "--", "sh", "-c",
                           "printf %s \"$F\"; cat \"$F\""});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_THAT(plain.out, MatchesRegex("/tmp/qo-run-[A-Za-z0-9]{6}/Fapp"));
  EXPECT_FALSE(std::filesystem::exists(plain.out.substr(0, plain.out.size() - 5)));

  // A folder the command locked is left, with a warning, and the code kept.
  QoResult locked = RunCmd({"--file", "F=" + Ref("t/s"), "--field", "F=user", "--", "sh", "-c",
                            "chmod 500 \"$(dirname \"$F\")\"; exit 5"},
                           {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(locked.code, 5);
  EXPECT_THAT(locked.err,
              MatchesRegex("warning: qo could not delete the secret files in " + tmp.path() +
                           "/qo-run-[A-Za-z0-9]{6}: .*permission denied\n"));
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms(0700));
  }
}

TEST_F(RunTest, QoExitsWithTheCommandsCode) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"exit 255", 255},
               {"kill -TERM $$", 143}, {"kill -KILL $$", 137}};
  for (const Case& c : cases) {
    QoResult r = RunCmd({"--env", "P=" + Ref("open/plain"), "--", "sh", "-c", c.script});
    EXPECT_EQ(r.code, c.code) << c.script << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.script;
  }
}

TEST_F(RunTest, RefusalsComeBeforeAnyRelease) {
  Record("t/nul", R"({"v":"a\u0000b"})");
  const std::string V = kVault;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool browses;  // the refusal comes after the reference's resolution
  } cases[] = {
      {{"--no-wait", "--env", "P=" + Ref("open/plain"), "--", "true"},
       "qo: qo run starts the command once every secret is released: drop --no-wait\n", false},
      {{"--", "true"}, "qo: name a secret with --env NAME=<ref> or --file NAME=<ref>\n", false},
      {{"--env", "local", "--", "true"},
       "qo: --env \"local\": qo run takes NAME=<ref>. To choose the environment, run qo config "
       "set server.env <name>\n",
       false},
      {{"--file", "F", "--", "true"}, "qo: --file \"F\": want NAME=<ref>\n", false},
      {{"--env", "1A=x", "--", "true"}, "qo: --env \"1A=x\": \"1A\" is not a variable name\n",
       false},
      {{"--env", "A-B=x", "--", "true"}, "qo: --env \"A-B=x\": \"A-B\" is not a variable name\n",
       false},
      {{"--env", "=x", "--", "true"}, "qo: --env \"=x\": \"\" is not a variable name\n", false},
      {{"--env", "A=x", "--file", "A=y", "--", "true"}, "qo: A gets two secrets: name it once\n",
       false},
      {{"--env", "P=x", "--field", "P", "--", "true"}, "qo: --field \"P\": want NAME=<key>\n",
       false},
      {{"--env", "P=x", "--field", "P=", "--", "true"}, "qo: --field \"P=\": want NAME=<key>\n",
       false},
      {{"--env", "P=x", "--field", "Q=k", "--", "true"},
       "qo: --field \"Q=k\": no --env or --file names Q\n", false},
      {{"--env", "P=" + Ref("open/plain"), "--", "no-such-prog"},
       "qo: qo cannot run no-such-prog: no-such-prog is not in /usr/local/bin:/usr/bin:/bin\n",
       false},
      {{"--env", "P=", "--", "true"}, "qo: P: empty reference\n", false},
      {{"--env", "P=" + Ref("demo/nope"), "--", "true"},
       "qo: P: " + Ref("demo") + " holds no \"nope\"\n", true},
      {{"--env", "P=" + Ref("demo"), "--", "true"}, "qo: P: " + Ref("demo") + " is not a secret\n",
       true},
      {{"--env", "P=" + V, "--", "true"}, "qo: P: " + V + " is not a secret\n", true},
      {{"--env", "P=" + Ref("demo/otp"), "--", "true"},
       "qo: P: " + Ref("demo/otp") + " is not a secret\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    size_t browsed = fake_.Calls(kBrowse).size();
    QoResult r = RunCmd(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fake_.Calls(kReleases).empty());
    if (!c.browses) EXPECT_EQ(fake_.Calls(kBrowse).size(), browsed);
  }
  // The NUL byte: refused after the release, before any folder or command.
  TempDir tmp;
  std::string marker = work_.Join("ran");
  QoResult nul = RunCmd({"--env", "P=" + Ref("t/nul"), "--file", "F=" + Ref("open/plain"), "--",
                         "touch", marker},
                        {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(nul.code, 1);
  EXPECT_EQ(nul.err, "qo: P (" + Ref("t/nul") +
                         "): the value holds a NUL byte, which an environment variable cannot "
                         "carry: hand it over with --file P=<ref>\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RunTest, ThreeGatedSecretsAreAskedForTogetherAndStartTheCommandOnce) {
  Record("g/a", R"({"v":"a"})", true);
  Record("g/b", R"({"v":"b"})", true);
  Record("g/c", R"({"v":"c"})", true);
  std::string seen = work_.Join("seen");
  auto run = Start({"--env", "A=" + Ref("g/a"), "--env", "B=" + Ref("g/b"), "--file",
                    "C=" + Ref("g/c"), "--", "sh", "-c",
                    "printf '%s %s %s\\n' \"$A\" \"$B\" \"$(cat \"$C\")\" >> " + seen});
  ASSERT_TRUE(run->WaitForErr(" for C waits for approval.")) << run->Err();
  EXPECT_EQ(fake_.Calls(kReleases).size(), 3u);
  std::string err = run->Err();
  std::string a = IdOf(err, "A"), b = IdOf(err, "B"), c = IdOf(err, "C");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty()) << err;
  EXPECT_LT(err.find(a), err.find(b));
  EXPECT_LT(err.find(b), err.find(c));
  for (const std::string& id : {c, a, b}) {
    fake_.Control("POST", "/tickets/" + id + "/approve");
  }
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(seen), "a b c\n");
  EXPECT_EQ(Dev({"vault", "ticket", "list"}).out, "qo holds no request.\n");
}

class GatedRunTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    Record("g/a", R"({"v":"a"})", true);
    Record("g/b", R"({"v":"b"})", true);
    Record("g/c", R"({"v":"c"})", true);
    marker_ = work_.Join("ran");
  }
  std::vector<std::string> Args(std::vector<std::string> flags = {}) {
    std::vector<std::string> tail = {"--env", "A=" + Ref("g/a"), "--env", "B=" + Ref("g/b"),
                                     "--env", "C=" + Ref("g/c"), "--", "touch", marker_};
    flags.insert(flags.end(), tail.begin(), tail.end());
    return flags;
  }
  // Starts the run and waits until the three requests are asked for.
  std::unique_ptr<BackgroundRun> StartAll(std::vector<std::string> flags = {}) {
    auto run = Start(Args(std::move(flags)));
    EXPECT_TRUE(run->WaitForErr(" for C waits for approval.")) << run->Err();
    std::string err = run->Err();
    a_ = IdOf(err, "A");
    b_ = IdOf(err, "B");
    c_ = IdOf(err, "C");
    EXPECT_FALSE(a_.empty() || b_.empty() || c_.empty()) << err;
    return run;
  }
  std::string marker_, a_, b_, c_;
};

TEST_F(GatedRunTest, ADenialCancelsTheRestAndForgetsWhatCame) {
  auto run = StartAll();
  fake_.Control("POST", "/tickets/" + a_ + "/approve");
  fake_.Control("POST", "/tickets/" + b_ + "/deny", {{"reason", "not today"}});
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 77);
  EXPECT_THAT(r.err, HasSubstr("Cancelled request " + c_ + " for C.\nqo: B: request " + b_ +
                               " was denied: not today\n"));
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + c_)["cancel_reason"],
            "qo run stopped before it started the command");
  QoResult list = Dev({"vault", "ticket", "list"});
  EXPECT_THAT(list.out, MatchesRegex("ID +STATE +SUBMITTED +WHAT\n" + c_ +
                                     " +cancelled +.+ +release " + Ref("g/c") + "\n"));
}

TEST_F(GatedRunTest, ARequestApprovedBeforeTheDenialIsForgottenNotCancelled) {
  auto run = StartAll();
  fake_.Control("POST", "/tickets/" + a_ + "/approve");
  fake_.Control("POST", "/tickets/" + c_ + "/approve");
  // Let the daemon see C's end before B's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fake_.Control("POST", "/tickets/" + b_ + "/deny", {{"reason", "not today"}});
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 77);
  EXPECT_THAT(r.err, HasSubstr("qo: B: request " + b_ + " was denied: not today\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Cancelled")));
  EXPECT_EQ(Dev({"vault", "ticket", "list"}).out, "qo holds no request.\n");
}

TEST_F(GatedRunTest, AnExpiredRequestEndsTheRun) {
  auto run = StartAll();
  fake_.Control("POST", "/tickets/" + a_ + "/approve");
  fake_.Control("POST", "/tickets/" + b_ + "/expire");
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("qo: B: request " + b_ + " expired before anyone approved it\n"));
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(GatedRunTest, ASignalWhileApprovalsWaitLeavesThemPendingAndForgetsWhatCame) {
  auto run = StartAll();
  fake_.Control("POST", "/tickets/" + a_ + "/approve");
  // A collected: B's watch is what waits.
  AwaitFollowed(b_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run->Signal(SIGINT);
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_THAT(r.err, HasSubstr("qo stopped waiting: qo got the signal interrupt.\n"));
  for (const std::string& id : {b_, c_}) {
    EXPECT_THAT(r.err, HasSubstr("Request " + id + " waits for approval: " +
                                 TicketLine("vault ticket watch {ticket}", id) + " collects it.\n"));
  }
  EXPECT_EQ(r.out, b_ + "\n" + c_ + "\n");
  EXPECT_THAT(r.err, Not(HasSubstr("still holds")));
  QoResult list = Dev({"vault", "ticket", "list"});
  EXPECT_THAT(list.out, HasSubstr(b_));
  EXPECT_THAT(list.out, HasSubstr(c_));
  EXPECT_THAT(list.out, Not(HasSubstr(a_)));
}

TEST_F(GatedRunTest, ASignalWithCancelRequestOnTimeoutCancelsThem) {
  auto run = StartAll({"--cancel-request-on-timeout"});
  run->Signal(SIGINT);
  QoResult r = run->Result();
  EXPECT_EQ(r.code, 77) << r.err;
  for (const std::string& id : {a_, b_, c_}) {
    EXPECT_THAT(r.err, HasSubstr("Cancelled request " + id + ".\n"));
  }
}

TEST_F(GatedRunTest, TheTimeoutEndsTheWait) {
  QoResult r = RunCmd(Args({"--timeout", "1s"}));
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_THAT(r.err, HasSubstr("qo stopped waiting: the --timeout ended after 1s.\n"));
}

TEST_F(RunTest, AFailedReleaseCancelsWhatWasAskedAndAsksNoFurther) {
  Record("g/a", R"({"v":"a"})", true);
  Record("g/b", R"({"v":"b"})", true);
  Record("g/c", R"({"v":"c"})", true);
  fake_.Control("POST", "/fail",
                {{"path", kReleases}, {"skip", 1}, {"code", "failed_precondition"},
                 {"message", "no"}});
  QoResult r = RunCmd({"--env", "A=" + Ref("g/a"), "--env", "B=" + Ref("g/b"), "--env",
                       "C=" + Ref("g/c"), "--", "true"});
  EXPECT_EQ(r.code, 1);
  std::string a = IdOf(r.err, "A");
  ASSERT_FALSE(a.empty()) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Cancelled request " + a + " for A.\n"));
  EXPECT_EQ(IdOf(r.err, "C"), "");
  EXPECT_EQ(fake_.Calls(kReleases).size(), 2u);
}

TEST_F(RunTest, SignalsWhileTheCommandRunsArePassedOnOnce) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    std::string out = work_.Join("report-" + std::to_string(signo));
    TempDir tmp;
    std::vector<std::string> args = {"--env", "P=" + Ref("open/plain"), "--file",
                                     "F=" + Ref("open/plain"), "--"};
    for (const std::string& word : ProbeArgs(out, 7, 1)) args.push_back(word);
    auto run = Start(args, {{"TMPDIR", tmp.path()}});
    nlohmann::json report = Report(out);
    EXPECT_EQ(report["ppid"], run->pid());
    run->Signal(signo);
    QoResult r = run->Result();
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(out + ".signals"),
              std::to_string(signo) + " 0 " + std::to_string(run->pid()) + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

TEST_F(RunTest, CtrlCAtTheTerminalReachesTheCommandOnce) {
  std::string out = work_.Join("report");
  std::vector<std::string> args = {"run", "--env", "P=" + Ref("open/plain"), "--"};
  for (const std::string& word : ProbeArgs(out, 7, 1)) args.push_back(word);
  auto run = PtyRun::Develop(args, Env());
  nlohmann::json report = Report(out);
  run->TypeInterrupt();
  EXPECT_EQ(run->Wait(), 7) << run->Screen();
  std::string lines = ReadFile(out + ".signals");
  EXPECT_THAT(lines, MatchesRegex("2 128 0\n")) << lines;
  // The command shares qo's process group and session.
  EXPECT_EQ(report["pgid"], run->pid());
  EXPECT_EQ(report["sid"], run->pid());
}

TEST_F(RunTest, TheCommandStartsAsItWouldWithoutQo) {
  // The probe started by a shell script, directly or through qo run.
  auto report_of = [&](const std::string& script, bool via_qo, const std::string& name) {
    std::string out = work_.Join(name);
    std::string line;
    if (via_qo) line = "'" + QoDevelopBinary() + "' run --env P=" + Ref("open/plain") + " --";
    for (const std::string& word : ProbeArgs(out, 0, 0)) line += " '" + word + "'";
    std::string command = script;
    command.replace(command.find("CMD"), 3, line);
    QoResult r = RunArgv(AsQoUser({"/bin/sh", "-c", command}), Env());
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(ReadFile(out));
  };
  struct Case {
    std::string name, script;
  } cases[] = {
      {"plain", "exec CMD"},
      {"nohup", "exec nohup CMD"},
      {"background", "CMD & wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json alone = report_of(c.script, false, c.name + "-alone");
    nlohmann::json run = report_of(c.script, true, c.name + "-run");
    EXPECT_EQ(run["SigBlk"], alone["SigBlk"]);
    EXPECT_EQ(run["SigIgn"], alone["SigIgn"]);
    EXPECT_EQ(run["fds"], nlohmann::json::array({0, 1, 2}));
    EXPECT_EQ(run["pgid"], alone["pgid"]) << "qo's process group is the shell's";
    EXPECT_EQ(run["sid"], alone["sid"]);
    uint64_t ignored = std::stoull(run["SigIgn"].get<std::string>(), nullptr, 16);
    if (c.name == "nohup") EXPECT_EQ(ignored & 1, 1u);
    if (c.name == "background") EXPECT_EQ(ignored & 6, 6u);
  }
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  std::string out = work_.Join("standalone");
  std::vector<std::string> args = {"--standalone", "run", "--env", "P=" + Ref("open/plain"), "--"};
  for (const std::string& word : ProbeArgs(out, 0, 0)) args.push_back(word);
  QoResult r = Dev(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(out))["fds"], nlohmann::json::array({0, 1, 2}));
}

TEST_F(RunTest, StandaloneLeavesTheStateFreeForTheCommand) {
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  QoResult r = Dev({"--standalone", "run", "--env", "P=" + Ref("open/plain"), "--",
                    QoDevelopBinary(), "--standalone", "vault", "secret", "get",
                    Ref("open/plain")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"value\":\"nothing to hide\"}\n");
}

}  // namespace
}  // namespace qo::testing
