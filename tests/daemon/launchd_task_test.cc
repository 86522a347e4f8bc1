// The launchd and Task Scheduler starters and the XML text they share: the
// texts read back by outside tools (python3's plistlib, xmllint, iconv), the
// launchctl and schtasks command lines, and the helpers the installers use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "daemon/service/launchd.h"
#include "daemon/service/manager.h"
#include "daemon/service/scm.h"
#include "daemon/service/task.h"
#include "daemon/support/fake_runner.h"

namespace qo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command and gives its exit status and its standard output.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-launchd-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::umask(022);
    for (const char* tool : {"python3", "xmllint", "iconv"}) {
      ASSERT_EQ(Shell(std::string("command -v ") + tool).first, 0)
          << tool << " is missing: scripts/setup installs it";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  Spec DarwinSpec(bool machine) {
    Spec spec;
    spec.goos = "darwin";
    spec.machine = machine;
    spec.home = dir_ + "/home";
    spec.root = dir_ + "/root";
    spec.uid = 501;
    spec.exe = dir_ + "/R&D <x>/qo";
    spec.log_file = dir_ + "/a&b.log";
    return spec;
  }
  Spec WindowsSpec() {
    Spec spec;
    spec.goos = "windows";
    spec.sid = "S-1-5-21-1-2-3-1001";
    spec.exe = "C:\\Program Files\\R&D's\\qo-daemon.exe";
    spec.data_dir = dir_ + "/base";
    return spec;
  }
  std::unique_ptr<Manager> Make(const Spec& spec) {
    Result<std::unique_ptr<Manager>> m = New(spec, runner_);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  std::string dir_;
  std::shared_ptr<testing::FakeRunner> runner_ =
      std::make_shared<testing::FakeRunner>();
  Context ctx_ = Context::Background();
};

TEST(XmlEscapeTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a & \"b\" \"c\">", "&lt;a &amp; &#34;b&#34; &#34;c&#34;&gt;"},
      {"'", "&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"C:\\Program Files\\qo:x", "C:\\Program Files\\qo:x"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {std::string("x\x01y"), "x\xef\xbf\xbdy"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE is not an XML character
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.want) << c.in;
}

TEST_F(ServiceTest, NewByHostKind) {
  Spec spec = WindowsSpec();
  spec.machine = true;
  Result<std::unique_ptr<Manager>> machine = New(spec, runner_);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().Text(),
            "the Windows machine identity is a service: use NewSCM");
  spec.goos = "freebsd";
  Result<std::unique_ptr<Manager>> other = New(spec, runner_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrUnsupported));
  EXPECT_TRUE(New(WindowsSpec(), runner_));
  EXPECT_TRUE(New(DarwinSpec(false), runner_));
}

// The plists Enable writes, as python3's plistlib and xmllint read them.
TEST_F(ServiceTest, PlistsReadByPlistlib) {
  std::string check = dir_ + "/check.py";
  WriteAll(check, R"(import plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
print(p["Label"])
print("\x1f".join(p["ProgramArguments"]))
print(p["RunAtLoad"] is True, p["KeepAlive"] == {"SuccessfulExit": False})
print(p.get("StandardErrorPath", "<none>"))
)");
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    Spec spec = DarwinSpec(machine);
    std::unique_ptr<Manager> m = Make(spec);
    ASSERT_TRUE(m->Enable(ctx_));
    std::string want_args = spec.exe + "\x1f" "daemon\x1frun";
    if (machine) want_args += "\x1f--machine";
    std::string label = machine ? "com.quellora.daemon.machine"
                                : "com.quellora.daemon";
    auto [rc, out] = Shell("python3 " + Quote(check) + " " + Quote(m->UnitPath()));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, label + "\n" + want_args + "\nTrue True\n" + spec.log_file +
                       "\n");
    EXPECT_EQ(Shell("xmllint --noout " + Quote(m->UnitPath())).first, 0);
    EXPECT_EQ(m->InstalledProgram(), spec.exe);
  }
  std::string agent = dir_ + "/agent.plist";
  WriteAll(agent, AllUsersAgentPlist(dir_ + "/R&D <x>/qo"));
  auto [rc, out] = Shell("python3 " + Quote(check) + " " + Quote(agent));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "com.quellora.daemon.user\n" + dir_ +
                     "/R&D <x>/qo\x1f" "daemon\x1frun\x1f--logon-task\n"
                     "True True\n<none>\n");
  EXPECT_EQ(Shell("xmllint --noout " + Quote(agent)).first, 0);
}

TEST_F(ServiceTest, LaunchdProgramReadsWhatPlistlibWrote) {
  std::string out_path = dir_ + "/dumped.plist";
  auto [rc, out] = Shell(
      "python3 -c 'import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps("
      "{\"Label\": \"x\", \"ProgramArguments\": [\"/a&b/<qo>\", \"daemon\"]}))' > " +
      Quote(out_path));
  ASSERT_EQ(rc, 0);
  std::string dumped = ReadAll(out_path);
  EXPECT_EQ(LaunchdProgram(dumped), "/a&b/<qo>");
  // Cut right after its first argument: what was read still names it.
  size_t cut = dumped.find("</string>", dumped.find("<array>"));
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(LaunchdProgram(dumped.substr(0, cut + 9)), "/a&b/<qo>");
  Result<std::string> none = LaunchdProgram(LaunchdPlist("x", {}, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the plist names no ProgramArguments");
  EXPECT_FALSE(LaunchdProgram("not xml"));
  EXPECT_FALSE(LaunchdProgram("<dict><key>Label</key><array><string>x</string>"
                              "</array></dict>"));
}

TEST_F(ServiceTest, LaunchdCommandLines) {
  std::unique_ptr<Manager> user = Make(DarwinSpec(false));
  runner_->failures["launchctl bootout gui/501/com.quellora.daemon"] = "not loaded";
  ASSERT_TRUE(user->Enable(ctx_));
  ASSERT_TRUE(user->Start(ctx_));
  Status disabled = user->Disable(ctx_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "not loaded");
  EXPECT_FALSE(fs::exists(user->UnitPath()));
  std::string plist = dir_ + "/home/Library/LaunchAgents/com.quellora.daemon.plist";
  EXPECT_EQ(user->UnitPath(), plist);
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout gui/501/com.quellora.daemon",
                          "launchctl bootstrap gui/501 " + plist,
                          "launchctl kickstart gui/501/com.quellora.daemon",
                          "launchctl bootout gui/501/com.quellora.daemon"));

  runner_->calls.clear();
  runner_->failures.clear();
  std::unique_ptr<Manager> machine = Make(DarwinSpec(true));
  std::string daemon_plist =
      dir_ + "/root/Library/LaunchDaemons/com.quellora.daemon.machine.plist";
  ASSERT_TRUE(machine->Enable(ctx_));
  ASSERT_TRUE(machine->Disable(ctx_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout system/com.quellora.daemon.machine",
                          "launchctl bootstrap system " + daemon_plist,
                          "launchctl bootout system/com.quellora.daemon.machine"));
}

// A failing bootstrap puts the earlier plist back and loads it again.
TEST_F(ServiceTest, AFailedBootstrapLoadsTheEarlierJobAgain) {
  Spec spec = DarwinSpec(false);
  std::unique_ptr<Manager> m = Make(spec);
  std::string earlier = LaunchdPlist("com.quellora.daemon", {"/old/qo"}, "");
  WriteAll(m->UnitPath(), earlier);
  std::string bootstrap = "launchctl bootstrap gui/501 " + m->UnitPath();
  std::vector<std::string> seen_at_bootstrap;
  runner_->failures[bootstrap] = "Bootstrap failed: 5: Input/output error";
  // The restored job loads, so the failure is only the new one's.
  int bootstraps = 0;
  runner_->on_run = [&](std::string_view, const std::vector<std::string>& args) {
    if (args.at(0) != "bootstrap") return;
    seen_at_bootstrap.push_back(ReadAll(args.at(2)));
    if (++bootstraps == 2) runner_->failures.erase(bootstrap);
  };
  Status enabled = m->Enable(ctx_);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Text(), "Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(ReadAll(m->UnitPath()), earlier);
  ASSERT_EQ(seen_at_bootstrap.size(), 2u);
  EXPECT_NE(seen_at_bootstrap[0], earlier);
  EXPECT_EQ(seen_at_bootstrap[1], earlier);
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout gui/501/com.quellora.daemon",
                          bootstrap, bootstrap));
}

TEST_F(ServiceTest, AllUsersAgentHelpers) {
  std::string root = dir_ + "/root";
  EXPECT_EQ(AllUsersAgentPath(root),
            root + "/Library/LaunchAgents/com.quellora.daemon.user.plist");
  runner_->failures["launchctl bootout gui/502/com.quellora.daemon.user"] = "no";
  runner_->failures["launchctl print gui/502/com.quellora.daemon.user"] = "no";
  runner_->failures["launchctl print gui/502"] = "no";
  EXPECT_TRUE(LoadAllUsersAgent(ctx_, *runner_, root, 502));
  EXPECT_FALSE(AllUsersAgentLoaded(ctx_, *runner_, 502));
  EXPECT_TRUE(AllUsersAgentLoaded(ctx_, *runner_, 501));
  EXPECT_FALSE(GUISession(ctx_, *runner_, 502));
  EXPECT_TRUE(GUISession(ctx_, *runner_, 501));
  EXPECT_TRUE(StartAllUsersAgent(ctx_, *runner_, 501));
  EXPECT_THAT(
      runner_->calls,
      ElementsAre("launchctl bootout gui/502/com.quellora.daemon.user",
                  "launchctl bootstrap gui/502 " + AllUsersAgentPath(root),
                  "launchctl print gui/502/com.quellora.daemon.user",
                  "launchctl print gui/501/com.quellora.daemon.user",
                  "launchctl print gui/502", "launchctl print gui/501",
                  "launchctl kickstart gui/501/com.quellora.daemon.user"));
  Result<std::string> missing = AllUsersAgentProgram(root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("reading " + AllUsersAgentPath(root), 0),
            0u);
  WriteAll(AllUsersAgentPath(root), AllUsersAgentPlist("/Library/Quellora/bin/qo"));
  EXPECT_EQ(AllUsersAgentProgram(root), "/Library/Quellora/bin/qo");
  WriteAll(AllUsersAgentPath(root), "<plist/>");
  EXPECT_EQ(AllUsersAgentProgram(root).error().Text(),
            AllUsersAgentPath(root) + ": the plist names no ProgramArguments");
}

// The task definition as written: UTF-16 with its mark, accepted by xmllint
// as it stands, 25 lines in UTF-8, the program read back by XPath.
TEST_F(ServiceTest, TaskDefinitionReadByOutsideTools) {
  std::unique_ptr<Manager> m = Make(WindowsSpec());
  ASSERT_TRUE(m->Enable(ctx_));
  std::string path = m->UnitPath();
  EXPECT_EQ(path, dir_ + "/base\\daemon-task.xml");
  std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\xfe\x3c\x00", 4));
  EXPECT_EQ(Shell("xmllint --noout " + Quote(path)).first, 0);
  auto [rc, utf8] = Shell("iconv -f UTF-16 -t UTF-8 " + Quote(path));
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(utf8, TaskXML(WindowsSpec()));
  // The 25 lines of the definition and the 7 of the user's pieces.
  EXPECT_EQ(std::count(utf8.begin(), utf8.end(), '\n'), 25 + 7);
  EXPECT_EQ(utf8.find('\r'), std::string::npos);
  std::string xpath =
      "xmllint --xpath 'string(//*[local-name()=\"Command\"])' " + Quote(path);
  EXPECT_EQ(Shell(xpath).second, "C:\\Program Files\\R&D's\\qo-daemon.exe\n");
  EXPECT_EQ(m->InstalledProgram().error().Text(),
            "qo cannot read the program of this service unit");
  ASSERT_TRUE(m->Start(ctx_));
  ASSERT_TRUE(m->Disable(ctx_));
  EXPECT_FALSE(fs::exists(path));
  std::string name = "Quellora-S-1-5-21-1-2-3-1001";
  EXPECT_THAT(runner_->calls,
              ElementsAre("schtasks /Create /TN " + name + " /XML " + path + " /F",
                          "schtasks /Run /TN " + name, "schtasks /End /TN " + name,
                          "schtasks /Delete /TN " + name + " /F"));
  Spec trailing = WindowsSpec();
  trailing.data_dir = "C:\\q\\\\";
  EXPECT_EQ(Make(trailing)->UnitPath(), "C:\\q\\daemon-task.xml");
}

TEST_F(ServiceTest, AllUsersTaskHasNoUserAndAllUsersPrincipal) {
  std::string xml = AllUsersTaskXML("C:\\Program Files\\Quellora\\qo\\qo-daemon.exe");
  EXPECT_NE(xml.find("      <Enabled>true</Enabled>\n    </LogonTrigger>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("<GroupId>S-1-5-32-545</GroupId>"), std::string::npos);
  EXPECT_NE(xml.find("<Actions Context=\"Users\">"), std::string::npos);
  EXPECT_NE(xml.find("<Arguments>daemon supervise --logon-task</Arguments>"),
            std::string::npos);
  std::string path = dir_ + "/all.xml";
  WriteAll(path, Utf16File(xml));
  EXPECT_EQ(Shell("xmllint --noout " + Quote(path)).first, 0);
  EXPECT_EQ(Utf16File("\xf0\x9f\x99\x82\xff"),
            std::string("\xff\xfe\x3d\xd8\x42\xde\xfd\xff", 8));
}

// The file handed to schtasks holds the definition, and none stays, also
// when /Create fails.
TEST_F(ServiceTest, RegisterTaskKeepsNoFile) {
  std::string xml = AllUsersTaskXML("C:\\Program Files\\R&D's\\qo-daemon.exe");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    std::string copied;
    std::string handed;
    runner_->calls.clear();
    runner_->on_run = [&](std::string_view, const std::vector<std::string>& args) {
      handed = args.at(4);
      copied = dir_ + "/copy.xml";
      fs::copy_file(handed, copied, fs::copy_options::overwrite_existing);
      if (fail) runner_->failures[runner_->calls.back()] = "ERROR: access denied";
    };
    Status registered = RegisterTask(ctx_, *runner_, dir_, "Quellora", xml);
    EXPECT_EQ(static_cast<bool>(registered), !fail);
    if (fail) {
      EXPECT_EQ(registered.error().Text(), "ERROR: access denied");
    }
    EXPECT_EQ(fs::path(handed).filename().string().rfind("qo-task-", 0), 0u);
    EXPECT_EQ(fs::path(handed).extension(), ".xml");
    EXPECT_EQ(ReadAll(copied), Utf16File(xml));
    std::string xpath =
        "xmllint --xpath 'string(//*[local-name()=\"Command\"])' " + Quote(copied);
    EXPECT_EQ(Shell(xpath).second, "C:\\Program Files\\R&D's\\qo-daemon.exe\n");
    EXPECT_FALSE(fs::exists(handed));
    fs::remove(copied);
    EXPECT_THAT(runner_->calls, ElementsAre("schtasks /Create /TN Quellora /XML " +
                                            handed + " /F"));
    runner_->failures.clear();
  }
  runner_->on_run = nullptr;
  Status bad = RegisterTask(ctx_, *runner_, dir_ + "/missing", "Quellora", xml);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("writing the task XML: ", 0), 0u);
  runner_->calls.clear();
  EXPECT_TRUE(DeleteTask(ctx_, *runner_, "Quellora"));
  EXPECT_THAT(runner_->calls, ElementsAre("schtasks /Delete /TN Quellora /F"));
}

TEST(UserTaskNamesTest, KeepsEachUsersTaskOnce) {
  std::string output =
      "\"\\Quellora-S-1-5-21-1-2-3-1001\",\"N/A\",\"Ready\"\r\n"
      "\"\\Quellora-S-1-5-21-1-2-3-1001\",\"N/A\",\"Ready\"\r\n"
      "\"\\Quellora\",\"N/A\",\"Ready\"\r\n"
      "\r\n";
  EXPECT_THAT(UserTaskNames(output), ElementsAre("Quellora-S-1-5-21-1-2-3-1001"));
  EXPECT_THAT(UserTaskNames(""), IsEmpty());
  EXPECT_THAT(UserTaskNames("Quellora-S-1-5-2"), ElementsAre("Quellora-S-1-5-2"));
}

TEST(WindowsServiceTest, TheMachineService) {
  Spec spec;
  spec.exe = "C:\\Program Files\\Quellora\\qo\\qo-daemon.exe";
  ServiceConfig cfg = WindowsService(spec);
  EXPECT_EQ(cfg.name, "QuelloraMachine");
  EXPECT_EQ(cfg.account, "NT SERVICE\\QuelloraMachine");
  EXPECT_EQ(cfg.exe, spec.exe);
  EXPECT_THAT(cfg.args, ElementsAre("daemon", "run", "--machine"));
  EXPECT_EQ(cfg.restart.delay, std::chrono::seconds(10));
  EXPECT_EQ(cfg.restart.crash_loop, 5);
  EXPECT_EQ(cfg.restart.crash_loop_window, std::chrono::minutes(5));
}

}  // namespace
}  // namespace qo::service
