// qo run: the secrets of one run of a command, from the flags that name them
// to the environment and the private files the command gets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/secret_field.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "vault/vault.h"

namespace qo::commands {

// One variable of the command and the secret it gets.
struct RunSecret {
  std::string name;   // NAME of NAME=<ref>
  std::string ref;    // <ref> as given
  bool file = false;  // given with --file
  std::string field;  // the key --field picked; empty for the default
  vault::Target target;
  SecretUseCase use_case = SecretUseCase::kUnspecified;
  std::string ticket;  // the open request's id, emptied once it is settled
  std::optional<::dadovizorevorire::qodaemon::v1::TicketResult> result;
  std::string value;  // what the command gets
};

// The secrets named by the flags: every --env value, then every --file
// value, each with the key of its last --field.
Result<std::vector<RunSecret>> ParseRunFlags(
    const std::vector<std::string>& envs, const std::vector<std::string>& files,
    const std::vector<std::string>& fields);

// The command's environment: the inherited entries without any entry of a
// secret's name, then one entry per secret in list order (the value, or the
// path of the secret's file in `dir`).
std::vector<std::string> RunEnvironment(const std::vector<std::string>& inherited,
                                        const std::vector<RunSecret>& secrets,
                                        std::string_view dir);

// A new private folder "qo-run-XXXXXX" in $TMPDIR (else /tmp) holding one
// 0600 file per --file secret; empty text when no secret goes to a file.
Result<std::string> RunDir(frame::Invocation& inv,
                           const std::vector<RunSecret>& secrets);

// Deletes the folder and everything in it through descriptors, never
// following a link found inside.
Status RemoveRunDir(const std::string& dir);

// The steps after the releases: the signal relay, the files, the
// environment, the forgetting of kept results and the release of the state,
// then the command (found at `program`, `args` as typed) to its end.
Status StartRunCommand(frame::Invocation& inv, const std::vector<RunSecret>& secrets,
                       const std::string& program,
                       std::span<const std::string> args);

}  // namespace qo::commands
