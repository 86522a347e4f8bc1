#include "vault/ref.h"

#include "base/strings.h"
#include "frame/http.h"
#include "vault/qorid.h"

namespace qo::ref {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decodes one path segment ("+" stays itself).
Result<std::string> UnescapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size() || !IsHex(segment[i + 1]) ||
        !IsHex(segment[i + 2])) {
      std::string_view bad = segment.substr(i, 3);
      return Failf("invalid URL escape {}", Q(bad));
    }
    out.push_back(static_cast<char>(HexValue(segment[i + 1]) * 16 +
                                    HexValue(segment[i + 2])));
    i += 2;
  }
  return out;
}

Error NotALink(std::string_view text) {
  return Errorf("{} is not a link", Q(text));
}
Error NotANode(std::string_view text) {
  return Errorf("{} is not a link to a vault, a folder or a record", Q(text));
}

Result<Ref> ParseQORRef(Ref ref) {
  // An empty vault id or node id would name a vault "" or, through an
  // empty node id, the whole vault instead of one record: both are refused.
  if (auto issuance = qorid::ParseQOR(ref.raw, "issuance", 4)) {
    ref.vault_id = issuance->ids[2];
    ref.node_id = issuance->ids[3];
    if (!ref.vault_id.empty() && !ref.node_id.empty()) return ref;
  } else if (auto vault = qorid::ParseQOR(ref.raw, "vault", 2)) {
    ref.vault_id = vault->ids[1];
    if (!ref.vault_id.empty()) return ref;
  }
  return Failf("{} is not a record or vault QOR", Q(ref.raw));
}

Result<Ref> ParseLink(Ref ref) {
  const std::string& text = ref.raw;
  // The path is taken from the text itself and decoded segment by segment
  // below, so that an encoded "/" stays inside its label and a bad escape
  // in the path is told apart from a text that is no URL at all.
  size_t authority = text.find("://") + 3;
  size_t path_begin = text.find_first_of("/?#", authority);
  if (path_begin == std::string::npos) path_begin = text.size();
  size_t path_end = text.find_first_of("?#", path_begin);
  if (path_end == std::string::npos) path_end = text.size();
  std::string_view raw_path =
      std::string_view(text).substr(path_begin, path_end - path_begin);
  std::string checked = text.substr(0, path_begin) +
                        ReplaceAll(raw_path, "%", "%25") +
                        text.substr(path_end);
  auto url = http::ParseURL(checked);
  if (!url || url->host.empty()) return Fail(NotALink(text));
  ref.host = url->host;

  while (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  while (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::vector<std::string> segments;
  if (!raw_path.empty()) {
    for (const std::string& piece : Split(raw_path, "/")) {
      auto segment = UnescapeSegment(piece);
      if (!segment) {
        return Fail(
            Error::WithCause(fmt::format("{} is not a valid link: {}", Q(text),
                                         segment.error().Text()),
                             segment.error()));
      }
      segments.push_back(std::move(*segment));
    }
  }
  if (segments.size() < 4 || segments[0] != "orgs" || segments[2] != "vaults") {
    return Fail(NotANode(text));
  }
  ref.org_id = segments[1];
  if (segments[3] == "shared") {
    if (segments.size() < 5 || !CheckVaultID(segments[4])) {
      return Fail(NotANode(text));
    }
    ref.vault_id = segments[4];
    for (size_t i = segments.size(); i > 5; --i) {
      if (!segments[i - 1].empty()) {
        ref.node_id = segments[i - 1];
        break;
      }
    }
    return ref;
  }
  if (!CheckVaultID(segments[3])) return Fail(NotANode(text));
  ref.vault_id = segments[3];
  if (segments.size() == 4) return ref;
  const std::string& route = segments[4];
  if (route == "browse" || route == "move" || route == "rename") {
    for (size_t i = 5; i < segments.size(); ++i) {
      if (!segments[i].empty()) ref.path.push_back(segments[i]);
    }
    return ref;
  }
  if (route == "create" || route == "create-folder" || route == "settings") {
    return Fail(NotANode(text));
  }
  // Any other page names a node by the segment after its word; an empty
  // segment there would name the root instead of the node meant.
  if (segments.size() < 6 || segments[5].empty()) return Fail(NotANode(text));
  ref.node_id = segments[5];
  return ref;
}

}  // namespace

Ref ByNode(std::string vault_id, std::string node_id) {
  Ref ref;
  ref.vault_id = std::move(vault_id);
  ref.node_id = std::move(node_id);
  return ref;
}

Status CheckVaultID(std::string_view text) {
  if (!qorid::DecodeObfuscatedSnowflake(text)) {
    return Failf(
        "{} is not a vault id: a path starts with one, and qo vault "
        "ls lists them",
        Q(text));
  }
  return Ok();
}

Result<Ref> Parse(std::string_view text) {
  Ref ref;
  ref.raw = std::string(text);
  if (TrimSpace(text).empty()) return Failf("empty reference");
  if (text.starts_with("qor:")) return ParseQORRef(std::move(ref));
  if (text.starts_with("http://") || text.starts_with("https://")) {
    return ParseLink(std::move(ref));
  }
  std::vector<std::string> pieces = Split(text, "/");
  QO_TRY(CheckVaultID(pieces[0]));
  ref.vault_id = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) ref.path.push_back(std::move(pieces[i]));
  }
  return ref;
}

}  // namespace qo::ref
