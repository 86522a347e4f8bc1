// The profile files of the AWS and Azure integrations (aws-profiles.json,
// azure-profiles.json beside the settings file): the rules for profile
// names, reading and atomic saving, and the AWS profile record.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"

namespace qo::integrations {

// The group's profile file ("aws" or "azure") beside the invocation
// identity's settings file.
Result<std::string> ProfilesFile(const frame::Invocation& inv, std::string_view group);
// The same from the settings file's path.
std::string ProfilesFileBeside(std::string_view config_file,
                               std::string_view group);

// Every profile by name; a missing file, an empty object or a null
// "profiles" read as none. "reading %s: %w", "parsing %s: %w".
Result<std::map<std::string, Json>> ReadProfiles(std::string_view path);

// "profile name %q: use 1 to 64 letters, digits, dots, dashes or
// underscores".
Status CheckName(std::string_view name);

// Refuses a name equal to a saved one only under simple case folding.
Status CheckCase(const std::map<std::string, Json>& saved,
                 std::string_view name);

// Whether two texts are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Adds or replaces one profile and writes the file (0600, in a private
// folder, atomically).
Status SaveProfile(std::string_view path, std::string_view name,
                   const Json& record);

// The AWS profile record.
struct Profile {
  std::string name;  // the key in the file
  std::string env;
  std::string account;
  std::string app;
  std::string vault_id;
  std::string app_id;
  std::string region;
  std::string role_arn;

  Json ToJson() const;
  // Member names match ignoring case; unknown ones are ignored.
  static Profile FromJson(std::string name, const Json& record);
};

// The AWS profile file at `path`.
struct Profiles {
  std::string path;
  // "no AWS profile %q: run qo aws configure %s --app <ref>" for a name not
  // saved exactly so.
  Result<Profile> Get(std::string_view name) const;
  Status Put(const Profile& profile) const;
};

// The Azure profile record.
struct AzureProfile {
  std::string name;  // the key in the file
  std::string env;
  std::string account;
  std::string app;
  std::string vault_id;
  std::string app_id;
  std::string tenant_id;
  std::string client_id;

  Json ToJson() const;
  // Member names match ignoring case; unknown ones are ignored.
  static AzureProfile FromJson(std::string name, const Json& record);
};

}  // namespace qo::integrations
