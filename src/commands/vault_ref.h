// What the vault commands share: turning a <ref> argument into a resolved
// node, the path of a folder or record to be made, the printable address of
// a node, and the confirmation of a change.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

#include "quellora/vaulttypes/v1/node.pb.h"
#include "quellora/vaulttypes/v1/resource_category.pb.h"

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "vault/ref.h"
#include "vault/vault.h"

namespace qo::commands {

namespace vaulttypes = ::quellora::vaulttypes::v1;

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

// The start of the web links of nodes in the target's vault: empty when the
// target's path can be shown, or when no link can be made (no web
// application URL, or no organisation found for the vault). Fills the
// target's org id when it looks the organisation up.
std::string LinkBase(frame::Invocation& inv, const vault::Browser& browser,
                     vault::Target& target);

// The printable address of a node: its display path, or, when that cannot be
// shown and a link base is known, its web link (the vault root is always its
// display path).
std::string Address(std::string_view link_base, const vault::Target& target);

// The words of the vault service's enums: the value's name less the enum's
// prefix, in lower case; a value the schema does not name as its number.
std::string Custody(int custody_class);        // "threshold"
std::string VaultStatus(int status);           // "active"
std::string CategoryName(int category);        // "crypto-wallets"
// The tier word of a node's access facts; empty without them.
std::string TierOf(const vaulttypes::NodeAccess* access);

// A category word, matched in any case and with "_" for "-"; the
// unspecified value is refused with the list of the words.
Result<vaulttypes::ResourceCategory> ParseCategory(std::string_view word);

// A record's time as RFC 3339 in UTC; empty when unset or outside what a
// protobuf Timestamp spans.
std::string JSONTime(const google::protobuf::Timestamp* ts);

// The JSON form of one node (absent: the empty node) at its printable
// address: id, ref, label, dir, then kind, starred, access and updated
// where they hold something.
Json NodeOf(const vaulttypes::Node* node, std::string_view address);

// The confirmation of a change: under --output json the object, else the
// line and a line feed on standard output.
Status Changed(frame::Invocation& inv, const Json& object, std::string_view line);

// Writes the bytes unchanged to standard output ("writing the output: %w").
Status WriteRaw(frame::Invocation& inv, std::string_view bytes);

}  // namespace qo::commands
