// The command-line parser: nested commands, help groups, persistent and local
// flags, flags after positional arguments, raw-argument commands and argument
// rules, with the error texts and help layout that users of the program know.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "frame/node.h"

namespace qo::cli {

// One declared flag and, after parsing, its value.
struct Flag {
  enum Kind { kString, kBool, kStringArray };

  std::string name;
  std::string shorthand;
  std::string usage;
  Kind kind = kString;
  std::string def;  // default of a string flag
  // The values completion offers for a string flag; empty: none known.
  std::vector<std::string> choices;

  bool changed = false;
  std::string value;                // string and bool ("true"/"false")
  std::vector<std::string> values;  // string array

  // The value in text form: a string unchanged, "true"/"false", a string
  // array as [a,b] with each item written as a comma-separated-values field.
  std::string ValueText() const;
  // The default in text form ("" for a string, "false", "[]").
  std::string DefaultText() const;
};

class Command;
using RunFn = std::function<Status(Command& cmd, std::span<const std::string>)>;

class Command {
 public:
  std::string use;
  std::string short_help;
  std::string long_help;  // shown by help; the short help when empty
  bool hidden = false;
  std::string group_id;
  std::vector<frame::Group> groups;
  // No flag parsing: every word after the command is a positional argument.
  bool disable_flag_parsing = false;
  // The first positional argument ends flag parsing.
  bool args_end_flags = false;
  // Set on leaves; a command without one (a group) takes any words and shows
  // its help, except the root, which refuses an unknown word.
  bool has_arg_rule = false;
  frame::ArgRule arg_rule;
  RunFn run;  // empty: not runnable
  // No usage text after a failure.
  bool silence_usage = false;

  std::string Name() const;
  // The words from the root to this command, joined by blanks.
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Children() const {
    return children_;
  }
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* FindChild(std::string_view name) const;

  void AddFlag(Flag flag, bool persistent);
  // A flag visible on this command: its own, its own persistent ones, its
  // ancestors' persistent ones, and the help flag.
  Flag* LookupFlag(std::string_view name);
  const Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(std::string_view letter);
  bool Changed(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::vector<std::string> GetStringArray(std::string_view name) const;

  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, and runnable or holding an available child.
  bool IsAvailable() const;

  std::string HelpText() const;
  std::string UsageText() const;

  // The command that the words name, walking child names from here; stops
  // at the first word that names no child and gives how many words it used.
  std::pair<Command*, size_t> FindCommand(std::span<const std::string> words);

  // The flags declared on this command (local ones, then its own persistent
  // ones), in declaration order.
  const std::vector<Flag>& LocalFlags() const { return flags_; }
  const std::vector<Flag>& PersistentFlags() const { return persistent_flags_; }

  // The context that the run functions get.
  const Context& ctx() const { return ctx_; }

  // Parses the arguments (without the program name) from this root command
  // and runs the command they name. Help and usage texts go to `out`.
  // Returns the run function's result or the parser's failure.
  Status Execute(const Context& ctx, std::span<const std::string> args,
                 Writer& out);

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> rest;
  };
  Found Find(std::span<const std::string> args);
  Status ParseFlags(std::span<const std::string> args,
                    std::vector<std::string>& positional);
  Status ValidateArgs(std::span<const std::string> positional) const;
  std::string Suggestions(std::string_view word) const;
  void ResetFlags();
  std::vector<const Flag*> LocalFlagsForHelp() const;
  std::vector<const Flag*> InheritedFlagsForHelp() const;
  size_t NamePadding() const;
  void EnsureHelpFlag() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;             // local
  std::vector<Flag> persistent_flags_;  // own persistent
  mutable std::unique_ptr<Flag> help_flag_;
  Context ctx_;
};

// Go's Levenshtein distance of two words, ignoring letter case when asked.
int Distance(std::string_view a, std::string_view b, bool ignore_case);

}  // namespace qo::cli
