// Inspection of a vault key's transferable public key: its summary, the
// primary user ID, lifetimes and expiry, and the checks made before a
// user-ID edit, which refuse with coded reason errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "openpgpkit/keybody.h"

namespace qo::openpgpkit {

namespace pgp {
struct Entity;
}

struct IdentityInfo {
  std::string name;
  bool revoked = false;
  bool primary = false;
  bool flagged = false;
  Time self_signed_at{};  // the zero instant when there is no self-signature
  std::optional<uint32_t> lifetime_secs;
};

struct SubkeyInfo {
  std::string fingerprint;
  uint8_t algorithm = 0;  // the stored algorithm id (18 for any ECDH)
  bool revoked = false;
  Time creation_time{};
  std::optional<Time> expiry;
};

struct TransferableKeyInfo {
  std::string primary_fingerprint;
  std::vector<SubkeyInfo> subkeys;
  std::string user_id;
  std::vector<IdentityInfo> identities;
  Time creation_time{};
  std::optional<Time> primary_expiry;
  std::optional<uint32_t> key_expiry_seconds;
};

struct RevokeUserIDPlan {
  std::string next_primary;
  std::optional<uint32_t> expiry_seconds;
};

Result<TransferableKeyInfo> InspectTransferableKey(std::string_view armored);

// Nothing when the user ID can be made primary, else a reason error.
Status CheckSetPrimaryUserID(std::string_view armored, std::string_view user_id);
// What revoking the user ID leaves, or a reason error.
Result<RevokeUserIDPlan> PlanRevokeUserID(std::string_view armored,
                                          std::string_view user_id);

// Codes of the refusals.
inline constexpr std::string_view kReasonUserIDNotOnKey = "openpgp_reason_user_id_not_on_key";
inline constexpr std::string_view kReasonUserIDRevoked = "openpgp_reason_user_id_revoked";
inline constexpr std::string_view kReasonUserIDAlreadyPrimary =
    "openpgp_reason_user_id_already_primary";
inline constexpr std::string_view kReasonUserIDAlreadyRevoked =
    "openpgp_reason_user_id_already_revoked";
inline constexpr std::string_view kReasonUserIDLastValid = "openpgp_reason_user_id_last_valid";
inline constexpr std::string_view kReasonKeyUnreadable = "openpgp_reason_key_unreadable";

// Internals, open to tests.
std::optional<Time> KeyExpiry(Time created, std::optional<uint32_t> lifetime);
std::optional<uint32_t> NewestLifetime(const std::vector<IdentityInfo>& candidates);
Result<std::string> NewestByPacketOrder(std::string_view armored,
                                        const std::vector<IdentityInfo>& candidates);
std::optional<uint32_t> GnuPGKeyExpirySeconds(const pgp::Entity& key);

}  // namespace qo::openpgpkit
