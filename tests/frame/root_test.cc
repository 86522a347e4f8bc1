// The entry, the parser and the run wrapper over a small command table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "frame/cli.h"
#include "frame/invocation.h"
#include "frame/root.h"
#include "support/fake_system.h"

namespace qo::frame {
namespace {

using ::qo::testing::FakeStreams;
using ::qo::testing::FakeSystem;

// What the last run function saw.
struct Seen {
  std::vector<std::string> args;
  bool json = false;
  std::string account;
  std::vector<std::string> tags;
  int runs = 0;
};
Seen g_seen;

Status Record(Invocation& inv, std::span<const std::string> args) {
  g_seen.args.assign(args.begin(), args.end());
  g_seen.json = inv.json;
  g_seen.account = inv.account;
  g_seen.tags = inv.cmd->GetStringArray("tag");
  ++g_seen.runs;
  return Ok();
}

Status FailCoded(Invocation&, std::span<const std::string>) {
  return Fail(Error::Join({Error::New("first"),
                           Error::Coded(77, Error::New("denied"))}));
}

Status FailEmptyPending(Invocation&, std::span<const std::string>) {
  return Fail(Error::From(kErrPending));
}

Status FailRemote(Invocation&, std::span<const std::string>) {
  return Fail(Wrap(Error::Rpc(Code::kPermissionDenied, "not yours"),
                   "calling the qo daemon"));
}

std::vector<Node> TestTree() {
  std::vector<Node> tree;
  Node dev{.use = "dev", .short_help = "Device things", .group = "device"};
  dev.sub.push_back(Node{.use = "one <a>",
                         .short_help = "Takes one",
                         .args = kOneArg,
                         .flags = {{.name = "tag", .usage = "a tag", .repeat = true},
                                   {.name = "lines", .shorthand = "n", .def = "100",
                                    .usage = "lines"}},
                         .run = Record});
  dev.sub.push_back(Node{.use = "later <file>", .short_help = "Not yet",
                         .args = kOneArg,
                         .flags = {{.name = "tag", .usage = "a tag", .repeat = true}}});
  dev.sub.push_back(Node{.use = "coded", .short_help = "Fails 77", .run = FailCoded});
  dev.sub.push_back(Node{.use = "pending", .short_help = "Pending", .run = FailEmptyPending});
  dev.sub.push_back(Node{.use = "remote", .short_help = "Remote", .run = FailRemote});
  tree.push_back(dev);
  tree.push_back(Node{.use = "personal", .short_help = "Needs a person",
                      .group = "device", .run = Record, .person = "people only"});
  tree.push_back(Node{.use = "raw [args...]", .short_help = "Raw", .args = kAnyArgs,
                      .raw_args = true, .group = "tools"});
  tree.push_back(Node{.use = "runit -- <cmd>", .short_help = "Runs", .args = kAtLeastOneArg,
                      .flags = {{.name = "env", .usage = "NAME=ref", .repeat = true}},
                      .group = "tools", .run = Record, .args_end_flags = true});
  // A hidden group whose refusal its children inherit.
  Node people{.use = "people", .short_help = "People things", .hidden = true,
              .person = "people only"};
  people.sub.push_back(Node{.use = "list", .short_help = "Lists", .run = Record});
  people.sub.push_back(Node{.use = "own", .short_help = "Own refusal", .run = Record,
                            .person = "its own refusal"});
  tree.push_back(people);
  Node ghost{.use = "ghost", .short_help = "Only placeholders", .group = "tools"};
  ghost.sub.push_back(Node{.use = "boo", .short_help = "Boo"});
  tree.push_back(ghost);
  return tree;
}

std::vector<FlagSpec> TestGlobals() {
  return {
      {.name = "account", .usage = "account to use"},
      {.name = "machine", .usage = "machine identity", .is_bool = true},
      {.name = "output", .def = "text", .usage = "output format: text or json",
       .choices = {"text", "json"}},
      {.name = "verbose", .shorthand = "v", .usage = "log more", .is_bool = true},
      {.name = "quiet", .shorthand = "q", .usage = "log errors only", .is_bool = true},
  };
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome Exec(std::vector<std::string> args,
         std::map<std::string, std::string> env = {{"HOME", "/home/t"}}) {
  FakeStreams streams;
  System sys = FakeSystem(streams, env);
  static constexpr CommandTable kTable{
      TestTree,
      [] {
        return std::vector<Group>{{"device", "This device:"},
                                  {"tools", "Tools:"}};
      },
      TestGlobals};
  g_seen = Seen{};
  int code = Execute(sys, kTable, args);
  return {code, streams.out->str(), streams.err->str()};
}

TEST(Root, BareRootShowsGroupedHelpAndSucceeds) {
  Outcome r = Exec({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("This device:\n  completion"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  dev         Device things"), std::string::npos);
  EXPECT_NE(r.out.find("Tools:\n  runit"), std::string::npos) << r.out;
  // Placeholders are not listed either.
  EXPECT_EQ(r.out.find("\n  raw"), std::string::npos);
  // A group that holds only placeholders is not listed, yet runs.
  EXPECT_EQ(r.out.find("ghost"), std::string::npos);
  Outcome ghost = Exec({"ghost"});
  EXPECT_EQ(ghost.code, 0);
  EXPECT_NE(ghost.out.find("Only placeholders"), std::string::npos);
  // Nothing to use yet: no empty usage block, the flags follow the text.
  EXPECT_EQ(ghost.out.find("Usage:"), std::string::npos) << ghost.out;
  EXPECT_NE(ghost.out.find("Only placeholders\n\nFlags:\n"), std::string::npos)
      << ghost.out;
}

TEST(Root, UnknownWordUnderTheRootFailsWithSuggestions) {
  Outcome r = Exec({"frob"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qo: unknown command \"frob\" for \"qo\"\n");
  Outcome near = Exec({"deb"});
  EXPECT_EQ(near.err,
            "qo: unknown command \"deb\" for \"qo\"\n\nDid you mean this?\n dev\n\n");
}

TEST(Root, GroupWithUnknownWordShowsItsHelp) {
  Outcome r = Exec({"dev", "frob"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Device things"), std::string::npos);
  EXPECT_NE(r.out.find("qo dev [command]"), std::string::npos);
}

TEST(Root, ArgumentCountFailurePrintsUsageFirst) {
  Outcome r = Exec({"dev", "one"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Usage:\n  qo dev one <a> [flags]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "qo: accepts 1 arg(s), received 0\n");
}

TEST(Root, PlaceholderListsArgumentsAndGivenFlagsGlobalFirst) {
  Outcome r = Exec({"dev", "later", "f", "--tag", "a,b", "--output", "json", "-v",
                "--tag", "c"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qo: qo dev later: not implemented\n"
            "  args:  [\"f\"]\n"
            "  flags: --output=json --verbose=true --tag=[\"a,b\",c]\n");
}

TEST(Root, RawArgumentsSeeFlagsAsArguments) {
  Outcome help = Exec({"raw", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Raw"), std::string::npos);
  Outcome r = Exec({"raw", "-v", "--machine", "host"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "qo: qo raw: not implemented\n  args:  [\"-v\" \"--machine\" \"host\"]\n");
}

TEST(Root, FlagsEndAtTheFirstArgumentWhenAsked) {
  Outcome r = Exec({"runit", "--env", "A=b", "ls", "-la", "--account", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(g_seen.args, (std::vector<std::string>{"ls", "-la", "--account", "x"}));
  EXPECT_EQ(g_seen.account, "");
  Outcome dashed = Exec({"runit", "--", "ls", "-l"});
  EXPECT_EQ(g_seen.args, (std::vector<std::string>{"ls", "-l"}));
}

TEST(Root, PersistentFlagsGoAnywhere) {
  Outcome r = Exec({"--output", "json", "dev", "one", "x", "--account=me", "--tag",
                "t1", "--tag", "t2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(g_seen.args, std::vector<std::string>{"x"});
  EXPECT_TRUE(g_seen.json);
  EXPECT_EQ(g_seen.account, "me");
  EXPECT_EQ(g_seen.tags, (std::vector<std::string>{"t1", "t2"}));
}

TEST(Root, ParserFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"dev", "one", "x", "-n"}, "qo: flag needs an argument: 'n' in -n\n"},
      {{"dev", "one", "x", "--lines"}, "qo: flag needs an argument: --lines\n"},
      {{"dev", "one", "x", "--nope"}, "qo: unknown flag: --nope\n"},
      {{"dev", "one", "x", "-z"}, "qo: unknown shorthand flag: 'z' in -z\n"},
      {{"dev", "one", "x", "--machine=maybe"},
       "qo: invalid argument \"maybe\" for \"--machine\" flag: "
       "strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"personal", "extra"}, "qo: unknown command \"extra\" for \"qo personal\"\n"},
      {{"runit"}, "qo: requires at least 1 arg(s), only received 0\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  Outcome ok = Exec({"dev", "one", "x", "-n20"});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST(Root, ExitCodesAndFailureLines) {
  Outcome coded = Exec({"dev", "coded"});
  EXPECT_EQ(coded.code, 77);
  EXPECT_EQ(coded.err, "qo: first\ndenied\n");
  Outcome pending = Exec({"dev", "pending"});
  EXPECT_EQ(pending.code, 75);
  EXPECT_EQ(pending.err, "");
  EXPECT_EQ(pending.out, "");
  Outcome remote = Exec({"dev", "remote"});
  EXPECT_EQ(remote.code, 1);
  EXPECT_EQ(remote.err, "qo: calling the qo daemon: not yours\n");
}

TEST(Root, MessageKeepsTheCodeWordOfAnEmptyRemoteCause) {
  Status empty = Fail(Wrap(Error::Rpc(Code::kUnavailable, ""), "calling"));
  EXPECT_EQ(Message(empty), "calling: unavailable");
  Status dirty = Fail(Error::New("bad\x1b[31m red\rline\nnext"));
  EXPECT_EQ(Message(dirty), "bad red line\nnext");
  EXPECT_EQ(Message(Ok()), "");
  EXPECT_EQ(ExitCode(Fail(Error::New(""))), 1);
}

TEST(Root, PersonCommandsRefuseServiceAccounts) {
  Outcome r = Exec({"personal"}, {{"HOME", "/home/t"}, {"QO_SERVICE_ACCOUNT", "qor:x"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qo: qo personal: people only\n");
  EXPECT_EQ(g_seen.runs, 0);
  Outcome other = Exec({"dev", "one", "x"}, {{"HOME", "/home/t"}, {"QO_SERVICE_ACCOUNT", "qor:x"}});
  EXPECT_EQ(other.code, 0) << other.err;
}

TEST(Root, ChildrenInheritTheirGroupsRefusal) {
  const std::map<std::string, std::string> env = {{"HOME", "/home/t"},
                                                  {"QO_SERVICE_ACCOUNT", "qor:x"}};
  Outcome inherited = Exec({"people", "list"}, env);
  EXPECT_EQ(inherited.code, 1);
  EXPECT_EQ(inherited.err, "qo: qo people list: people only\n");
  Outcome own = Exec({"people", "own"}, env);
  EXPECT_EQ(own.err, "qo: qo people own: its own refusal\n");
  EXPECT_EQ(g_seen.runs, 0);
  Outcome person = Exec({"people", "list"});
  EXPECT_EQ(person.code, 0) << person.err;
}

// A command line whose first word names a command is run against that
// command's branch alone; one that starts with a flag against the whole
// tree. Both give the same answers.
TEST(Root, FirstWordBranchAnswersAsTheWholeTree) {
  const std::vector<std::vector<std::string>> lines = {
      {"dev"},
      {"dev", "one"},
      {"dev", "one", "x", "y"},
      {"dev", "on"},
      {"dev", "nope"},
      {"dev", "one", "--bogus", "x"},
      {"dev", "one", "--help"},
      {"dev", "coded"},
      {"dev", "remote"},
      {"runit", "--", "cmd", "-x"},
      {"personal", "extra"},
  };
  for (const std::vector<std::string>& line : lines) {
    Outcome branch = Exec(line);
    int branch_runs = g_seen.runs;
    std::vector<std::string> flagged = {"--machine=false"};
    flagged.insert(flagged.end(), line.begin(), line.end());
    Outcome whole = Exec(flagged);
    EXPECT_EQ(branch.code, whole.code) << ::testing::PrintToString(line);
    EXPECT_EQ(branch.out, whole.out) << ::testing::PrintToString(line);
    EXPECT_EQ(branch.err, whole.err) << ::testing::PrintToString(line);
    EXPECT_EQ(branch_runs, g_seen.runs) << ::testing::PrintToString(line);
  }
}

TEST(Root, HelpCommandAndHelpFlag) {
  Outcome r = Exec({"help", "dev", "one"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Takes one\n\nUsage:\n  qo dev one <a> [flags]"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Global Flags:\n      --account string"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output format: text or json (default \"text\")"), std::string::npos)
      << r.out;
  Outcome flag = Exec({"dev", "one", "--help"});
  EXPECT_EQ(flag.out, r.out);
  Outcome unknown = Exec({"help", "frob"});
  EXPECT_NE(unknown.out.find("Unknown help topic [`frob`]"), std::string::npos);
}

TEST(Root, CompletionListsWords) {
  Outcome words = Exec({"__complete", "dev", "o"});
  EXPECT_EQ(words.out, "one\n");
  Outcome flags = Exec({"__complete", "dev", "one", "--ta"});
  EXPECT_EQ(flags.out, "--tag\n");
  // After a flag that takes a value: its values, not command names.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"__complete", "--output", ""}, "text\njson\n"},
      {{"__complete", "dev", "--output", "j"}, "json\n"},
      {{"__complete", "--account", ""}, ""},
      {{"__complete", "dev", "one", "-n", ""}, ""},
      {{"__complete", "--output=json", "d"}, "dev\n"},
      {{"__complete", "-v", "d"}, "dev\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Exec(c.words);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
  }
  Outcome script = Exec({"completion", "bash"});
  EXPECT_NE(script.out.find("complete -o default -F _qo_complete qo"), std::string::npos);
}

TEST(FlagText, RepeatedValuesAreWrittenAsCsvFields) {
  cli::Flag flag{.name = "to", .kind = cli::Flag::kStringArray};
  flag.changed = true;
  flag.values = {"plain", "a,b", "say \"hi\"", " lead", ""};
  EXPECT_EQ(flag.ValueText(), "[plain,\"a,b\",\"say \"\"hi\"\"\",\" lead\",]");
}

TEST(Distance, CountsEditsIgnoringCase) {
  EXPECT_EQ(cli::Distance("frob", "frob", false), 0);
  EXPECT_EQ(cli::Distance("Auth", "auth", true), 0);
  EXPECT_EQ(cli::Distance("stat", "status", false), 2);
  EXPECT_EQ(cli::Distance("", "abc", false), 3);
}

}  // namespace
}  // namespace qo::frame
