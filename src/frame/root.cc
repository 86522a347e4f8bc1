#include "frame/root.h"

#include <algorithm>

#include <atomic>
#include <utility>

#include "base/strings.h"
#include "frame/cli.h"
#include "frame/invocation.h"
#include "frame/termtext.h"
#include "frame/versiongate.h"
#include "frame/waiting.h"

namespace qo::frame {
namespace {

constexpr std::string_view kRootShort =
    "Quellora on this device: identity, vaults and integrations";

cli::Flag ToFlag(const FlagSpec& spec) {
  cli::Flag flag;
  flag.name = spec.name;
  flag.shorthand = spec.shorthand;
  flag.usage = spec.usage;
  if (spec.is_bool) {
    flag.kind = cli::Flag::kBool;
  } else if (spec.repeat) {
    flag.kind = cli::Flag::kStringArray;
  } else {
    flag.kind = cli::Flag::kString;
    flag.def = spec.def;
    flag.choices = spec.choices;
  }
  return flag;
}

void AddFlags(cli::Command& cmd, const std::vector<FlagSpec>& specs,
              bool persistent) {
  for (const FlagSpec& spec : specs) cmd.AddFlag(ToFlag(spec), persistent);
}

// The explainer, the version refusal and the hand-over of the table being
// executed.
std::atomic<Error (*)(const Invocation&, Error)> explain_refusal{nullptr};
std::atomic<Status (*)(Status)> version_refusal{nullptr};
std::atomic<std::optional<Status> (*)(RunFunc)> hand_over{nullptr};

// The run wrapper: the one fixed chain of checks and after-steps around every
// command's run function.
Status RunWrapped(const System& sys, const std::string& person, RunFunc run,
                  bool update_notice, cli::Command& cmd,
                  std::span<const std::string> args) {
  cmd.silence_usage = true;
  QO_ASSIGN_OR_RETURN(std::unique_ptr<Invocation> inv,
                      NewInvocation(sys, cmd, cmd.ctx()));
  if (!person.empty() && !inv->service_account_qor.empty()) {
    return Failf("{}: {}", cmd.CommandPath(), person);
  }
  struct Closer {
    Invocation& inv;
    ~Closer() { inv.Close(); }
  } closer{*inv};
  Status result = RunWaiting(*inv, run, args);
  result = inv->SettleHeld(std::move(result));
  if (auto explain = explain_refusal.load(); explain && !result) {
    result = Fail(explain(*inv, std::move(result).error()));
  }
  if (auto refusal = version_refusal.load()) result = refusal(std::move(result));
  if (result && update_notice) NoticeUpdate(*inv);
  return result;
}

// `person` is the refusal that the node inherits from its ancestors; the
// node's own wins.
std::unique_ptr<cli::Command> Build(const System& sys, const Node& node,
                                    const std::string& inherited) {
  const std::string& person = node.person.empty() ? inherited : node.person;
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = node.use;
  cmd->short_help = node.short_help;
  cmd->long_help = node.long_help.empty()
                       ? std::string()
                       : node.short_help + "\n\n" + node.long_help;
  cmd->hidden = !ListedInHelp(node, false);
  cmd->group_id = node.group;
  cmd->disable_flag_parsing = node.raw_args;
  cmd->groups = node.groups;
  AddFlags(*cmd, node.flags, false);
  cmd->args_end_flags = node.args_end_flags;

  if (!node.sub.empty()) {
    for (const Node& child : node.sub) cmd->AddCommand(Build(sys, child, person));
    return cmd;
  }

  cmd->has_arg_rule = true;
  cmd->arg_rule = node.args;
  if (node.run != nullptr) {
    cmd->run = [&sys, person, run = node.run,
                notice = !node.no_update_notice](
                   cli::Command& c, std::span<const std::string> args) {
      if (auto give = hand_over.load()) {
        if (std::optional<Status> failed = give(run)) {
          c.silence_usage = true;
          return std::move(*failed);
        }
      }
      return RunWrapped(sys, person, run, notice, c, args);
    };
  } else {
    cmd->run = [&sys, raw = node.raw_args](
                   cli::Command& c, std::span<const std::string> args)
        -> Status {
      if (raw && args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        // A raw-argument command parses no flags, so it answers help itself.
        return sys.out->Write(c.HelpText());
      }
      c.silence_usage = true;
      return Fail(NotImplemented(c, args));
    };
  }
  return cmd;
}

// `qo help [command]`.
std::unique_ptr<cli::Command> HelpCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "help [command]";
  cmd->short_help = "Help about any command";
  cmd->long_help =
      "Help provides help for any command in the application.\n"
      "Simply type qo help [path to command] for full details.";
  cmd->group_id = "device";
  cmd->has_arg_rule = true;
  cmd->arg_rule = kAnyArgs;
  return cmd;
}

// Completion scripts ask the hidden `__complete` command for the words that
// may follow what has been typed.
constexpr std::string_view kBashCompletion = R"(# bash completion for qo
_qo_complete() {
    local IFS=$'\n'
    COMPREPLY=($(qo __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -o default -F _qo_complete qo
)";
constexpr std::string_view kZshCompletion = R"(#compdef qo
_qo() {
    local -a completions
    completions=("${(@f)$(qo __complete "${words[@]:1:$((CURRENT-1))}" 2>/dev/null)}")
    compadd -a completions
}
compdef _qo qo
)";
constexpr std::string_view kFishCompletion =
    R"(complete -c qo -f -a '(qo __complete (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null)'
)";
constexpr std::string_view kPowershellCompletion =
    R"(Register-ArgumentCompleter -Native -CommandName qo -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '' }
    qo __complete @words 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

std::unique_ptr<cli::Command> CompletionCommand(const System& sys) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "completion";
  cmd->short_help = "Generate the autocompletion script for the specified shell";
  cmd->long_help =
      "Generate the autocompletion script for qo for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated "
      "script.";
  cmd->group_id = "device";
  struct Script {
    std::string_view shell;
    std::string_view script;
    std::string_view how;
  };
  static constexpr Script kScripts[] = {
      {"bash", kBashCompletion,
       "To load completions in your current shell session:\n\n"
       "\tsource <(qo completion bash)"},
      {"fish", kFishCompletion,
       "To load completions in your current shell session:\n\n"
       "\tqo completion fish | source"},
      {"powershell", kPowershellCompletion,
       "To load completions in your current shell session:\n\n"
       "\tqo completion powershell | Out-String | Invoke-Expression"},
      {"zsh", kZshCompletion,
       "To load completions in your current shell session:\n\n"
       "\tsource <(qo completion zsh)"},
  };
  for (const Script& script : kScripts) {
    auto sub = std::make_unique<cli::Command>();
    sub->use = std::string(script.shell);
    sub->short_help =
        "Generate the autocompletion script for " + std::string(script.shell);
    sub->long_help = sub->short_help + ".\n\n" + std::string(script.how);
    sub->has_arg_rule = true;
    sub->arg_rule = kNoArgs;
    sub->run = [&sys, text = script.script](cli::Command&,
                                            std::span<const std::string>) {
      return sys.out->Write(text);
    };
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

// `qo __complete <words...> <partial>`: one candidate per line.
std::unique_ptr<cli::Command> CompleteCommand(const System& sys) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "__complete";
  cmd->short_help = "Print the words that may follow a command line";
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->has_arg_rule = true;
  cmd->arg_rule = kAnyArgs;
  cmd->run = [&sys](cli::Command& self,
                    std::span<const std::string> args) -> Status {
    std::string partial = args.empty() ? "" : args.back();
    std::vector<std::string> words;
    // The flag whose value the partial word is: the word before it names a
    // text flag, without "=".
    const cli::Flag* wants_value = nullptr;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      const std::string& word = args[i];
      wants_value = nullptr;
      if (!HasPrefix(word, "-")) {
        words.push_back(word);
        continue;
      }
      if (word == "-" || word == "--" || word.find('=') != std::string::npos) {
        continue;
      }
      std::string name = word.substr(HasPrefix(word, "--") ? 2 : 1);
      cli::Command* here = self.Root().FindCommand(words).first;
      const cli::Flag* flag = here->LookupFlag(name);
      if (flag == nullptr && name.size() == 1) {
        flag = here->LookupShorthand(name);
      }
      if (flag != nullptr && flag->kind != cli::Flag::kBool) wants_value = flag;
    }
    cli::Command* target = self.Root().FindCommand(words).first;
    std::string out;
    if (wants_value != nullptr) {
      for (const std::string& choice : wants_value->choices) {
        if (HasPrefix(choice, partial)) out += choice + "\n";
      }
    } else if (HasPrefix(partial, "-")) {
      std::vector<const cli::Flag*> flags;
      for (const cli::Flag& f : target->LocalFlags()) flags.push_back(&f);
      for (const cli::Command* c = target; c != nullptr; c = c->Parent()) {
        for (const cli::Flag& f : c->PersistentFlags()) flags.push_back(&f);
      }
      for (const cli::Flag* f : flags) {
        std::string word = "--" + f->name;
        if (HasPrefix(word, partial)) out += word + "\n";
      }
    } else {
      for (const auto& child : target->Children()) {
        if (child->IsAvailable() && HasPrefix(child->Name(), partial)) {
          out += child->Name() + "\n";
        }
      }
    }
    return sys.out->Write(out);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCmd(const System& sys,
                                         std::span<const Node> tree,
                                         std::vector<Group> root_groups,
                                         std::vector<FlagSpec> global_flags) {
  auto root = std::make_unique<cli::Command>();
  root->use = "qo";
  root->short_help = std::string(kRootShort);
  root->groups = std::move(root_groups);
  AddFlags(*root, global_flags, true);
  for (const Node& node : tree) root->AddCommand(Build(sys, node, ""));
  root->AddCommand(CompletionCommand(sys));
  root->AddCommand(CompleteCommand(sys));
  cli::Command* help = root->AddCommand(HelpCommand());
  help->run = [&sys](cli::Command& self,
                     std::span<const std::string> args) -> Status {
    cli::Command& top = self.Root();
    auto [target, used] = top.FindCommand(args);
    if (!args.empty() && used == 0) {
      std::vector<std::string> topics;
      for (const std::string& arg : args) topics.push_back("`" + arg + "`");
      QO_TRY(termtext::Fprintf(*sys.out, "Unknown help topic [{}]\n",
                               Join(topics, " ")));
      return sys.out->Write(top.UsageText());
    }
    return sys.out->Write(target->HelpText());
  };
  return root;
}

std::string Message(const Status& result) {
  if (result) return "";
  const Error& error = result.error();
  std::string text = error.Text();
  if (const Error* rpc = FindRpc(error)) {
    if (!rpc->Causes().empty() && !rpc->Causes()[0].Text().empty()) {
      const std::string& cause = rpc->Causes()[0].Text();
      std::string whole = std::string(CodeName(*rpc->OwnCode())) + ": " + cause;
      size_t at = text.find(whole);
      if (at != std::string::npos) text.replace(at, whole.size(), cause);
    }
  }
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) line = termtext::Clean(line);
  return Join(lines, "\n");
}

int ExitCode(const Status& result) {
  if (result) return 0;
  return ExitCodeOf(result.error()).value_or(1);
}

Error NotImplemented(const cli::Command& cmd,
                     std::span<const std::string> args) {
  std::string text = cmd.CommandPath() + ": not implemented";
  if (!args.empty()) {
    text += "\n  args:  " +
            QuoteList(std::vector<std::string>(args.begin(), args.end()));
  }
  // The visible flags: the global ones first (the root's, in their order),
  // then the command's own.
  std::vector<const cli::Flag*> visible;
  const cli::Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  auto add = [&visible](const cli::Flag* flag) {
    // A command's own flag may shadow a global one of the same name: listed
    // once.
    if (std::find(visible.begin(), visible.end(), flag) == visible.end()) {
      visible.push_back(flag);
    }
  };
  for (const cli::Flag& flag : root->PersistentFlags()) {
    add(cmd.LookupFlag(flag.name));
  }
  for (const cli::Flag& flag : cmd.LocalFlags()) add(&flag);
  std::vector<std::string> given;
  for (const cli::Flag* flag : visible) {
    if (flag != nullptr && flag->changed) {
      given.push_back("--" + flag->name + "=" + flag->ValueText());
    }
  }
  if (!given.empty()) text += "\n  flags: " + Join(given, " ");
  return Error::New(std::move(text));
}

Status NotBuiltYet(Invocation& inv, std::span<const std::string> args) {
  return Fail(NotImplemented(*inv.cmd, args));
}

namespace {

// The table's nodes and the command tree built from them.
struct Built {
  std::vector<Node> tree;
  std::unique_ptr<cli::Command> root;
};

int Run(const System& sys, const CommandTable& table,
        const std::vector<std::string>& args, Built& built) {
  explain_refusal.store(table.explain_refusal);
  version_refusal.store(table.version_refusal);
  hand_over.store(table.hand_over);
  built.tree = table.tree();
  // A command line whose first word names a command needs that command's
  // branch only: the others are not built (help and completion, which look
  // at the whole tree, are not in the table's nodes).
  std::span<const Node> nodes = built.tree;
  if (!args.empty()) {
    auto named = std::find_if(nodes.begin(), nodes.end(), [&](const Node& node) {
      return node.Name() == args[0];
    });
    if (named != nodes.end()) nodes = nodes.subspan(named - nodes.begin(), 1);
  }
  built.root = NewRootCmd(sys, nodes, table.root_groups(), table.global_flags());
  Status result = built.root->Execute(Context::Background(), args, *sys.out);
  std::string message = Message(result);
  if (!message.empty()) (void)sys.err->Write("qo: " + message + "\n");
  return ExitCode(result);
}

}  // namespace

int Execute(const System& sys, const CommandTable& table,
            const std::vector<std::string>& args) {
  Built built;
  return Run(sys, table, args, built);
}

int Main(int argc, char** argv, const CommandTable& table) {
  // The process ends with the command: the system and the command tree stay
  // until exit instead of being taken apart (thousands of frees) first.
  static System* const sys = new System(RealSystem());
  static Built* const built = new Built();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Run(*sys, table, args, *built);
}

}  // namespace qo::frame
