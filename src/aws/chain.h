// The standard AWS configuration of the machine qo runs on, as the AWS tools
// read it: the region and the credentials that sign qo's own STS calls (a
// service account bound to the machine's AWS identity). Sources, first found:
// the environment's keys, the profile's keys, its credential_process, a web
// identity token file, the container endpoint, the instance metadata
// (IMDSv2). SSO, source_profile and credential_source chains are not
// followed, and a profile named by AWS_PROFILE must exist.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/sigv4.h"
#include "aws/sts.h"
#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"

namespace qo::aws {

// What the configuration is read from.
struct ChainEnv {
  std::function<std::string(std::string_view)> getenv;
  std::string home;
  // Sends the metadata, container and STS requests.
  std::shared_ptr<http::RequestSender> http;
  // Runs a credential_process command line and gives its standard output.
  std::function<Result<std::string>(const Context&, const std::string&)> process;
  std::function<Time()> now;
};

struct ChainConfig {
  std::string region;
  std::string endpoint;   // the STS endpoint override; empty: the region's
  std::string ca_bundle;  // extra roots of the STS client
  std::string profile;
  // The profile's settings from the config and credentials files.
  std::map<std::string, std::string> settings;
};

// The region and the profile: "no AWS region: set AWS_REGION" without one.
Result<ChainConfig> LoadChain(const Context& ctx, const ChainEnv& env);

// The keys of the first source that has them.
Result<SigningKeys> ChainCredentials(const Context& ctx, const ChainEnv& env,
                                     const ChainConfig& config);

// One section of an INI file: "[name]" (or "[profile name]" when `prefixed`
// and the name is not "default"). Keys lower-cased; values trimmed.
// `found` (when given) is set when the file holds the section.
std::map<std::string, std::string> ReadSection(std::string_view text,
                                               std::string_view profile, bool prefixed,
                                               bool* found = nullptr);

// GetWebIdentityToken, signed with the chain's credentials.
Result<std::optional<std::string>> GetWebIdentityToken(const Context& ctx,
                                                       const ChainEnv& env,
                                                       const ChainConfig& config,
                                                       std::string_view audience,
                                                       std::string_view algorithm,
                                                       Duration duration);

}  // namespace qo::aws
