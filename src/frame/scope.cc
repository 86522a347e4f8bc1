#include "frame/scope.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "base/file.h"
#include "base/strings.h"

namespace qo::scope {
namespace {

constexpr std::string_view kMachineService = "QuelloraMachine";
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quellora-qo.";
constexpr std::string_view kApiSocketName = "qo.sock";
constexpr std::string_view kAgentSocketName = "ssh-agent.sock";
constexpr std::string_view kConfigName = "config.jsonc";
constexpr std::string_view kSshConfigName = "ssh_config.d";

}  // namespace


namespace {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return CleanPath(joined);
}

// Joins Windows path elements with single backslashes, each trimmed of
// leading and trailing separators; a leading "\\" of a network path is kept.
std::string WindowsJoin(std::initializer_list<std::string_view> parts) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  std::string out;
  bool unc = false;
  bool first = true;
  for (std::string_view part : parts) {
    if (first) unc = HasPrefix(part, "\\\\");
    first = false;
    while (!part.empty() && is_sep(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_sep(part.back())) part.remove_suffix(1);
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return unc ? "\\\\" + out : out;
}

// A variable that names an absolute folder, else the empty text.
std::string AbsoluteVar(const Env& env, std::string_view name) {
  std::string value = env.getenv ? env.getenv(name) : std::string();
  if (value.empty() || value.front() != '/') return "";
  return value;
}

std::string Getenv(const Env& env, std::string_view name) {
  return env.getenv ? env.getenv(name) : std::string();
}

void SetUnixSockets(Paths& paths, std::string socket_dir, int max) {
  paths.api_socket = JoinPath({socket_dir, kApiSocketName});
  paths.ssh_agent_socket = JoinPath({socket_dir, kAgentSocketName});
  paths.socket_dir = std::move(socket_dir);
  paths.max_socket_path = max;
}

Paths DarwinMachine() {
  constexpr std::string_view kBase = "/Library/Application Support/Quellora/qo";
  Paths p;
  p.machine = true;
  p.config_file = JoinPath({kBase, kConfigName});
  p.state_dir = JoinPath({kBase, "state"});
  p.log_file = "/Library/Logs/Quellora/qo-daemon.log";
  p.ssh_config_dir = JoinPath({kBase, kSshConfigName});
  SetUnixSockets(p, "/var/run/qo", 103);
  return p;
}

Paths DarwinUser(const Env& env) {
  std::string base = JoinPath({env.home, ".qo"});
  Paths p;
  p.config_file = JoinPath({base, kConfigName});
  p.state_dir = JoinPath({base, "state"});
  p.log_file = JoinPath({base, "daemon.log"});
  p.ssh_config_dir = JoinPath({base, kSshConfigName});
  SetUnixSockets(p, base, 103);
  return p;
}

Paths XdgUser(const Env& env) {
  std::string config_home = AbsoluteVar(env, "XDG_CONFIG_HOME");
  if (config_home.empty()) config_home = JoinPath({env.home, ".config"});
  std::string state_home = AbsoluteVar(env, "XDG_STATE_HOME");
  if (state_home.empty()) state_home = JoinPath({env.home, ".local/state"});
  std::string runtime = AbsoluteVar(env, "XDG_RUNTIME_DIR");

  std::string config = JoinPath({config_home, "qo"});
  std::string state = JoinPath({state_home, "qo"});
  Paths p;
  p.config_file = JoinPath({config, kConfigName});
  p.state_dir = state;
  p.log_file = JoinPath({state, "daemon.log"});
  p.ssh_config_dir = JoinPath({config, kSshConfigName});
  SetUnixSockets(
      p, runtime.empty() ? JoinPath({state, "run"}) : JoinPath({runtime, "qo"}),
      107);
  return p;
}

Paths LinuxMachine() {
  Paths p;
  p.machine = true;
  p.config_file = "/etc/qo/config.jsonc";
  p.state_dir = "/var/lib/qo";
  p.log_file = "/var/log/qo/daemon.log";
  p.ssh_config_dir = "/etc/qo/ssh_config.d";
  SetUnixSockets(p, "/run/qo", 107);
  return p;
}

Result<Paths> WindowsPaths(bool machine, const Env& env) {
  Paths p;
  p.machine = machine;
  std::string root;
  std::string pipe;
  if (machine) {
    root = Getenv(env, "ProgramData");
    if (root.empty()) root = "C:\\ProgramData";
    p.machine_root = root;
    p.server_sid = ServiceSID(kMachineService);
    p.admitted = {p.server_sid, "S-1-5-18", "S-1-5-32-544"};
    pipe = std::string(kPipePrefix) + "machine";
  } else {
    if (env.sid.empty()) {
      return Fail(Error::New("cannot find your Windows account's SID"));
    }
    root = Getenv(env, "LOCALAPPDATA");
    if (root.empty()) root = WindowsJoin({env.home, "AppData", "Local"});
    p.server_sid = env.sid;
    p.admitted = {env.sid};
    pipe = std::string(kPipePrefix) + env.sid;
  }
  if (!env.pipe_tag.empty()) pipe += "." + env.pipe_tag;

  p.base_dir = WindowsJoin({root, "Quellora", "qo"});
  p.config_file = WindowsJoin({p.base_dir, kConfigName});
  p.state_dir = WindowsJoin({p.base_dir, "state"});
  p.log_file = WindowsJoin({p.base_dir, "daemon.log"});
  p.ssh_config_dir = WindowsJoin({p.base_dir, kSshConfigName});
  p.api_socket = pipe;
  p.ssh_agent_socket = pipe + ".ssh-agent";
  p.max_socket_path = 256;
  return p;
}

}  // namespace

std::string Paths::Name() const { return machine ? "machine" : "user"; }

Status Paths::CheckSockets() const {
  if (max_socket_path == 0) return Ok();
  for (const std::string* socket : {&api_socket, &ssh_agent_socket}) {
    if (socket->size() > static_cast<size_t>(max_socket_path)) {
      return Failf("socket path {} is {} bytes; this OS accepts at most {}",
                   *socket, socket->size(), max_socket_path);
    }
  }
  return Ok();
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" ||
      text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" ||
      text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

Result<bool> FromFlag(
    bool flag, const std::function<std::string(std::string_view)>& getenv) {
  if (flag) return true;
  std::string value = getenv ? getenv("QO_MACHINE") : std::string();
  if (value.empty()) return false;
  if (std::optional<bool> parsed = ParseBool(value)) return *parsed;
  return Failf("QO_MACHINE={}: want 1 or 0", Q(value));
}

Result<Paths> Resolve(bool machine, const Env& env) {
  if (!machine && env.home.empty()) {
    return Fail(Error::New("cannot find the home directory: set HOME"));
  }
  Paths paths;
  if (env.goos == "windows") {
    QO_ASSIGN_OR_RETURN(paths, WindowsPaths(machine, env));
  } else if (env.goos == "darwin") {
    paths = machine ? DarwinMachine() : DarwinUser(env);
  } else {
    paths = machine ? LinuxMachine() : XdgUser(env);
  }
  std::string state_dir = Getenv(env, "QO_STATE_DIR");
  if (!state_dir.empty()) {
    paths.state_dir = std::move(state_dir);
    paths.state_dir_from_env = true;
  }
  return paths;
}

std::string Command(bool machine, std::string_view args) {
  std::string line = "qo ";
  line += args;
  if (machine) line += " --machine";
  return line;
}

std::string TicketCommand(bool machine, std::string_view args,
                          std::string_view id) {
  if (id.empty() || id[0] != '-') {
    return Command(machine, ReplaceAll(args, "{ticket}", id));
  }
  // A flag's value stays the flag's: "--ticket=-id".
  size_t at = args.find(" {ticket}");
  if (at != std::string_view::npos) {
    size_t word = args.rfind(' ', at == 0 ? 0 : at - 1);
    word = word == std::string_view::npos ? 0 : word + 1;
    if (word < at && args[word] == '-') {
      std::string joined = std::string(args.substr(0, at)) + "=" + std::string(id) +
                           std::string(args.substr(at + 9));
      return Command(machine, joined);
    }
  }
  std::string rest = ReplaceAll(args, " {ticket}", "");
  return Command(machine, ReplaceAll(rest, "{ticket}", "")) + " -- " +
         std::string(id);
}

std::string ServiceSID(std::string_view service_name) {
  // The upper-cased name as UTF-16LE, without a terminator.
  std::string utf16;
  for (size_t pos = 0; pos < service_name.size();) {
    Rune rune = DecodeRune(service_name, pos);
    pos += rune.width;
    auto upper =
        static_cast<uint32_t>(u_toupper(static_cast<UChar32>(rune.value)));
    auto put = [&utf16](uint32_t unit) {
      utf16 += static_cast<char>(unit & 0xff);
      utf16 += static_cast<char>((unit >> 8) & 0xff);
    };
    if (upper >= 0x10000) {
      upper -= 0x10000;
      put(0xd800 + (upper >> 10));
      put(0xdc00 + (upper & 0x3ff));
    } else {
      put(upper);
    }
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(utf16.data(), utf16.size(), digest.data(), &length, EVP_sha1(),
                 nullptr) != 1 ||
      length != 20) {
    return "";  // SHA-1 is always available; nothing sensible to name.
  }
  std::string sid = "S-1-5-80";
  for (size_t i = 0; i < 5; ++i) {
    uint32_t part = static_cast<uint32_t>(digest[4 * i]) |
                    static_cast<uint32_t>(digest[4 * i + 1]) << 8 |
                    static_cast<uint32_t>(digest[4 * i + 2]) << 16 |
                    static_cast<uint32_t>(digest[4 * i + 3]) << 24;
    sid += '-';
    sid += std::to_string(part);
  }
  return sid;
}

}  // namespace qo::scope
