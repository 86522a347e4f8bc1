// A ticket's life from submission to its recorded end: the secret release,
// the common tail of every submission, the ticket store, the follower
// tasks, and the recording of an end with the wake-up of its waiters.

#include <openssl/crypto.h>

#include "engine/engine.h"
#include "engine/release.h"
#include "engine/waiter.h"
#include "frame/scope.h"
#include "tickets/poll.h"
#include "tickets/state.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

constexpr std::string_view kTicketsKind = "tickets";
constexpr std::string_view kReleaseFunction = "quellora.identity/release";
constexpr std::string_view kAccountGone =
    "the account is no longer linked on this device";
constexpr std::string_view kCouldNotKeep =
    "qo could not keep the request on this device";

void SetTime(google::protobuf::Timestamp* ts, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                t.time_since_epoch())
                .count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// Checks the lock order before each poll leaves, whatever client the
// engine was given.
class CheckedPoller : public tickets::Poller {
 public:
  explicit CheckedPoller(std::shared_ptr<tickets::Poller> base)
      : base_(std::move(base)) {}
  Result<vuv1::PollTicketResponse> PollTicket(
      const Context& ctx, const vuv1::PollTicketRequest& request) override {
    AssertMayCallNetwork("a ticket's poll");
    return base_->PollTicket(ctx, request);
  }

 private:
  std::shared_ptr<tickets::Poller> base_;
};

}  // namespace

Result<AccountClient> Engine::TicketClient(const account::Record& record) {
  if (opts_.ticket_client) return opts_.ticket_client(record);
  return Client(record);
}

Result<account::Record> Engine::AccountRecord(std::string_view id) {
  if (opts_.service_account && opts_.service_account->record.id == id) {
    return opts_.service_account->record;
  }
  return book_.Get(id);
}

tickets::Pending Engine::NewTicket(const account::Record& record,
                                   const recipient::Keys* keys,
                                   std::string_view vault_id,
                                   std::string_view function,
                                   std::string_view subject) const {
  tickets::Pending p;
  p.account_id = record.id;
  p.account_name = record.name;
  p.vault_id = std::string(vault_id);
  p.function = std::string(function);
  p.subject = std::string(subject);
  p.submitted_at = Now();
  p.state = std::string(tickets::kPending);
  if (keys != nullptr) {
    p.recipient_key.assign(keys->private_set.begin(), keys->private_set.end());
    p.recipient_key_id = keys->id;
  }
  return p;
}

Result<Submitted> Engine::ReleaseSecret(
    const Context& ctx, const v1::ReleaseSecretRequest& request) {
  Result<account::Record> picked = Pick(request.account(), request.env());
  if (!picked) {
    return Fail(
        Error::Rpc(Code::kFailedPrecondition, std::move(picked).error()));
  }
  QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(*picked));
  QO_ASSIGN_OR_RETURN(recipient::Keys keys, recipient::New());
  auto [to, warning] =
      EnvelopeRecipientFor(ctx, client, keys, request.vault_id());
  vuv1::ReleaseSecretRequest call;
  call.mutable_base()->set_vault_id(request.vault_id());
  call.mutable_base()->set_secret_id(request.secret_id());
  vuv1::UseOptions* options = call.mutable_base()->mutable_options();
  *options->mutable_envelope_recipient() = std::move(to);
  options->set_justification(request.reason());
  AssertMayCallNetwork("a secret release");
  Result<vuv1::ReleaseSecretResponse> answer =
      client.use->ReleaseSecret(ctx, call);
  if (!answer) return Fail(Explain(client.rec, std::move(answer).error()));
  tickets::Pending record =
      NewTicket(client.rec, &keys, request.vault_id(), kReleaseFunction,
                request.subject());
  QO_ASSIGN_OR_RETURN(Submitted submitted,
                      SubmitOutcome(ctx, std::move(record), answer->outcome()));
  submitted.warning = warning;
  return submitted;
}

Result<Submitted> Engine::SubmitOutcome(const Context& ctx,
                                        tickets::Pending record,
                                        const vuv1::ReleaseOutcome& outcome) {
  std::optional<Outcome> now;
  if (outcome.has_result()) {
    now.emplace();
    *now->mutable_release_result() = outcome.result();
  }
  return SubmitRecord(ctx, std::move(record),
                      outcome.has_ticket() ? &outcome.ticket() : nullptr,
                      now ? &*now : nullptr);
}

Result<Submitted> Engine::SubmitRecord(const Context& ctx,
                                       tickets::Pending record,
                                       const vuv1::Ticket* ticket,
                                       const Outcome* now) {
  if (now != nullptr) {
    QO_ASSIGN_OR_RETURN(v1::TicketResult result, UseResult(ctx, record, *now));
    Submitted submitted;
    submitted.result = std::move(result);
    return submitted;
  }
  if (ticket == nullptr || ticket->ticket_id().empty()) {
    return Failf("the server answered with neither a result nor a ticket");
  }
  record.ticket_id = ticket->ticket_id();
  record.id = tickets::EncodeID(record.ticket_id);
  record.flow_id = ticket->flow_id();
  Status saved =
      record.ticket_id.size() > tickets::kMaxTicketIDBytes
          ? Status(Failf("the server answered with a ticket id of {} bytes, "
                         "more than qo can keep ({})",
                         record.ticket_id.size(), tickets::kMaxTicketIDBytes))
          : SaveTicket(record);
  if (!saved) {
    // Nobody could ever collect this ticket: take it back from the
    // approvers before reporting the store's error.
    Result<account::Record> account = AccountRecord(record.account_id);
    Status cancelled =
        account ? CancelOnServer(ctx, *account, record, kCouldNotKeep)
                : Status(Fail(std::move(account).error()));
    if (!cancelled) {
      log().Warn("the ticket stays pending on the server",
                 {{"ticket", record.id}, {"error", cancelled.error().Text()}});
    }
    return Fail(std::move(saved).error());
  }
  log().Info("ticket submitted", {{"ticket", record.id},
                                  {"vault_id", record.vault_id},
                                  {"function", record.function},
                                  {"account_id", record.account_id}});
  Follow(record);
  Submitted submitted;
  submitted.ticket = TicketProto(record);
  return submitted;
}

Result<std::string> Engine::OpenRelease(
    const tickets::Pending& record, const vuv1::ReleaseResult* result) const {
  recipient::Sealed keys{record.recipient_key, record.recipient_key_id};
  bool sealed = !record.recipient_key.empty() || !record.recipient_key_id.empty();
  QO_ASSIGN_OR_RETURN(crypto::SecureBytes plain,
                      recipient::OpenResult(result, sealed ? &keys : nullptr));
  return std::string(plain.begin(), plain.end());
}

Result<v1::TicketResult> Engine::UseResult(const Context& ctx,
                                           const tickets::Pending& record,
                                           const Outcome& outcome) {
  v1::TicketResult result;
  if (outcome.has_create_result()) {
    v1::CreatedRecord* created = result.mutable_created();
    created->set_record_id(outcome.create_result().secret_id());
    created->set_revision(outcome.create_result().revision());
    return result;
  }
  if (outcome.has_delete_result()) {
    result.set_deleted_record_id(outcome.delete_result().secret_id());
    return result;
  }
  QO_ASSIGN_OR_RETURN(
      std::string plain,
      OpenRelease(record, outcome.has_release_result()
                              ? &outcome.release_result()
                              : nullptr));
  struct Wipe {
    std::string& s;
    ~Wipe() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{plain};
  if (record.output) {
    result.set_output(plain);
    return result;
  }
  Integrations& hooks = *opts_.integrations;
  if (record.aws) {
    QO_ASSIGN_OR_RETURN(AWSCredentials credentials,
                        hooks.TradeAWS(ctx, record, plain));
    QO_ASSIGN_OR_RETURN(*result.mutable_aws_session(),
                        hooks.SaveAWS(record, credentials));
    return result;
  }
  if (record.azure) {
    QO_ASSIGN_OR_RETURN(*result.mutable_azure_session(),
                        hooks.SaveAzure(ctx, record, plain));
    return result;
  }
  if (record.ssh) {
    QO_ASSIGN_OR_RETURN(*result.mutable_ssh_certificate(),
                        hooks.CacheSSH(record, plain));
    return result;
  }
  QO_ASSIGN_OR_RETURN(std::string secret, DecodeReleasedSecret(plain));
  result.set_secret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return result;
}

Status Engine::SaveTicket(const tickets::Pending& record) {
  return opts_.store->Put(tickets::EntryName(record.ticket_id),
                          tickets::ToJSON(record));
}

Result<tickets::Pending> Engine::LoadTicket(std::string_view id) {
  QO_ASSIGN_OR_RETURN(std::string raw, tickets::ParseTicketID(id));
  Result<Json> entry = opts_.store->Get(tickets::EntryName(raw));
  if (!entry) {
    if (opts_.store->NotFound(entry.error())) {
      return Fail(Error::Rpc(
          Code::kNotFound,
          fmt::format("qo holds no ticket {}: it ended and was collected, or "
                      "another device submitted it",
                      id)));
    }
    return Fail(std::move(entry).error());
  }
  return tickets::FromJSON(*entry);
}

Result<std::vector<tickets::Pending>> Engine::AllTickets(
    std::vector<account::Aside>* aside) {
  QO_ASSIGN_OR_RETURN(
      std::vector<tickets::Pending> all,
      account::Walk<tickets::Pending>(
          *opts_.store, kTicketsKind,
          [](const Json& j) { return tickets::FromJSON(j); },
          [&](const account::Aside& a) {
            WarnAside("a stored ticket does not open; qo leaves it aside", a);
            if (aside != nullptr) aside->push_back(a);
          }));
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.submitted_at < b.submitted_at;
  });
  return all;
}

void Engine::WarnAside(std::string_view message, const account::Aside& aside) {
  {
    std::lock_guard lock(aside_mu_);
    if (!warned_aside_.insert(aside.entry).second) return;
  }
  log().Warn(message, {{"entry", aside.entry}, {"file", aside.file}});
}

v1::Ticket Engine::TicketProto(const tickets::Pending& r) const {
  v1::Ticket t;
  t.set_id(r.id);
  t.set_account(r.account_name);
  t.set_vault_id(r.vault_id);
  t.set_function(r.function);
  t.set_subject(r.subject);
  SetTime(t.mutable_submitted_at(), r.submitted_at);
  t.set_flow_id(r.flow_id);
  t.set_state(r.state);
  t.set_reason(r.reason);
  if (r.aws) t.set_aws_profile(r.aws->profile);
  if (r.azure) t.set_azure_profile(r.azure->profile);
  return t;
}

std::string Engine::WatchCommand(std::string_view id) const {
  return scope::TicketCommand(opts_.machine, "vault ticket watch {ticket}", id);
}

Error Engine::ErrStopped(std::string_view id) const {
  return Error::Rpc(
      Code::kUnavailable,
      fmt::format("the daemon stopped while the request waited: {} follows "
                  "it again",
                  WatchCommand(id)));
}

tickets::Follower Engine::FollowerOf(const tickets::Pending& record) {
  tickets::Follower f;
  std::string account_id = record.account_id;
  f.client = [this, account_id]() -> Result<std::shared_ptr<tickets::Poller>> {
    QO_ASSIGN_OR_RETURN(account::Record rec, AccountRecord(account_id));
    QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(rec));
    return std::make_shared<CheckedPoller>(tickets::PollerOf(client.use));
  };
  std::string id = record.id;
  f.on_error = [this, account_id, id](const Error& error, Duration pause) {
    log().Debug("ticket poll failed", {{"account_id", account_id},
                                       {"retry_in", pause},
                                       {"error", error.Text()}});
    if (opts_.service_account &&
        opts_.service_account->record.id == account_id &&
        CredentialRefused(error)) {
      Notify(id, RefusedServiceAccount(opts_.service_account->record));
    }
  };
  if (opts_.sleep) f.sleep = opts_.sleep;
  f.now = opts_.now;
  return f;
}

void Engine::Follow(const tickets::Pending& record) {
  std::unique_lock lock(mu_);
  if (followers_.contains(record.id)) return;
  if (life_.Done()) {
    lock.unlock();
    Notify(record.id, ErrStopped(record.id));
    return;
  }
  auto [ctx, cancel] = WithCancel(life_);
  followers_.emplace(record.id, cancel);
  lock.unlock();
  std::weak_ptr<Engine> weak = weak_from_this();
  Go([this, ctx = ctx, record] {
    tickets::Follower follower = FollowerOf(record);
    Result<Outcome> outcome = follower.Follow(ctx, record);
    if (!outcome) {
      StopFollower(record.id);
      if (Stopped()) {
        Notify(record.id, ErrStopped(record.id));
      } else {
        Notify(record.id, std::nullopt);
      }
      return;
    }
    Status resolved = Resolve(ctx, record.ticket_id, *outcome);
    StopFollower(record.id);
    if (!resolved && !opts_.store->NotFound(resolved.error())) {
      log().Error("ticket outcome not stored",
                  {{"ticket", record.id}, {"error", resolved.error().Text()}});
    }
  });
}

void Engine::StopFollower(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = followers_.find(id);
  if (it == followers_.end()) return;
  it->second();
  followers_.erase(it);
}

void Engine::StopAllFollowers() {
  std::lock_guard lock(mu_);
  for (auto& [id, cancel] : followers_) cancel();
  followers_.clear();
}

void Engine::Notify(std::string_view id, std::optional<Error> value) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  for (const std::shared_ptr<Waiter>& w : it->second) w->Send(value);
  waiters_.erase(it);
}

int Engine::WaitersOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  return it == waiters_.end() ? 0 : static_cast<int>(it->second.size());
}

Status Engine::Resolve(const Context& ctx, std::string_view ticket_id,
                       const Outcome& outcome) {
  std::string id = tickets::EncodeID(ticket_id);
  // A released AWS sign-in is traded first, outside ticket_mu_ (a trade may
  // take minutes), by one resolution of the ticket at a time.
  std::optional<Result<AWSCredentials>> trade;
  std::optional<tickets::Pending> signin = ReleasedSignIn(ticket_id, outcome);
  if (signin) {
    if (!ClaimTrade(id)) return Ok();
    trade.emplace(TradeRelease(ctx, *signin, outcome));
  }
  struct Unclaim {
    Engine* engine;
    const std::string* id;
    ~Unclaim() {
      if (engine) engine->ReleaseTrade(*id);
    }
  } unclaim{signin ? this : nullptr, &id};
  std::lock_guard lock(ticket_mu_);
  std::optional<tickets::Pending> ended;
  Status result = [&]() -> Status {
    Result<Json> entry = opts_.store->Get(tickets::EntryName(ticket_id));
    if (!entry) return Fail(std::move(entry).error());
    QO_ASSIGN_OR_RETURN(tickets::Pending record, tickets::FromJSON(*entry));
    if (record.state != tickets::kPending) return Ok();
    tickets::State state = tickets::StateOf(&outcome);
    record.state = std::string(state.state);
    record.reason = state.reason;
    record.ended_at = Now();
    if (record.state == tickets::kReleased) {
      Result<account::Record> account = AccountRecord(record.account_id);
      if (!account) {
        if (!book_.NotFound(account.error())) {
          return Fail(std::move(account).error());
        }
        record.state = std::string(tickets::kFailed);
        record.reason = std::string(kAccountGone);
      }
    }
    bool keep = false;
    if (record.state == tickets::kReleased) {
      if (record.aws) {
        Status kept = KeepAWS(record, trade);
        if (!kept) {
          record.state = std::string(tickets::kFailed);
          record.reason = kept.error().Text();
        }
      } else if (record.ssh || record.azure) {
        // The certificate is served, or the token file written, now.
        Result<v1::TicketResult> used = UseResult(ctx, record, outcome);
        if (!used) {
          const BlockedTokenFile* blocked = As<BlockedTokenFile>(used.error());
          if (record.azure && blocked != nullptr) {
            record.reason = used.error().Text();
            log().Warn("an azure token file can't be written: the ticket "
                       "keeps the sign-in",
                       {{"ticket", record.id},
                        {"error", blocked->cause.Text()}});
            keep = true;
          } else {
            record.state = std::string(tickets::kFailed);
            record.reason = used.error().Text();
          }
        }
      } else {
        keep = true;
      }
    }
    if (keep) {
      if (!outcome.SerializeToString(&record.outcome)) {
        return Failf("encoding the outcome: the message does not encode");
      }
    } else {
      record.DropRecipientKey();
    }
    QO_TRY(SaveTicket(record));
    log().Info("ticket ended", {{"ticket", record.id}, {"state", record.state}});
    ended = std::move(record);
    return Ok();
  }();
  if (ended) {
    // Every waiter subscribed now gets the end itself, from one hand-out:
    // none of them has to find the record again after another took it.
    HandToWaiters(ctx, *ended);
  } else if (!result && opts_.store->NotFound(result.error())) {
    Notify(id, std::nullopt);
  } else if (!result) {
    Notify(id, result.error());
  } else {
    Notify(id, std::nullopt);
  }
  return result;
}

}  // namespace qo::engine
