// The engine's org trust operations: org selection and anchors, this
// device's standing in an org, and its verification request. Each works on
// its own scope (engine/trust/state.h) and merges back through Save.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/trust/state.h"
#include "svc/orgsvc.h"

namespace qo::engine::trust {

inline constexpr Duration kPollPeriod = std::chrono::seconds(3);

// One listed org.
struct Org {
  std::string id;
  std::string name;
};

// The orgs a --org value names: all for an empty one; else the first whose
// id or id's last segment equals it, else the one whose name equals it
// ignoring case (simple case folding); NotFound otherwise.
Result<std::vector<Org>> PickOrgs(const std::vector<Org>& orgs,
                                  std::string_view selector);
// Exactly one org.
Result<Org> PickOrg(const std::vector<Org>& orgs, std::string_view selector);
// "acme1 (Acme), beta2 (Beta)": each org's last segment and name, sorted.
std::string OrgChoices(const std::vector<Org>& orgs);

// The anchor-changed refusal of an org.
Error AnchorChanged(std::string_view org);

// Simple Unicode case folding, code point by code point.
std::u32string Folded(std::string_view text);

// ---- Verifying other devices (verify.cc) ----

// A prepared verification lives this long; a match counts only once the
// words have shown this long.
inline constexpr Duration kPreparedLife = std::chrono::seconds(600);
inline constexpr Duration kCompareTime = std::chrono::seconds(2);

// The requesting device as read from the service and checked here.
struct RequestDevice {
  std::string identity;  // the bytes of its identity vertex
  std::string sum;       // its identity sum
  std::string user_id;   // named by its checked self-delegation
  std::optional<otv1::EphemeralReceptionKeyset> keyset;
};

// One answer being prepared while the person compares the words.
struct Prepared {
  std::string account_id;
  v1::TrustOrgSelector selector;
  v1::TrustRequestInfo info;
  RequestDevice device;
  Time at{};
};

// The engine's prepared verifications, in memory only, under their own
// mutex (taken only in Put and Take).
class PreparedSet {
 public:
  void Put(const std::string& handle, Prepared prepared);
  // Drops every entry older than kPreparedLife, then removes and returns
  // the handle's entry.
  std::optional<Prepared> Take(const std::string& handle, Time now);

 private:
  std::mutex mu_;
  std::map<std::string, Prepared, std::less<>> by_id_;
};

// A new handle: 16 random bytes as 32 lower-case hexadecimal digits.
std::string NewHandle();

// The words of a device kind and of a request state.
std::string KindWords(int kind);
std::string StateWords(int state);

// The org's members as its member pages list them: user id and e-mail.
using Members = std::vector<std::pair<std::string, std::string>>;
// The member's e-mail when it is non-empty, else the user id.
std::string NameOf(const Members& members, const std::string& user_id);
// The one member whose e-mail equals `email` ignoring case (simple case
// folding); NotFound for none, FailedPrecondition for several.
Result<std::string> UserWithEmail(const Members& members, std::string_view email,
                                  std::string_view org_name);

// The number of steps of a stored bundle.
Result<size_t> BundleLength(const std::string& bundle);
// Whether this device (its entry and sum) can answer the device's request
// in the org.
Status CanAnswer(const Entry& entry, const std::string& own_sum,
                 const RequestDevice& device, const std::string& org);

using SendEvent = std::function<Status(const v1::TrustRequestResponse&)>;

class Ops {
 public:
  explicit Ops(Engine& engine, State::ClientFn client = nullptr)
      : e_(engine), state_(engine, std::move(client)) {}

  Result<v1::TrustStatusResponse> TrustStatus(const Context& ctx,
                                              const v1::TrustStatusRequest& req);
  Result<v1::TrustAnchorResponse> TrustAnchor(const Context& ctx,
                                              const v1::TrustAnchorRequest& req);
  Status TrustRequest(const Context& ctx, const v1::TrustRequestRequest& req,
                      const SendEvent& send);
  void CheckOpenRequests(const Context& ctx);

  Result<v1::ListTrustRequestsResponse> ListTrustRequests(
      const Context& ctx, const v1::ListTrustRequestsRequest& req);
  Result<v1::GetTrustRequestResponse> GetTrustRequest(
      const Context& ctx, const v1::GetTrustRequestRequest& req);
  Result<v1::PrepareVerificationResponse> PrepareVerification(
      const Context& ctx, const v1::PrepareVerificationRequest& req);
  Result<v1::SubmitVerificationResponse> SubmitVerification(
      const Context& ctx, const v1::SubmitVerificationRequest& req);
  Result<v1::ListTrustDevicesResponse> ListTrustDevices(
      const Context& ctx, const v1::ListTrustDevicesRequest& req);

  // The parts other flows and tests use.
  Result<std::vector<Org>> Orgs(const Context& ctx, Scope& scope);
  Result<std::optional<hksv1::HybridKeySetWithDetachedKeys>> ServedAnchor(
      const Context& ctx, Scope& scope, const std::string& org);
  Status FollowAnchor(Entry& entry,
                      const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                      const std::string& org);
  Status Repin(Scope& scope, const std::string& org,
               const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
               const std::string& served_sum, const std::string& expected_sum);
  Result<v1::OrgTrust> OrgTrust(const Context& ctx, Scope& scope, const Org& org,
                                bool register_device);
  Result<std::optional<v1::TrustRequestResponse>> ReadOwnRequest(
      const Context& ctx, Scope& scope, const std::string& org, Entry& entry,
      const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served);
  Result<std::optional<v1::TrustRequestResponse>> FollowRequestIn(
      const Context& ctx, Scope& scope, const std::string& org);

  // This device's entry for the org when it is verified there.
  Result<Entry> VerifiedHere(const Context& ctx, Scope& scope, const Org& org);
  // Whether the service's bundle of the device verifies against the anchor
  // for the user.
  Result<bool> CheckDevice(const Context& ctx, Scope& scope, const std::string& org,
                           const hksv1::HybridKeySetWithDetachedKeys& anchor,
                           const std::string& sum, const std::string& user);

  State& state() { return state_; }

 private:
  Result<Org> OneOrg(const Context& ctx, Scope& scope, std::string_view selector);
  Members MembersOf(const Context& ctx, Scope& scope, const std::string& org);
  Result<otv1::GetVerificationRequestRequest> LookupByID(const Context& ctx, Scope& scope,
                                                         std::string_view selector,
                                                         const std::string& id);
  struct ReadRequest {
    v1::TrustRequestInfo info;
    RequestDevice device;
  };
  Result<ReadRequest> RequestInfo(const Context& ctx, Scope& scope,
                                  const otv1::GetVerificationRequestRequest& lookup);
  Status SignAnswer(Scope& scope, const Entry* entry, const Prepared& prepared,
                    otv1::SubmitVerificationRequest& answer);
  Result<::quellora::delegationgraph::v1::DelegationEdge> SignVerification(
      Scope& scope, const Prepared& prepared);
  Status PinServed(const Context& ctx, Scope& scope, const std::string& org,
                   Entry& entry);
  void VerifiedProto(const Context& ctx, Scope& scope, const std::string& org,
                     v1::OrgTrust& out, const Entry& entry, bool already);
  std::string PersonName(const Context& ctx, Scope& scope, const std::string& org,
                         const std::string& user);
  // Whether the served bundle was accepted into the entry (just verified).
  Result<bool> ProbeBundle(const Context& ctx, Scope& scope, const std::string& org,
                           Entry& entry,
                           const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served);
  Status AcceptBundle(Entry& entry,
                      const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                      const otv1::VerificationBundle& bundle, const std::string& sum,
                      const std::string& user);
  Status AcceptSealedKey(Entry& entry, const std::string& org,
                         const hksv1::IesCiphertext& sealed, const std::string& sum);
  Status AcceptAnswer(Scope& scope, const std::string& org, Entry& entry,
                      const std::optional<hksv1::HybridKeySetWithDetachedKeys>& served,
                      const otv1::GetVerificationRequestResponse& answer);
  v1::TrustRequestResponse VerifiedEvent(const Context& ctx, Scope& scope,
                                         const std::string& org, const Entry& entry);
  std::string RequestLink(const account::Record& rec, const std::string& org,
                          const std::string& token) const;
  v1::OpenTrustRequest RequestProto(const account::Record& rec,
                                    const std::string& org,
                                    const OpenRequest& request) const;
  Result<v1::TrustRequestResponse> OpenRequestOf(const Context& ctx,
                                                 const v1::TrustOrgSelector* selector,
                                                 std::string& org_out);
  Result<std::optional<v1::TrustRequestResponse>> AdvanceRequest(
      const Context& ctx, Scope& scope, const std::string& org);

  Engine& e_;
  State state_;
};

// Whether the entry's stored bundle still counts for this device and user,
// and the held key's pair (anchor, key) when it still counts.
std::optional<otv1::VerificationBundle> StoredBundle(const Entry& entry,
                                                     const std::string& sum,
                                                     const std::string& user);
struct HeldKey {
  hksv1::HybridKeySetWithDetachedKeys anchor;
  hksv1::HybridKeySetWithDetachedKeys key;
};
std::optional<HeldKey> HeldKeyOf(const Entry& entry, const std::string& sum);
// The six words of an identity sum (none for a short sum), and of a pinned
// anchor's sum (none when it does not read).
std::vector<std::string> WordsOf(const std::string& sum);
std::vector<std::string> AnchorWords(const std::string& pinned);
google::protobuf::Timestamp Stamp(Time t);

// The decoded pinned anchor, or none (no pin, changed, bad bytes).
std::optional<hksv1::HybridKeySetWithDetachedKeys> PinnedAnchor(const Entry* entry);

}  // namespace qo::engine::trust
