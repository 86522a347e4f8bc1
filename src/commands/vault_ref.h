// What the vault commands share: turning a <ref> argument into a resolved
// node, and the path of a folder or record to be made.
#pragma once

#include <string_view>

#include "base/result.h"
#include "frame/invocation.h"
#include "vault/ref.h"
#include "vault/vault.h"

namespace qo::commands {

// The web application URL of the command's environment.
Result<std::string> AppURL(frame::Invocation& inv);

// Parses the argument and resolves it with the browser; a web link from
// another environment's web application is refused before any call.
Result<vault::Target> ResolveRef(frame::Invocation& inv,
                                 const vault::Browser& browser,
                                 std::string_view raw);

// The path of a node to be made: a vault id and at least one label, never
// a node id or a link ("a new %s needs a path: <vault id>/<folder>/.../<name>"
// with `word`).
Result<ref::Ref> NewNodePath(std::string_view raw, std::string_view word);

}  // namespace qo::commands
