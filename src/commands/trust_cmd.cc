// qo trust status, request and anchor: this device's standing in the orgs
// of an account, its verification request, and the org's trust anchor; and
// qo trust requests, verify and devices, with which a verified device
// verifies others and lists a person's devices.
#include <time.h>

#include <cctype>

#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "commands/runs.h"
#include "commands/table.h"
#include "commands/trust.h"
#include "daemon/backend.h"
#include "frame/http.h"
#include "frame/root.h"
#include "frame/termtext.h"
#include "rpc/error.h"
#include "vault/qorid.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using termtext::Fprintf;
using Args = std::span<const std::string>;

// The daemon's own refusal reaches the person as the daemon said it; a call
// that failed on the way keeps "calling the qo daemon".
Error DaemonAnswer(Error error) { return daemon::ServerAnswer(std::move(error)); }

template <typename Resp, typename Req>
Result<Resp> CallDaemon(Invocation& inv, daemon::Client& client, std::string_view name,
                        const Req& req) {
  Result<Resp> got = client.API().Call<Resp>(inv.ctx, name, req);
  if (!got) return Fail(DaemonAnswer(std::move(got).error()));
  return got;
}

// Writes nowhere (the stream's lines under --output json).
class Nowhere : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

Time TimeOf(const google::protobuf::Timestamp& ts) {
  return TimeOfUnix(ts.seconds(), ts.nanos()).value_or(Time{});
}

std::string JSONTime(const google::protobuf::Timestamp& ts) {
  return FormatUnixRFC3339(ts.seconds(), ts.nanos()).value_or("1970-01-01T00:00:00Z");
}

// "Jan 2, 2006" in local time.
std::string DateOf(const google::protobuf::Timestamp& ts) {
  time_t seconds = static_cast<time_t>(ts.seconds());
  struct tm local{};
  localtime_r(&seconds, &local);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {}, {}", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

Json Words(const google::protobuf::RepeatedPtrField<std::string>& words) {
  Json out = Json::array();
  for (const std::string& w : words) out.push_back(w);
  return out;
}

std::vector<std::string> WordList(const Json& words) {
  std::vector<std::string> out;
  if (words.is_array()) {
    for (const Json& w : words) out.push_back(w.get<std::string>());
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

Json TrustRequestJSON(const v1::OpenTrustRequest& r) {
  Json out = Json::object();
  out["id"] = r.id();
  if (!r.link().empty()) out["link"] = r.link();
  out["own_device_notified"] = r.own_device_notified();
  out["created_at"] = JSONTime(r.created_at());
  return out;
}

Json OrgTrustJSON(const v1::OrgTrust& o) {
  Json out = Json::object();
  out["org"] = o.org_qor();
  out["org_name"] = o.org_name();
  std::string standing = "unverified";
  if (!o.error().empty()) {
    standing = "error";
  } else if (o.has_no_org_trust()) {
    standing = "no_org_trust";
  } else if (o.has_verified()) {
    standing = "verified";
  }
  out["standing"] = standing;
  if (standing == "verified") {
    const v1::TrustVerified& v = o.verified();
    if (!v.verifier().empty()) out["verifier"] = v.verifier();
    if (v.holds_org_trust_key()) out["holds_org_trust_key"] = true;
    out["since"] = JSONTime(v.since());
  }
  if (o.has_unverified()) {
    const v1::TrustUnverified& u = o.unverified();
    if (u.anchor_changed()) out["anchor_changed"] = true;
    if (u.no_identity()) out["no_device_key"] = true;
    if (u.has_request()) out["request"] = TrustRequestJSON(u.request());
  }
  if (!o.anchor_words().empty()) out["anchor_words"] = Words(o.anchor_words());
  if (o.has_pinned_at()) out["pinned_at"] = JSONTime(o.pinned_at());
  if (!o.error().empty()) out["error"] = o.error();
  return out;
}

std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? "" : it->get<std::string>();
}
bool Flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Status PrintTrustStatus(Invocation& inv, const Json& status,
                        const v1::TrustStatusResponse& raw) {
  Writer& out = inv.Out();
  const Json& key = status["device_key"];
  if (!Text(key, "store").empty()) {
    QO_TRY(Fprintf(out, "Device key    {}\n", Text(key, "store")));
    QO_TRY(PrintWords(out, "Your words    ", WordList(key.value("words", Json::array()))));
  } else {
    QO_TRY(out.Write("Device key    None\n"));
    QO_TRY(Fprintf(out,
                   "              This computer can't hold a device key ({}). Run qo auth "
                   "login --software-key to use a key in a file.\n",
                   Text(key, "missing")));
  }
  int i = 0;
  for (const Json& org : status["orgs"]) {
    const v1::OrgTrust& o = raw.orgs(i++);
    QO_TRY(Fprintf(out, "{}\n", Text(org, "org_name")));
    if (Text(org, "standing") == "no_org_trust") {
      QO_TRY(out.Write("  No org trust yet.\n"));
      continue;
    }
    QO_TRY(Fprintf(out, "  This device   {}\n", StandingWords(org)));
    if (!o.anchor_words().empty()) {
      std::vector<std::string> words(o.anchor_words().begin(), o.anchor_words().end());
      if (o.has_pinned_at()) {
        QO_TRY(Fprintf(out, "  Anchor        {} (pinned {})\n", Joined(words),
                       DateOf(o.pinned_at())));
      } else {
        QO_TRY(Fprintf(out, "  Anchor        {}\n", Joined(words)));
      }
    }
  }
  return Ok();
}

Status PrintCreated(Writer& out, const v1::TrustRequestCreated& c) {
  QO_TRY(out.Write("Your six words:\n"));
  QO_TRY(PrintWords(out, "  ", std::vector<std::string>(c.words().begin(), c.words().end())));
  if (c.request().own_device_notified()) {
    return out.Write("Your other verified device got the request. Check that it shows these words.\n");
  }
  if (!c.request().link().empty()) {
    return Fprintf(out,
                   "Nobody got the request. Send this link to someone in {} who has a "
                   "verified device, and read them your six words:\n  {}\n",
                   c.org_name(), c.request().link());
  }
  return Fprintf(out,
                 "Nobody got the request. Ask someone in {} who has a verified device to "
                 "verify request {}, and read them your six words.\n",
                 c.org_name(), c.request().id());
}

struct AnchorRecord {
  Json json;
  std::vector<std::string> pinned, served;
  std::optional<google::protobuf::Timestamp> pinned_at;
  std::string team_hex;
  std::string served_sum;
  bool matches = false;
};

Result<AnchorRecord> TrustAnchorOf(Invocation& inv, daemon::Client& client,
                                   const v1::TrustOrgSelector& selector, bool repin,
                                   const std::string& expected) {
  v1::TrustAnchorRequest req;
  *req.mutable_selector() = selector;
  req.set_repin(repin);
  req.set_expected_anchor_sum(expected);
  QO_ASSIGN_OR_RETURN(v1::TrustAnchorResponse got,
                      CallDaemon<v1::TrustAnchorResponse>(inv, client, "TrustAnchor", req));
  AnchorRecord r;
  r.pinned.assign(got.pinned_words().begin(), got.pinned_words().end());
  r.served.assign(got.served_words().begin(), got.served_words().end());
  if (got.has_pinned_at()) r.pinned_at = got.pinned_at();
  r.team_hex = HexEncode(got.org_trust_team_id());
  r.served_sum = got.served_anchor_sum();
  r.matches = !r.served.empty() && r.pinned == r.served;
  Json& j = r.json;
  j = Json::object();
  j["org"] = got.org_qor();
  j["org_name"] = got.org_name();
  if (!r.pinned.empty()) j["pinned_words"] = r.pinned;
  if (r.pinned_at) j["pinned_at"] = JSONTime(*r.pinned_at);
  if (!r.served.empty()) j["served_words"] = r.served;
  j["matches"] = r.matches;
  if (!r.team_hex.empty()) j["org_trust_team_id"] = r.team_hex;
  j["repinned"] = got.repinned();
  return r;
}

Status PrintTrustAnchor(Writer& out, const AnchorRecord& r, bool repinning) {
  QO_TRY(Fprintf(out, "{}\n", Text(r.json, "org_name")));
  if (!r.pinned.empty()) {
    if (r.pinned_at) {
      QO_TRY(Fprintf(out, "  Pinned    {} ({})\n", Joined(r.pinned), DateOf(*r.pinned_at)));
    } else {
      QO_TRY(Fprintf(out, "  Pinned    {}\n", Joined(r.pinned)));
    }
  } else {
    QO_TRY(out.Write("  Pinned    None\n"));
  }
  if (!r.served.empty()) {
    QO_TRY(Fprintf(out, "  Served    {}\n  Team      {}\n", Joined(r.served), r.team_hex));
  } else {
    QO_TRY(out.Write("  Served    None. The org has no org trust yet.\n"));
  }
  if (!r.pinned.empty() && !r.served.empty() && !r.matches && !repinning) {
    QO_TRY(Fprintf(out,
                   "The served anchor is not the pinned one. Compare it with the org trust "
                   "page, then run qo trust anchor --repin --org {}.\n",
                   qorid::LastSegment(Text(r.json, "org"))));
  }
  return Ok();
}

Status CheckExpect(const std::string& expect, const std::vector<std::string>& served) {
  if (TrimSpace(expect).empty()) {
    return Fail(Error::New("--yes needs --expect with the six words of the anchor you compared"));
  }
  std::vector<std::string> words;
  std::string word;
  for (char c : expect) {
    if (c == ' ' || c == '-' || c == ',') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words != served) {
    return Fail(Error::New(
        "the served anchor's words are not the words of --expect, so nothing was pinned"));
  }
  return Ok();
}

bool HasFlag(Invocation& inv, std::string_view name) {
  std::string v = inv.FlagValue(name);
  return v == "true";
}

}  // namespace

Status PrintWords(Writer& out, std::string_view label, const std::vector<std::string>& words) {
  const std::string pad(label.size(), ' ');
  for (size_t i = 0; i < words.size(); ++i) {
    QO_TRY(Fprintf(out, "{}{} {}\n", i == 0 ? std::string(label) : pad, i + 1, words[i]));
  }
  return Ok();
}

Result<v1::TrustOrgSelector> TrustSelector(Invocation& inv) {
  v1::TrustOrgSelector out;
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  out.set_account(inv.account);
  out.set_env(env);
  out.set_org(inv.FlagValue("org"));
  return out;
}

std::string StandingWords(const Json& org) {
  const std::string seg = qorid::LastSegment(Text(org, "org"));
  const std::string standing = Text(org, "standing");
  if (standing == "error") return "Unknown. " + Text(org, "error");
  if (standing == "verified") {
    if (Flag(org, "holds_org_trust_key")) return "Verified. This device holds the org trust key.";
    if (Text(org, "verifier").empty()) return "Verified by an org trust team member";
    return "Verified by " + Text(org, "verifier");
  }
  if (Flag(org, "anchor_changed")) {
    return "Not verified. The org's anchor changed. Run qo trust anchor --repin --org " + seg +
           ", then qo trust request --org " + seg + ".";
  }
  if (Flag(org, "no_device_key")) {
    return "Not verified. This account has no device key on this computer.";
  }
  if (org.contains("request")) {
    return "Not verified. A request waits for a verifier. Run qo trust request --org " + seg +
           " to follow it.";
  }
  return "Not verified. Run qo trust request --org " + seg + ".";
}

namespace {

Result<std::pair<Json, v1::TrustStatusResponse>> StatusCall(
    Invocation& inv, daemon::Client& client, const v1::TrustOrgSelector& selector,
    bool register_device) {
  v1::TrustStatusRequest req;
  *req.mutable_selector() = selector;
  req.set_register_(register_device);
  QO_ASSIGN_OR_RETURN(v1::TrustStatusResponse got,
                      CallDaemon<v1::TrustStatusResponse>(inv, client, "TrustStatus", req));
  Json out = Json::object();
  Json key = Json::object();
  key["store"] = got.device_key().store();
  if (!got.device_key().missing().empty()) key["missing"] = got.device_key().missing();
  if (!got.device_key().words().empty()) key["words"] = Words(got.device_key().words());
  out["device_key"] = std::move(key);
  Json orgs = Json::array();
  for (const v1::OrgTrust& o : got.orgs()) orgs.push_back(OrgTrustJSON(o));
  out["orgs"] = std::move(orgs);
  return std::pair(std::move(out), std::move(got));
}

}  // namespace

Result<Json> TrustStatus(Invocation& inv, daemon::Client& client,
                         const v1::TrustOrgSelector& selector, bool register_device) {
  QO_ASSIGN_OR_RETURN(auto got, StatusCall(inv, client, selector, register_device));
  return std::move(got.first);
}

Result<Json> FollowTrustRequest(Invocation& inv, daemon::Client& client,
                                const v1::TrustOrgSelector& selector, Writer& out) {
  auto [ctx, cancel] = WithCancel(inv.ctx);
  v1::TrustRequestRequest req;
  *req.mutable_selector() = selector;
  Result<rpc::Stream<v1::TrustRequestResponse>> opened =
      client.API().CallStream<v1::TrustRequestResponse>(ctx, "TrustRequest", req);
  if (!opened) {
    cancel();
    return Fail(DaemonAnswer(std::move(opened).error()));
  }
  rpc::Stream<v1::TrustRequestResponse>& stream = *opened;
  auto done = [&](Result<Json> r) {
    stream.Close();
    cancel();
    return r;
  };
  Json outcome = Json::object();
  outcome["org"] = "";
  outcome["org_name"] = "";
  while (stream.Receive()) {
    const v1::TrustRequestResponse& ev = stream.Msg();
    switch (ev.event_case()) {
      case v1::TrustRequestResponse::kCreated: {
        const v1::TrustRequestCreated& c = ev.created();
        outcome["org"] = c.org_qor();
        outcome["org_name"] = c.org_name();
        if (!c.words().empty()) outcome["words"] = Words(c.words());
        if (c.has_request()) outcome["request"] = TrustRequestJSON(c.request());
        outcome["state"] = "waiting";
        Status printed = PrintCreated(out, c);
        if (!printed) return done(Fail(std::move(printed).error()));
        if (inv.no_wait) return done(outcome);
        break;
      }
      case v1::TrustRequestResponse::kWaiting:
        (void)out.Write("Waiting for the verification. Ctrl-C stops waiting, and the request stays open.\n");
        break;
      case v1::TrustRequestResponse::kVerified: {
        const v1::TrustVerified& v = ev.verified();
        outcome["org"] = v.org_qor();
        outcome["org_name"] = v.org_name();
        if (v.already()) {
          outcome["state"] = "already_verified";
          (void)Fprintf(out, "This device is already verified in {}.\n", v.org_name());
        } else {
          outcome["state"] = "verified";
          (void)Fprintf(out, "This device is verified in {}.\n", v.org_name());
        }
        if (!v.verifier().empty()) outcome["verifier"] = v.verifier();
        return done(outcome);
      }
      case v1::TrustRequestResponse::kMismatch:
        outcome["state"] = "mismatch";
        (void)out.Write(
            "The verifier said the words don't match, so the request is closed. Run qo trust "
            "request to open a new one.\n");
        return done(outcome);
      case v1::TrustRequestResponse::kGone:
        if (ev.gone().expired()) {
          outcome["state"] = "expired";
          (void)out.Write("The request expired. Run qo trust request to open a new one.\n");
        } else {
          outcome["state"] = "closed";
          (void)out.Write("A newer request of this device closed this one.\n");
        }
        return done(outcome);
      default:
        break;
    }
  }
  if (stream.Err()) {
    Error ended = *stream.Err();
    const rpc::ErrorInfo* info = rpc::Info(ended);
    return done(Fail(info && info->from_server ? ended : daemon::WrapCallError(ended)));
  }
  return done(Fail(Error::New("the daemon ended the verification request unexpectedly")));
}

Status RunTrustStatus(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(auto got, StatusCall(inv, *client, selector, false));
  const auto& [status, raw] = got;
  if (inv.json) {
    QO_TRY(inv.PrintJSON(status));
  } else {
    QO_TRY(PrintTrustStatus(inv, status, raw));
  }
  for (const Json& org : status["orgs"]) {
    std::string s = Text(org, "standing");
    if (s != "verified" && s != "no_org_trust") return Fail(Error::From(frame::kErrUnverified));
  }
  return Ok();
}

Status RunTrustRequest(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  Nowhere nowhere;
  QO_ASSIGN_OR_RETURN(Json outcome, FollowTrustRequest(inv, *client, selector,
                                                       inv.json ? static_cast<Writer&>(nowhere)
                                                                : inv.Out()));
  if (inv.json) QO_TRY(inv.PrintJSON(outcome));
  const std::string state = Text(outcome, "state");
  if (state == "waiting") return Fail(Error::From(frame::kErrPending));
  if (state == "verified" || state == "already_verified") return Ok();
  return Fail(Error::From(frame::kErrUnverified));
}

Status RunTrustAnchor(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  const bool repin = HasFlag(inv, "repin");
  const bool yes = HasFlag(inv, "yes");
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(AnchorRecord first, TrustAnchorOf(inv, *client, selector, false, ""));
  if (repin && !first.served.empty() && !first.matches) {
    if (!inv.json) {
      QO_TRY(PrintTrustAnchor(inv.Out(), first, true));
      QO_TRY(inv.Out().Write("Compare the served anchor with the org trust page in the web app.\n"));
    }
    if (yes) {
      QO_TRY(CheckExpect(inv.FlagValue("expect"), first.served));
    } else {
      if (inv.json || !inv.sys->terminal || !inv.sys->terminal()) {
        return Fail(Error::New("repin in a terminal, or pass --yes after you compared the anchor"));
      }
      QO_ASSIGN_OR_RETURN(bool pin, inv.Confirm("Pin the new anchor? Type yes or no:"));
      if (!pin) {
        QO_TRY(inv.Out().Write("qo kept the pinned anchor.\n"));
        return Fail(Error::From(frame::kErrUnverified));
      }
    }
    QO_ASSIGN_OR_RETURN(AnchorRecord second,
                        TrustAnchorOf(inv, *client, selector, true, first.served_sum));
    if (inv.json) return inv.PrintJSON(second.json);
    return Fprintf(inv.Out(),
                   "qo pinned the anchor {}. Run qo trust request --org {} to verify this "
                   "device again.\n",
                   Joined(second.pinned), qorid::LastSegment(Text(second.json, "org")));
  }
  if (inv.json) return inv.PrintJSON(first.json);
  QO_TRY(PrintTrustAnchor(inv.Out(), first, false));
  if (repin && first.matches) {
    QO_TRY(inv.Out().Write("The served anchor is the pinned one. Nothing to repin.\n"));
  }
  return Ok();
}

std::string AgeWords(Time now, Time then) {
  const Duration age = now - then;
  if (age < std::chrono::minutes(1)) return "just now";
  auto ago = [](int64_t n, std::string_view unit) {
    return n == 1 ? fmt::format("1 {} ago", unit) : fmt::format("{} {}s ago", n, unit);
  };
  if (age < std::chrono::hours(1)) {
    return ago(std::chrono::duration_cast<std::chrono::minutes>(age).count(), "minute");
  }
  if (age < std::chrono::hours(24)) {
    return ago(std::chrono::duration_cast<std::chrono::hours>(age).count(), "hour");
  }
  return ago(std::chrono::duration_cast<std::chrono::hours>(age).count() / 24, "day");
}

namespace {

// The path with its %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> PathUnescape(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    std::optional<std::string> byte = HexDecode(path.substr(i + 1, 2));
    if (!byte || byte->size() != 1) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<VerifyLinkParts> VerifyLink(std::string_view arg) {
  Result<http::URL> url = http::ParseURL(arg);
  if (!url || url->scheme.empty()) return std::nullopt;
  std::optional<std::string> path = PathUnescape(url->path);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    size_t slash = p.find('/');
    segments.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (segments.size() != 4 || segments[0] != "orgs" || segments[1].empty() ||
      segments[2] != "verify" || segments[3].empty()) {
    return std::nullopt;
  }
  return VerifyLinkParts{std::string(segments[1]), std::string(segments[3])};
}

std::string KindNoun(std::string_view kind) {
  std::string out(kind);
  if (kind.starts_with("Quellora ")) return out;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string KindPhrase(std::string_view kind) {
  std::string noun = KindNoun(kind);
  return (noun.starts_with("unknown") ? "an " : "a ") + noun;
}

namespace {

Time NowOf(const Invocation& inv) { return inv.sys->now ? inv.sys->now() : Time(); }

// The JSON record of one request as the daemon describes it.
Json RequestInfoJSON(const v1::TrustRequestInfo& r) {
  Json out = Json::object();
  out["id"] = r.id();
  out["person"] = r.person();
  out["device_kind"] = r.device_kind();
  out["created_at"] = JSONTime(r.created_at());
  out["state"] = r.state();
  out["org"] = r.org_qor();
  out["org_name"] = r.org_name();
  out["no_person"] = r.no_person();
  return out;
}

std::string PersonOf(const v1::TrustRequestInfo& r) {
  return r.no_person() ? "no person" : r.person();
}

Status PrintRequest(Invocation& inv, const v1::TrustRequestInfo& r) {
  return Fprintf(inv.Out(),
                 "Request {} in {}\n  Person   {}\n  Device   {}\n  Opened   {}\n  State    {}\n",
                 r.id(), r.org_name(), PersonOf(r), r.device_kind(),
                 AgeWords(NowOf(inv), TimeOf(r.created_at())), r.state());
}

Status PrintRequests(Invocation& inv, const v1::ListTrustRequestsResponse& got) {
  if (got.requests().empty()) {
    return Fprintf(inv.Out(), "No open requests in {}.\n", got.org_name());
  }
  const Time now = NowOf(inv);
  std::vector<std::vector<std::string>> rows = {{"ID", "PERSON", "DEVICE", "OPENED"}};
  for (const v1::TrustRequestInfo& r : got.requests()) {
    rows.push_back({r.id(), PersonOf(r), r.device_kind(), AgeWords(now, TimeOf(r.created_at()))});
  }
  return PrintTable(inv.Out(), rows);
}

// Asks whether the words match until the person decides; a "yes" sooner
// than two seconds after the words appeared is not taken: the words must
// have been read.
Result<bool> Compare(Invocation& inv, Writer& w, std::string_view device, Time shown) {
  const std::string question =
      termtext::Sprintf("Do these words match the words on {}? Type yes or no:", device);
  for (;;) {
    QO_ASSIGN_OR_RETURN(std::string answer, inv.Ask(question));
    if (answer == "no") return false;
    if (answer != "yes") continue;
    if (NowOf(inv) - shown < std::chrono::seconds(2)) {
      QO_TRY(w.Write("Read the six words first.\n"));
      continue;
    }
    return true;
  }
}

bool AllTerminals(const Invocation& inv) {
  const frame::System& sys = *inv.sys;
  return sys.terminal && sys.terminal() && sys.stdout_terminal && sys.stdout_terminal();
}

Json DevicesJSON(const v1::ListTrustDevicesResponse& got) {
  Json out = Json::object();
  out["org"] = got.org_qor();
  out["org_name"] = got.org_name();
  out["person"] = got.person();
  Json devices = Json::array();
  for (const v1::TrustDevice& d : got.devices()) {
    Json one = Json::object();
    one["words"] = Words(d.words());
    one["registered_at"] = JSONTime(d.registered_at());
    one["checked"] = d.checked();
    one["verified"] = d.verified();
    one["this_device"] = d.this_device();
    devices.push_back(std::move(one));
  }
  out["devices"] = std::move(devices);
  out["anchor_changed"] = got.anchor_changed();
  out["no_pin"] = got.no_pin();
  if (got.own_device_only()) out["own_device_only"] = true;
  return out;
}

Status PrintTrustDevices(Writer& out, const v1::ListTrustDevicesResponse& got) {
  if (got.devices().empty()) {
    return Fprintf(out, "{} has no registered device in {}.\n", got.person(), got.org_name());
  }
  QO_TRY(Fprintf(out, "Devices of {} in {} (* is this device):\n", got.person(), got.org_name()));
  std::vector<std::vector<std::string>> rows;
  bool unchecked = false;
  for (const v1::TrustDevice& d : got.devices()) {
    std::vector<std::string> words(d.words().begin(), d.words().end());
    std::string standing = "Not checked";
    if (d.checked()) {
      standing = d.verified() ? "Verified" : "Not verified";
    } else {
      unchecked = true;
    }
    rows.push_back({d.this_device() ? "*" : " ", Joined(words),
                    "registered " + DateOf(d.registered_at()), standing});
  }
  QO_TRY(PrintTable(out, rows));
  if (!unchecked) return Ok();
  const std::string seg = qorid::LastSegment(got.org_qor());
  if (got.anchor_changed()) {
    return Fprintf(out,
                   "The anchor of {} changed, so qo can't check these devices. Run qo trust "
                   "anchor --repin --org {} first.\n",
                   got.org_name(), seg);
  }
  if (got.no_pin()) {
    return Fprintf(out,
                   "qo has no pinned anchor for {}, so it can't check these devices. Run qo "
                   "trust request --org {} first.\n",
                   got.org_name(), seg);
  }
  if (got.own_device_only()) {
    return out.Write("qo can check only this device, from the org trust key it holds.\n");
  }
  return out.Write("qo couldn't read the bundle of some devices, so it didn't check them.\n");
}

}  // namespace

Status RunTrustRequests(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  if (!args.empty()) {
    v1::GetTrustRequestRequest req;
    *req.mutable_selector() = selector;
    req.set_id(args[0]);
    QO_ASSIGN_OR_RETURN(v1::GetTrustRequestResponse got,
                        CallDaemon<v1::GetTrustRequestResponse>(inv, *client, "GetTrustRequest", req));
    if (inv.json) return inv.PrintJSON(RequestInfoJSON(got.request()));
    return PrintRequest(inv, got.request());
  }
  v1::ListTrustRequestsRequest req;
  *req.mutable_selector() = selector;
  QO_ASSIGN_OR_RETURN(v1::ListTrustRequestsResponse got,
                      CallDaemon<v1::ListTrustRequestsResponse>(inv, *client, "ListTrustRequests", req));
  if (inv.json) {
    Json out = Json::object();
    out["org"] = got.org_qor();
    out["org_name"] = got.org_name();
    Json requests = Json::array();
    for (const v1::TrustRequestInfo& r : got.requests()) requests.push_back(RequestInfoJSON(r));
    out["requests"] = std::move(requests);
    return inv.PrintJSON(out);
  }
  return PrintRequests(inv, got);
}

Status RunTrustVerify(Invocation& inv, Args args) {
  // The compare is the point: no switch skips the question, and a person
  // must see the words, so every standard stream is a terminal.
  if (!AllTerminals(inv)) return Fail(Error::New("verify devices in a terminal"));
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  v1::PrepareVerificationRequest prepare;
  if (std::optional<VerifyLinkParts> link = VerifyLink(args[0])) {
    selector.set_org(link->org);
    prepare.set_link_token(link->token);
  } else {
    prepare.set_request_id(args[0]);
  }
  *prepare.mutable_selector() = selector;
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(
      v1::PrepareVerificationResponse prepared,
      CallDaemon<v1::PrepareVerificationResponse>(inv, *client, "PrepareVerification", prepare));
  Writer& w = inv.json ? inv.Err() : inv.Out();
  const v1::TrustRequestInfo& r = prepared.request();
  const std::string age = AgeWords(NowOf(inv), TimeOf(r.created_at()));
  if (r.no_person()) {
    QO_TRY(Fprintf(w, "In {}, a device that belongs to no person asks to be verified: {}, {}.\n",
                   r.org_name(), KindPhrase(r.device_kind()), age));
  } else {
    QO_TRY(Fprintf(w, "In {}, {} asks to verify {}, {}.\n", r.org_name(), r.person(),
                   KindPhrase(r.device_kind()), age));
  }
  const std::vector<std::string> words(prepared.words().begin(), prepared.words().end());
  QO_TRY(w.Write("Their six words:\n"));
  QO_TRY(PrintWords(w, "  ", words));
  const Time shown = NowOf(inv);
  QO_ASSIGN_OR_RETURN(bool match,
                      Compare(inv, w, r.no_person() ? "that device" : r.person() + "'s device",
                              shown));
  v1::SubmitVerificationRequest submit;
  submit.set_handle(prepared.handle());
  submit.set_match(match);
  QO_ASSIGN_OR_RETURN(
      v1::SubmitVerificationResponse answered,
      CallDaemon<v1::SubmitVerificationResponse>(inv, *client, "SubmitVerification", submit));
  if (inv.json) {
    Json out = Json::object();
    out["request"] = RequestInfoJSON(answered.request());
    out["words"] = words;
    return inv.PrintJSON(out);
  }
  const std::string noun = KindNoun(r.device_kind());
  if (match) {
    if (r.no_person()) return Fprintf(inv.Out(), "The {} is verified in {}.\n", noun, r.org_name());
    return Fprintf(inv.Out(), "{}'s {} is verified in {}.\n", r.person(), noun, r.org_name());
  }
  if (r.no_person()) {
    return inv.Out().Write("You said the words don't match. The request is closed.\n");
  }
  return Fprintf(inv.Out(), "You said the words don't match. {}'s request is closed.\n",
                 r.person());
}

Status RunTrustDevices(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(v1::TrustOrgSelector selector, TrustSelector(inv));
  v1::ListTrustDevicesRequest req;
  *req.mutable_selector() = selector;
  req.set_user(inv.FlagValue("user"));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(v1::ListTrustDevicesResponse got,
                      CallDaemon<v1::ListTrustDevicesResponse>(inv, *client, "ListTrustDevices", req));
  if (inv.json) return inv.PrintJSON(DevicesJSON(got));
  return PrintTrustDevices(inv.Out(), got);
}

}  // namespace qo::commands
