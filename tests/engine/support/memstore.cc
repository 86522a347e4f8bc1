#include "engine/support/memstore.h"

namespace qo::testing {

Status MemStore::Put(std::string_view name, const Json& value) {
  std::lock_guard lock(mu_);
  for (const auto& [prefix, text] : failing_puts_) {
    if (name.starts_with(prefix)) return Fail(Error::New(text));
  }
  entries_.insert_or_assign(std::string(name), value);
  return Ok();
}

Result<Json> MemStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto f = failing_.find(name); f != failing_.end()) {
    std::string text = f->second;
    failing_.erase(f);
    return Fail(Error::New(text));
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) return Fail(Error::From(kMemNotFound));
  return it->second;
}

Status MemStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return Ok();
}

Result<std::vector<std::string>> MemStore::List(std::string_view kind) {
  std::lock_guard lock(mu_);
  std::string prefix = std::string(kind) + "/";
  std::vector<std::string> names;
  for (const auto& [name, value] : entries_) {
    if (name.starts_with(prefix)) names.push_back(name.substr(prefix.size()));
  }
  return names;
}

Status MemStore::Destroy() {
  std::lock_guard lock(mu_);
  entries_.clear();
  ++destroyed_;
  return Ok();
}

bool MemStore::Has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return entries_.contains(name);
}

std::optional<Json> MemStore::Peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int MemStore::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

void MemStore::FailPuts(std::string prefix, std::string text) {
  std::lock_guard lock(mu_);
  failing_puts_[std::move(prefix)] = std::move(text);
}

void MemStore::ClearFailPuts() {
  std::lock_guard lock(mu_);
  failing_puts_.clear();
}

void MemStore::FailGet(std::string name, std::string text) {
  std::lock_guard lock(mu_);
  failing_[std::move(name)] = std::move(text);
}

}  // namespace qo::testing
