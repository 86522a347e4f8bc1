// This device's standing in an org: no org trust, verified (by a bundle
// that chains from the pinned anchor to this device, or by holding the org
// trust key), or unverified; and the acceptance of a bundle, a sealed key
// or the answer to this device's own request.
#include <algorithm>
#include <cctype>

#include "base/form.h"
#include "engine/trust/trust.h"
#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/anchor.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/sealed_key.h"
#include "rpc/error.h"
#include "vault/people.h"
#include "vault/qorid.h"

namespace qo::engine::trust {
namespace {

using hybridkeyset::View;

// Works out whether this device is verified in an org and takes in the proofs that make it so.
// OrgTrust follows the anchor, drops a stored key or bundle that no longer checks, asks the server
// for a bundle and, if nothing proves the device yet, reads its open request through
// ReadOwnRequest. AcceptBundle and AcceptSealedKey write a proof into the Entry only after it has
// checked, while StoredBundle and HeldKeyOf check a stored one again. Key and bundle share the
// identity_sum and since fields. Changes stay in the Scope until a caller saves it.
constexpr std::string_view kNoKeysYet = "the account signed in before qo made device keys";

v1::DeviceKey DeviceKeyProto(const DeviceEntry& device) {
  v1::DeviceKey out;
  if (device.identity) {
    out.set_store(device.identity->adapter());
    for (const std::string& w : device.identity->Words()) out.add_words(w);
  } else {
    out.set_missing(device.missing.empty() ? std::string(kNoKeysYet) : device.missing);
  }
  return out;
}

// The user id of whoever's device issued the bundle's first step; empty for
// a step of the org trust key or when that part does not check.
std::string VerifierOf(const hksv1::HybridKeySetWithDetachedKeys& anchor,
                       const std::vector<orgtrust::Step>& steps) {
  // A single step has no verifying device behind it, so there is no person to name.
  if (steps.size() < 2 || steps.front().issuer_identity.empty()) return "";
  crypto::Bytes issuer = delegationgraph::IdentityHashSHA3512(steps.front().issuer_identity);
  // Without its first step the chain should end at the device that issued that step. With two
  // steps, the second alone is verified against the hash of the first step's issuer, and the user
  // it names is the verifier.
  std::vector<orgtrust::Step> rest(steps.begin() + 1, steps.end());
  Result<orgtrust::Standing> standing = orgtrust::Verify(anchor, rest, issuer);
  return standing ? standing->user_id : "";
}

}  // namespace

// Checks the stored bundle from scratch: the pin must not be flagged, the bundle must have been
// stored for this device's sum, and its chain must lead from the pin to this device and this user.
// A replaced device key changes the sum, so the old bundle stops counting.
std::optional<otv1::VerificationBundle> StoredBundle(const Entry& entry,
                                                     const std::string& sum,
                                                     const std::string& user) {
  std::optional<hksv1::HybridKeySetWithDetachedKeys> anchor = PinnedAnchor(&entry);
  // The test for an empty sum matters because a blank identity_sum would otherwise equal the sum
  // of a device without one.
  if (!anchor || entry.bundle.empty() || entry.identity_sum != sum || sum.empty()) {
    return std::nullopt;
  }
  Result<otv1::VerificationBundle> bundle = orgtrust::ParseBundle(View(entry.bundle));
  if (!bundle) return std::nullopt;
  Result<orgtrust::Standing> standing =
      orgtrust::Verify(*anchor, orgtrust::StepsFromBundle(*bundle), View(sum));
  if (!standing || standing->user_id != user) return std::nullopt;
  return std::move(*bundle);
}

// Besides the checks on pin and device, the stored private key must pair with the pinned anchor.
// Every failure gives the same empty result, which OrgTrust takes as the reason to drop the key.
std::optional<HeldKey> HeldKeyOf(const Entry& entry, const std::string& sum) {
  std::optional<hksv1::HybridKeySetWithDetachedKeys> anchor = PinnedAnchor(&entry);
  if (!anchor || entry.key.empty() || entry.identity_sum != sum || sum.empty()) {
    return std::nullopt;
  }
  HeldKey held{*anchor, {}};
  if (!held.key.ParseFromString(entry.key)) return std::nullopt;
  if (!orgtrust::CheckKeyPair(held.anchor, held.key)) return std::nullopt;
  return held;
}

// Does not fail: when the lookup fails, or the member is unknown or has a blank name, the user id
// itself is shown. An empty id stays empty and costs no call.
std::string Ops::PersonName(const Context& ctx, Scope& scope, const std::string& org,
                            const std::string& user) {
  if (user.empty()) return "";
  people::Directory directory = people::NewDirectory(scope.client.http, scope.rec.server_url);
  Result<std::map<std::string, std::string>> names = directory.Names(ctx, org);
  if (!names) {
    e_.log().Debug("no member names for the verifier", {{"error", names.error()}});
    return user;
  }
  auto it = names->find(user);
  return it == names->end() || it->second.empty() ? user : it->second;
}

// Reports the entry as verified without checking it, so callers must have established a valid key
// or bundle first.
void Ops::VerifiedProto(const Context& ctx, Scope& scope, const std::string& org,
                        v1::OrgTrust& out, const Entry& entry, bool already) {
  if (!entry.anchor.empty() && !entry.anchor_changed) {
    for (const std::string& w : AnchorWords(entry.anchor)) out.add_anchor_words(w);
    *out.mutable_pinned_at() = Stamp(entry.pinned_at);
  }
  v1::TrustVerified* v = out.mutable_verified();
  v->set_verifier(PersonName(ctx, scope, org, entry.verifier));
  *v->mutable_since() = Stamp(entry.since);
  v->set_already(already);
  v->set_holds_org_trust_key(!entry.key.empty());
}

// All checks and encodings come before the first write to the entry, so a refused bundle leaves an
// earlier proof and the open request as they were.
Status Ops::AcceptBundle(Entry& entry,
                         const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                         const otv1::VerificationBundle& bundle, const std::string& sum,
                         const std::string& user) {
  hksv1::HybridKeySetWithDetachedKeys anchor;
  // An existing pin decides alone; the served anchor is used only for an org without a pin.
  if (!entry.anchor.empty()) {
    if (!anchor.ParseFromString(entry.anchor)) {
      return Fail(Error::New("reading the pinned anchor: the anchor does not decode"));
    }
  } else if (served) {
    anchor = *served;
  } else {
    return Fail(Error::New("the org has no anchor"));
  }
  std::vector<orgtrust::Step> steps = orgtrust::StepsFromBundle(bundle);
  QO_ASSIGN_OR_RETURN(orgtrust::Standing standing, orgtrust::Verify(anchor, steps, View(sum)));
  // The chain may be valid and still name someone else, so the user has to be compared separately.
  if (standing.user_id != user) return Fail(Error::New("the verification names another user"));
  Result<std::string> bytes = orgtrust::EncodeDeterministic(bundle);
  if (!bytes) return Fail(Wrap(std::move(bytes).error(), "encoding the bundle"));
  // Pins the very anchor the bundle was just verified against.
  if (entry.anchor.empty()) {
    Result<std::string> pin = orgtrust::EncodeDeterministic(anchor);
    if (!pin) return Fail(Wrap(std::move(pin).error(), "encoding the anchor"));
    entry.anchor = std::move(*pin);
    entry.pinned_at = e_.Now();
  }
  // The same bundle is fetched again on later status calls and must not look like a new
  // verification: accepted at 10:00 and again at 11:00, it keeps 10:00. The comparison has to come
  // before the move below and relies on the encoding being deterministic.
  if (entry.bundle != *bytes || entry.since == Time{}) entry.since = e_.Now();
  entry.bundle = std::move(*bytes);
  entry.identity_sum = sum;
  entry.verifier = VerifierOf(anchor, steps);
  // The request is answered, and its private reception key goes with it.
  entry.request.reset();
  return Ok();
}

// Needs an unflagged pin and the private half kept with the open request. If opening fails the
// entry is unchanged here; ReadOwnRequest then removes the request.
Status Ops::AcceptSealedKey(Entry& entry, const std::string& org,
                            const hksv1::IesCiphertext& sealed, const std::string& sum) {
  std::optional<hksv1::HybridKeySetWithDetachedKeys> anchor = PinnedAnchor(&entry);
  if (!anchor) return Fail(Error::New("no anchor is pinned for the org"));
  if (!entry.request || entry.request->reception_key.empty()) {
    return Fail(Error::New("the request kept no ephemeral reception keyset"));
  }
  hksv1::HybridKeySetWithDetachedKeys reception;
  if (!reception.ParseFromString(entry.request->reception_key)) {
    return Fail(Error::New("reading the ephemeral reception keyset: it does not decode"));
  }
  // The request's id is an input to the opening, so the request must still be in the entry here
  // and is reset only further down.
  QO_ASSIGN_OR_RETURN(hksv1::HybridKeySetWithDetachedKeys key,
                      orgtrust::OpenKey(reception, &sealed, *anchor, org, View(sum),
                                        entry.request->id));
  Result<crypto::SecureBytes> bytes = orgtrust::EncodeDeterministicSecret(key);
  if (!bytes) return Fail(Wrap(std::move(bytes).error(), "encoding the org trust key"));
  entry.key.assign(bytes->begin(), bytes->end());
  entry.identity_sum = sum;
  entry.since = e_.Now();
  entry.request.reset();
  // The key now proves the standing by itself, so the bundle goes, and with it the person who had
  // verified the device.
  entry.bundle.clear();
  entry.verifier.clear();
  return Ok();
}

// Returns true only for a bundle accepted in this call. False covers no bundle, a refused one and
// a server without the call; OrgTrust then checks the stored bundle itself.
Result<bool> Ops::ProbeBundle(const Context& ctx, Scope& scope, const std::string& org,
                              Entry& entry,
                              const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served) {
  otv1::GetVerificationBundleRequest req;
  req.set_org_qor(org);
  req.set_device_identity_sum(scope.DeviceSum());
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.GetVerificationBundle(t, req);
  });
  if (!got) {
    // A server that does not implement the call is no failure: the standing is then judged from
    // what is stored.
    if (CodeOf(got.error()) == Code::kUnimplemented) {
      scope.DropBundles();
      return false;
    }
    return Fail(Wrap(std::move(got).error(), "reading this device's verifications"));
  }
  if (!got->has_bundle()) return false;
  Status accepted = AcceptBundle(entry, served, got->bundle(), scope.DeviceSum(),
                                 scope.rec.user_qor);
  // A refused bundle is logged, not returned as an error, because the proof already stored may
  // still hold.
  if (!accepted) {
    e_.log().Warn("refused this device's verifications",
                  {{"org", org}, {"error", accepted.error()}});
    return false;
  }
  return true;
}

// The order of the steps decides the result: missing org trust comes before a changed anchor, and
// that before a missing device identity. Only then is the device registered, if asked, and its
// proofs looked at, so the three early results send no registration.
Result<v1::OrgTrust> Ops::OrgTrust(const Context& ctx, Scope& scope, const Org& org,
                                   bool register_device) {
  v1::OrgTrust out;
  out.set_org_qor(org.id);
  out.set_org_name(org.name);
  QO_ASSIGN_OR_RETURN(auto served, ServedAnchor(ctx, scope, org.id));
  Entry& entry = scope.EntryOf(org.id);
  QO_TRY(FollowAnchor(entry, served, org.id));
  auto pinned_words = [&] {
    if (entry.anchor.empty()) return;
    for (const std::string& w : AnchorWords(entry.anchor)) out.add_anchor_words(w);
    *out.mutable_pinned_at() = Stamp(entry.pinned_at);
  };
  if (!served) {
    pinned_words();
    out.mutable_no_org_trust();
    return out;
  }
  if (entry.anchor_changed) {
    pinned_words();
    out.mutable_unverified()->set_anchor_changed(true);
    return out;
  }
  if (!scope.device.identity) {
    pinned_words();
    out.mutable_unverified()->set_no_identity(true);
    return out;
  }
  const std::string sum = scope.DeviceSum();
  if (register_device) {
    otv1::RegisterDeviceRequest reg;
    reg.set_org_qor(org.id);
    *reg.mutable_device() = scope.device.identity->DeviceIdentity();
    auto done = scope.Timed(ctx, [&](auto& c, const Context& t) { return c.RegisterDevice(t, reg); });
    if (!done) return Fail(Wrap(std::move(done).error(), "registering this device"));
  }
  // Must run before the probe below: dropping a key that does not count leaves entry.key empty,
  // which lets a bundle from the server take its place in the same call.
  if (!entry.key.empty() && !HeldKeyOf(entry, sum)) {
    e_.log().Warn("the stored org trust key does not count for this device: it is dropped",
                  {{"org", org.id}});
    // The sum and the time described the dropped key; left in place they would be read as
    // belonging to the next proof.
    entry.key.clear();
    entry.identity_sum.clear();
    entry.since = Time{};
  }
  bool accepted = false;
  // A held key is proof enough, so the server is asked for a bundle only without one.
  if (entry.key.empty()) {
    QO_ASSIGN_OR_RETURN(accepted, ProbeBundle(ctx, scope, org.id, entry, served));
  }
  // A bundle accepted just now was verified against this pin, device and
  // user: checking it again would give the same answer.
  if (!entry.bundle.empty() && !accepted && !StoredBundle(entry, sum, scope.rec.user_qor)) {
    e_.log().Warn("this device's stored verification no longer checks: it is dropped",
                  {{"org", org.id}});
    entry.bundle.clear();
    entry.identity_sum.clear();
    entry.since = Time{};
    entry.verifier.clear();
  }
  // Reads the request only when no proof is left. The event it returns is not used, since an
  // accepted answer shows in the entry itself, and a failed read is logged while the standing is
  // still reported.
  if (entry.key.empty() && entry.bundle.empty() && entry.request) {
    auto read = ReadOwnRequest(ctx, scope, org.id, entry, served);
    if (!read) {
      e_.log().Warn("reading this device's verification request failed",
                    {{"org", org.id}, {"error", read.error()}});
    }
  }
  const Entry& now = entry;
  // Being non-empty is enough here, because a key or bundle that did not check was cleared above.
  if (!now.key.empty() || !now.bundle.empty()) {
    VerifiedProto(ctx, scope, org.id, out, now, false);
    return out;
  }
  if (!now.anchor.empty()) {
    for (const std::string& w : AnchorWords(now.anchor)) out.add_anchor_words(w);
    *out.mutable_pinned_at() = Stamp(now.pinned_at);
  }
  v1::TrustUnverified* u = out.mutable_unverified();
  // Looked at after the read, which removes a request that expired, was rejected or was closed.
  if (now.request) *u->mutable_request() = RequestProto(scope.rec, org.id, *now.request);
  return out;
}

// Covers every org when the selector names none, and an account without orgs gets an empty list.
// An org that fails is returned with its error text, and the remaining ones are still read.
Result<v1::TrustStatusResponse> Ops::TrustStatus(const Context& ctx,
                                                 const v1::TrustStatusRequest& req) {
  const v1::TrustOrgSelector* selector = req.has_selector() ? &req.selector() : nullptr;
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(selector));
  QO_ASSIGN_OR_RETURN(std::vector<Org> orgs, Orgs(ctx, scope));
  QO_ASSIGN_OR_RETURN(std::vector<Org> picked,
                      PickOrgs(orgs, selector ? selector->org() : ""));
  v1::TrustStatusResponse out;
  *out.mutable_device_key() = DeviceKeyProto(scope.device);
  for (const Org& org : picked) {
    Result<v1::OrgTrust> one = OrgTrust(ctx, scope, org, req.register_());
    if (!one) {
      e_.log().Warn("reading the org trust of an org failed",
                    {{"account_id", scope.rec.id}, {"org", org.id}, {"error", one.error()}});
      v1::OrgTrust* failed = out.add_orgs();
      failed->set_org_qor(org.id);
      failed->set_org_name(org.name);
      // The engine's own refusal reads as its message, as the commands show
      // refusals; a wrapped failure keeps its whole chain.
      const Error& error = one.error();
      failed->set_error(error.OwnCode() ? error.RpcMessage() : error.Text());
      continue;
    }
    *out.add_orgs() = std::move(*one);
  }
  // One save covers all orgs, including changes made for an org whose reading then failed. If it
  // fails, the whole answer is withheld.
  QO_TRY(state_.Save(scope));
  return out;
}

// Requires entry.request to be set; both callers test it first. The entry is changed in memory
// only, and an empty optional tells the caller to keep waiting.
Result<std::optional<v1::TrustRequestResponse>> Ops::ReadOwnRequest(
    const Context& ctx, Scope& scope, const std::string& org, Entry& entry,
    const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served) {
  using Event = std::optional<v1::TrustRequestResponse>;
  otv1::GetVerificationRequestRequest req;
  req.set_org_qor(org);
  req.set_request_id(entry.request->id);
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.GetVerificationRequest(t, req);
  });
  if (!got) {
    // An unknown id ends the request as expired. Other errors keep it stored, so a brief outage
    // does not lose the private reception key.
    if (CodeOf(got.error()) == Code::kNotFound) {
      entry.request.reset();
      v1::TrustRequestResponse gone;
      gone.mutable_gone()->set_expired(true);
      return Event(std::move(gone));
    }
    return Fail(std::move(got).error());
  }
  // The answer is validated before anything is dropped: an org's bundle goes
  // only when a sealed key opened for this device (AcceptSealedKey).
  switch (got->state()) {
    case otv1::VERIFICATION_REQUEST_STATE_VERIFIED: {
      Status accepted = AcceptAnswer(scope, org, entry, served, *got);
      if (!accepted) {
        // A refused answer is not read a second time: the request goes together with its reception
        // key, and the person has to ask again.
        scope.EntryOf(org).request.reset();
        return Fail(std::move(accepted).error());
      }
      return Event(VerifiedEvent(ctx, scope, org, scope.EntryOf(org)));
    }
    case otv1::VERIFICATION_REQUEST_STATE_REJECTED: {
      entry.request.reset();
      v1::TrustRequestResponse mismatch;
      mismatch.mutable_mismatch();
      return Event(std::move(mismatch));
    }
    case otv1::VERIFICATION_REQUEST_STATE_CLOSED: {
      entry.request.reset();
      v1::TrustRequestResponse gone;
      // Closed is told apart from expired: this one passes false, while the kNotFound case above
      // passes true.
      gone.mutable_gone()->set_expired(false);
      return Event(std::move(gone));
    }
    // Every other state leaves the entry alone and reports nothing yet, so TrustRequest polls
    // again.
    default:
      return Event();
  }
}

// A sealed key is taken ahead of a bundle. Each refusal carries kFailedPrecondition, which ends
// the loop in TrustRequest instead of repeating the same refusal at every poll.
Status Ops::AcceptAnswer(Scope& scope, const std::string& org, Entry& entry,
                         const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                         const otv1::GetVerificationRequestResponse& answer) {
  const std::string seg = qorid::LastSegment(org);
  const std::string sum = scope.DeviceSum();
  if (answer.has_sealed_key()) {
    Status opened = AcceptSealedKey(entry, org, answer.sealed_key(), sum);
    if (!opened) {
      return Fail(Error::Rpc(
          Code::kFailedPrecondition,
          Wrapf(std::move(opened).error(),
                "the org trust key sent to this device in org {} does not open, so qo "
                "does not trust it: run qo trust request again",
                seg)));
    }
    return Ok();
  }
  // The answer names a reception keyset but brings no key sealed to it, so it is refused even if
  // it holds a bundle. A bundle is considered only when the answer shows no such keyset.
  if (answer.has_ephemeral_reception_keyset()) {
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        fmt::format("the server sent this device in org {} no org trust key, so qo does "
                    "not trust the verification: run qo trust request again",
                    seg)));
  }
  Status accepted = AcceptBundle(entry, served, answer.bundle(), sum, scope.rec.user_qor);
  if (!accepted) {
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        Wrapf(std::move(accepted).error(),
              "the verification of this device in org {} does not check, so qo does not "
              "trust it",
              seg)));
  }
  return Ok();
}

// Fills a temporary OrgTrust and keeps only its verified part, so the anchor words are left out.
// The org's name and id are added because VerifiedProto does not set them there.
v1::TrustRequestResponse Ops::VerifiedEvent(const Context& ctx, Scope& scope,
                                            const std::string& org, const Entry& entry) {
  v1::OrgTrust standing;
  VerifiedProto(ctx, scope, org, standing, entry, false);
  v1::TrustRequestResponse out;
  *out.mutable_verified() = standing.verified();
  out.mutable_verified()->set_org_name(scope.OrgName(org));
  out.mutable_verified()->set_org_qor(org);
  return out;
}

// Gives an empty link when the environment does not resolve or has no app URL; the request is
// still reported, just without a link.
std::string Ops::RequestLink(const account::Record& rec, const std::string& org,
                             const std::string& token) const {
  Result<env::Env> env = e_.ResolveEnv(rec.env);
  if (!env || env->app_url.empty()) return "";
  // Trailing slashes are stripped because the path below brings its own: a base ending in "//"
  // loses both and the link has one slash before "orgs".
  std::string base = env->app_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Both parts are escaped so that a slash or question mark inside them cannot change the shape of
  // the path.
  return base + "/orgs/" + form::PathEscape(qorid::LastSegment(org)) + "/verify/" +
         form::PathEscape(token);
}

// Leaves out the reception key on purpose of secrecy: it is the private half, and this message
// goes to the commands.
v1::OpenTrustRequest Ops::RequestProto(const account::Record& rec, const std::string& org,
                                       const OpenRequest& request) const {
  v1::OpenTrustRequest out;
  out.set_id(request.id);
  out.set_link(RequestLink(rec, org, request.link_token));
  out.set_own_device_notified(request.notified);
  *out.mutable_created_at() = Stamp(request.created_at);
  return out;
}

}  // namespace qo::engine::trust
