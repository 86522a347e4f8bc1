// The engine's record of one approval ticket, kept as a JSON entry of the
// protected store ("tickets/" and the lower-case hex of the service's ticket
// id). The private half of the request's one-use recipient keys lives here
// until the result is opened; the record wipes it when it goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::tickets {

// An AWS sign-in: what to do with the released sign-in.
struct AWSAction {
  std::string profile;
  std::string app_id;
  std::string region;
  std::string role_arn;
  std::string saml_provider_arn;  // left out when empty
  Duration duration{};            // integer nanoseconds
};

// An SSH certificate for the device's agent.
struct SSHAction {
  std::string principal_id;
  std::string principal;
};

// An Azure sign-in.
struct AzureAction {
  std::string profile;
  std::string app_id;
  std::string tenant_id;
  std::string client_id;
};

struct Pending {
  std::string id;         // EncodeID(ticket_id): what commands show and take
  std::string ticket_id;  // the service's raw ticket id
  std::string account_id;
  std::string account_name;  // at submission time
  std::string vault_id;
  std::string function;  // "delete" for a record deletion
  std::string subject;
  std::string flow_id;
  Time submitted_at{};
  std::string recipient_key;     // the private recipient set, wire form
  std::string recipient_key_id;  // 64 bytes; empty: no sealed result asked
  std::string state;
  std::string reason;
  Time ended_at{};
  std::string outcome;  // the TicketOutcome, wire form, while it waits
  bool output = false;  // the value goes back as raw output bytes
  std::optional<AWSAction> aws;
  std::optional<SSHAction> ssh;
  std::optional<AzureAction> azure;

  Pending() = default;
  Pending(const Pending&) = default;
  Pending(Pending&&) = default;
  Pending& operator=(const Pending&) = default;
  Pending& operator=(Pending&&) = default;
  ~Pending();

  // Wipes and drops the private recipient set.
  void DropRecipientKey();
};

// The ticket's id on this device: unpadded base64url of the raw id.
std::string EncodeID(std::string_view ticket_id);

// The record's JSON, keys in field order: bytes in standard base64, an
// absent recipient_key_id as null, times in RFC 3339, durations as integer
// nanoseconds, the optional members left out when empty.
Json ToJSON(const Pending& pending);
Result<Pending> FromJSON(const Json& json);

}  // namespace qo::tickets
