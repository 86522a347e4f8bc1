#include "frame/cli.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace qo::cli {
namespace {

constexpr size_t kMinNamePadding = 11;
constexpr int kSuggestionDistance = 2;

std::optional<bool> ParseBoolText(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE",
                                               "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false",
                                                "FALSE", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// A field as a comma-separated-values writer writes it.
std::string CsvField(const std::string& field) {
  bool quote = false;
  if (field == "\\.") {
    quote = true;
  } else if (!field.empty()) {
    quote = field.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) {
      Rune first = DecodeRune(field, 0);
      quote = first.value == ' ' || first.value == '\t' ||
              first.value == '\v' || first.value == '\f' ||
              first.value == 0x85 || first.value == 0xA0;
    }
  }
  if (!quote) return field;
  return "\"" + ReplaceAll(field, "\"", "\"\"") + "\"";
}

std::string TrimRightSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

std::string FlagName(const Flag& flag) {
  if (!flag.shorthand.empty()) {
    return "-" + flag.shorthand + ", --" + flag.name;
  }
  return "--" + flag.name;
}

Status SetFlag(Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Flag::kBool: {
      auto parsed = ParseBoolText(value);
      if (!parsed) {
        return Failf(
            "invalid argument {} for {} flag: strconv.ParseBool: parsing {}: "
            "invalid syntax",
            Q(value), Q(FlagName(flag)), Q(value));
      }
      flag.value = *parsed ? "true" : "false";
      break;
    }
    case Flag::kString:
      flag.value = std::string(value);
      break;
    case Flag::kStringArray:
      if (!flag.changed) flag.values.clear();
      flag.values.emplace_back(value);
      break;
  }
  flag.changed = true;
  return Ok();
}

// The usage lines of a list of flags, sorted by name, aligned on one column.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  struct Line {
    std::string head;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t max_len = 0;
  for (const Flag* flag : flags) {
    Line line;
    if (!flag->shorthand.empty()) {
      line.head = "  -" + flag->shorthand + ", --" + flag->name;
    } else {
      line.head = "      --" + flag->name;
    }
    if (flag->kind == Flag::kString) line.head += " string";
    if (flag->kind == Flag::kStringArray) line.head += " stringArray";
    max_len = std::max(max_len, line.head.size());
    line.usage = flag->usage;
    if (flag->kind == Flag::kString && !flag->def.empty()) {
      line.usage += " (default " + Quote(flag->def) + ")";
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& line : lines) {
    out += line.head;
    out += std::string(max_len - line.head.size() + 2, ' ');
    out += ReplaceAll(line.usage, "\n",
                      "\n" + std::string(max_len + 2, ' '));
    out += '\n';
  }
  return out;
}

}  // namespace

std::string Flag::ValueText() const {
  switch (kind) {
    case kBool:
      return value.empty() ? "false" : value;
    case kString:
      return value;
    case kStringArray: {
      std::string out = "[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += CsvField(values[i]);
      }
      return out + "]";
    }
  }
  return value;
}

std::string Flag::DefaultText() const {
  switch (kind) {
    case kBool:
      return "false";
    case kString:
      return def;
    case kStringArray:
      return "[]";
  }
  return def;
}

int Distance(std::string_view a_in, std::string_view b_in, bool ignore_case) {
  std::string a(a_in), b(b_in);
  if (ignore_case) {
    a = ToLowerAscii(a);
    b = ToLowerAscii(b);
  }
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string Command::Name() const {
  size_t blank = use.find(' ');
  return blank == std::string::npos ? use : use.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

void Command::AddFlag(Flag flag, bool persistent) {
  (persistent ? persistent_flags_ : flags_).push_back(std::move(flag));
}

void Command::EnsureHelpFlag() const {
  if (help_flag_) return;
  help_flag_ = std::make_unique<Flag>();
  help_flag_->name = "help";
  help_flag_->shorthand = "h";
  help_flag_->kind = Flag::kBool;
  help_flag_->usage = "help for " + Name();
}

Flag* Command::LookupFlag(std::string_view name) {
  return const_cast<Flag*>(std::as_const(*this).LookupFlag(name));
}

const Flag* Command::LookupFlag(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (const Flag& flag : c->persistent_flags_) {
      if (flag.name == name) return &flag;
    }
  }
  if (name == "help") {
    EnsureHelpFlag();
    return help_flag_.get();
  }
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view letter) {
  for (Flag& flag : flags_) {
    if (flag.shorthand == letter) return &flag;
  }
  for (Command* c = this; c != nullptr; c = c->parent_) {
    for (Flag& flag : c->persistent_flags_) {
      if (flag.shorthand == letter) return &flag;
    }
  }
  if (letter == "h") {
    EnsureHelpFlag();
    return help_flag_.get();
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* flag = LookupFlag(name);
  return flag != nullptr && flag->changed;
}

std::string Command::GetString(std::string_view name) const {
  const Flag* flag = LookupFlag(name);
  if (flag == nullptr) return "";
  return flag->changed ? flag->value : flag->def;
}

bool Command::GetBool(std::string_view name) const {
  const Flag* flag = LookupFlag(name);
  return flag != nullptr && flag->changed && flag->value == "true";
}

std::vector<std::string> Command::GetStringArray(std::string_view name) const {
  const Flag* flag = LookupFlag(name);
  if (flag == nullptr || !flag->changed) return {};
  return flag->values;
}

bool Command::IsAvailable() const {
  if (hidden) return false;
  if (Runnable()) return true;
  for (const auto& child : children_) {
    if (child->IsAvailable()) return true;
  }
  return false;
}

void Command::ResetFlags() {
  auto reset = [](Flag& flag) {
    flag.changed = false;
    flag.value.clear();
    flag.values.clear();
  };
  for (Flag& flag : flags_) reset(flag);
  for (Command* c = this; c != nullptr; c = c->parent_) {
    for (Flag& flag : c->persistent_flags_) reset(flag);
  }
  if (help_flag_) reset(*help_flag_);
}

namespace {

// The index of the first word that is no flag and no flag's value, looking
// the flags up on `cmd`; -1 when there is none before the end or "--".
int FirstPositional(Command& cmd, std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return -1;
    if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
      if (s.find('=') == std::string::npos) {
        const Flag* flag = cmd.LookupFlag(std::string_view(s).substr(2));
        if (flag != nullptr && flag->kind != Flag::kBool) ++i;
      }
      continue;
    }
    if (s.size() >= 2 && s[0] == '-') {
      // A group of letters: the last one may take the next word.
      std::string_view letters = std::string_view(s).substr(1);
      if (letters.find('=') != std::string_view::npos) continue;
      for (size_t k = 0; k < letters.size(); ++k) {
        const Flag* flag = cmd.LookupShorthand(letters.substr(k, 1));
        if (flag == nullptr) break;
        if (flag->kind != Flag::kBool) {
          if (k + 1 == letters.size()) ++i;
          break;
        }
      }
      continue;
    }
    if (s == "-") continue;
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::pair<Command*, size_t> Command::FindCommand(
    std::span<const std::string> words) {
  Command* c = this;
  size_t used = 0;
  for (const std::string& word : words) {
    Command* child = c->FindChild(word);
    if (child == nullptr) break;
    c = child;
    ++used;
  }
  return {c, used};
}

Command::Found Command::Find(std::span<const std::string> args) {
  Command* c = this;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    int index = FirstPositional(*c, rest);
    if (index < 0) break;
    Command* child = c->FindChild(rest[index]);
    if (child == nullptr) break;
    rest.erase(rest.begin() + index);
    c = child;
  }
  return {c, std::move(rest)};
}

Status Command::ParseFlags(std::span<const std::string> args,
                           std::vector<std::string>& positional) {
  size_t i = 0;
  auto take_rest = [&] {
    for (; i < args.size(); ++i) positional.push_back(args[i]);
  };
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      if (args_end_flags) take_rest();
      continue;
    }
    if (s == "--") {
      take_rest();
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Failf("bad flag syntax: {}", s);
      }
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = LookupFlag(name);
      if (flag == nullptr) return Failf("unknown flag: --{}", name);
      if (eq != std::string_view::npos) {
        QO_TRY(SetFlag(*flag, body.substr(eq + 1)));
      } else if (flag->kind == Flag::kBool) {
        QO_TRY(SetFlag(*flag, "true"));
      } else if (i < args.size()) {
        QO_TRY(SetFlag(*flag, args[i++]));
      } else {
        return Failf("flag needs an argument: {}", s);
      }
      continue;
    }
    std::string_view shorthands = std::string_view(s).substr(1);
    while (!shorthands.empty()) {
      std::string_view letter = shorthands.substr(0, 1);
      Flag* flag = LookupShorthand(letter);
      if (flag == nullptr) {
        return Failf("unknown shorthand flag: '{}' in -{}", letter,
                     shorthands);
      }
      std::string_view value;
      std::string_view next;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
      } else if (flag->kind == Flag::kBool) {
        value = "true";
        next = shorthands.substr(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return Failf("flag needs an argument: '{}' in -{}", letter,
                     shorthands);
      }
      QO_TRY(SetFlag(*flag, value));
      shorthands = next;
    }
  }
  return Ok();
}

Status Command::ValidateArgs(std::span<const std::string> positional) const {
  int n = static_cast<int>(positional.size());
  switch (arg_rule.kind) {
    case frame::ArgRule::kNone:
      if (n > 0) {
        return Failf("unknown command {} for {}", Q(positional[0]),
                     Q(CommandPath()));
      }
      break;
    case frame::ArgRule::kExact:
      if (n != arg_rule.n) {
        return Failf("accepts {} arg(s), received {}", arg_rule.n, n);
      }
      break;
    case frame::ArgRule::kAtMost:
      if (n > arg_rule.n) {
        return Failf("accepts at most {} arg(s), received {}", arg_rule.n, n);
      }
      break;
    case frame::ArgRule::kAtLeast:
      if (n < arg_rule.n) {
        return Failf("requires at least {} arg(s), only received {}",
                     arg_rule.n, n);
      }
      break;
    case frame::ArgRule::kAny:
      break;
  }
  return Ok();
}

std::string Command::Suggestions(std::string_view word) const {
  std::vector<std::string> names;
  for (const auto& child : children_) {
    if (!child->IsAvailable()) continue;
    std::string name = child->Name();
    if (Distance(word, name, true) <= kSuggestionDistance ||
        HasPrefix(ToLowerAscii(name), ToLowerAscii(word))) {
      names.push_back(name);
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& name : names) out += "\t" + name + "\n";
  return out;
}

Status Command::Execute(const Context& ctx, std::span<const std::string> args,
                        Writer& out) {
  ctx_ = ctx;
  Found found = Find(args);
  Command& cmd = *found.cmd;
  cmd.ctx_ = ctx;
  cmd.ResetFlags();

  if (!cmd.has_arg_rule && cmd.parent_ == nullptr) {
    int index = FirstPositional(cmd, found.rest);
    if (index >= 0) {
      const std::string& word = found.rest[index];
      return Failf("unknown command {} for {}{}", Q(word),
                   Q(cmd.CommandPath()), cmd.Suggestions(word));
    }
  }

  auto usage_after_failure = [&](Status status) -> Status {
    if (!status && !cmd.silence_usage) {
      (void)out.Write(cmd.UsageText() + "\n");
    }
    return status;
  };

  std::vector<std::string> positional;
  if (cmd.disable_flag_parsing) {
    positional = std::move(found.rest);
  } else {
    Status parsed = cmd.ParseFlags(found.rest, positional);
    if (!parsed) return usage_after_failure(std::move(parsed));
    if (cmd.GetBool("help")) {
      QO_TRY(out.Write(cmd.HelpText()));
      return Ok();
    }
  }
  if (!cmd.Runnable()) {
    QO_TRY(out.Write(cmd.HelpText()));
    return Ok();
  }
  if (cmd.has_arg_rule) {
    Status valid = cmd.ValidateArgs(positional);
    if (!valid) return usage_after_failure(std::move(valid));
  }
  return usage_after_failure(cmd.run(cmd, positional));
}

size_t Command::NamePadding() const {
  if (parent_ == nullptr) return kMinNamePadding;
  size_t longest = 0;
  for (const auto& sibling : parent_->children_) {
    longest = std::max(longest, sibling->Name().size());
  }
  return std::max(kMinNamePadding, longest);
}

std::vector<const Flag*> Command::LocalFlagsForHelp() const {
  std::vector<const Flag*> flags;
  for (const Flag& flag : flags_) flags.push_back(&flag);
  for (const Flag& flag : persistent_flags_) flags.push_back(&flag);
  flags.push_back(LookupFlag("help"));
  return flags;
}

std::vector<const Flag*> Command::InheritedFlagsForHelp() const {
  std::vector<const Flag*> flags;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag& flag : c->persistent_flags_) flags.push_back(&flag);
  }
  return flags;
}

std::string Command::HelpText() const {
  std::string text = TrimRightSpace(long_help.empty() ? short_help : long_help);
  std::string out;
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

std::string Command::UsageText() const {
  std::vector<const Command*> sorted;
  for (const auto& child : children_) sorted.push_back(child.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) {
              return a->Name() < b->Name();
            });
  bool has_available = std::any_of(sorted.begin(), sorted.end(),
                                   [](const Command* c) {
                                     return c->IsAvailable();
                                   });
  auto listed = [](const Command* c) {
    return c->IsAvailable() || c->Name() == "help";
  };
  auto line = [](const Command* c) {
    std::string name = c->Name();
    size_t pad = c->NamePadding();
    if (name.size() < pad) name += std::string(pad - name.size(), ' ');
    return "\n  " + name + " " + c->short_help;
  };

  // A group whose commands are all placeholders has no usage line: its
  // help goes straight to the flags.
  std::string out = Runnable() || has_available ? "Usage:" : "";
  if (Runnable()) {
    std::string use_line =
        parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
    if (use_line.find("[flags]") == std::string::npos) use_line += " [flags]";
    out += "\n  " + use_line;
  }
  if (has_available) out += "\n  " + CommandPath() + " [command]";
  if (has_available) {
    if (groups.empty()) {
      out += "\n\nAvailable Commands:";
      for (const Command* c : sorted) {
        if (listed(c)) out += line(c);
      }
    } else {
      for (const frame::Group& group : groups) {
        out += "\n\n" + group.title;
        for (const Command* c : sorted) {
          if (c->group_id == group.id && listed(c)) out += line(c);
        }
      }
      bool all_grouped = std::none_of(
          sorted.begin(), sorted.end(), [&](const Command* c) {
            return listed(c) && c->group_id.empty();
          });
      if (!all_grouped) {
        out += "\n\nAdditional Commands:";
        for (const Command* c : sorted) {
          if (c->group_id.empty() && listed(c)) out += line(c);
        }
      }
    }
  }
  if (!disable_flag_parsing) {
    if (!out.empty()) out += "\n\n";
    out += "Flags:\n" + TrimRightSpace(FlagUsages(LocalFlagsForHelp()));
    std::vector<const Flag*> inherited = InheritedFlagsForHelp();
    if (!inherited.empty()) {
      out += "\n\nGlobal Flags:\n" + TrimRightSpace(FlagUsages(inherited));
    }
  }
  if (has_available) {
    out += "\n\nUse \"" + CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

}  // namespace qo::cli
