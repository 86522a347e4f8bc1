// The records of the static command table.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qo::frame {

struct Invocation;

// A command's work: the invocation and the positional arguments.
using RunFunc = Status (*)(Invocation& inv, std::span<const std::string> args);

struct FlagSpec {
  std::string name;       // long name, without dashes
  std::string shorthand;  // one letter, or empty
  std::string def;        // default of a text flag
  std::string usage;
  bool is_bool = false;  // a switch, default false; wins over repeat
  bool repeat = false;   // a text flag that collects a list
  // The values a text flag takes, for completion; empty: any.
  std::vector<std::string> choices;
};

struct Group {
  std::string id;
  std::string title;
};

// How many positional arguments a leaf takes.
struct ArgRule {
  enum Kind { kNone, kExact, kAtMost, kAtLeast, kAny };
  Kind kind = kNone;
  int n = 0;
};
inline constexpr ArgRule kNoArgs{ArgRule::kNone, 0};
inline constexpr ArgRule kOneArg{ArgRule::kExact, 1};
inline constexpr ArgRule kTwoArgs{ArgRule::kExact, 2};
inline constexpr ArgRule kAtMostOneArg{ArgRule::kAtMost, 1};
inline constexpr ArgRule kAtLeastOneArg{ArgRule::kAtLeast, 1};
inline constexpr ArgRule kAnyArgs{ArgRule::kAny, 0};

struct Node {
  std::string use;         // the word, then the argument synopsis
  std::string short_help;  // one line, shown in listings
  std::string long_help;   // the help paragraph; often empty
  ArgRule args = kNoArgs;
  std::vector<FlagSpec> flags;  // local flags
  bool hidden = false;
  bool raw_args = false;  // no flag parsing: every word is an argument
  std::string group;      // help group of the parent, or empty
  std::vector<Group> groups;  // help groups offered to the children
  std::vector<Node> sub;
  RunFunc run = nullptr;  // absent on a leaf: a placeholder
  bool args_end_flags = false;  // the first positional argument ends flags
  bool no_update_notice = false;
  std::string person;  // refusal under a service account; passed down

  // The first word of `use`.
  std::string Name() const;
};

// Whether help lists the node: never when hidden; a leaf when it has a run
// function (or placeholders count); a group when any child is listed (asked
// with placeholders not counted).
bool ListedInHelp(const Node& node, bool count_placeholders);

}  // namespace qo::frame
