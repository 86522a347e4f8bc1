#include "signin/authn/aws.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "aws/chain.h"
#include "base/clock.h"

namespace qo::authn {
namespace {

// The STS client over the machine's standard AWS configuration.
class ChainTokenClient : public IdentityTokenClient {
 public:
  ChainTokenClient(aws::ChainEnv env, aws::ChainConfig config)
      : env_(std::move(env)), config_(std::move(config)) {}
  Result<std::optional<std::string>> GetWebIdentityToken(
      const Context& ctx, std::string_view audience, std::string_view signing_algorithm,
      Duration duration) override {
    return aws::GetWebIdentityToken(ctx, env_, config_, audience, signing_algorithm, duration);
  }

 private:
  aws::ChainEnv env_;
  aws::ChainConfig config_;
};

std::string Env(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

// A credential_process command line through the shell, its standard output
// (at most 1 MiB).
Result<std::string> RunProcess(const Context&, const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Failf("running {:?} failed", command);
  std::string out;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) {
    out.append(buf, n);
    if (out.size() > (1 << 20)) break;
  }
  int status = ::pclose(pipe);
  if (status != 0) return Failf("{:?} ended with status {}", command, status);
  return out;
}

// The AWS calls set their own User-Agent (the program's and qo's
// application identifier), so the client keeps it as it is.
Result<std::shared_ptr<http::RequestSender>> Client(const std::string& ca_file) {
  http::ClientOptions options;
  options.ca_file = ca_file;
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::Client> client, http::Client::New(options));
  return std::shared_ptr<http::RequestSender>(std::move(client));
}

}  // namespace

Result<std::shared_ptr<IdentityTokenClient>> NewIdentityTokenClient(const Context& ctx) {
  aws::ChainEnv env;
  env.getenv = Env;
  env.home = Env("HOME");
  env.process = RunProcess;
  env.now = [] { return Clock::Real().Now(); };
  Result<std::shared_ptr<http::RequestSender>> plain = Client("");
  if (!plain) return Fail(Wrap(std::move(plain).error(), "loading the AWS configuration"));
  env.http = *plain;
  Result<aws::ChainConfig> config = aws::LoadChain(ctx, env);
  if (!config) {
    if (config.error().Text().starts_with("no AWS region") ||
        config.error().Text().starts_with("loading the AWS configuration")) {
      return Fail(std::move(config).error());
    }
    return Fail(Wrap(std::move(config).error(), "loading the AWS configuration"));
  }
  if (!config->ca_bundle.empty()) {
    Result<std::shared_ptr<http::RequestSender>> rooted = Client(config->ca_bundle);
    if (!rooted) return Fail(Wrap(std::move(rooted).error(), "loading the AWS configuration"));
    env.http = *rooted;
  }
  return std::make_shared<ChainTokenClient>(std::move(env), std::move(*config));
}

TokenSource IdentityTokens(std::shared_ptr<IdentityTokenClient> client) {
  return [client = std::move(client)](const Context& ctx,
                                      std::string_view audience) -> Result<std::string> {
    auto answer = client->GetWebIdentityToken(ctx, audience, "ES384", std::chrono::seconds(60));
    if (!answer) return Fail(Wrap(std::move(answer).error(), "sts:GetWebIdentityToken"));
    if (!*answer || (*answer)->empty()) {
      return Failf("sts:GetWebIdentityToken answered with no token");
    }
    return std::move(**answer);
  };
}

}  // namespace qo::authn
