// References to vault nodes as people type them: a path that starts with a
// vault id ("<vault id>/<folder>/.../<name>"), a link of the web application,
// or the qor identifier of a record or a vault. Parsing makes no remote call;
// whether the node exists is for the vault client to find out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::ref {

struct Ref {
  std::string raw;  // the text as typed; set also when parsing fails
  std::string vault_id;
  std::string node_id;            // empty for the root or a label path
  std::vector<std::string> path;  // labels from the root, none empty
  std::string host;               // host and port of a web link
  std::string org_id;             // the bare organisation id of a web link
};

// A reference to one node (or, with an empty node id, the root) of a vault,
// as listings and stored records name it.
Ref ByNode(std::string vault_id, std::string node_id);

// Parses a reference. On failure the error reaches the user unchanged.
Result<Ref> Parse(std::string_view text);

// No error when `text` is a vault id (base62 that decodes to 12 bytes).
Status CheckVaultID(std::string_view text);

}  // namespace qo::ref
