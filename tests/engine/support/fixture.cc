#include "engine/support/fixture.h"

#include "base/strings.h"

namespace qo::testing {

std::vector<std::string> TestResolver::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, env] : envs_) names.push_back(name);
  return names;
}

Result<env::Env> TestResolver::Resolve(std::string_view name,
                                       const env::Settings&) const {
  auto it = envs_.find(name);
  if (it == envs_.end()) return Fail(env::UnknownError(name, Names()));
  return it->second;
}

EngineFixture::EngineFixture(engine::Options options) {
  resolver->Add({"local", "https://127.0.0.1:1", "", "", "", std::nullopt});
  resolver->Add({"prod", "https://api.example.test", "", "", "", std::nullopt});
  if (!options.store) options.store = store;
  if (!options.envs) options.envs = resolver.get();
  engine = engine::New(std::move(options));
  api = engine::NewAPI(engine);
  road.emplace(daemon::InProcess(*api, [this](rpc::Router& router) {
    engine::MountProxy(router, *engine);
  }));
}

EngineFixture::~EngineFixture() {
  if (road) road->close();
}

account::Record EngineFixture::Linked(std::string env, std::string name,
                                      std::string email) {
  account::Record r;
  r.env = std::move(env);
  r.name = std::move(name);
  r.email = std::move(email);
  r.user_id = "user-" + r.name;
  r.server_url = "https://api.example.test";
  r.id = account::ID(r.server_url, r.user_id);
  (void)engine->book().Save(r);
  return r;
}

Result<http::Response> EngineFixture::Call(
    std::string method, std::string path, std::string content_type,
    std::string body, std::map<std::string, std::string> headers) {
  http::Request request;
  request.method = std::move(method);
  request.url = "http://qo-daemon" + path;
  if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  request.body = std::move(body);
  return road->client.HTTP()->Send(request);
}

}  // namespace qo::testing
