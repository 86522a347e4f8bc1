#include "engine/maker.h"

#include <map>
#include <mutex>
#include <utility>

#include "crypto/wipe.h"
#include "engine/api.h"
#include "engine/engine.h"
#include "frame/config.h"
#include "frame/envsettings.h"
#include "frame/versiongate.h"
#include "signin/devicekey/stores.h"
#include "signin/securestore.h"
#include "signin/serviceaccount.h"
#include "signin/statekey.h"

namespace qo::engine {
namespace {

// The engine's store over the identity's secure store: values travel as
// JSON text, which is wiped once sealed or decoded. Each operation holds the
// store lock, the last of the engine's lock order.
class SecureStore final : public Store {
 public:
  explicit SecureStore(std::unique_ptr<securestore::Store> store)
      : store_(std::move(store)) {}

  Status Put(std::string_view name, const Json& value) override {
    std::lock_guard lock(mu_);
    opened_.erase(std::string(name));
    std::string text = value.dump();
    Status put = store_->PutSealed(
        name, crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()));
    crypto::Wipe(text.data(), text.size());
    return put;
  }
  Result<Json> Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    QO_ASSIGN_OR_RETURN(std::string file, store_->ReadSealed(name));
    const bool keep = Kept(name);
    if (keep) {
      auto it = opened_.find(name);
      if (it != opened_.end() && it->second.file == file) return it->second.value;
    }
    QO_ASSIGN_OR_RETURN(crypto::SecureBytes plain, store_->OpenSealed(name, file));
    Json value = Json::parse(plain.begin(), plain.end(), nullptr, false);
    if (value.is_discarded()) {
      return Fail(Errorf("decoding {}: the entry is not JSON", name)
                      .WithPayload(securestore::EntryFault{store_->FileOf(name)}));
    }
    if (keep) {
      if (opened_.size() >= kMaxOpened) opened_.clear();
      opened_[std::string(name)] = Opened{std::move(file), value};
    }
    return value;
  }
  bool Damaged(const Error& error) const override {
    return As<securestore::EntryFault>(error) != nullptr;
  }
  std::string FileOf(std::string_view name) const override {
    return store_->FileOf(name);
  }
  Status Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    opened_.erase(std::string(name));
    return store_->Delete(name);
  }
  Result<std::vector<std::string>> List(std::string_view kind) override {
    std::lock_guard lock(mu_);
    return store_->List(kind);
  }
  bool NotFound(const Error& error) const override {
    return Is(error, securestore::kErrNotFound);
  }
  Status Destroy() override {
    std::lock_guard lock(mu_);
    opened_.clear();
    return store_->Destroy();
  }

 private:
  // Every proxied call reads the account records and the default account
  // of its environment; those entries are kept decoded beside their sealed
  // bytes, and opened again only when the file on disk differs (another
  // process, or a write of this one, changed it).
  static bool Kept(std::string_view name) {
    return name.starts_with("accounts/") || name.starts_with("settings/");
  }
  static constexpr size_t kMaxOpened = 64;
  struct Opened {
    std::string file;
    Json value;
  };

  Mutex mu_{LockKind::kStore};
  std::map<std::string, Opened, std::less<>> opened_;
  std::unique_ptr<securestore::Store> store_;
};

}  // namespace

std::shared_ptr<Store> OverSecureStore(std::unique_ptr<securestore::Store> store) {
  return std::make_shared<SecureStore>(std::move(store));
}

Result<daemon::BuiltEngine> MakeEngine(const daemon::EngineRequest& request) {
  const frame::System& sys = *request.sys;
  const scope::Paths& paths = request.paths;
  std::shared_ptr<logging::Logger> log = request.log;

  Options options;
  options.store = std::make_shared<SecureStore>(std::make_unique<securestore::Store>(
      paths.state_dir + "/secure",
      std::shared_ptr<statekey::Keeper>(statekey::StateKeeper(sys, paths))));
  options.log = log;
  options.now = sys.now;
  options.envs = sys.envs;
  // Asked afresh at every resolution: the settings file may change while
  // the daemon runs.
  options.settings = [sys_copy = &sys, config_file = paths.config_file, log] {
    Result<config::Config> settings = config::Config::Load(config_file);
    if (!settings) {
      if (log) {
        log->Warn("the config does not parse: the environment settings take "
                  "their defaults",
                  {{"error", settings.error()}});
      }
      env::Settings defaults;
      if (sys_copy->getenv) defaults.user = sys_copy->getenv("USER");
      return defaults;
    }
    return frame::ResolverSettings(*sys_copy, *settings);
  };
  // STS at the endpoint a development build's settings name, trusting its
  // CA file; the standard AWS endpoints otherwise.
  options.sts = [settings = options.settings] {
    aws::STS sts;
    env::Settings s = settings();
    if (!s.sts_url.empty()) {
      sts.endpoint = s.sts_url;
      if (!s.ca_file.empty()) {
        Result<std::shared_ptr<http::Client>> client =
            http::Client::New(http::ClientOptions{.ca_file = s.ca_file});
        if (client) sts.http = std::move(*client);
      }
    }
    return sts;
  };
  options.token_dir = paths.state_dir + "/azure";
  options.token_readers = paths.admitted;
  options.sleep = sys.sleep;
  options.key_stores = std::make_shared<devicekey::Stores>(sys.goos);
  options.admit = frame::VersionGate(sys, paths);
  if (request.service_account && request.acts_for) {
    const signin::ServiceAccount& acts_for = *request.acts_for;
    ServiceAccount service;
    service.record.id = acts_for.record.id;
    service.record.env = acts_for.record.env;
    service.record.name = acts_for.record.name;
    service.record.server_url = acts_for.record.server_url;
    service.credential = acts_for.credential;
    service.refused = acts_for.refused;
    options.service_account = std::move(service);
  }
  options.machine = paths.machine;

  std::shared_ptr<Engine> engine = New(std::move(options));
  daemon::BuiltEngine built;
  built.api = NewAPI(engine);
  built.mount = [engine](rpc::Router& router) { MountProxy(router, *engine); };
  built.start = [engine](const Context& life) { return engine->Start(life); };
  built.wait_stopped = [engine](Duration longest) {
    return engine->WaitStopped(longest);
  };
  built.account_envs = [engine] { return engine->AccountEnvs(); };
  built.serve_ssh_certs = [engine](std::shared_ptr<ssh::Keyring> agent) {
    engine->ServeSSHCerts(std::move(agent));
  };
  return built;
}

}  // namespace qo::engine
