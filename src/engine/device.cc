// Device identity entries: per account, the device identity or the reason
// the account has none.

#include "engine/engine.h"

namespace qo::engine {
namespace {

std::string IdentityEntry(std::string_view id) {
  return "identity/" + std::string(id);
}
std::string TrustEntry(std::string_view id) {
  return "orgtrust/" + std::string(id);
}

}  // namespace

Status Engine::DropDevice(std::string_view account_id) {
  std::shared_ptr<Mutex> trust = TrustLock(account_id);
  std::lock_guard lock(*trust);
  DropIdentityKeyOf(account_id);
  QO_TRY(opts_.store->Delete(IdentityEntry(account_id)));
  return opts_.store->Delete(TrustEntry(account_id));
}

void Engine::DropIdentityKeyOf(std::string_view) {}

std::string Engine::DeviceKeyError(std::string_view account_id) const {
  Result<Json> entry = opts_.store->Get(IdentityEntry(account_id));
  if (!entry) {
    if (opts_.store->NotFound(entry.error())) return "";
    return Wrap(std::move(entry).error(), "reading the device identity").Text();
  }
  return "";
}

}  // namespace qo::engine
