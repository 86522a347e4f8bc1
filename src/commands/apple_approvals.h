// The resumable side of qo apple codesign|productsign --key: the signatures
// file beside the output, which keeps each digest's pending request and its
// accepted signature between runs, and the reason text of each request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "applesign/plan.h"
#include "base/result.h"

namespace qo::commands {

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

}  // namespace qo::commands
