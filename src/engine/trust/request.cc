// This device's verification request: opening it (registering, pinning,
// offering a signed reception key set), following it every 3 s until an
// answer, and the one pass over open requests when the engine starts.
#include "engine/trust/trust.h"
#include "keys/orgtrust/anchor.h"
#include "keys/orgtrust/reception.h"
#include "rpc/error.h"

namespace qo::engine::trust {
namespace {

// Asks for a verification of this device and follows the request to its answer. TrustRequest lets
// OpenRequestOf reuse or create the request, sends that event and a waiting event, then polls
// through FollowRequestIn, which runs AdvanceRequest and saves. Each poll opens a new Scope, so
// the request and its private reception key pass from one poll to the next through the saved
// Entry, not through memory. CheckOpenRequests takes the same step once for each stored request,
// without sending events. The Engine methods forward to an Ops built for the call.
v1::TrustRequestResponse Gone(bool expired) {
  v1::TrustRequestResponse out;
  out.mutable_gone()->set_expired(expired);
  return out;
}

}  // namespace

Result<v1::TrustRequestResponse> Ops::OpenRequestOf(const Context& ctx,
                                                    const v1::TrustOrgSelector* selector,
                                                    std::string& org_out) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(selector));
  QO_ASSIGN_OR_RETURN(std::vector<Org> orgs, Orgs(ctx, scope));
  QO_ASSIGN_OR_RETURN(Org org, PickOrg(orgs, selector ? selector->org() : ""));
  // Handed out as an id so that the later polls stay with this org and need not resolve the
  // selector again.
  org_out = org.id;
  QO_ASSIGN_OR_RETURN(v1::OrgTrust standing, OrgTrust(ctx, scope, org, true));
  // Saved before the returns below, because OrgTrust may have flagged the anchor, dropped a stale
  // key or accepted a bundle, and that must last even when this call ends in a refusal.
  QO_TRY(state_.Save(scope));
  if (standing.has_no_org_trust()) {
    return Fail(Error::Rpc(Code::kFailedPrecondition, org.name + " has no org trust yet"));
  }
  if (standing.has_verified()) {
    v1::TrustRequestResponse out;
    *out.mutable_verified() = standing.verified();
    out.mutable_verified()->set_already(true);
    out.mutable_verified()->set_org_name(org.name);
    out.mutable_verified()->set_org_qor(org.id);
    return out;
  }
  if (standing.unverified().anchor_changed()) return Fail(AnchorChanged(org.id));
  if (standing.unverified().no_identity()) {
    std::string missing = scope.device.missing.empty()
                              ? "the account signed in before qo made device keys"
                              : scope.device.missing;
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        fmt::format("this computer has no device key for {} ({}): {}", scope.rec.name,
                    scope.rec.env, missing)));
  }
  Entry& entry = scope.EntryOf(org.id);
  // AcceptSealedKey opens a key only against a pinned anchor, so the pin has to exist before an
  // answer can arrive.
  if (entry.anchor.empty()) QO_TRY(PinServed(ctx, scope, org.id, entry));
  // A request without its private reception key cannot receive a sealed key, so it is replaced by
  // a new one. Running the command twice with the key kept gives the same request id, the second
  // time with reused set to true.
  bool reused = entry.request && !entry.request->reception_key.empty();
  if (!reused) {
    std::optional<otv1::EphemeralReceptionKeyset> offer;
    std::string reception_key;
    // A failure in here only logs and returns from the lambda. The request is then still created,
    // without a keyset, and can be answered by a bundle but not by a sealed key.
    [&] {
      auto fail = [&](const Error& error) {
        e_.log().Warn("signing the request's reception keyset failed: the request carries none",
                      {{"account_id", scope.rec.id}, {"error", error}});
      };
      Result<devicekey::DeviceSigner> signer = e_.IdentitySigner(scope.device);
      if (!signer) return fail(Wrap(signer.error(), "loading the device key"));
      Result<orgtrust::NewReceptionKeyset> made =
          orgtrust::NewEphemeralReceptionKeyset(signer->signer, org.id);
      // Closed before the result is looked at, so the device key is released whether or not
      // signing worked.
      if (signer->key) signer->key->Close();
      if (!made) return fail(made.error());
      Result<crypto::SecureBytes> bytes = orgtrust::EncodeDeterministicSecret(made->private_half);
      if (!bytes) return fail(Wrap(bytes.error(), "encoding the ephemeral reception keyset"));
      // Both halves are set only after the last step that can fail, so the server is not offered a
      // keyset whose private half was lost.
      offer = std::move(made->offer);
      reception_key.assign(bytes->begin(), bytes->end());
    }();
    otv1::CreateVerificationRequestRequest create;
    create.set_org_qor(org.id);
    create.set_device_identity_sum(scope.DeviceSum());
    create.set_device_kind(otv1::DEVICE_KIND_COMMAND_LINE);
    if (offer) *create.mutable_ephemeral_reception_keyset() = std::move(*offer);
    auto made = scope.Timed(ctx, [&](auto& c, const Context& t) {
      return c.CreateVerificationRequest(t, create);
    });
    if (!made) return Fail(Wrap(std::move(made).error(), "asking for a verification"));
    OpenRequest request;
    request.id = made->request_id();
    request.link_token = made->link_token();
    request.notified = made->own_device_notified();
    request.created_at = e_.Now();
    request.reception_key = std::move(reception_key);
    scope.EntryOf(org.id).request = std::move(request);
    // The private half exists only in this process until now; without this save a later poll could
    // not open the sealed key.
    QO_TRY(state_.Save(scope));
  }
  v1::TrustRequestResponse out;
  v1::TrustRequestCreated* created = out.mutable_created();
  created->set_org_qor(org.id);
  created->set_org_name(org.name);
  *created->mutable_request() = RequestProto(scope.rec, org.id, *scope.EntryOf(org.id).request);
  // The identity is present here: without one OrgTrust does not report a plain unverified
  // standing, and each of its other results has returned above.
  for (const std::string& w : scope.device.identity->Words()) created->add_words(w);
  created->set_reused(reused);
  return out;
}

// Takes one step: an empty optional means the request is still waiting, an event means it is over.
// The anchor is followed first because that can cut away the key, the bundle and the request the
// later checks look at.
Result<std::optional<v1::TrustRequestResponse>> Ops::AdvanceRequest(
    const Context& ctx, Scope& scope, const std::string& org) {
  using Event = std::optional<v1::TrustRequestResponse>;
  QO_ASSIGN_OR_RETURN(auto served, ServedAnchor(ctx, scope, org));
  Entry& entry = scope.EntryOf(org);
  QO_TRY(FollowAnchor(entry, served, org));
  if (entry.anchor_changed) return Fail(AnchorChanged(org));
  if (scope.device.identity) {
    const std::string sum = scope.DeviceSum();
    // Another flow may have accepted the answer already, as a key or as a
    // bundle: the device is verified either way.
    if (HeldKeyOf(entry, sum) || StoredBundle(entry, sum, scope.rec.user_qor)) {
      return Event(VerifiedEvent(ctx, scope, org, entry));
    }
    if (entry.request) return ReadOwnRequest(ctx, scope, org, entry, served);
  }
  return Event(Gone(false));
}

Result<std::optional<v1::TrustRequestResponse>> Ops::FollowRequestIn(
    const Context& ctx, Scope& scope, const std::string& org) {
  QO_TRY(Orgs(ctx, scope));
  auto event = AdvanceRequest(ctx, scope, org);
  // Saved even when the step failed, since a failure can change the entry too: a changed anchor
  // cuts it to the pin, and a refused answer removes the request. The step's own error is reported
  // ahead of a save error.
  Status saved = state_.Save(scope);
  if (!event) return event;
  if (!saved) return Fail(std::move(saved).error());
  return event;
}

Status Ops::TrustRequest(const Context& ctx, const v1::TrustRequestRequest& req,
                         const SendEvent& send) {
  const v1::TrustOrgSelector* selector = req.has_selector() ? &req.selector() : nullptr;
  std::string org;
  QO_ASSIGN_OR_RETURN(v1::TrustRequestResponse first, OpenRequestOf(ctx, selector, org));
  if (first.has_verified()) return send(first);
  QO_TRY(send(first));
  v1::TrustRequestResponse waiting;
  waiting.mutable_waiting();
  QO_TRY(send(waiting));
  for (;;) {
    // A cancelled wait ends the call with success, and the request stays stored for a later run or
    // the pass at engine start.
    if (!e_.Sleep(ctx, kPollPeriod) || ctx.Done()) return Ok();
    auto event = [&]() -> Result<std::optional<v1::TrustRequestResponse>> {
      QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(selector));
      return FollowRequestIn(ctx, scope, org);
    }();
    if (!event) {
      // This code marks a final refusal, such as a changed anchor or an answer that does not
      // check. Others, such as kUnavailable from FollowAnchor, are logged and tried again after
      // the next sleep.
      if (CodeOf(event.error()) == Code::kFailedPrecondition) {
        return Fail(std::move(event).error());
      }
      e_.log().Debug("reading a verification request failed", {{"error", event.error()}});
      continue;
    }
    if (*event) return send(**event);
  }
}

void Ops::CheckOpenRequests(const Context& ctx) {
  Result<std::vector<account::Record>> all = e_.book().All();
  if (!all) return;
  for (const account::Record& rec : *all) {
    Result<Entries> entries = state_.Read(rec.id);
    if (!entries) continue;
    for (const auto& [org, entry] : *entries) {
      // Once the context is done the remaining entries are passed over without a call.
      if (!entry.request || ctx.Done()) continue;
      // Every request gets its own Scope, and one that fails is logged without stopping the
      // others.
      Result<Scope> scope = state_.Open(rec);
      std::optional<Error> failed;
      if (!scope) {
        failed = std::move(scope).error();
      } else if (auto followed = FollowRequestIn(ctx, *scope, org); !followed) {
        failed = std::move(followed).error();
      }
      if (failed) {
        e_.log().Debug("reading an open verification request at start failed",
                       {{"account_id", rec.id}, {"error", *failed}});
      }
    }
  }
}

}  // namespace qo::engine::trust

namespace qo::engine {

Status Engine::Sleep(const Context& ctx, Duration d) {
  if (opts_.sleep) return opts_.sleep(ctx, d);
  // WaitFor returning true means the context ended before the time was up, which becomes the error
  // that stops the polling loop.
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return Ok();
}

Result<v1::TrustStatusResponse> Engine::TrustStatus(const Context& ctx,
                                                    const v1::TrustStatusRequest& req) {
  return trust::Ops(*this).TrustStatus(ctx, req);
}

Result<v1::TrustAnchorResponse> Engine::TrustAnchor(const Context& ctx,
                                                    const v1::TrustAnchorRequest& req) {
  return trust::Ops(*this).TrustAnchor(ctx, req);
}

Status Engine::TrustRequest(
    const Context& ctx, const v1::TrustRequestRequest& req,
    const std::function<Status(const v1::TrustRequestResponse&)>& send) {
  return trust::Ops(*this).TrustRequest(ctx, req, send);
}

void Engine::CheckOpenRequests(const Context& life) { trust::Ops(*this).CheckOpenRequests(life); }

}  // namespace qo::engine
