// A protected store in memory, for engine tests: entries as JSON by name,
// a count of writes, and failures on demand. Like the engine's own store, it
// holds the store lock around each operation, so the lock-order checker sees
// what an engine takes or sends under it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/lockorder.h"

namespace qo::testing {

inline constexpr Sentinel kMemNotFound{"no such entry"};

class MemStore : public engine::Store {
 public:
  Status Put(std::string_view name, const Json& value) override;
  Result<Json> Get(std::string_view name) override;
  Status Delete(std::string_view name) override;
  Result<std::vector<std::string>> List(std::string_view kind) override;
  bool NotFound(const Error& error) const override {
    return Is(error, kMemNotFound);
  }
  Status Destroy() override;

  bool Has(std::string_view name) const;
  std::optional<Json> Peek(std::string_view name) const;
  int destroyed() const;
  // The next Get of this name fails with this text.
  void FailGet(std::string name, std::string text);
  // Every Put of a name that starts with the prefix fails with this text.
  void FailPuts(std::string prefix, std::string text);
  // Puts work again.
  void ClearFailPuts();

 private:
  mutable engine::Mutex mu_{engine::LockKind::kStore};
  std::map<std::string, Json, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> failing_;
  std::map<std::string, std::string, std::less<>> failing_puts_;
  int destroyed_ = 0;
};

}  // namespace qo::testing
