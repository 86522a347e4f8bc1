#include "commands/apple_approvals.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "applesign/signatures.h"
#include "base/base64.h"
#include "base/classic_json.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/json.h"
#include "commands/record_keys.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crypto/ossl.h"
#include "crypto/pem.h"
#include "daemon/backend.h"
#include "daemon/client.h"
#include "frame/fsutil.h"
#include "frame/waiting.h"
#include "quellora/enclaveservices/rawsign/v1/sign.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"

namespace qo::commands {

namespace {

namespace as = applesign;
namespace vuv1 = ::quellora::vaultuse::v1;
namespace signing = ::quellora::signing::v1;
namespace rawsignpb = ::quellora::rawsign::v1;
namespace enclaverawsign = ::quellora::enclaveservices::rawsign::v1;

constexpr std::string_view kSignRawProcedure = "/quellora.vaultuse.v1.VaultUseService/SignRaw";
constexpr std::string_view kSignRawFunction = "quellora.rawsign/sign";
constexpr std::string_view kSigningKeyKind = "signing-key";

// A member of an object: an exact name, else one that matches without regard
// to ASCII case.
const Json* Member(const Json& object, std::string_view name) {
  return classicjson::detail::FindMember(object, name);
}

}  // namespace

SignState SignState::Read(const std::string& path) {
  SignState state;
  auto text = ReadFile(path);
  if (!text) return state;
  auto json = classicjson::Parse(*text);
  if (!json || !json->is_object()) return state;
  const Json* digests = Member(*json, "digests");
  if (digests == nullptr || !digests->is_object()) return state;
  for (const auto& [name, value] : digests->items()) {
    SignEntry entry;
    if (value.is_object()) {
      const Json* ticket = Member(value, "ticket");
      const Json* signature = Member(value, "signature");
      if (ticket && ticket->is_string()) entry.ticket = ticket->get<std::string>();
      if (signature && signature->is_string()) entry.signature = signature->get<std::string>();
    }
    state.digests_[name] = std::move(entry);
  }
  return state;
}

SignEntry& SignState::Entry(std::string_view digest) {
  return digests_[HexEncode(digest)];
}

std::string SignState::Ticket(std::string_view digest) { return Entry(digest).ticket; }

void SignState::SetTicket(std::string_view digest, std::string ticket) {
  Entry(digest).ticket = std::move(ticket);
}

std::optional<std::string> SignState::Signature(std::string_view digest) {
  const std::string& stored = Entry(digest).signature;
  if (stored.empty()) return std::nullopt;
  auto decoded = Base64Decode(stored);
  if (!decoded) return std::nullopt;
  return *decoded;
}

void SignState::SetSignature(std::string_view digest, std::string_view signature) {
  SignEntry& entry = Entry(digest);
  entry.signature = Base64Encode(signature);
  entry.ticket.clear();
}

std::string SignState::Text() const {
  Json entries = Json::object();
  for (const auto& [name, entry] : digests_) {
    Json e = Json::object();
    if (!entry.ticket.empty()) e["ticket"] = entry.ticket;
    if (!entry.signature.empty()) e["signature"] = entry.signature;
    entries[name] = std::move(e);
  }
  Json root = Json::object();
  root["digests"] = std::move(entries);
  return FormatJSON(root);
}

Status SignState::Write(const std::string& path) const {
  return fsutil::WriteFile(path, Text(), 0600);
}

std::string AppleJustification(std::string_view reason, const applesign::Manifest& want,
                               std::string_view label, std::string_view digest, size_t index,
                               size_t count) {
  std::string text;
  std::string_view trimmed = reason;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  if (!reason.empty()) text = std::string(trimmed) + ". ";
  text += fmt::format("Apple signature {} of {}, {}, for version {}", index + 1, count, label,
                      want.version);
  std::vector<std::string> parts;
  if (!want.tag.empty()) parts.push_back("tag " + want.tag);
  if (!want.commit.empty()) parts.push_back("commit " + want.commit);
  if (!parts.empty()) {
    text += " (" + parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    text += ")";
  }
  text += fmt::format(". Digest {}.", HexEncode(digest));
  for (const applesign::SliceDigest& s : want.code) {
    if (s.arch == label) text += fmt::format(" cdhash {}.", s.cdhash);
  }
  if (!want.run_url.empty()) text += fmt::format(" Compare it with CI run {}.", want.run_url);
  return text;
}

namespace {

// The key id of the record's key that is the signing certificate's key.
Result<std::string> CertificateKeyID(frame::Invocation& inv, const vault::Browser& browser,
                                     const vault::Target& target, const as::Certificate& cert) {
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  QO_ASSIGN_OR_RETURN(std::vector<PublicKey> keys,
                      PublicKeys(record.has_attested() ? &record.attested() : nullptr));
  QO_ASSIGN_OR_RETURN(crypto::Pkey cert_key, as::PublicKeyOf(cert));
  for (const PublicKey& key : keys) {
    std::vector<std::string> der = crypto::PEMBlocks(key.pem, "PUBLIC KEY");
    if (der.size() != 1) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der[0].data());
    crypto::Pkey parsed(d2i_PUBKEY(nullptr, &p, static_cast<long>(der[0].size())));
    if (!parsed) {
      crypto::ClearOsslErrors();
      continue;
    }
    int equal = EVP_PKEY_eq(cert_key.get(), parsed.get());
    crypto::ClearOsslErrors();
    if (equal == -2) return Failf("the signing certificate's key cannot be compared");
    if (equal == 1) {
      auto id = HexDecode(key.key_id);
      if (id) return *id;
    }
  }
  return Failf("the certificate's key is not a key of {}", target.Display());
}

// Closes a daemon stream on every way out of the scope that holds it.
template <typename Stream>
struct StreamCloser {
  Stream& stream;
  ~StreamCloser() { stream.Close(); }
};
template <typename Stream>
StreamCloser(Stream&) -> StreamCloser<Stream>;

// Follows one ticket at the daemon until its result; an ended ticket gives
// its result and its end as the error.
Status WatchTicket(frame::Invocation& inv, daemon::Client& client, const std::string& id,
                   std::optional<qodaemon::TicketResult>& result) {
  qodaemon::WatchTicketRequest request;
  request.set_id(id);
  auto opened = client.API().CallStream<qodaemon::WatchTicketResponse>(inv.ctx, "WatchTicket",
                                                                      request);
  if (!opened) return Fail(daemon::ServerAnswer(std::move(opened).error()));
  rpc::Stream<qodaemon::WatchTicketResponse> stream = *std::move(opened);
  StreamCloser closer{stream};
  while (stream.Receive()) {
    const qodaemon::TicketEvent& event = stream.Msg().event();
    if (!event.warning().empty()) Notef(inv, "{}", event.warning());
    if (event.has_result()) {
      frame::Collected(inv, id);
      result = event.result();
      if (result->has_ended()) return Fail(frame::Ended(result->ended()));
      return Ok();
    }
    if (event.has_ticket()) frame::WaitFor(inv, event.ticket());
  }
  if (auto failure = stream.Err()) return Fail(*failure);
  return Failf("the daemon ended the request with no result");
}

// What one request gave at once: a ticket to wait for, or its result.
struct Sent {
  std::string ticket;
  std::optional<qodaemon::TicketResult> result;
};

// The approval context of one run.
class AppleRequests {
 public:
  AppleRequests(vault::Target target, std::string key_id, const AppleSignOptions& opts,
                const std::vector<as::Digest>& digests)
      : t_(std::move(target)), key_id_(std::move(key_id)), opts_(opts), digests_(digests) {}

  Result<std::vector<std::string>> Collect(frame::Invocation& inv);

 private:
  vuv1::SignRawRequest Request(std::string_view digest) const;
  std::string Justification(size_t index) const {
    const as::Digest& d = digests_[index];
    return AppleJustification(opts_.reason, opts_.want, d.label, d.value, index, digests_.size());
  }
  Status RequestEach(frame::Invocation& inv, const std::vector<size_t>& todo);
  Status RequestAll(frame::Invocation& inv, const std::vector<size_t>& todo);
  Result<Sent> Send(frame::Invocation& inv, daemon::Client& client, size_t index);
  Status Keep(frame::Invocation& inv, size_t index, const qodaemon::TicketResult& result);
  Status PrintPending(frame::Invocation& inv, const std::vector<size_t>& todo);

  vault::Target t_;
  std::string key_id_;
  const AppleSignOptions& opts_;
  const std::vector<as::Digest>& digests_;
  SignState state_;
  std::vector<std::string> signatures_;
};

vuv1::SignRawRequest AppleRequests::Request(std::string_view digest) const {
  vuv1::SignRawRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(t_.vault_id);
  base->set_key_id(t_.NodeID());
  base->set_binding_key_id(key_id_);
  base->set_data(std::string(digest));
  base->set_hash(signing::HASH_SHA256);
  base->set_is_prehashed(true);
  base->set_payload_format(rawsignpb::PAYLOAD_FORMAT_RAW);
  return request;
}

Result<std::vector<std::string>> AppleRequests::Collect(frame::Invocation& inv) {
  state_ = SignState::Read(opts_.StatePath());
  signatures_.assign(digests_.size(), std::string());
  std::vector<size_t> todo;
  for (size_t i = 0; i < digests_.size(); ++i) {
    std::optional<std::string> stored = state_.Signature(digests_[i].value);
    if (stored && as::CheckDigestSignature(opts_.chain[0], digests_[i].value, *stored)) {
      signatures_[i] = std::move(*stored);
    } else {
      todo.push_back(i);
    }
  }
  if (todo.empty()) {
    Notef(inv, "The signatures were approved in an earlier run.");
    return std::move(signatures_);
  }
  QO_TRY(inv.standalone ? RequestEach(inv, todo) : RequestAll(inv, todo));
  Notef(inv, "Approved.");
  return std::move(signatures_);
}

// In this process, one request at a time; only the signatures are kept.
Status AppleRequests::RequestEach(frame::Invocation& inv, const std::vector<size_t>& todo) {
  for (size_t index : todo) {
    inv.reason = Justification(index);
    Result<qodaemon::TicketResult> result = Submit(
        inv, kSignRawProcedure, Request(digests_[index].value), kSignRawFunction, t_.Display());
    inv.reason = opts_.reason;
    if (!result) return Fail(std::move(result).error());
    QO_TRY(Keep(inv, index, *result));
  }
  return Ok();
}

Status AppleRequests::RequestAll(frame::Invocation& inv, const std::vector<size_t>& todo) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  const std::string path = opts_.StatePath();
  size_t sent = 0, picked = 0;
  for (size_t index : todo) {
    const as::Digest& d = digests_[index];
    if (!state_.Ticket(d.value).empty()) {
      ++picked;
      continue;
    }
    QO_ASSIGN_OR_RETURN(Sent answer, Send(inv, *client, index));
    if (answer.result) {
      QO_TRY(Keep(inv, index, *answer.result));
      continue;
    }
    state_.SetTicket(d.value, answer.ticket);
    QO_TRY(state_.Write(path));
    ++sent;
  }
  if (sent > 0) {
    Notef(inv, "Sent {} to the approvers of {}.", Plural(sent, "request"), t_.Display());
  }
  if (picked > 0) {
    Notef(inv, "Picked up {} that an earlier run sent.", Plural(picked, "pending request"));
  }
  if (inv.no_wait) return PrintPending(inv, todo);
  Notef(inv,
        "Waiting for approval. Ctrl-C stops waiting, and the same command picks the requests "
        "up again.");
  for (size_t index : todo) {
    if (!signatures_[index].empty()) continue;
    const as::Digest& d = digests_[index];
    std::string ticket = state_.Ticket(d.value);
    std::optional<qodaemon::TicketResult> result;
    Status watched = WatchTicket(inv, *client, ticket, result);
    if (!watched) {
      const Error& err = watched.error();
      bool ended = result && result->has_ended();
      // A ticket the daemon does not know, or refuses as no ticket id, can
      // never be collected: the next run asks again.
      bool unknown = CodeOf(err) == Code::kNotFound ||
                     (CodeOf(err) == Code::kInvalidArgument &&
                      err.Text().find(" is not a ticket id") != std::string::npos);
      if (ended || unknown) {
        state_.SetTicket(d.value, "");
        (void)state_.Write(path);
      }
      return watched;
    }
    QO_TRY(Keep(inv, index, *result));
  }
  return Ok();
}

Result<Sent> AppleRequests::Send(frame::Invocation& inv, daemon::Client& client, size_t index) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  std::string encoded;
  if (!Request(digests_[index].value).SerializeToString(&encoded)) {
    return Failf("encoding the request: the SignRaw request does not encode");
  }
  qodaemon::SubmitRequest submit;
  submit.set_env(env);
  submit.set_account(inv.account);
  submit.set_procedure(std::string(kSignRawProcedure));
  submit.set_request(std::move(encoded));
  submit.set_function(std::string(kSignRawFunction));
  submit.set_subject(t_.Display());
  submit.set_reason(Justification(index));
  submit.set_no_wait(true);
  QO_ASSIGN_OR_RETURN(rpc::Stream<qodaemon::SubmitResponse> stream,
                      client.API().CallStream<qodaemon::SubmitResponse>(inv.ctx, "Submit", submit));
  StreamCloser closer{stream};
  while (stream.Receive()) {
    const qodaemon::TicketEvent& event = stream.Msg().event();
    if (!event.warning().empty()) Notef(inv, "{}", event.warning());
    if (event.has_result()) return Sent{"", event.result()};
    if (event.has_ticket()) {
      frame::WaitFor(inv, event.ticket());
      return Sent{event.ticket().id(), std::nullopt};
    }
  }
  if (auto failure = stream.Err()) return Fail(*failure);
  return Failf("the daemon answered the request with no ticket");
}

Status AppleRequests::Keep(frame::Invocation& inv, size_t index,
                           const qodaemon::TicketResult& result) {
  const as::Digest& d = digests_[index];
  enclaverawsign::SignResult decoded;
  if (result.has_output() && !decoded.ParseFromString(result.output())) {
    return Failf("decoding the signature: proto: cannot parse invalid wire-format data");
  }
  if (auto ok = as::CheckDigestSignature(opts_.chain[0], d.value, decoded.signature()); !ok) {
    return Fail(Wrapf(ok.error(), "the {} signature", d.label));
  }
  signatures_[index] = decoded.signature();
  std::string ticket = state_.Entry(d.value).ticket;
  state_.SetSignature(d.value, decoded.signature());
  QO_TRY(state_.Write(opts_.StatePath()));
  if (!ticket.empty()) inv.held_tickets.push_back(ticket);
  inv.ForgetHeld();
  return Ok();
}

Status AppleRequests::PrintPending(frame::Invocation& inv, const std::vector<size_t>& todo) {
  std::vector<std::string> ids;
  for (size_t index : todo) {
    std::string ticket = state_.Ticket(digests_[index].value);
    if (!ticket.empty()) ids.push_back(std::move(ticket));
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["file"] = opts_.file;
    doc["requests"] = ids.empty() ? Json(nullptr) : Json(ids);
    QO_TRY(inv.PrintJSON(doc));
  } else {
    for (const std::string& id : ids) QO_TRY(termtext::Fprintf(inv.Out(), "{}\n", id));
  }
  Notef(inv, "Run the same command again once they are approved.");
  return Fail(Error::From(frame::kErrPending));
}

}  // namespace

Result<std::vector<std::string>> RequestSignatures(frame::Invocation& inv,
                                                   const AppleSignOptions& opts,
                                                   const std::vector<as::Digest>& digests) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, opts.key));
  QO_TRY(RequireKind(target, kSigningKeyKind));
  QO_ASSIGN_OR_RETURN(std::string key_id,
                      CertificateKeyID(inv, browser, target, opts.chain[0]));
  AppleRequests requests(std::move(target), std::move(key_id), opts, digests);
  return requests.Collect(inv);
}

}  // namespace qo::commands
