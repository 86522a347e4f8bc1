#include "daemon/service/launchd.h"

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/file.h"
#include "fmt/format.h"

namespace qo::service {
namespace {

std::string Join(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string AllUsersAgentTarget(int uid) {
  return fmt::format("gui/{}/{}", uid, kAllUsersAgentLabel);
}

// Walks the elements in the order their start tags come; true once the
// program is found.
bool FindProgram(const pugi::xml_node& node, std::string& last_key,
                 bool& in_args, std::optional<std::string>& found) {
  for (pugi::xml_node child = node.first_child(); child;
       child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (name == "key") {
      // The key's own text; nothing inside it counts as an element of its own.
      last_key = child.text().get();
      continue;
    }
    if (name == "array" && last_key == "ProgramArguments") in_args = true;
    if (name == "string" && in_args) {
      found = child.text().get();
      return true;
    }
    if (FindProgram(child, last_key, in_args, found)) return true;
  }
  return false;
}

}  // namespace

std::string LaunchdPlist(std::string_view label,
                         const std::vector<std::string>& args,
                         std::string_view log_file) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n";
  out += fmt::format("\t<string>{}</string>\n", XmlEscape(label));
  out += "\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& arg : args) {
    out += fmt::format("\t\t<string>{}</string>\n", XmlEscape(arg));
  }
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<dict>\n"
      "\t\t<key>SuccessfulExit</key>\n"
      "\t\t<false/>\n"
      "\t</dict>\n";
  if (!log_file.empty()) {
    out += "\t<key>StandardErrorPath</key>\n";
    out += fmt::format("\t<string>{}</string>\n", XmlEscape(log_file));
  }
  out += "</dict>\n</plist>\n";
  return out;
}

Result<std::string> LaunchdProgram(std::string_view plist) {
  pugi::xml_document doc;
  // A document that breaks off keeps what was read before the fault, so a
  // program named before it is still found.
  (void)doc.load_buffer(plist.data(), plist.size(),
                        pugi::parse_default | pugi::parse_cdata,
                        pugi::encoding_utf8);
  std::string last_key;
  bool in_args = false;
  std::optional<std::string> found;
  if (FindProgram(doc, last_key, in_args, found)) return std::move(*found);
  return Fail(Error::New("the plist names no ProgramArguments"));
}

std::unique_ptr<Manager> Launchd(const Spec& spec,
                                 std::shared_ptr<platform::Runner> runner) {
  std::string label(spec.machine ? kMachineJobLabel : kUserJobLabel);
  std::string domain =
      spec.machine ? std::string("system") : fmt::format("gui/{}", spec.uid);
  std::string path =
      spec.machine
          ? Join(spec.root, "Library/LaunchDaemons/" + label + ".plist")
          : Join(spec.home, "Library/LaunchAgents/" + label + ".plist");
  std::string target = domain + "/" + label;
  Manager::Fields f;
  f.unit_path = path;
  f.unit = LaunchdPlist(label, RunArgs(spec), spec.log_file);
  f.enable = {{"launchctl", "bootout", target},
              {"launchctl", "bootstrap", domain, path}};
  f.ignore_first_enable_error = true;
  f.disable = {{"launchctl", "bootout", target}};
  f.start = {"launchctl", "kickstart", target};
  f.runner = std::move(runner);
  f.program = [](std::string_view bytes) { return LaunchdProgram(bytes); };
  // The bootout of a failed Enable unloaded the earlier job: load it again.
  f.restore = {{"launchctl", "bootstrap", domain, path}};
  return std::make_unique<Manager>(std::move(f));
}

std::string AllUsersAgentPath(std::string_view root) {
  return Join(root, "Library/LaunchAgents/" +
                        std::string(kAllUsersAgentLabel) + ".plist");
}

std::string AllUsersAgentPlist(std::string_view program) {
  return LaunchdPlist(kAllUsersAgentLabel,
                      {std::string(program), "daemon", "run", "--logon-task"},
                      "");
}

Status LoadAllUsersAgent(const Context& ctx, platform::Runner& runner,
                         std::string_view root, int uid) {
  (void)UnloadAllUsersAgent(ctx, runner, uid);
  return runner.Run(ctx, "launchctl",
                    {"bootstrap", fmt::format("gui/{}", uid),
                     AllUsersAgentPath(root)});
}

Status UnloadAllUsersAgent(const Context& ctx, platform::Runner& runner,
                           int uid) {
  return runner.Run(ctx, "launchctl", {"bootout", AllUsersAgentTarget(uid)});
}

bool AllUsersAgentLoaded(const Context& ctx, platform::Runner& runner,
                         int uid) {
  return static_cast<bool>(
      runner.Run(ctx, "launchctl", {"print", AllUsersAgentTarget(uid)}));
}

Status StartAllUsersAgent(const Context& ctx, platform::Runner& runner,
                          int uid) {
  return runner.Run(ctx, "launchctl", {"kickstart", AllUsersAgentTarget(uid)});
}

Result<std::string> AllUsersAgentProgram(std::string_view root) {
  std::string path = AllUsersAgentPath(root);
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) return Fail(Wrapf(std::move(bytes).error(), "reading {}", path));
  Result<std::string> program = LaunchdProgram(*bytes);
  if (!program) return Fail(Wrapf(std::move(program).error(), "{}", path));
  return program;
}

bool GUISession(const Context& ctx, platform::Runner& runner, int uid) {
  return static_cast<bool>(
      runner.Run(ctx, "launchctl", {"print", fmt::format("gui/{}", uid)}));
}

}  // namespace qo::service
