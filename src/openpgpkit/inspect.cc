#include "openpgpkit/inspect.h"

#include <algorithm>
#include <map>

#include "base/reason.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/keyring.h"

namespace qo::openpgpkit {

namespace {

// The fixed refusals, made once.
const Error& ErrUserIDNotOnKey() {
  static const Error e = reason::New(kReasonUserIDNotOnKey,
                                     "the user ID is not one of the key's user IDs");
  return e;
}
const Error& ErrUserIDRevoked() {
  static const Error e = reason::New(kReasonUserIDRevoked, "the user ID is revoked");
  return e;
}
const Error& ErrUserIDAlreadyPrimary() {
  static const Error e =
      reason::New(kReasonUserIDAlreadyPrimary, "the user ID is already the primary");
  return e;
}
const Error& ErrUserIDAlreadyRevoked() {
  static const Error e =
      reason::New(kReasonUserIDAlreadyRevoked, "the user ID is already revoked");
  return e;
}
const Error& ErrUserIDLastValid() {
  static const Error e =
      reason::New(kReasonUserIDLastValid, "cannot revoke the last valid user ID");
  return e;
}
Error KeyUnreadable(Error cause) {
  return reason::Wrap(std::move(cause), kReasonKeyUnreadable, "inspecting transferable key");
}

Time FromUnix(uint32_t secs) { return Time(std::chrono::seconds(secs)); }

// Whether `candidate` replaces `best` as the primary user ID; ties keep the
// one met first, and user IDs are met in stored order.
bool BetterPrimary(const pgp::Identity& candidate, const pgp::Identity& best) {
  if (candidate.revocations.size() != best.revocations.size()) {
    return candidate.revocations.size() < best.revocations.size();
  }
  if (candidate.self_signature.has_value() != best.self_signature.has_value()) {
    return candidate.self_signature.has_value();
  }
  if (!candidate.self_signature) return false;
  const pgp::Signature& c = *candidate.self_signature;
  const pgp::Signature& b = *best.self_signature;
  if (c.primary_user_id != b.primary_user_id) return c.primary_user_id;
  return c.created > b.created;
}

}  // namespace

std::optional<Time> KeyExpiry(Time created, std::optional<uint32_t> lifetime) {
  if (!lifetime || *lifetime == 0) return std::nullopt;
  return created + std::chrono::seconds(*lifetime);
}

std::optional<uint32_t> GnuPGKeyExpirySeconds(const pgp::Entity& key) {
  const pgp::Signature* best = nullptr;
  for (const pgp::Identity& id : key.identities) {
    if (!id.revocations.empty() || !id.self_signature ||
        !id.self_signature->key_lifetime) {
      continue;
    }
    const pgp::Signature& s = *id.self_signature;
    if (!best || s.created > best->created ||
        (s.created == best->created && *s.key_lifetime > *best->key_lifetime)) {
      best = &s;
    }
  }
  if (!best || *best->key_lifetime == 0) return std::nullopt;
  return *best->key_lifetime;
}

std::optional<uint32_t> NewestLifetime(const std::vector<IdentityInfo>& candidates) {
  const IdentityInfo* best = nullptr;
  for (const IdentityInfo& c : candidates) {
    if (!c.lifetime_secs) continue;
    if (!best || c.self_signed_at > best->self_signed_at ||
        (c.self_signed_at == best->self_signed_at &&
         *c.lifetime_secs > *best->lifetime_secs)) {
      best = &c;
    }
  }
  if (!best || *best->lifetime_secs == 0) return std::nullopt;
  return *best->lifetime_secs;
}

Result<std::string> NewestByPacketOrder(std::string_view armored,
                                        const std::vector<IdentityInfo>& candidates) {
  QO_ASSIGN_OR_RETURN(auto packets, ParseTransferableKeyPackets(armored));
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].tag == kTagUserID) position.emplace(packets[i].body, i);
  }
  auto pos = [&](const std::string& name) {
    auto it = position.find(name);
    return it == position.end() ? size_t{0} : it->second;
  };
  const IdentityInfo* best = &candidates.front();
  for (size_t i = 1; i < candidates.size(); ++i) {
    const IdentityInfo& c = candidates[i];
    if (c.self_signed_at > best->self_signed_at ||
        (c.self_signed_at == best->self_signed_at && pos(c.name) < pos(best->name))) {
      best = &c;
    }
  }
  return best->name;
}

Result<TransferableKeyInfo> InspectTransferableKey(std::string_view armored) {
  auto ring = pgp::ReadArmoredKeyRing(armored);
  if (!ring) return Fail(Wrap(ring.error(), "reading armored key"));
  if (ring->size() != 1) return Failf("keyring has {} keys, want 1", ring->size());
  const pgp::Entity& key = ring->front();
  const pgp::Identity* chosen = nullptr;
  for (const pgp::Identity& id : key.identities) {
    if (!chosen || BetterPrimary(id, *chosen)) chosen = &id;
  }
  if (!chosen) return Failf("key has no user ID");
  TransferableKeyInfo info;
  info.primary_fingerprint = key.primary.fingerprint;
  info.creation_time = FromUnix(key.primary.created);
  info.user_id = chosen->user_id;
  struct Sorted {
    IdentityInfo info;
    Time created;
  };
  std::vector<Sorted> sorted;
  for (const pgp::Identity& id : key.identities) {
    IdentityInfo i;
    i.name = id.user_id;
    i.revoked = !id.revocations.empty();
    i.primary = &id == chosen;
    if (id.self_signature) {
      i.flagged = id.self_signature->primary_user_id;
      i.self_signed_at = FromUnix(id.self_signature->created);
      i.lifetime_secs = id.self_signature->key_lifetime;
    }
    sorted.push_back({i, i.self_signed_at});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.info.name < b.info.name;
  });
  for (Sorted& s : sorted) info.identities.push_back(std::move(s.info));
  if (chosen->self_signature) {
    info.primary_expiry =
        KeyExpiry(info.creation_time, chosen->self_signature->key_lifetime);
  }
  info.key_expiry_seconds = GnuPGKeyExpirySeconds(key);
  for (const pgp::Subkey& sub : key.subkeys) {
    SubkeyInfo s;
    s.fingerprint = sub.key.fingerprint;
    s.algorithm = sub.key.algorithm;
    s.revoked = !sub.revocations.empty();
    s.creation_time = FromUnix(sub.key.created);
    s.expiry = KeyExpiry(s.creation_time, sub.binding.key_lifetime);
    info.subkeys.push_back(std::move(s));
  }
  return info;
}

Status CheckSetPrimaryUserID(std::string_view armored, std::string_view user_id) {
  auto info = InspectTransferableKey(armored);
  if (!info) return Fail(KeyUnreadable(info.error()));
  for (const IdentityInfo& id : info->identities) {
    if (id.name != user_id) continue;
    if (id.revoked) return Fail(ErrUserIDRevoked());
    if (id.primary && id.flagged) return Fail(ErrUserIDAlreadyPrimary());
    return Ok();
  }
  return Fail(ErrUserIDNotOnKey());
}

Result<RevokeUserIDPlan> PlanRevokeUserID(std::string_view armored,
                                          std::string_view user_id) {
  auto info = InspectTransferableKey(armored);
  if (!info) return Fail(KeyUnreadable(info.error()));
  const IdentityInfo* target = nullptr;
  std::vector<IdentityInfo> remaining;
  for (const IdentityInfo& id : info->identities) {
    if (id.name == user_id) {
      if (!target) target = &id;
    } else if (!id.revoked) {
      remaining.push_back(id);
    }
  }
  if (!target) return Fail(ErrUserIDNotOnKey());
  if (target->revoked) return Fail(ErrUserIDAlreadyRevoked());
  if (remaining.empty()) return Fail(ErrUserIDLastValid());
  RevokeUserIDPlan plan;
  if (target->primary) {
    QO_ASSIGN_OR_RETURN(plan.next_primary, NewestByPacketOrder(armored, remaining));
    plan.expiry_seconds = info->key_expiry_seconds;
  } else {
    plan.expiry_seconds = NewestLifetime(remaining);
  }
  return plan;
}

}  // namespace qo::openpgpkit
