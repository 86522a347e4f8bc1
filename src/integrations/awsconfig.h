// The AWS shared config file as qo edits it, line by line, to point a
// profile's credential_process at qo; and the two forms in which cached
// credentials reach AWS tools (credential-process JSON, shell lines).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/sts.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::integrations {

// AWS_CONFIG_FILE when set, else <home>/.aws/config.
std::string ConfigPath(std::string_view home,
                       const std::function<std::string(std::string_view)>& getenv);

// The text unchanged when it holds no character a shell treats specially;
// else in double quotes, with \ " $ and ` escaped by a backslash.
std::string ShellQuote(std::string_view text);

// "<quoted executable> aws credential-process <profile>[ --machine]".
std::string CredentialProcess(std::string_view executable,
                              std::string_view profile, bool machine);

struct ConfigEdit {
  std::string path;
  std::string profile;
  std::string command;  // the credential_process command line
  std::string region;   // empty: no region line
  Time now{};           // names the backup
};

struct ConfigChanges {
  std::vector<std::string> changes;   // texts for the user; empty: untouched
  std::vector<std::string> warnings;  // settings that shadow qo's line
};

struct EditedConfig {
  std::string text;  // the whole new file when changed
  ConfigChanges changes;
  bool changed = false;
};

// The edit WriteConfig makes, on the file's text.
EditedConfig EditConfig(std::string_view text, const ConfigEdit& edit);

// Adds or fixes the profile's credential_process (and region) line; the
// rest of the file keeps its bytes. An existing file is backed up before it
// is rewritten; nothing is written when nothing changes.
Result<ConfigChanges> WriteConfig(const ConfigEdit& edit);

// {"Version":1,"AccessKeyId":...,"SecretAccessKey":...,"SessionToken":...,
// "Expiration":"...Z"} and a line feed.
Result<std::string> CredentialProcessOutput(const aws::Credentials& credentials);

// The four AWS_* variables as the shell's assignment lines.
Result<std::string> EnvLines(std::string_view shell,
                             const aws::Credentials& credentials);

// Internal steps, exposed for tests.
std::string SectionName(std::string_view line);  // "" for a line that is no header
std::string SectionHeader(std::string_view profile);
std::string KeyOf(std::string_view line);

}  // namespace qo::integrations
