#include "commands/apple_approvals.h"

#include "base/base64.h"
#include "base/classic_json.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/json.h"
#include "frame/fsutil.h"

namespace qo::commands {

namespace {

// A member of an object: an exact name, else one that matches without regard
// to ASCII case.
const Json* Member(const Json& object, std::string_view name) {
  return classicjson::detail::FindMember(object, name);
}

}  // namespace

SignState SignState::Read(const std::string& path) {
  SignState state;
  auto text = ReadFile(path);
  if (!text) return state;
  auto json = classicjson::Parse(*text);
  if (!json || !json->is_object()) return state;
  const Json* digests = Member(*json, "digests");
  if (digests == nullptr || !digests->is_object()) return state;
  for (const auto& [name, value] : digests->items()) {
    SignEntry entry;
    if (value.is_object()) {
      const Json* ticket = Member(value, "ticket");
      const Json* signature = Member(value, "signature");
      if (ticket && ticket->is_string()) entry.ticket = ticket->get<std::string>();
      if (signature && signature->is_string()) entry.signature = signature->get<std::string>();
    }
    state.digests_[name] = std::move(entry);
  }
  return state;
}

SignEntry& SignState::Entry(std::string_view digest) {
  return digests_[HexEncode(digest)];
}

std::string SignState::Ticket(std::string_view digest) { return Entry(digest).ticket; }

void SignState::SetTicket(std::string_view digest, std::string ticket) {
  Entry(digest).ticket = std::move(ticket);
}

std::optional<std::string> SignState::Signature(std::string_view digest) {
  const std::string& stored = Entry(digest).signature;
  if (stored.empty()) return std::nullopt;
  auto decoded = Base64Decode(stored);
  if (!decoded) return std::nullopt;
  return *decoded;
}

void SignState::SetSignature(std::string_view digest, std::string_view signature) {
  SignEntry& entry = Entry(digest);
  entry.signature = Base64Encode(signature);
  entry.ticket.clear();
}

std::string SignState::Text() const {
  Json entries = Json::object();
  for (const auto& [name, entry] : digests_) {
    Json e = Json::object();
    if (!entry.ticket.empty()) e["ticket"] = entry.ticket;
    if (!entry.signature.empty()) e["signature"] = entry.signature;
    entries[name] = std::move(e);
  }
  Json root = Json::object();
  root["digests"] = std::move(entries);
  return FormatJSON(root);
}

Status SignState::Write(const std::string& path) const {
  return fsutil::WriteFile(path, Text(), 0600);
}

std::string AppleJustification(std::string_view reason, const applesign::Manifest& want,
                               std::string_view label, std::string_view digest, size_t index,
                               size_t count) {
  std::string text;
  std::string_view trimmed = reason;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  if (!reason.empty()) text = std::string(trimmed) + ". ";
  text += fmt::format("Apple signature {} of {}, {}, for version {}", index + 1, count, label,
                      want.version);
  std::vector<std::string> parts;
  if (!want.tag.empty()) parts.push_back("tag " + want.tag);
  if (!want.commit.empty()) parts.push_back("commit " + want.commit);
  if (!parts.empty()) {
    text += " (" + parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    text += ")";
  }
  text += fmt::format(". Digest {}.", HexEncode(digest));
  for (const applesign::SliceDigest& s : want.code) {
    if (s.arch == label) text += fmt::format(" cdhash {}.", s.cdhash);
  }
  if (!want.run_url.empty()) text += fmt::format(" Compare it with CI run {}.", want.run_url);
  return text;
}

}  // namespace qo::commands
