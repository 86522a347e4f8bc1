// Sessions and DPoP keys: the key of each person account, the session
// credential handed to the token source, the refresh shortly before a
// session ends, the end of a sign-in on the server, and the service
// account's tokens.

#include <unistd.h>

#include <climits>
#include <mutex>

#include "engine/engine.h"
#include "frame/transport.h"
#include "signin/authn/source.h"
#include "signin/devicekey/stores.h"
#include "signin/flows/grant.h"
#include "signin/hwkey/software.h"

namespace qo::engine {
namespace {

constexpr std::string_view kUnavailableText = "no hardware key store: ";

crypto::ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A person's session as the subject of the first exchange of the token
// chain. The engine owns the clients that hold it, so it outlives them.
class SessionCredential final : public authn::Credential {
 public:
  SessionCredential(Engine* engine, std::string id)
      : e_(engine), id_(std::move(id)) {}

  Result<authn::FormValues> Form(const Context& ctx, std::string_view,
                                 bool renew) override {
    QO_ASSIGN_OR_RETURN(Engine::SessionToken session,
                        e_->Session(ctx, id_, renew));
    if (session.token.empty() || !(e_->Now() < session.expires)) {
      return Fail(Error::From(kErrSessionEnded));
    }
    return authn::FormValues{
        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
        {"subject_token", session.token},
        {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"}};
  }

 private:
  Engine* e_;
  std::string id_;
};

// Runs `refused` the first time a token request fails because the server
// refused the credential, however many requests fail at once.
class Refusal final : public authn::Tokens {
 public:
  Refusal(std::shared_ptr<authn::Tokens> base, std::function<void()> refused)
      : base_(std::move(base)), refused_(std::move(refused)) {}

  Result<std::string> Token(const Context& ctx) override {
    Result<std::string> token = base_->Token(ctx);
    if (!token && Is(token.error(), authn::kErrCredentialRefused)) {
      std::call_once(once_, refused_);
    }
    return token;
  }
  void Invalidate(std::string_view token) override {
    base_->Invalidate(token);
  }

 private:
  std::shared_ptr<authn::Tokens> base_;
  std::function<void()> refused_;
  std::once_flag once_;
};

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

bool RefreshDue(const account::Record& record, Time now) {
  if (record.refresh.empty()) return false;
  return !(now + std::chrono::minutes(2) < record.session_expires);
}

std::string UnavailableCause(const Error& error) {
  const std::string& text = error.Text();
  size_t at = text.rfind(kUnavailableText);
  if (at == std::string::npos) return text;
  return text.substr(at + kUnavailableText.size());
}

std::string DeviceName(std::string_view host_name) {
  std::string name;
  for (char c : host_name) {
    if (name.size() == 63) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  if (name.empty()) return "computer";
  return name;
}

std::string Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

signin::Device Engine::ThisDevice() const {
  return {DeviceName(HostName()), Platform()};
}

bool Engine::IsServiceAccount(const account::Record& record) const {
  return opts_.service_account && opts_.service_account->record.id == record.id;
}

Result<account::Record> Engine::Pick(std::string_view selector,
                                     std::string_view env) {
  if (opts_.service_account) return opts_.service_account->record;
  return book_.Select(selector, env);
}

bool Engine::CredentialRefused(const Error& error) {
  return Is(error, authn::kErrCredentialRefused);
}

Error Engine::RefusedServiceAccount(const account::Record& record) const {
  return Error::Rpc(
      Code::kUnauthenticated,
      fmt::format("the server refused the sign-in of service account {}",
                  record.name));
}

// DPoP keys.

Result<Engine::DPoPKey> Engine::MakeDPoPKey(
    std::shared_ptr<hwkey::Adapter> adapter) {
  Result<std::shared_ptr<hwkey::Key>> key = adapter->Generate();
  if (!key) return Fail(Wrap(std::move(key).error(), "making the DPoP key"));
  Result<crypto::SecureBytes> handle = (*key)->Handle();
  if (!handle) {
    return Fail(Wrap(std::move(handle).error(), "reading the DPoP key's handle"));
  }
  Result<crypto::Bytes> der = crypto::MarshalPkix((*key)->PublicKey().pkey());
  if (!der) {
    DeleteDPoPKey(*adapter, *handle, "");
    return Fail(Wrap(std::move(der).error(), "encoding the DPoP public key"));
  }
  DPoPKey made;
  made.store = std::move(adapter);
  made.key = *std::move(key);
  made.handle = *std::move(handle);
  made.public_der.assign(der->begin(), der->end());
  return made;
}

Result<Engine::DPoPKey> Engine::NewDPoPKey() {
  Result<std::shared_ptr<hwkey::Adapter>> hardware =
      Keys().Hardware(devicekey::kDPoPPrefix);
  std::optional<Error> first;
  if (hardware) {
    Result<DPoPKey> key = MakeDPoPKey(*hardware);
    if (key) return key;
    first = std::move(key).error();
  } else {
    first = std::move(hardware).error();
  }
  log().Info("no hardware DPoP key: the sign-in uses a software key",
             {{"error", *first}});
  QO_ASSIGN_OR_RETURN(DPoPKey key,
                      MakeDPoPKey(std::make_shared<hwkey::software::Adapter>()));
  key.fallback = UnavailableCause(*first);
  return key;
}

void Engine::DeleteDPoPKey(hwkey::Adapter& store, crypto::ByteView handle,
                           std::string_view account_id) {
  Status deleted = store.Delete(handle);
  if (!deleted) {
    log().Warn("deleting a DPoP key failed",
               {{"account_id", std::string(account_id)},
                {"error", deleted.error()}});
  }
}

Result<std::shared_ptr<hwkey::Key>> Engine::LoadDPoPKey(
    const account::Record& record) {
  Result<crypto::Pkey> parsed = crypto::ParsePkix(View(record.dpop_public));
  if (!parsed) return Fail(Wrap(std::move(parsed).error(), "parsing its public key"));
  Result<keys::EcdsaPublicKey> ecdsa = keys::EcdsaPublicKey::FromPkey(*parsed);
  if (!ecdsa) {
    return Failf("its public key is a {}",
                 hwkey::software::KeyKindName(*parsed));
  }
  QO_ASSIGN_OR_RETURN(
      std::shared_ptr<hwkey::Adapter> store,
      Keys().Named(record.dpop_store, devicekey::kDPoPPrefix));
  return store->Load(View(record.dpop_key), &*ecdsa);
}

Result<std::shared_ptr<cliauth::DPoPSigner>> Engine::DPoPSigner(
    const account::Record& record) {
  if (record.dpop_store.empty()) {
    Result<std::shared_ptr<cliauth::DPoPSigner>> signer =
        cliauth::LoadDPoPSigner(View(record.dpop_key));
    if (!signer) {
      return Fail(Wrapf(std::move(signer).error(),
                        "loading the DPoP key of account {}", record.id));
    }
    return signer;
  }
  Result<std::shared_ptr<hwkey::Key>> key = LoadDPoPKey(record);
  if (!key) {
    if (Is(key.error(), hwkey::kErrUnavailable) ||
        Is(key.error(), hwkey::kErrKeyMismatch)) {
      log().Warn("the DPoP key of an account is gone",
                 {{"account_id", record.id}, {"error", key.error()}});
      return Fail(Error::Rpc(
          Code::kUnauthenticated,
          fmt::format("this computer no longer has the sign-in key of the "
                      "account: run qo auth login --env {} to sign in again",
                      record.env)));
    }
    return Fail(Wrapf(std::move(key).error(),
                      "loading the DPoP key of account {}", record.id));
  }
  return cliauth::NewDPoPSignerFromKey(*std::move(key));
}

void Engine::DropDPoPKey(const account::Record& record) {
  if (record.dpop_store.empty()) return;
  Result<std::shared_ptr<hwkey::Adapter>> store =
      Keys().Named(record.dpop_store, devicekey::kDPoPPrefix);
  if (!store) {
    log().Warn("deleting a DPoP key failed",
               {{"account_id", record.id}, {"error", store.error()}});
    return;
  }
  DeleteDPoPKey(**store, View(record.dpop_key), record.id);
}

// Sessions.

Result<Engine::SessionToken> Engine::Session(const Context& ctx,
                                             std::string_view account_id,
                                             bool force) {
  std::shared_ptr<Mutex> refresh = RefreshLock(account_id);
  std::lock_guard lock(*refresh);
  account::Record record;
  if (std::optional<account::Record> kept = Unsaved(account_id)) {
    // The newest tokens live only here: the server rotated the refresh
    // token, so the stored one is used up. Each call tries the save again;
    // while it fails, the session goes on from memory.
    record = *std::move(kept);
    (void)SaveSession(record);
  } else {
    QO_ASSIGN_OR_RETURN(record, book_.Get(account_id));
  }
  if ((force && !record.refresh.empty()) || RefreshDue(record, Now())) {
    QO_TRY(Refresh(ctx, record));
  }
  return SessionToken{record.session, record.session_expires};
}

std::optional<account::Record> Engine::Unsaved(std::string_view account_id) const {
  std::lock_guard lock(mu_);
  auto it = unsaved_.find(account_id);
  if (it == unsaved_.end()) return std::nullopt;
  return it->second;
}

void Engine::ForgetUnsaved(std::string_view account_id) {
  std::lock_guard lock(mu_);
  if (auto it = unsaved_.find(account_id); it != unsaved_.end()) unsaved_.erase(it);
}

Status Engine::SaveSession(const account::Record& record) {
  Status saved = book_.Save(record);
  if (saved) {
    ForgetUnsaved(record.id);
    return saved;
  }
  // Kept in memory until a save works. A restart of the daemon before then
  // loses them, and the account must sign in again; nothing else does.
  {
    std::lock_guard lock(mu_);
    unsaved_.insert_or_assign(record.id, record);
  }
  log().Error("the refreshed session cannot be saved; qo keeps it in memory",
              {{"account_id", record.id}, {"error", saved.error().Text()}});
  return saved;
}

Status Engine::Refresh(const Context& ctx, account::Record& record) {
  QO_ASSIGN_OR_RETURN(env::Env env, ResolveEnv(record.env));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> plain,
                      PlainClient(env));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<cliauth::DPoPSigner> signer,
                      DPoPSigner(record));
  Result<signin::Tokens> tokens =
      signin::Refresh(ctx, plain, record.server_url, signer, record.refresh);
  if (!tokens && Is(tokens.error(), signin::kErrRefreshRefused)) {
    record.session.clear();
    record.refresh.clear();
    record.session_expires = Now();
    record.refresh_expires = Time{};
    QO_TRY(SaveSession(record));
    log().Info("the server refused the refresh token",
               {{"account_id", record.id}});
    return Fail(Error::Rpc(
        Code::kUnauthenticated,
        fmt::format("the server ended the sign-in: run qo auth login --env {} "
                    "to sign in again",
                    record.env)));
  }
  if (!tokens) {
    return Fail(Wrapf(std::move(tokens).error(),
                      "refreshing the session of account {}", record.id));
  }
  record.session = std::move(tokens->session);
  record.session_expires = tokens->session_expires;
  record.refresh = std::move(tokens->refresh);
  record.refresh_expires = tokens->refresh_expires;
  QO_TRY(SaveSession(record));
  log().Debug("session refreshed", {{"account_id", record.id}});
  return Ok();
}

Status Engine::Revoke(const Context& ctx, const account::Record& record) {
  QO_ASSIGN_OR_RETURN(env::Env env, ResolveEnv(record.env));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> plain,
                      PlainClient(env));
  QO_ASSIGN_OR_RETURN(std::shared_ptr<cliauth::DPoPSigner> signer,
                      DPoPSigner(record));
  return signin::Revoke(ctx, plain, record.server_url, signer, record.refresh);
}

std::string Engine::EndSignIn(const Context& ctx,
                              const account::Record& record) {
  if (record.refresh.empty()) return "";
  Status revoked = Revoke(ctx, record);
  if (revoked) return "";
  log().Warn("ending a sign-in on the server failed",
             {{"account_id", record.id}, {"error", revoked.error()}});
  return fmt::format("the server did not end the sign-in of {}: {}",
                     record.Label(), revoked.error().Text());
}

// The account's token source and signer, and the authenticated sender.

Result<std::shared_ptr<http::RequestSender>> Engine::AuthedFor(
    const account::Record& record, std::shared_ptr<http::RequestSender> plain) {
  auto source = std::make_shared<authn::Source>();
  source->identity_url = record.server_url;
  source->audience_url = record.server_url;
  source->http = plain;
  source->now = opts_.now;
  std::shared_ptr<authn::Tokens> tokens = source;
  std::shared_ptr<cliauth::DPoPSigner> signer;
  if (IsServiceAccount(record)) {
    Result<std::shared_ptr<cliauth::DPoPSigner>> fresh =
        cliauth::NewDPoPSigner();
    if (!fresh) return Fail(Wrap(std::move(fresh).error(), "making the DPoP key"));
    signer = *std::move(fresh);
    source->credential = opts_.service_account->credential;
    if (opts_.service_account->refused) {
      tokens = std::make_shared<Refusal>(source, opts_.service_account->refused);
    }
  } else {
    QO_ASSIGN_OR_RETURN(signer, DPoPSigner(record));
    source->credential = std::make_shared<SessionCredential>(this, record.id);
  }
  source->signer = signer;
  return transport::Authed(std::move(plain), record.server_url,
                           std::move(tokens), std::move(signer));
}

}  // namespace qo::engine
