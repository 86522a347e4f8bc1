// The approval road of qo apple codesign|productsign --key: one SignRaw
// request per digest to the signing key's approvers, resumable through the
// signatures file beside the output, which keeps each digest's pending
// request and its accepted signature between runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "applesign/chain.h"
#include "applesign/plan.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "frame/termtext.h"

namespace qo::commands {

// The settled options of one signing run.
struct AppleSignOptions {
  std::string key;
  std::string file;
  std::string digest_file;
  std::string out;
  std::string timestamp_url;
  std::string reason;
  bool pkg = false;
  std::vector<std::string> signature_files;
  applesign::Chain chain;
  applesign::Manifest want;

  // The resumable signatures file of the approval road.
  std::string StatePath() const { return out + ".qo-signatures"; }
};

// "1 <noun>", else "<n> <noun>s".
inline std::string Plural(size_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

// One note line on standard error, through the terminal-safe printer.
template <typename... A>
void Notef(frame::Invocation& inv, fmt::format_string<A...> format, A&&... args) {
  (void)termtext::Fprintf(inv.Err(), format, std::forward<A>(args)...);
  (void)inv.Err().Write("\n");
}

struct SignEntry {
  std::string ticket;
  std::string signature;  // standard base64 with padding
};

class SignState {
 public:
  // A missing, unreadable or malformed file is an empty state.
  static SignState Read(const std::string& path);

  // The digest's entry, added empty when there is none.
  SignEntry& Entry(std::string_view digest);
  std::string Ticket(std::string_view digest);
  void SetTicket(std::string_view digest, std::string ticket);
  // The stored signature decoded; none when absent or not valid base64.
  std::optional<std::string> Signature(std::string_view digest);
  // Stores the signature and clears the ticket.
  void SetSignature(std::string_view digest, std::string_view signature);
  // The file's text: two-space indentation, digests in name order, "ticket"
  // before "signature", no final line break.
  std::string Text() const;
  // Replaces the file atomically, owner-only.
  Status Write(const std::string& path) const;

 private:
  // By digest in lower-case hexadecimal.
  std::map<std::string, SignEntry> digests_;
};

// The reason of the request for digest `index` of `count`.
std::string AppleJustification(std::string_view reason, const applesign::Manifest& want,
                               std::string_view label, std::string_view digest, size_t index,
                               size_t count);

// One signature per digest, in digest order, from the approvers of the
// signing-key record that --key names and whose key is the signing
// certificate's; each one checked against the certificate before it is
// accepted. Under --no-wait, or when a wait stops, the pending end (exit 75)
// with the tickets kept in the signatures file.
Result<std::vector<std::string>> RequestSignatures(frame::Invocation& inv,
                                                   const AppleSignOptions& opts,
                                                   const std::vector<applesign::Digest>& digests);

}  // namespace qo::commands
