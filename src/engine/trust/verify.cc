// Verifying other devices: the org's open requests, one request read and
// checked, the answer prepared under a random handle while the person
// compares six words, the signed answer (with the org trust key sealed to
// the requester when it asked for it), and a person's devices with their
// standing.
#include <algorithm>
#include <array>
#include <set>

#include "base/hex.h"
#include "crypto/random.h"
#include "engine/trust/trust.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/reception.h"
#include "keys/orgtrust/sealed_key.h"
#include "keys/orgtrust/verification.h"
#include "rpc/error.h"
#include "signin/devicekey/stores.h"
#include "vault/people.h"

namespace qo::engine::trust {
namespace {

using hybridkeyset::View;
namespace dgv1 = ::quellora::delegationgraph::v1;

crypto::Bytes BytesOf(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

Error Refused(std::string text) {
  return Error::Rpc(Code::kFailedPrecondition, std::move(text));
}

const v1::TrustOrgSelector* SelectorOf(bool has, const v1::TrustOrgSelector& selector) {
  return has ? &selector : nullptr;
}

}  // namespace

// ---- Prepared verifications ----

void PreparedSet::Put(const std::string& handle, Prepared prepared) {
  std::lock_guard lock(mu_);
  by_id_.insert_or_assign(handle, std::move(prepared));
}

std::optional<Prepared> PreparedSet::Take(const std::string& handle, Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(by_id_, [&](const auto& kv) { return now - kv.second.at > kPreparedLife; });
  auto it = by_id_.find(handle);
  if (it == by_id_.end()) return std::nullopt;
  Prepared out = std::move(it->second);
  by_id_.erase(it);
  return out;
}

std::string NewHandle() {
  std::array<uint8_t, 16> bytes;
  crypto::SystemRandom().Fill(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- Words and names ----

std::string KindWords(int kind) {
  switch (kind) {
    case otv1::DEVICE_KIND_MOBILE_APP: return "Mobile app";
    case otv1::DEVICE_KIND_BROWSER_EXTENSION: return "Browser extension";
    case otv1::DEVICE_KIND_WEB_BROWSER: return "Web browser";
    case otv1::DEVICE_KIND_COMMAND_LINE: return "Quellora CLI";
    default: return "Unknown device";
  }
}

std::string StateWords(int state) {
  switch (state) {
    case otv1::VERIFICATION_REQUEST_STATE_VERIFIED: return "verified";
    case otv1::VERIFICATION_REQUEST_STATE_REJECTED: return "mismatch";
    case otv1::VERIFICATION_REQUEST_STATE_CLOSED: return "closed";
    default: return "pending";
  }
}

std::string NameOf(const Members& members, const std::string& user_id) {
  for (const auto& [id, email] : members) {
    if (id == user_id && !email.empty()) return email;
  }
  return user_id;
}

Result<std::string> UserWithEmail(const Members& members, std::string_view email,
                                  std::string_view org_name) {
  // Members only, never groups: a group named like an e-mail is no person.
  const std::u32string wanted = Folded(email);
  std::set<std::string> found;
  for (const auto& [id, member_email] : members) {
    if (!id.empty() && Folded(member_email) == wanted) found.insert(id);
  }
  if (found.empty()) {
    return Fail(Error::Rpc(Code::kNotFound,
                           fmt::format("no member of {} has the email {}", org_name, email)));
  }
  if (found.size() > 1) {
    return Fail(Refused(
        fmt::format("{} members of {} have the email {}", found.size(), org_name, email)));
  }
  return *found.begin();
}

// ---- Whether this device can answer ----

Result<size_t> BundleLength(const std::string& bundle) {
  Result<otv1::VerificationBundle> parsed = orgtrust::ParseBundle(View(bundle));
  if (!parsed) return Fail(Wrap(std::move(parsed).error(), "reading this device's bundle"));
  return static_cast<size_t>(parsed->steps_size());
}

Status CanAnswer(const Entry& entry, const std::string& own_sum, const RequestDevice& device,
                 const std::string& org) {
  const bool holds_key = HeldKeyOf(entry, own_sum).has_value();
  if (device.keyset) {
    if (!holds_key) {
      return Fail(Refused(
          "this request asks for the org trust key, which this device does not hold, so it "
          "can't verify: run qo trust request first"));
    }
    Result<crypto::Bytes> checked =
        orgtrust::CheckEphemeralReceptionKeyset(View(device.identity), &*device.keyset, org);
    if (!checked) {
      return Fail(Error::Rpc(
          Code::kFailedPrecondition,
          Wrap(std::move(checked).error(),
               "the requesting device signed no ephemeral reception keyset for this org, so "
               "qo can't send it the org trust key")));
    }
    return Ok();
  }
  if (!holds_key) {
    // The requester's bundle will be this device's plus one step.
    Result<size_t> steps = BundleLength(entry.bundle);
    if (!steps || *steps >= orgtrust::kMaxBundleSteps) {
      return Fail(Refused(
          "this device's chain of verifications is full, so it can't verify another device"));
    }
  }
  return Ok();
}

// ---- Scope steps ----

Result<Org> Ops::OneOrg(const Context& ctx, Scope& scope, std::string_view selector) {
  QO_ASSIGN_OR_RETURN(std::vector<Org> orgs, Orgs(ctx, scope));
  return PickOrg(orgs, selector);
}

Members Ops::MembersOf(const Context& ctx, Scope& scope, const std::string& org) {
  people::Directory directory = people::NewDirectory(scope.client.http, scope.rec.server_url);
  Result<Members> members = directory.Members(ctx, org);
  if (!members) {
    e_.log().Debug("org trust: no member names", {{"org", org}, {"error", members.error()}});
    return {};
  }
  return std::move(*members);
}

Result<Entry> Ops::VerifiedHere(const Context& ctx, Scope& scope, const Org& org) {
  QO_ASSIGN_OR_RETURN(v1::OrgTrust standing, OrgTrust(ctx, scope, org, false));
  if (standing.has_unverified() && standing.unverified().anchor_changed()) {
    return Fail(AnchorChanged(org.id));
  }
  if (standing.has_verified()) return scope.EntryOf(org.id);
  return Fail(Refused("only a verified device can answer requests: run qo trust request first"));
}

Result<otv1::GetVerificationRequestRequest> Ops::LookupByID(const Context& ctx, Scope& scope,
                                                            std::string_view selector,
                                                            const std::string& id) {
  // The listing fills the scope's names, which tell the account's orgs.
  QO_ASSIGN_OR_RETURN(std::vector<Org> orgs, Orgs(ctx, scope));
  otv1::GetVerificationRequestRequest lookup;
  if (!selector.empty()) {
    QO_ASSIGN_OR_RETURN(Org org, PickOrg(orgs, selector));
    lookup.set_org_qor(org.id);
  }
  lookup.set_request_id(id);
  return lookup;
}

Result<Ops::ReadRequest> Ops::RequestInfo(const Context& ctx, Scope& scope,
                                          const otv1::GetVerificationRequestRequest& lookup) {
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.GetVerificationRequest(t, lookup);
  });
  if (!got) return Fail(Wrap(std::move(got).error(), "reading the request"));
  if (!lookup.org_qor().empty() && got->org_qor() != lookup.org_qor()) {
    return Fail(Refused(fmt::format(
        "the server answered with a request of another org than {}, so qo refuses it",
        scope.OrgName(lookup.org_qor()))));
  }
  if (!scope.names.contains(got->org_qor())) {
    return Fail(Error::Rpc(Code::kNotFound, "the request belongs to an org of another account"));
  }
  Result<orgtrust::CheckedIdentity> checked =
      orgtrust::CheckDeviceIdentity(got->has_device() ? &got->device() : nullptr);
  if (!checked) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           Wrap(std::move(checked).error(),
                                "the requesting device's identity does not check")));
  }
  // The person shown is the one the requester's own signed self-delegation
  // names, never a name the service supplies.
  ReadRequest out;
  v1::TrustRequestInfo& info = out.info;
  info.set_id(got->request_id());
  if (!checked->user_id.empty()) {
    info.set_person(NameOf(MembersOf(ctx, scope, got->org_qor()), checked->user_id));
  }
  info.set_device_kind(KindWords(got->device_kind()));
  if (got->has_created_at()) *info.mutable_created_at() = got->created_at();
  info.set_state(StateWords(got->state()));
  info.set_org_qor(got->org_qor());
  info.set_org_name(scope.OrgName(got->org_qor()));
  info.set_no_person(checked->user_id.empty());
  out.device.identity = got->device().identity();
  out.device.sum.assign(checked->sum.begin(), checked->sum.end());
  out.device.user_id = checked->user_id;
  if (got->has_ephemeral_reception_keyset()) {
    out.device.keyset = got->ephemeral_reception_keyset();
  }
  return out;
}

Result<bool> Ops::CheckDevice(const Context& ctx, Scope& scope, const std::string& org,
                              const hksv1::HybridKeySetWithDetachedKeys& anchor,
                              const std::string& sum, const std::string& user) {
  otv1::GetVerificationBundleRequest req;
  req.set_org_qor(org);
  req.set_device_identity_sum(sum);
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.GetVerificationBundle(t, req);
  });
  if (!got) return Fail(Wrap(std::move(got).error(), "reading a device's bundle"));
  if (!got->has_bundle()) return false;
  Result<orgtrust::Standing> standing =
      orgtrust::Verify(anchor, orgtrust::StepsFromBundle(got->bundle()), View(sum));
  return standing && standing->user_id == user;
}

// ---- Signing the answer ----

Result<dgv1::DelegationEdge> Ops::SignVerification(Scope& scope, const Prepared& prepared) {
  const devicekey::Identity& identity = *scope.device.identity;
  QO_ASSIGN_OR_RETURN(std::shared_ptr<hwkey::Adapter> store,
                      e_.Keys().Named(identity.adapter(), devicekey::kIdentityPrefix));
  Result<devicekey::DeviceSigner> signer = identity.Signer(*store);
  if (!signer) return Fail(Wrap(std::move(signer).error(), "loading the device key"));
  const std::string own_sum = scope.DeviceSum();
  Result<dgv1::DelegationEdge> edge = orgtrust::BuildDeviceVerification(
      signer->signer, View(own_sum),
      orgtrust::Claims{BytesOf(prepared.device.sum), prepared.device.user_id}, e_.Now());
  if (signer->key) (void)signer->key->Close();
  if (!edge) return Fail(Wrap(std::move(edge).error(), "signing the verification"));
  return std::move(*edge);
}

Status Ops::SignAnswer(Scope& scope, const Entry* entry, const Prepared& prepared,
                       otv1::SubmitVerificationRequest& answer) {
  if (!scope.device.identity) return Fail(Refused("this account has no device key on this computer"));
  const RequestDevice& device = prepared.device;
  std::optional<HeldKey> held = entry ? HeldKeyOf(*entry, scope.DeviceSum()) : std::nullopt;
  if (device.keyset && !held) {
    return Fail(Refused(
        "this device no longer holds the org trust key, so it can't verify: run qo trust "
        "status"));
  }
  if (!held) {
    QO_ASSIGN_OR_RETURN(*answer.mutable_verification(), SignVerification(scope, prepared));
    return Ok();
  }
  Result<dgv1::DelegationEdge> edge = orgtrust::BuildOrgTrustVerification(
      held->anchor, held->key, orgtrust::Claims{BytesOf(device.sum), device.user_id}, e_.Now());
  if (!edge) return Fail(Wrap(std::move(edge).error(), "signing the verification"));
  if (!device.keyset) {
    *answer.mutable_verification() = std::move(*edge);
    return Ok();
  }
  Result<hksv1::IesCiphertext> sealed =
      orgtrust::SealKey(View(device.identity), &*device.keyset, held->anchor, held->key,
                        prepared.info.org_qor(), prepared.info.id());
  if (!sealed) return Fail(Wrap(std::move(sealed).error(), "sealing the org trust key"));
  otv1::VerificationAnswer* verified = answer.mutable_verified();
  *verified->mutable_verification() = std::move(*edge);
  *verified->mutable_sealed_key() = std::move(*sealed);
  return Ok();
}

// ---- The procedures ----

Result<v1::ListTrustRequestsResponse> Ops::ListTrustRequests(
    const Context& ctx, const v1::ListTrustRequestsRequest& req) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(SelectorOf(req.has_selector(), req.selector())));
  QO_ASSIGN_OR_RETURN(Org org, OneOrg(ctx, scope, req.selector().org()));
  QO_TRY(VerifiedHere(ctx, scope, org));
  QO_TRY(state_.Save(scope));
  otv1::ListVerificationRequestsRequest list;
  list.set_org_qor(org.id);
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.ListVerificationRequests(t, list);
  });
  if (!got) return Fail(Wrap(std::move(got).error(), "listing the requests"));
  const Members members = MembersOf(ctx, scope, org.id);
  v1::ListTrustRequestsResponse out;
  out.set_org_qor(org.id);
  out.set_org_name(org.name);
  for (const otv1::PendingVerificationRequest& r : got->requests()) {
    v1::TrustRequestInfo* info = out.add_requests();
    info->set_id(r.request_id());
    if (!r.user_id().empty()) info->set_person(NameOf(members, r.user_id()));
    info->set_device_kind(KindWords(r.device_kind()));
    if (r.has_created_at()) *info->mutable_created_at() = r.created_at();
    info->set_state("pending");
    info->set_org_qor(org.id);
    info->set_org_name(org.name);
    info->set_no_person(r.user_id().empty());
  }
  return out;
}

Result<v1::GetTrustRequestResponse> Ops::GetTrustRequest(const Context& ctx,
                                                         const v1::GetTrustRequestRequest& req) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(SelectorOf(req.has_selector(), req.selector())));
  QO_ASSIGN_OR_RETURN(auto lookup, LookupByID(ctx, scope, req.selector().org(), req.id()));
  QO_ASSIGN_OR_RETURN(ReadRequest read, RequestInfo(ctx, scope, lookup));
  v1::GetTrustRequestResponse out;
  *out.mutable_request() = std::move(read.info);
  return out;
}

Result<v1::PrepareVerificationResponse> Ops::PrepareVerification(
    const Context& ctx, const v1::PrepareVerificationRequest& req) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(SelectorOf(req.has_selector(), req.selector())));
  otv1::GetVerificationRequestRequest lookup;
  if (req.lookup_case() == v1::PrepareVerificationRequest::kLinkToken &&
      !req.link_token().empty()) {
    QO_ASSIGN_OR_RETURN(Org org, OneOrg(ctx, scope, req.selector().org()));
    lookup.set_org_qor(org.id);
    lookup.set_link_token(req.link_token());
  } else {
    QO_ASSIGN_OR_RETURN(lookup, LookupByID(ctx, scope, req.selector().org(), req.request_id()));
  }
  QO_ASSIGN_OR_RETURN(ReadRequest read, RequestInfo(ctx, scope, lookup));
  if (read.info.state() != "pending") {
    return Fail(Refused(fmt::format("the request is {}, so it needs no answer", read.info.state())));
  }
  // Looking at a request changes nothing of this device's own bundles, even
  // when the request offers a reception key set.
  const Org org{read.info.org_qor(), read.info.org_name()};
  Result<Entry> entry = VerifiedHere(ctx, scope, org);
  Status saved = state_.Save(scope);
  if (!entry) return Fail(std::move(entry).error());
  if (!saved) return Fail(std::move(saved).error());
  const std::string own_sum = scope.DeviceSum();
  QO_TRY(CanAnswer(*entry, own_sum, read.device, org.id));
  if (read.device.sum == own_sum) return Fail(Refused("a device can't verify itself"));

  const std::string handle = NewHandle();
  v1::PrepareVerificationResponse out;
  *out.mutable_request() = read.info;
  for (const std::string& w : WordsOf(read.device.sum)) out.add_words(w);
  out.set_handle(handle);
  e_.Prepared().Put(handle, Prepared{scope.rec.id, req.selector(), std::move(read.info),
                                     std::move(read.device), e_.Now()});
  return out;
}

Result<v1::SubmitVerificationResponse> Ops::SubmitVerification(
    const Context& ctx, const v1::SubmitVerificationRequest& req) {
  const Time now = e_.Now();
  std::optional<Prepared> prepared = e_.Prepared().Take(req.handle(), now);
  if (!prepared) {
    return Fail(Error::Rpc(Code::kNotFound,
                           "no such prepared verification: run qo trust verify again"));
  }
  if (req.match() && now - prepared->at < kCompareTime) {
    e_.Prepared().Put(req.handle(), std::move(*prepared));
    return Fail(Refused("a match counts only once the words have shown for 2 seconds"));
  }
  // From here on the entry is consumed, whatever happens next.
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(&prepared->selector));
  if (scope.rec.id != prepared->account_id) {
    return Fail(Refused("the account changed since the request was read"));
  }
  otv1::SubmitVerificationRequest answer;
  answer.set_org_qor(prepared->info.org_qor());
  answer.set_request_id(prepared->info.id());
  if (req.match()) {
    // Up to 600 s passed since the prepare: the anchor may have changed or
    // this device's verification gone, so its standing is checked again.
    const Org org{prepared->info.org_qor(), prepared->info.org_name()};
    Result<Entry> entry = VerifiedHere(ctx, scope, org);
    Status can = entry ? CanAnswer(*entry, scope.DeviceSum(), prepared->device, org.id)
                       : Status(Ok());
    Status saved = state_.Save(scope);
    if (!entry) return Fail(std::move(entry).error());
    QO_TRY(can);
    QO_TRY(saved);
    QO_TRY(SignAnswer(scope, &*entry, *prepared, answer));
  } else {
    answer.mutable_mismatch();
  }
  auto sent = scope.Timed(ctx, [&](auto& c, const Context& t) {
    return c.SubmitVerification(t, answer);
  });
  if (!sent) return Fail(Wrap(std::move(sent).error(), "sending the answer"));
  v1::SubmitVerificationResponse out;
  *out.mutable_request() = std::move(prepared->info);
  out.mutable_request()->set_state(req.match() ? "verified" : "mismatch");
  return out;
}

Result<v1::ListTrustDevicesResponse> Ops::ListTrustDevices(
    const Context& ctx, const v1::ListTrustDevicesRequest& req) {
  QO_ASSIGN_OR_RETURN(Scope scope, state_.Open(SelectorOf(req.has_selector(), req.selector())));
  QO_ASSIGN_OR_RETURN(Org org, OneOrg(ctx, scope, req.selector().org()));
  const Members members = MembersOf(ctx, scope, org.id);
  std::string user = scope.rec.user_qor;
  if (!req.user().empty()) {
    QO_ASSIGN_OR_RETURN(user, UserWithEmail(members, req.user(), org.name));
  }

  otv1::ListDevicesRequest list;
  list.set_org_qor(org.id);
  list.set_user_id(user);
  auto got = scope.Timed(ctx, [&](auto& c, const Context& t) { return c.ListDevices(t, list); });
  if (!got) return Fail(Wrap(std::move(got).error(), "listing the devices"));

  auto found = scope.entries.find(org.id);
  const Entry* stored = found == scope.entries.end() ? nullptr : &found->second;
  const std::optional<hksv1::HybridKeySetWithDetachedKeys> anchor = PinnedAnchor(stored);
  v1::ListTrustDevicesResponse out;
  out.set_org_qor(org.id);
  out.set_org_name(org.name);
  out.set_person(NameOf(members, user));
  out.set_anchor_changed(stored && stored->anchor_changed);
  out.set_no_pin(!stored || stored->anchor.empty());

  const bool own_user = user == scope.rec.user_qor;
  const std::string own_sum = scope.DeviceSum();
  bool own_only = false;
  for (const otv1::Device& d : got->devices()) {
    v1::TrustDevice* device = out.add_devices();
    for (const std::string& w : WordsOf(d.device_identity_sum())) device->add_words(w);
    if (d.has_registered_at()) *device->mutable_registered_at() = d.registered_at();
    const bool this_device = !own_sum.empty() && d.device_identity_sum() == own_sum;
    device->set_this_device(this_device);
    device->set_checked(anchor.has_value());
    if (this_device && own_user && stored && HeldKeyOf(*stored, own_sum)) {
      device->set_verified(true);
    } else if (anchor && !own_only) {
      Result<bool> verified =
          CheckDevice(ctx, scope, org.id, *anchor, d.device_identity_sum(), user);
      if (!verified) {
        e_.log().Debug("org trust: a device's bundle was not read", {{"error", verified.error()}});
        device->set_checked(false);
        own_only = CodeOf(verified.error()) == Code::kUnimplemented;
      } else {
        device->set_verified(*verified);
      }
    }
  }
  if (own_only) {
    out.set_own_device_only(true);
    for (v1::TrustDevice& device : *out.mutable_devices()) {
      device.set_checked(device.this_device() && own_user);
    }
  }
  return out;
}

}  // namespace qo::engine::trust

namespace qo::engine {

trust::PreparedSet& Engine::Prepared() {
  std::lock_guard lock(mu_);
  if (!prepared_) prepared_ = std::make_shared<trust::PreparedSet>();
  return *prepared_;
}

Result<v1::ListTrustRequestsResponse> Engine::ListTrustRequests(
    const Context& ctx, const v1::ListTrustRequestsRequest& req) {
  return trust::Ops(*this).ListTrustRequests(ctx, req);
}

Result<v1::GetTrustRequestResponse> Engine::GetTrustRequest(
    const Context& ctx, const v1::GetTrustRequestRequest& req) {
  return trust::Ops(*this).GetTrustRequest(ctx, req);
}

Result<v1::PrepareVerificationResponse> Engine::PrepareVerification(
    const Context& ctx, const v1::PrepareVerificationRequest& req) {
  return trust::Ops(*this).PrepareVerification(ctx, req);
}

Result<v1::SubmitVerificationResponse> Engine::SubmitVerification(
    const Context& ctx, const v1::SubmitVerificationRequest& req) {
  return trust::Ops(*this).SubmitVerification(ctx, req);
}

Result<v1::ListTrustDevicesResponse> Engine::ListTrustDevices(
    const Context& ctx, const v1::ListTrustDevicesRequest& req) {
  return trust::Ops(*this).ListTrustDevices(ctx, req);
}

}  // namespace qo::engine
