#include "frame/scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qo::scope {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::function<std::string(std::string_view)> EnvOf(
    std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? "" : it->second;
  };
}

Env Linux(std::string home, std::map<std::string, std::string> vars = {}) {
  return Env{.goos = "linux",
             .home = std::move(home),
             .getenv = EnvOf(std::move(vars))};
}

Paths MustResolve(bool machine, const Env& env) {
  Result<Paths> paths = Resolve(machine, env);
  EXPECT_TRUE(paths) << paths.error().Text();
  return paths ? *paths : Paths{};
}

// The service SID of "QuelloraMachine", computed outside this code with
// python3: hashlib.sha1("QUELLORAMACHINE".encode("utf-16-le")), read as five
// little-endian uint32s.
constexpr char kMachineServiceSid[] =
    "S-1-5-80-1836392692-2234599873-2310136542-419864783-1222197786";

TEST(ServiceSIDTest, MatchesKnownValues) {
  // Windows' own, well-known SID of the TrustedInstaller service.
  EXPECT_EQ(ServiceSID("TrustedInstaller"),
            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(ServiceSID("QuelloraMachine"), kMachineServiceSid);
  // The name is upper-cased before hashing.
  EXPECT_EQ(ServiceSID("quelloramachine"), kMachineServiceSid);
}

struct XdgCase {
  std::string name;
  std::map<std::string, std::string> vars;
  std::string config_file, state_dir, log_file, ssh_config_dir, socket_dir,
      api_socket, agent_socket;
};

TEST(ResolveTest, XdgUserLayout) {
  const std::vector<XdgCase> cases = {
      {"defaults",
       {},
       "/home/ana/.config/qo/config.jsonc",
       "/home/ana/.local/state/qo",
       "/home/ana/.local/state/qo/daemon.log",
       "/home/ana/.config/qo/ssh_config.d",
       "/home/ana/.local/state/qo/run",
       "/home/ana/.local/state/qo/run/qo.sock",
       "/home/ana/.local/state/qo/run/ssh-agent.sock"},
      {"all set",
       {{"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_STATE_HOME", "/st/"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/cfg/qo/config.jsonc",
       "/st/qo",
       "/st/qo/daemon.log",
       "/cfg/qo/ssh_config.d",
       "/run/user/1000/qo",
       "/run/user/1000/qo/qo.sock",
       "/run/user/1000/qo/ssh-agent.sock"},
      {"relative variables ignored",
       {{"XDG_CONFIG_HOME", "cfg"},
        {"XDG_STATE_HOME", "./state"},
        {"XDG_RUNTIME_DIR", "run"}},
       "/home/ana/.config/qo/config.jsonc",
       "/home/ana/.local/state/qo",
       "/home/ana/.local/state/qo/daemon.log",
       "/home/ana/.config/qo/ssh_config.d",
       "/home/ana/.local/state/qo/run",
       "/home/ana/.local/state/qo/run/qo.sock",
       "/home/ana/.local/state/qo/run/ssh-agent.sock"},
      {"cleaned lexically",
       {{"XDG_CONFIG_HOME", "/a//b/./c/../cfg/"}},
       "/a/b/cfg/qo/config.jsonc",
       "/home/ana/.local/state/qo",
       "/home/ana/.local/state/qo/daemon.log",
       "/a/b/cfg/qo/ssh_config.d",
       "/home/ana/.local/state/qo/run",
       "/home/ana/.local/state/qo/run/qo.sock",
       "/home/ana/.local/state/qo/run/ssh-agent.sock"},
  };
  for (const XdgCase& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p = MustResolve(false, Linux("/home/ana/", c.vars));
    EXPECT_FALSE(p.machine);
    EXPECT_EQ(p.Name(), "user");
    EXPECT_EQ(p.config_file, c.config_file);
    EXPECT_EQ(p.state_dir, c.state_dir);
    EXPECT_FALSE(p.state_dir_from_env);
    EXPECT_EQ(p.log_file, c.log_file);
    EXPECT_EQ(p.ssh_config_dir, c.ssh_config_dir);
    EXPECT_EQ(p.socket_dir, c.socket_dir);
    EXPECT_EQ(p.api_socket, c.api_socket);
    EXPECT_EQ(p.ssh_agent_socket, c.agent_socket);
    EXPECT_EQ(p.max_socket_path, 107);
    EXPECT_TRUE(p.base_dir.empty());
    EXPECT_TRUE(p.server_sid.empty());
    EXPECT_TRUE(p.admitted.empty());
  }
}

TEST(ResolveTest, FixedLayouts) {
  Paths linux = MustResolve(true, Linux(""));
  EXPECT_TRUE(linux.machine);
  EXPECT_EQ(linux.Name(), "machine");
  EXPECT_EQ(linux.config_file, "/etc/qo/config.jsonc");
  EXPECT_EQ(linux.state_dir, "/var/lib/qo");
  EXPECT_EQ(linux.log_file, "/var/log/qo/daemon.log");
  EXPECT_EQ(linux.ssh_config_dir, "/etc/qo/ssh_config.d");
  EXPECT_EQ(linux.socket_dir, "/run/qo");
  EXPECT_EQ(linux.api_socket, "/run/qo/qo.sock");
  EXPECT_EQ(linux.ssh_agent_socket, "/run/qo/ssh-agent.sock");
  EXPECT_EQ(linux.max_socket_path, 107);

  Env mac{.goos = "darwin", .home = "/Users/ana", .getenv = EnvOf({})};
  Paths mac_machine = MustResolve(true, mac);
  EXPECT_TRUE(mac_machine.machine);
  EXPECT_EQ(mac_machine.config_file,
            "/Library/Application Support/Quellora/qo/config.jsonc");
  EXPECT_EQ(mac_machine.state_dir,
            "/Library/Application Support/Quellora/qo/state");
  EXPECT_EQ(mac_machine.log_file, "/Library/Logs/Quellora/qo-daemon.log");
  EXPECT_EQ(mac_machine.ssh_config_dir,
            "/Library/Application Support/Quellora/qo/ssh_config.d");
  EXPECT_EQ(mac_machine.api_socket, "/var/run/qo/qo.sock");
  EXPECT_EQ(mac_machine.ssh_agent_socket, "/var/run/qo/ssh-agent.sock");
  EXPECT_EQ(mac_machine.max_socket_path, 103);

  Paths mac_user = MustResolve(false, mac);
  EXPECT_FALSE(mac_user.machine);
  EXPECT_EQ(mac_user.config_file, "/Users/ana/.qo/config.jsonc");
  EXPECT_EQ(mac_user.state_dir, "/Users/ana/.qo/state");
  EXPECT_EQ(mac_user.log_file, "/Users/ana/.qo/daemon.log");
  EXPECT_EQ(mac_user.ssh_config_dir, "/Users/ana/.qo/ssh_config.d");
  EXPECT_EQ(mac_user.socket_dir, "/Users/ana/.qo");
  EXPECT_EQ(mac_user.api_socket, "/Users/ana/.qo/qo.sock");
  EXPECT_EQ(mac_user.ssh_agent_socket, "/Users/ana/.qo/ssh-agent.sock");
  EXPECT_EQ(mac_user.max_socket_path, 103);
}

TEST(ResolveTest, StateDirFromEnvironmentReplacesOnlyTheStateFolder) {
  struct Case {
    std::string name;
    bool machine;
    Env env;
  };
  const std::vector<Case> cases = {
      {"linux user", false, Linux("/home/ana")},
      {"linux machine", true, Linux("")},
      {"darwin user", false,
       Env{.goos = "darwin", .home = "/Users/ana", .getenv = EnvOf({})}},
      {"windows user", false,
       Env{.goos = "windows",
           .home = "C:\\Users\\ana",
           .getenv = EnvOf({}),
           .sid = "S-1-5-21-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paths plain = MustResolve(c.machine, c.env);
    Env with = c.env;
    with.getenv = [inner = c.env.getenv](std::string_view name) {
      return name == "QO_STATE_DIR" ? std::string("/tmp/qo-state")
                                    : inner(name);
    };
    Paths moved = MustResolve(c.machine, with);
    EXPECT_EQ(moved.state_dir, "/tmp/qo-state");
    EXPECT_TRUE(moved.state_dir_from_env);
    moved.state_dir = plain.state_dir;
    moved.state_dir_from_env = false;
    EXPECT_EQ(moved.config_file, plain.config_file);
    EXPECT_EQ(moved.log_file, plain.log_file);
    EXPECT_EQ(moved.api_socket, plain.api_socket);
    EXPECT_EQ(moved.ssh_agent_socket, plain.ssh_agent_socket);
    EXPECT_EQ(moved.socket_dir, plain.socket_dir);
    EXPECT_EQ(moved.ssh_config_dir, plain.ssh_config_dir);
  }
}

TEST(ResolveTest, WindowsUser) {
  Env env{.goos = "windows",
          .home = "C:\\Users\\ana\\",
          .getenv = EnvOf({}),
          .sid = "S-1-5-21-7-8-9-1001"};
  Paths p = MustResolve(false, env);
  EXPECT_FALSE(p.machine);
  EXPECT_EQ(p.base_dir, "C:\\Users\\ana\\AppData\\Local\\Quellora\\qo");
  EXPECT_EQ(p.config_file, p.base_dir + "\\config.jsonc");
  EXPECT_EQ(p.state_dir, p.base_dir + "\\state");
  EXPECT_EQ(p.log_file, p.base_dir + "\\daemon.log");
  EXPECT_EQ(p.ssh_config_dir, p.base_dir + "\\ssh_config.d");
  EXPECT_EQ(p.api_socket, "\\\\.\\pipe\\quellora-qo.S-1-5-21-7-8-9-1001");
  EXPECT_EQ(p.ssh_agent_socket,
            "\\\\.\\pipe\\quellora-qo.S-1-5-21-7-8-9-1001.ssh-agent");
  EXPECT_EQ(p.server_sid, "S-1-5-21-7-8-9-1001");
  EXPECT_THAT(p.admitted, ElementsAre("S-1-5-21-7-8-9-1001"));
  EXPECT_TRUE(p.machine_root.empty());
  EXPECT_TRUE(p.socket_dir.empty());
  EXPECT_EQ(p.max_socket_path, 256);

  // LOCALAPPDATA wins over the home folder; a network path keeps its "\\".
  env.getenv = EnvOf({{"LOCALAPPDATA", "\\\\srv\\share\\ana/"}});
  env.pipe_tag = "test";
  p = MustResolve(false, env);
  EXPECT_EQ(p.base_dir, "\\\\srv\\share\\ana\\Quellora\\qo");
  EXPECT_EQ(p.api_socket, "\\\\.\\pipe\\quellora-qo.S-1-5-21-7-8-9-1001.test");
  EXPECT_EQ(p.ssh_agent_socket,
            "\\\\.\\pipe\\quellora-qo.S-1-5-21-7-8-9-1001.test.ssh-agent");

  // A single leading backslash is dropped.
  env.getenv = EnvOf({{"LOCALAPPDATA", "\\data"}});
  EXPECT_EQ(MustResolve(false, env).base_dir, "data\\Quellora\\qo");
}

TEST(ResolveTest, WindowsMachine) {
  Env env{.goos = "windows", .home = "", .getenv = EnvOf({})};
  Paths p = MustResolve(true, env);
  EXPECT_TRUE(p.machine);
  EXPECT_EQ(p.machine_root, "C:\\ProgramData");
  EXPECT_EQ(p.base_dir, "C:\\ProgramData\\Quellora\\qo");
  EXPECT_EQ(p.config_file, "C:\\ProgramData\\Quellora\\qo\\config.jsonc");
  EXPECT_EQ(p.api_socket, "\\\\.\\pipe\\quellora-qo.machine");
  EXPECT_EQ(p.ssh_agent_socket, "\\\\.\\pipe\\quellora-qo.machine.ssh-agent");
  EXPECT_EQ(p.server_sid, kMachineServiceSid);
  EXPECT_THAT(p.admitted,
              ElementsAre(kMachineServiceSid, "S-1-5-18", "S-1-5-32-544"));

  env.getenv = EnvOf({{"ProgramData", "D:\\PD"}});
  p = MustResolve(true, env);
  EXPECT_EQ(p.machine_root, "D:\\PD");
  EXPECT_EQ(p.base_dir, "D:\\PD\\Quellora\\qo");
}

TEST(ResolveTest, Failures) {
  for (std::string goos : {"linux", "darwin", "windows"}) {
    Env env{.goos = goos, .home = "", .getenv = EnvOf({}), .sid = "S-1-5-21"};
    Result<Paths> paths = Resolve(false, env);
    ASSERT_FALSE(paths) << goos;
    EXPECT_EQ(paths.error().Text(), "cannot find the home directory: set HOME");
  }
  Env env{.goos = "windows", .home = "C:\\Users\\ana", .getenv = EnvOf({})};
  Result<Paths> paths = Resolve(false, env);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().Text(), "cannot find your Windows account's SID");
}

TEST(CheckSocketsTest, LimitIsInclusive) {
  Paths p;
  p.max_socket_path = 107;
  std::string at_limit = "/" + std::string(106, 'a');
  p.api_socket = at_limit;
  p.ssh_agent_socket = at_limit;
  EXPECT_TRUE(p.CheckSockets());

  std::string over = at_limit + "b";
  p.ssh_agent_socket = over;
  Status status = p.CheckSockets();
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().Text(),
      "socket path " + over + " is 108 bytes; this OS accepts at most 107");

  // The API endpoint is checked first.
  p.api_socket = over + "c";
  status = p.CheckSockets();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), HasSubstr(over + "c is 109 bytes"));

  p.max_socket_path = 0;
  EXPECT_TRUE(p.CheckSockets());
}

TEST(FromFlagTest, FlagAndVariable) {
  struct Case {
    bool flag;
    std::string value;
    std::optional<bool> want;  // nullopt: fails
  };
  const std::vector<Case> cases = {
      {true, "garbage", true},      {false, "", false},
      {false, "0", false},          {false, "1", true},
      {false, "True", true},        {false, "F", false},
      {false, "yes", std::nullopt}, {false, "tRuE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<bool> got = FromFlag(c.flag, EnvOf({{"QO_MACHINE", c.value}}));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                "QO_MACHINE=\"" + c.value + "\": want 1 or 0");
    }
  }
  EXPECT_EQ(FromFlag(false, EnvOf({})).value(), false);
}

TEST(CommandTest, AppendsMachine) {
  EXPECT_EQ(Command(true, "daemon start"), "qo daemon start --machine");
  EXPECT_EQ(Command(false, "daemon start"), "qo daemon start");
}

// Request ids are base64url and may begin with "-", which the command line
// would read as flags: such an id goes last, after "--".
TEST(CommandTest, TicketCommandKeepsAnIdThatLooksLikeAFlagOutOfTheFlags) {
  struct Case {
    bool machine;
    std::string_view args, id, want;
  } cases[] = {
      {false, "vault ticket watch {ticket}", "Af8", "qo vault ticket watch Af8"},
      {true, "vault ticket cancel {ticket}", "Af8",
       "qo vault ticket cancel Af8 --machine"},
      {false, "vault ticket watch {ticket}", "-3EB", "qo vault ticket watch -- -3EB"},
      {true, "vault ticket watch {ticket}", "-3EB",
       "qo vault ticket watch --machine -- -3EB"},
      {false, "vault ticket watch {ticket} --out <file>", "-3EB",
       "qo vault ticket watch --out <file> -- -3EB"},
      {true, "vault ticket watch {ticket} --out <file>", "_x",
       "qo vault ticket watch _x --out <file> --machine"},
      {false, "vault openpgp decrypt e --ticket {ticket} --out <file>", "-3EB",
       "qo vault openpgp decrypt e --ticket=-3EB --out <file>"},
      {false, "vault openpgp decrypt e --ticket {ticket} --out <file>", "Af8",
       "qo vault openpgp decrypt e --ticket Af8 --out <file>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicketCommand(c.machine, c.args, c.id), c.want) << c.args << " " << c.id;
  }
}

}  // namespace
}  // namespace qo::scope
