// Checks of the static command table: its shape, the switches that change how
// a command runs, and the texts that are computed or laid out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/node.h"

namespace qo::commands {
namespace {

using frame::FlagSpec;
using frame::Node;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Calls `visit` for each node below `nodes` with its path ("vault ls") and
// its parent (null at the top).
void Walk(const std::vector<Node>& nodes, const std::string& parent_path,
          const Node* parent,
          const std::function<void(const std::string&, const Node&,
                                   const Node*)>& visit) {
  for (const Node& node : nodes) {
    std::string path =
        parent_path.empty() ? node.Name() : parent_path + " " + node.Name();
    visit(path, node, parent);
    Walk(node.sub, path, &node, visit);
  }
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = Tree();
    Walk(tree_, "", nullptr,
         [this](const std::string& path, const Node& node, const Node*) {
           by_path_[path] = &node;
         });
  }

  const Node& At(const std::string& path) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) {
      ADD_FAILURE() << "no command " << path;
      static const Node kNone;
      return kNone;
    }
    return *it->second;
  }

  const FlagSpec* Flag(const std::string& path, const std::string& name) {
    for (const FlagSpec& flag : At(path).flags) {
      if (flag.name == name) return &flag;
    }
    ADD_FAILURE() << path << " has no flag --" << name;
    return nullptr;
  }

  // The paths of every node for which `pred` holds.
  std::vector<std::string> PathsWhere(
      const std::function<bool(const Node&)>& pred) {
    std::vector<std::string> paths;
    for (const auto& [path, node] : by_path_) {
      if (pred(*node)) paths.push_back(path);
    }
    return paths;
  }

  std::vector<Node> tree_;
  std::map<std::string, const Node*> by_path_;
};

TEST_F(TableTest, TopLevelOrderAndSize) {
  std::vector<std::string> names;
  for (const Node& node : tree_) names.push_back(node.Name());
  EXPECT_THAT(names, ElementsAre("auth", "status", "doctor", "trust", "daemon",
                                 "config", "version", "uninstall", "update",
                                 "inbox", "explain", "approve", "deny", "vault",
                                 "run", "ssh", "ssh-agent", "sshd", "gpg",
                                 "scdaemon", "apple", "aws", "azure", "gcp",
                                 "token", "mcp", "browser", "msi", "pkg"));
  // Every command path, groups included.
  EXPECT_EQ(by_path_.size(), 164u);
  EXPECT_EQ(PathsWhere([](const Node& n) { return n.sub.empty(); }).size(),
            131u);
}

bool IsCommandWord(const std::string& word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

TEST_F(TableTest, NamesAreUniqueAmongSiblingsAndWellFormed) {
  auto check_siblings = [&](const std::vector<Node>& nodes,
                            const std::string& where) {
    std::set<std::string> seen;
    for (const Node& node : nodes) {
      EXPECT_TRUE(seen.insert(node.Name()).second)
          << "two commands " << node.Name() << " under " << where;
      EXPECT_TRUE(IsCommandWord(node.Name())) << node.use;
    }
  };
  check_siblings(tree_, "qo");
  Walk(tree_, "", nullptr,
       [&](const std::string& path, const Node& node, const Node*) {
         check_siblings(node.sub, path);
       });
}

// The synopsis after the name agrees with the argument rule: no synopsis for
// none, one <word> per argument for an exact count, one [word] for at most one.
TEST_F(TableTest, UseTextMatchesArgumentRule) {
  for (const auto& [path, node] : by_path_) {
    if (!node->sub.empty()) {
      EXPECT_EQ(node->use, node->Name()) << path;
      EXPECT_EQ(node->args.kind, frame::ArgRule::kNone) << path;
      continue;
    }
    std::string synopsis = node->use.substr(node->Name().size());
    int n_required =
        static_cast<int>(std::count(synopsis.begin(), synopsis.end(), '<'));
    switch (node->args.kind) {
      case frame::ArgRule::kNone:
        EXPECT_EQ(synopsis, "") << path;
        break;
      case frame::ArgRule::kExact:
        EXPECT_EQ(n_required, node->args.n) << path;
        EXPECT_EQ(synopsis.find('['), std::string::npos) << path;
        break;
      case frame::ArgRule::kAtMost:
        EXPECT_EQ(node->args.n, 1) << path;
        EXPECT_THAT(synopsis, ::testing::StartsWith(" [")) << path;
        EXPECT_THAT(synopsis, ::testing::EndsWith("]")) << path;
        break;
      case frame::ArgRule::kAtLeast:
      case frame::ArgRule::kAny:
        break;
    }
  }
  EXPECT_EQ(At("run").args.kind, frame::ArgRule::kAtLeast);
  EXPECT_EQ(At("run").args.n, 1);
  for (const char* raw : {"ssh", "gpg", "scdaemon"}) {
    EXPECT_EQ(At(raw).args.kind, frame::ArgRule::kAny) << raw;
  }
}

TEST_F(TableTest, HelpGroups) {
  std::vector<std::string> root_ids;
  for (const frame::Group& group : RootGroups()) root_ids.push_back(group.id);
  EXPECT_THAT(root_ids, ElementsAre("device", "vault", "integrations"));
  EXPECT_EQ(RootGroups()[2].title,
            "Integrations (front ends for other programs):");

  const std::map<std::string, std::string> top = {
      {"auth", "device"},
      {"status", "device"},
      {"doctor", "device"},
      {"trust", "device"},
      {"daemon", "device"},
      {"config", "device"},
      {"version", "device"},
      {"uninstall", "device"},
      {"update", "device"},
      {"inbox", ""},
      {"explain", ""},
      {"approve", ""},
      {"deny", ""},
      {"vault", "vault"},
      {"run", "integrations"},
      {"ssh", "integrations"},
      {"ssh-agent", "integrations"},
      {"sshd", "integrations"},
      {"gpg", ""},
      {"scdaemon", ""},
      {"apple", "integrations"},
      {"aws", "integrations"},
      {"azure", "integrations"},
      {"gcp", "integrations"},
      {"token", "integrations"},
      {"mcp", "integrations"},
      {"browser", "integrations"},
      {"msi", ""},
      {"pkg", ""},
  };
  for (const Node& node : tree_) {
    EXPECT_EQ(node.group, top.at(node.Name())) << node.Name();
  }

  // Only vault offers groups below the root, and a child names only a group
  // that its parent offers.
  EXPECT_THAT(PathsWhere([](const Node& n) { return !n.groups.empty(); }),
              ElementsAre("vault"));
  std::vector<std::string> vault_ids;
  for (const frame::Group& group : At("vault").groups) {
    vault_ids.push_back(group.id + ": " + group.title);
  }
  EXPECT_THAT(vault_ids,
              ElementsAre("browse: Browse and organize:",
                          "use: Create, use and follow requests (any kind):",
                          "kinds: One group for each record kind:"));
  Walk(tree_, "", nullptr,
       [&](const std::string& path, const Node& node, const Node* parent) {
         if (parent == nullptr || node.group.empty()) return;
         bool offered = std::any_of(
             parent->groups.begin(), parent->groups.end(),
             [&](const frame::Group& g) { return g.id == node.group; });
         EXPECT_TRUE(offered) << path << " names group " << node.group;
       });

  std::map<std::string, std::vector<std::string>> vault_children;
  for (const Node& child : At("vault").sub) {
    vault_children[child.group].push_back(child.Name());
  }
  EXPECT_THAT(
      vault_children["browse"],
      ElementsAre("shared", "starred", "star", "unstar", "ls", "stat", "mkdir",
                  "mv", "rename", "rmdir", "default-folder", "grant", "rm"));
  EXPECT_THAT(vault_children["use"],
              ElementsAre("create", "use", "batch", "ticket"));
  EXPECT_THAT(vault_children["kinds"],
              ElementsAre("secret", "totp", "key", "x509", "openpgp", "ssh",
                          "wallet", "crx", "eif", "saml", "wif", "app"));
}

TEST_F(TableTest, RootHelpListsOnlyCommandsThatRun) {
  std::vector<std::string> listed, absent;
  for (const Node& node : tree_) {
    (frame::ListedInHelp(node, false) ? listed : absent).push_back(node.Name());
  }
  EXPECT_THAT(listed,
              ElementsAre("auth", "status", "doctor", "trust", "daemon",
                          "config", "version", "update", "vault", "run",
                          "ssh-agent", "apple", "aws", "azure", "token"));
  EXPECT_THAT(absent, ElementsAre("uninstall", "inbox", "explain", "approve",
                                  "deny", "ssh", "sshd", "gpg", "scdaemon",
                                  "gcp", "mcp", "browser", "msi", "pkg"));

  EXPECT_FALSE(frame::ListedInHelp(At("vault batch"), false));
  EXPECT_TRUE(frame::ListedInHelp(At("vault batch"), true));
  EXPECT_FALSE(frame::ListedInHelp(At("vault secret create"), false));
  EXPECT_TRUE(frame::ListedInHelp(At("vault secret"), false));
  EXPECT_FALSE(frame::ListedInHelp(At("vault totp create"), false));
  EXPECT_TRUE(frame::ListedInHelp(At("vault totp"), false));
}

TEST_F(TableTest, PlaceholdersAreExactlyTheUnbuiltLeaves) {
  EXPECT_THAT(PathsWhere([](const Node& n) { return n.sub.empty() && !n.run; }),
              UnorderedElementsAreArray({"inbox",
                                         "explain",
                                         "approve",
                                         "deny",
                                         "ssh",
                                         "sshd host-cert",
                                         "gpg",
                                         "scdaemon",
                                         "gcp configure",
                                         "gcp login",
                                         "gcp env",
                                         "gcp token",
                                         "gcp logout",
                                         "mcp serve",
                                         "mcp tools",
                                         "mcp install",
                                         "browser install",
                                         "browser uninstall",
                                         "vault batch",
                                         "vault secret create",
                                         "vault totp create"}));
  // A group never runs anything itself.
  EXPECT_THAT(PathsWhere([](const Node& n) { return !n.sub.empty() && n.run; }),
              ::testing::IsEmpty());
}

TEST_F(TableTest, Switches) {
  EXPECT_THAT(PathsWhere([](const Node& n) { return n.args_end_flags; }),
              ElementsAre("run"));
  EXPECT_THAT(PathsWhere([](const Node& n) { return n.raw_args; }),
              UnorderedElementsAreArray({"ssh", "gpg", "scdaemon"}));
  EXPECT_THAT(
      PathsWhere([](const Node& n) { return n.no_update_notice; }),
      UnorderedElementsAreArray({"status", "daemon run", "daemon supervise"}));
  EXPECT_THAT(PathsWhere([](const Node& n) { return n.hidden; }),
              UnorderedElementsAreArray({"uninstall", "inbox", "explain",
                                         "approve", "deny", "gpg", "scdaemon",
                                         "msi", "pkg", "daemon supervise",
                                         "ssh-agent probe", "mcp tools"}));
}

TEST_F(TableTest, PersonTexts) {
  // Only these nodes carry their own text; the frame passes it down.
  EXPECT_THAT(PathsWhere([](const Node& n) { return !n.person.empty(); }),
              UnorderedElementsAreArray(
                  {"trust", "daemon", "ssh-agent", "auth login"}));
  EXPECT_EQ(At("auth login").person,
            "it needs a person's account: a service account signs in from "
            "QO_SERVICE_ACCOUNT and its key or identity binding on each run");
  EXPECT_EQ(At("trust").person,
            "org trust is not available for a service account yet");
  EXPECT_EQ(At("daemon").person,
            "it needs a person's account: a service account runs in the "
            "command's own process, with no daemon");
  EXPECT_EQ(At("ssh-agent").person, At("daemon").person);
}

TEST_F(TableTest, GlobalFlags) {
  std::vector<std::string> names;
  for (const FlagSpec& flag : GlobalFlags()) {
    names.push_back(flag.shorthand.empty() ? flag.name
                                           : flag.name + "/" + flag.shorthand);
  }
  EXPECT_THAT(names,
              ElementsAre("account", "env", "machine", "output", "no-wait",
                          "timeout", "cancel-request-on-timeout", "reason",
                          "standalone", "verbose/v", "quiet/q"));
  EXPECT_EQ(GlobalFlags()[1].usage,
            "environment: prod, stg (default: the server.env setting)");
  EXPECT_EQ(GlobalFlags()[3].def, "text");
  EXPECT_TRUE(GlobalFlags()[2].is_bool);
  EXPECT_FALSE(GlobalFlags()[5].is_bool);
}

// Local flags are unique on each command, and only run's --env (a variable
// name, not the environment) shares a name with a global flag.
TEST_F(TableTest, LocalFlagsDoNotClash) {
  std::set<std::string> global_names, global_short;
  for (const FlagSpec& flag : GlobalFlags()) {
    global_names.insert(flag.name);
    if (!flag.shorthand.empty()) global_short.insert(flag.shorthand);
  }
  std::vector<std::string> shadowing;
  for (const auto& [path, node] : by_path_) {
    std::set<std::string> names, shorts;
    for (const FlagSpec& flag : node->flags) {
      EXPECT_TRUE(names.insert(flag.name).second) << path << " --" << flag.name;
      if (!flag.shorthand.empty()) {
        EXPECT_TRUE(shorts.insert(flag.shorthand).second) << path;
        EXPECT_EQ(global_short.count(flag.shorthand), 0u) << path;
        EXPECT_EQ(flag.shorthand.size(), 1u) << path;
      }
      if (global_names.count(flag.name)) {
        shadowing.push_back(path + " --" + flag.name);
      }
      EXPECT_FALSE(flag.is_bool && !flag.def.empty()) << path;
    }
  }
  EXPECT_THAT(shadowing, ElementsAre("run --env"));
}

TEST_F(TableTest, FlagDefaults) {
  struct Case {
    const char* path;
    const char* flag;
    const char* def;
  };
  const Case cases[] = {
      {"vault key create", "alg", "ed25519"},
      {"vault ssh ca create", "alg", "ed25519"},
      {"vault ssh authority create", "alg", "ed25519"},
      {"vault openpgp create", "alg", "ed25519"},
      {"vault x509 create", "alg", "ecdsa-p256"},
      {"vault crx create", "alg", "rsa-2048"},
      {"vault openpgp add-subkey", "alg", "cv25519"},
      {"vault x509 create", "validity", "87600h"},
      {"vault saml idp create", "validity", "87600h"},
      {"vault x509 sign", "validity", "8760h"},
      {"vault ssh mint", "validity", "8h"},
      {"vault ssh principal create", "lifetime", "8h"},
      {"vault grant add", "tier", "view"},
      {"daemon logs", "lines", "100"},
      {"ssh-agent cert", "min-remaining", "10m"},
      {"aws login", "min-remaining", "10m"},
      {"azure login", "min-remaining", "1m"},
      {"gcp login", "min-remaining", "10m"},
      {"browser install", "browser", "chrome"},
      {"azure token", "scope", "https://management.azure.com/.default"},
  };
  for (const Case& c : cases) {
    const FlagSpec* flag = Flag(c.path, c.flag);
    if (flag != nullptr) {
      EXPECT_EQ(flag->def, c.def) << c.path << " --" << c.flag;
    }
  }

  const FlagSpec* to = Flag("vault grant add", "to");
  ASSERT_NE(to, nullptr);
  EXPECT_TRUE(to->repeat);
  const FlagSpec* parents = Flag("vault mkdir", "parents");
  ASSERT_NE(parents, nullptr);
  EXPECT_EQ(parents->shorthand, "p");
  EXPECT_TRUE(parents->is_bool);
  const FlagSpec* follow = Flag("daemon logs", "follow");
  ASSERT_NE(follow, nullptr);
  EXPECT_EQ(follow->shorthand, "f");
  EXPECT_EQ(Flag("daemon logs", "lines")->shorthand, "n");
}

TEST_F(TableTest, ComputedShortHelps) {
  EXPECT_EQ(At("daemon enable").short_help,
            "Start the daemon at sign-in, or at boot with --machine");
  EXPECT_EQ(At("daemon disable").short_help,
            "Do not start the daemon at sign-in or boot (accounts stay signed "
            "in)");
}

TEST_F(TableTest, AppleCommandsShareOnePattern) {
  const Node& codesign = At("apple codesign");
  const Node& productsign = At("apple productsign");
  EXPECT_EQ(Flag("apple codesign", "cert")->usage,
            "PEM file: the key's Developer ID Application certificate, then "
            "its issuers up to the root");
  EXPECT_EQ(Flag("apple productsign", "cert")->usage,
            "PEM file: the key's Developer ID Installer certificate, then its "
            "issuers up to the root");
  EXPECT_THAT(
      codesign.long_help,
      ::testing::StartsWith("First qo recomputes the binary's digests"));
  EXPECT_THAT(codesign.long_help,
              ::testing::HasSubstr("The signed binary replaces --file"));
  std::string swapped = codesign.long_help;
  for (size_t at; (at = swapped.find("binary")) != std::string::npos;) {
    swapped.replace(at, 6, "pkg");
  }
  EXPECT_EQ(swapped, productsign.long_help);
  EXPECT_EQ(
      std::count(codesign.long_help.begin(), codesign.long_help.end(), '\n'),
      6);
  // Apart from the certificate and the file, both take the same flags.
  ASSERT_EQ(codesign.flags.size(), productsign.flags.size());
  for (size_t i = 0; i < codesign.flags.size(); ++i) {
    EXPECT_EQ(codesign.flags[i].name, productsign.flags[i].name);
    if (codesign.flags[i].name != "cert" && codesign.flags[i].name != "file") {
      EXPECT_EQ(codesign.flags[i].usage, productsign.flags[i].usage);
      EXPECT_EQ(codesign.flags[i].def, productsign.flags[i].def);
    }
  }
  EXPECT_FALSE(Flag("apple codesign", "timestamp-url")->def.empty());
}

TEST_F(TableTest, HelpParagraphs) {
  // Every paragraph belongs to a command of the table.
  for (const std::string& path : HelpPaths()) {
    EXPECT_TRUE(by_path_.count(path)) << "paragraph for unknown " << path;
    if (by_path_.count(path)) {
      EXPECT_EQ(At(path).long_help, HelpText(path));
    }
  }
  EXPECT_EQ(HelpPaths().size(), 112u);
  EXPECT_EQ(At("daemon stop").long_help, "");
  EXPECT_EQ(HelpText("daemon stop"), "");

  EXPECT_EQ(At("status").long_help,
            "This version shows the identity in use (yours or the machine's), "
            "the config, the daemon,\n"
            "the front ends, the ssh wiring, accounts, held requests and "
            "cached AWS and Azure\n"
            "sessions.");
  // Empty lines separate the parts of a long paragraph.
  EXPECT_THAT(At("azure").long_help,
              ::testing::HasSubstr("the JWT expires.\n\nThe tools read"));
  EXPECT_THAT(At("vault openpgp add-uid").long_help,
              ::testing::StartsWith(
                  "A user id reads \"Ana Lima <ana@example.com>\". The new"));
}

TEST_F(TableTest, VaultParagraphKeepsItsColumns) {
  std::vector<std::string> lines;
  std::string text = At("vault").long_help;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "A <ref> names a vault, a folder or a record, in one of three "
            "forms:");
  const std::vector<std::string> explanations = {
      "a path. qo vault ls lists the vault ids.", "a link from the web app.",
      "the QOR of a record or a vault."};
  const std::vector<std::string> forms = {"<vault id>/<folder>/.../<name>",
                                          "/orgs/...", "qor:..."};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.substr(0, 2), "  ") << line;
    EXPECT_NE(line[2], ' ') << line;
    EXPECT_EQ(line.find(explanations[i]), 35u) << line;
    // At least two blanks between the form and its explanation.
    EXPECT_EQ(line.substr(33, 2), "  ") << line;
    EXPECT_NE(line.substr(0, 35).find(forms[i]), std::string::npos) << line;
  }
}

// The builders below Tree give their parts whole, paragraphs included.
TEST_F(TableTest, PartialBuilders) {
  EXPECT_EQ(VaultTree().sub.size(), 29u);
  EXPECT_EQ(OpenPGPTree().sub.size(), 12u);
  EXPECT_EQ(DeviceTree().size(), 13u);
  EXPECT_EQ(IntegrationTree().size(), 13u);
  EXPECT_EQ(VaultKindTree()[4].long_help, "");
  EXPECT_EQ(VaultKindTree()[4].sub[0].long_help,
            HelpText("vault openpgp create"));
}

// "qo" and "QOR" take "a": no text of the table reads "an qo" or "an QOR".
TEST_F(TableTest, TextsSayAQoAndAQor) {
  const std::regex wrong(R"(\b[Aa]n (qo|QOR)\b)");
  auto check = [&](const std::string& where, const std::string& text) {
    EXPECT_FALSE(std::regex_search(text, wrong)) << where << ": " << text;
  };
  auto check_flags = [&](const std::string& where,
                         const std::vector<FlagSpec>& flags) {
    for (const FlagSpec& flag : flags) check(where + " --" + flag.name, flag.usage);
  };
  check_flags("global", GlobalFlags());
  for (const auto& [path, node] : by_path_) {
    check(path, node->use);
    check(path, node->short_help);
    check(path, node->long_help);
    check(path, node->person);
    check_flags(path, node->flags);
  }
  for (const std::string& path : HelpPaths()) check(path, HelpText(path));
}

}  // namespace
}  // namespace qo::commands
