// Person sign-in: a fresh DPoP key, the browser or device-code flow at the
// environment's server, the account record and device identity, and the
// end of the previous sign-in of the same account.

#include "base/strings.h"
#include "base/timefmt.h"
#include "engine/engine.h"
#include "signin/flows/browser.h"
#include "signin/flows/grant.h"

namespace qo::engine {

Result<std::string> CheckServerURL(std::string_view raw) {
  auto refuse = [&] {
    return Fail(Errorf("the server URL {}: want https://host[:port]", Q(raw)));
  };
  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  Result<http::URL> url = http::ParseURL(trimmed);
  if (!url) return refuse();
  if (url->scheme != "https" || url->host.empty() || url->host[0] == ':' ||
      !url->opaque.empty() || !url->raw_query.empty() ||
      (!url->path.empty() && url->path != "/")) {
    return refuse();
  }
  // "?" with nothing after it leaves no query but is still a query.
  if (trimmed.find('?') != std::string_view::npos &&
      trimmed.find('#') > trimmed.find('?')) {
    return refuse();
  }
  return "https://" + url->host;
}

Result<signin::Tokens> Engine::RunSignIn(
    const Context& ctx, bool device_code, const std::string& server_url,
    std::shared_ptr<http::RequestSender> client,
    std::shared_ptr<authn::Prover> signer, const ShowStep& show) {
  signin::Device device = ThisDevice();
  if (device_code) {
    signin::Grant grant;
    grant.server_url = server_url;
    grant.http = std::move(client);
    grant.signer = std::move(signer);
    grant.device = std::move(device);
    grant.now = opts_.now;
    grant.sleep = opts_.sleep;
    return grant.Run(ctx, [&](const signin::Code& code) {
      v1::SignInResponse step;
      v1::DeviceCode* shown = step.mutable_code();
      shown->set_user_code(code.user_code);
      shown->set_verification_uri(code.verification_uri);
      *shown->mutable_expires_at() = TimestampOf(code.expires_at);
      show(step);
    });
  }
  signin::Browser browser;
  browser.server_url = server_url;
  browser.http = std::move(client);
  browser.signer = std::move(signer);
  browser.device = std::move(device);
  browser.now = opts_.now;
  return browser.Run(ctx, [&](const std::string& url, Time deadline) {
    v1::SignInResponse step;
    v1::BrowserSignIn* shown = step.mutable_browser();
    shown->set_url(url);
    *shown->mutable_expires_at() = TimestampOf(deadline);
    show(step);
  });
}

Result<v1::Account> Engine::SignIn(const Context& ctx,
                                   const v1::SignInRequest& request,
                                   const ShowStep& show) {
  QO_ASSIGN_OR_RETURN(env::Env env, ResolveEnv(request.env()));
  Result<std::string> server_url = CheckServerURL(env.server_url);
  if (!server_url) {
    return Fail(
        Error::Rpc(Code::kInvalidArgument, std::move(server_url).error()));
  }
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> plain,
                      PlainClient(env));
  QO_ASSIGN_OR_RETURN(DPoPKey key, NewDPoPKey());
  // Until the record is saved, every way out deletes the new key.
  struct DropUnsaved {
    Engine* e;
    DPoPKey& key;
    bool saved = false;
    ~DropUnsaved() {
      if (!saved) e->DeleteDPoPKey(*key.store, key.handle, "");
    }
  } unsaved{this, key};

  QO_ASSIGN_OR_RETURN(std::shared_ptr<cliauth::DPoPSigner> signer,
                      cliauth::NewDPoPSignerFromKey(key.key));
  std::shared_ptr<http::RequestSender> client = plain;
  if (opts_.admit) client = Guarded(std::move(client), env.name);
  QO_ASSIGN_OR_RETURN(signin::Tokens tokens,
                      RunSignIn(ctx, request.device_code(), *server_url,
                                std::move(client), signer, show));
  QO_ASSIGN_OR_RETURN(signin::Claims claims, signin::ParseClaims(tokens.session));

  account::Record record;
  record.id = account::ID(*server_url, claims.subject);
  record.env = env.name;
  record.linked_at = Now();
  std::optional<account::Record> previous;
  if (Result<account::Record> old = book_.Get(record.id); old) {
    previous = *std::move(old);
    record.name = previous->name;
    record.linked_at = previous->linked_at;
  }
  if (record.name.empty()) {
    record.name = !request.name().empty() ? request.name() : claims.email;
  } else if (!request.name().empty() && request.name() != record.name) {
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        fmt::format("this account is already linked as {}", record.name)));
  }
  if (record.name.empty()) record.name = claims.subject;
  QO_ASSIGN_OR_RETURN(bool taken,
                      book_.NameTaken(record.name, record.id, record.env));
  if (taken) {
    return Fail(Error::Rpc(
        Code::kAlreadyExists,
        fmt::format("another account in {} is named {}: sign in again with "
                    "--name",
                    record.env, record.name)));
  }
  record.email = claims.email;
  record.user_id = claims.subject;
  record.user_qor = claims.user_qor;
  record.server_url = *server_url;
  record.session = std::move(tokens.session);
  record.session_expires = tokens.session_expires;
  record.refresh = std::move(tokens.refresh);
  record.refresh_expires = tokens.refresh_expires;
  record.dpop_key.assign(key.handle.begin(), key.handle.end());
  record.dpop_store = key.store->Name();
  record.dpop_public = key.public_der;
  record.dpop_fallback = key.fallback;

  IdentityChoice device = IdentityFor(record, request.software_key());
  const devicekey::Identity* made = device.made ? &*device.made : nullptr;
  {
    std::shared_ptr<Mutex> refresh = RefreshLock(record.id);
    std::lock_guard lock(*refresh);
    Status saved = book_.Save(record);
    if (!saved) {
      DropIdentityKey(made, record.id);
      return Fail(std::move(saved).error());
    }
    ForgetUnsaved(record.id);
  }
  unsaved.saved = true;
  Status device_saved = SaveDevice(record.id, device.entry, made != nullptr);
  if (!device_saved) {
    log().Warn("saving the device identity failed",
               {{"account_id", record.id}, {"error", device_saved.error()}});
    DropIdentityKey(made, record.id);
  } else if (device.replaced) {
    DropIdentityKey(&*device.replaced, record.id);
  }

  if (previous) {
    std::string warning = EndSignIn(ctx, *previous);
    if (!warning.empty()) {
      log().Warn("the previous sign-in of an account did not end",
                 {{"account_id", record.id}});
    }
    DropDPoPKey(*previous);
  }
  QO_ASSIGN_OR_RETURN(std::string default_id, book_.Default(record.env));
  if (default_id.empty()) {
    QO_TRY(book_.SetDefault(record));
    default_id = record.id;
  }
  log().Info("account signed in",
             {{"account_id", record.id},
              {"env", record.env},
              {"refresh_expires", FormatRFC3339(record.refresh_expires)}});
  return Proto(record, default_id == record.id);
}

}  // namespace qo::engine
