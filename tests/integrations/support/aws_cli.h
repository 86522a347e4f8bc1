// The AWS CLI (/usr/bin/aws) as a peer in the tests. It runs as the account
// that runs qo, with an empty environment but for its HOME, the variables the
// test names and guards that keep every call on this machine: the instance
// metadata is turned off, and every host but the loopback one goes through a
// proxy that does not answer, so nothing reaches an AWS host or
// 169.254.169.254.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qo::testing::awscli {

inline constexpr const char* kProgram = "/usr/bin/aws";

// Turns a command line into one that runs as the tests' account (such as
// qo::testing::AsQoUser).
using AsUser = std::function<std::vector<std::string>(std::vector<std::string>)>;

struct Options {
  std::string home;              // the account's HOME (its ~/.aws)
  AsUser as_user;                // none: the test's own account
  std::vector<std::string> env;  // "NAME=value", added after the guards
};

struct Result {
  int code = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// The whole command line: env -i, the environment, /usr/bin/aws, `args`.
std::vector<std::string> Command(const Options& options, const std::vector<std::string>& args);

// Runs it with standard input from /dev/null and waits (at most 120 s, then
// the CLI is killed).
Result Run(const Options& options, const std::vector<std::string>& args);

}  // namespace qo::testing::awscli
