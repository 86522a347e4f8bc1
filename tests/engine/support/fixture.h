// An engine over an in-memory store and a resolver of test environments,
// served on the in-process road.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "daemon/inprocess.h"
#include "engine/api.h"
#include "engine/engine.h"
#include "engine/support/memstore.h"
#include "frame/env.h"

namespace qo::testing {

// Knows the environments it is given, each by name.
class TestResolver : public env::Resolver {
 public:
  void Add(env::Env env) { envs_[env.name] = std::move(env); }
  std::vector<std::string> Names() const override;
  Result<env::Env> Resolve(std::string_view name,
                           const env::Settings&) const override;

 private:
  std::map<std::string, env::Env, std::less<>> envs_;
};

struct EngineFixture {
  explicit EngineFixture(engine::Options options = {});
  ~EngineFixture();

  // A record of the environment, saved in the book.
  account::Record Linked(std::string env, std::string name,
                         std::string email = "");

  // A POST (or another method) through the in-process road.
  Result<http::Response> Call(std::string method, std::string path,
                              std::string content_type, std::string body,
                              std::map<std::string, std::string> headers = {});

  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<TestResolver> resolver = std::make_shared<TestResolver>();
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<daemon::EngineAPI> api;
  std::optional<daemon::InProcessRoad> road;
};

}  // namespace qo::testing
