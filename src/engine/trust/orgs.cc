// Org selection and trust anchors: which org a --org value names, how the
// pin follows the served anchor, and showing and repinning an anchor.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/strings.h"
#include "engine/trust/trust.h"
#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/anchor.h"
#include "vault/qorid.h"

namespace qo::engine::trust {

// Resolves the org a selector names and keeps each org's pinned anchor in step with the one the
// server serves. Orgs lists the account's orgs, and PickOrgs or PickOrg narrows that list.
// ServedAnchor fetches an anchor, FollowAnchor compares it with the pin by identity sum, and
// PinServed or Repin writes a new pin. The pin sits in an Entry of the Scope, so a change lasts
// only once the Scope is saved: Repin saves by itself, while FollowAnchor and PinServed leave that
// to their caller.
std::u32string Folded(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::u32string out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Folds one code point to one code point: "ACME" matches "acme", but "ß" does not match "ss".
    out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    // A code point above U+FFFF takes two UTF-16 units, so the index advances by 2 there;
    // advancing by 1 would read its second half as a further character.
    i += U16_LENGTH(c);
  }
  return out;
}

std::string OrgChoices(const std::vector<Org>& orgs) {
  std::vector<std::string> texts;
  for (const Org& o : orgs) texts.push_back(qorid::LastSegment(o.id) + " (" + o.name + ")");
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// An empty selector keeps the whole list, even an empty one. An exact id or last segment wins at
// once, even over an earlier org whose name matches; names count only when exactly one matches
// after folding. With orgs named "Acme" and "ACME", the selector "acme" collects two and ends in
// kNotFound, so one of them has to be chosen by its id.
Result<std::vector<Org>> PickOrgs(const std::vector<Org>& orgs,
                                  std::string_view selector) {
  if (selector.empty()) return orgs;
  std::vector<Org> named;
  const std::u32string folded = Folded(selector);
  for (const Org& o : orgs) {
    if (o.id == selector || qorid::LastSegment(o.id) == selector) return std::vector<Org>{o};
    if (Folded(o.name) == folded) named.push_back(o);
  }
  if (named.size() == 1) return named;
  return Fail(Error::Rpc(Code::kNotFound,
                         fmt::format("no single org is named {}: use --org with one of {}",
                                     selector, OrgChoices(orgs))));
}

Result<Org> PickOrg(const std::vector<Org>& orgs, std::string_view selector) {
  QO_ASSIGN_OR_RETURN(std::vector<Org> picked, PickOrgs(orgs, selector));
  if (picked.empty()) {
    return Fail(Error::Rpc(Code::kFailedPrecondition, "the account belongs to no org"));
  }
  // Only an empty selector gets here with several orgs, since PickOrgs returns exactly one or
  // fails for any other.
  if (picked.size() > 1) {
    return Fail(Error::Rpc(
        Code::kInvalidArgument,
        "the account belongs to several orgs: use --org with one of " + OrgChoices(orgs)));
  }
  return picked.front();
}

// The code matters as well as the text: TrustRequest stops polling on kFailedPrecondition, so a
// changed anchor ends the wait instead of being tried again.
Error AnchorChanged(std::string_view org) {
  std::string seg = qorid::LastSegment(org);
  return Error::Rpc(
      Code::kFailedPrecondition,
      fmt::format("the anchor of org {0} changed, so this device is no longer verified "
                  "there: run qo trust anchor --repin --org {0}, then qo trust request "
                  "--org {0}",
                  seg));
}

// A pin flagged as changed counts as no pin here. StoredBundle and HeldKeyOf both start from this,
// so neither a bundle nor a key counts while the flag stands.
std::optional<hksv1::HybridKeySetWithDetachedKeys> PinnedAnchor(const Entry* entry) {
  if (!entry || entry->anchor.empty() || entry->anchor_changed) return std::nullopt;
  hksv1::HybridKeySetWithDetachedKeys anchor;
  if (!anchor.ParseFromString(entry->anchor)) return std::nullopt;
  return anchor;
}

namespace {

std::string AsString(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

// Ignores anchor_changed, unlike PinnedAnchor, so that FollowAnchor can notice the pinned anchor
// being served again and AnchorWords can still show a flagged pin.
Result<std::string> AnchorSum(const std::string& pinned) {
  hksv1::HybridKeySetWithDetachedKeys anchor;
  if (!anchor.ParseFromString(pinned)) {
    return Fail(Error::New("reading the pinned anchor: the anchor does not decode"));
  }
  Result<orgtrust::Identity> id = orgtrust::AnchorIdentity(anchor);
  if (!id) return Fail(Wrap(std::move(id).error(), "reading the pinned anchor"));
  return AsString(id->sum);
}

}  // namespace

std::vector<std::string> WordsOf(const std::string& sum) {
  Result<std::string> words =
      delegationgraph::IdentityDisplayOnlyFingerprintFromSum(hybridkeyset::View(sum));
  if (!words) return {};
  return Split(*words, "-");
}

google::protobuf::Timestamp Stamp(Time t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, while a Timestamp wants nanos from 0 to 999,999,999. For -1 ns
  // the split gives 0 s and -1 ns, which becomes -1 s and 999,999,999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

std::vector<std::string> AnchorWords(const std::string& pinned) {
  Result<std::string> sum = AnchorSum(pinned);
  return sum ? WordsOf(*sum) : std::vector<std::string>{};
}

Result<std::vector<Org>> Ops::Orgs(const Context& ctx, Scope& scope) {
  svc::OrgServiceClient client(scope.client.http, scope.rec.server_url);
  auto listed = client.ListOrganizations(ctx, {});
  if (!listed) {
    return Fail(e_.Explain(scope.rec, Wrapf(std::move(listed).error(),
                                            "listing the orgs of account {}",
                                            scope.rec.id)));
  }
  // Cleared only after the listing succeeded, so a failed call leaves the earlier names.
  // FollowRequestIn calls Orgs just to fill this map.
  scope.names.clear();
  std::vector<Org> out;
  for (const auto& o : listed->organizations()) {
    out.push_back({o.id(), o.name()});
    scope.names[o.id()] = o.name();
  }
  return out;
}

Result<std::optional<hksv1::HybridKeySetWithDetachedKeys>> Ops::ServedAnchor(
    const Context& ctx, Scope& scope, const std::string& org) {
  otv1::GetAnchorRequest req;
  req.set_org_qor(org);
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) { return c.GetAnchor(t, req); });
  if (!got) return Fail(Wrap(std::move(got).error(), "reading the org's anchor"));
  if (!got->has_anchor()) return std::optional<hksv1::HybridKeySetWithDetachedKeys>();
  return std::optional(got->anchor());
}

Status Ops::FollowAnchor(Entry& entry,
                         const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                         const std::string& org) {
  if (entry.anchor.empty()) return Ok();
  std::string seg = qorid::LastSegment(org);
  // Starts from a blank Entry, so the key, bundle, verifier, identity sum and open request all go
  // and only the pin survives.
  auto cut_to_pin = [&](bool changed) {
    Entry pin;
    pin.anchor = entry.anchor;
    pin.pinned_at = entry.pinned_at;
    pin.anchor_changed = changed;
    entry = std::move(pin);
  };
  if (!served) {
    if (!entry.key.empty()) {
      cut_to_pin(false);
      return Ok();
    }
    return Fail(Error::Rpc(Code::kUnavailable,
                           fmt::format("the server served no anchor for org {}", seg)));
  }
  Result<orgtrust::Identity> served_id = orgtrust::AnchorIdentity(*served);
  if (!served_id) {
    return Fail(Error::Rpc(
        Code::kUnavailable,
        Wrapf(std::move(served_id).error(), "the server served no valid anchor for org {}", seg)));
  }
  QO_ASSIGN_OR_RETURN(std::string pinned_sum, AnchorSum(entry.anchor));
  // When the pinned anchor is served again the flag clears and the pin counts once more, but
  // whatever was cut away at the change does not come back.
  if (pinned_sum == AsString(served_id->sum)) {
    entry.anchor_changed = false;
    return Ok();
  }
  // Only the first sight of a different anchor cuts the entry. The old pin stays in place, so a
  // new anchor is not taken over until Repin replaces the pin.
  if (!entry.anchor_changed) cut_to_pin(true);
  return Ok();
}

Status Ops::PinServed(const Context& ctx, Scope& scope, const std::string& org,
                      Entry& entry) {
  QO_ASSIGN_OR_RETURN(auto served, ServedAnchor(ctx, scope, org));
  if (!served) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           scope.OrgName(org) + " has no org trust yet"));
  }
  Result<std::string> bytes = orgtrust::EncodeDeterministic(*served);
  if (!bytes) return Fail(Wrap(std::move(bytes).error(), "encoding the anchor"));
  entry.anchor = std::move(*bytes);
  entry.pinned_at = e_.Now();
  return Ok();
}

Status Ops::Repin(Scope& scope, const std::string& org,
                  const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                  const std::string& served_sum, const std::string& expected_sum) {
  if (!served) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           scope.OrgName(org) + " has no org trust yet"));
  }
  // Must come before the comparison below: TrustAnchor passes an empty served_sum when the served
  // anchor has no valid identity, and two empty sums would compare as equal.
  if (expected_sum.empty()) {
    return Fail(Error::Rpc(Code::kInvalidArgument,
                           "a repin names the anchor the person compared"));
  }
  if (served_sum != expected_sum) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           "the served anchor changed while you compared it, so nothing "
                           "was pinned: run qo trust anchor again"));
  }
  // A blank Entry clears the changed flag and drops the key, bundle and request that belonged to
  // the old anchor, so the device has to be verified again.
  Entry wanted;
  Result<std::string> bytes = orgtrust::EncodeDeterministic(*served);
  if (!bytes) return Fail(Wrap(std::move(bytes).error(), "encoding the anchor"));
  wanted.anchor = std::move(*bytes);
  wanted.pinned_at = e_.Now();
  scope.EntryOf(org) = wanted;
  QO_TRY(state_.Save(scope));
  // The entry was copied, not moved, from wanted so that the two can be compared after Save. A
  // difference means the Scope no longer holds this pin, and the repin must not be reported as
  // done.
  if (EncodeEntry(&scope.EntryOf(org)) != EncodeEntry(&wanted)) {
    return Fail(Error::Rpc(Code::kAborted,
                           "another qo command changed the org trust state, so nothing "
                           "was pinned: run qo trust anchor again"));
  }
  return Ok();
}

Result<v1::TrustAnchorResponse> Ops::TrustAnchor(const Context& ctx,
                                                 const v1::TrustAnchorRequest& req) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(req.has_selector() ? &req.selector() : nullptr));
  QO_ASSIGN_OR_RETURN(std::vector<Org> orgs, Orgs(ctx, scope));
  QO_ASSIGN_OR_RETURN(Org org, PickOrg(orgs, req.selector().org()));
  otv1::GetAnchorRequest get;
  get.set_org_qor(org.id);
  // One read serves both the display and the repin, so the anchor that gets pinned is the one
  // whose sum was compared.
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) { return c.GetAnchor(t, get); });
  if (!got) return Fail(Wrap(std::move(got).error(), "reading the org's anchor"));
  v1::TrustAnchorResponse out;
  out.set_org_qor(org.id);
  out.set_org_name(org.name);
  out.set_org_trust_team_id(got->org_trust_team_id());
  std::optional<hksv1::HybridKeySetWithDetachedKeys> served;
  std::string served_sum;
  if (got->has_anchor()) {
    served = got->anchor();
    if (Result<orgtrust::Identity> id = orgtrust::AnchorIdentity(*served)) {
      served_sum = AsString(id->sum);
      for (const std::string& w : WordsOf(served_sum)) out.add_served_words(w);
      out.set_served_anchor_sum(served_sum);
    }
  }
  if (req.repin()) {
    QO_TRY(Repin(scope, org.id, served, served_sum, req.expected_anchor_sum()));
    out.set_repinned(true);
  }
  // Looked up after the repin, so the response shows the new pin.
  const Entry& entry = scope.EntryOf(org.id);
  if (!entry.anchor.empty()) {
    for (const std::string& w : AnchorWords(entry.anchor)) out.add_pinned_words(w);
    *out.mutable_pinned_at() = Stamp(entry.pinned_at);
  }
  return out;
}

}  // namespace qo::engine::trust
