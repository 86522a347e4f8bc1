/*
 * Keeps named sign-in profiles as JSON objects under one "profiles" member and turns them into AWS
 * or Azure records and back. SaveProfile reads, changes and rewrites the whole file: it checks the
 * name, loads what is saved through ReadProfiles, refuses a name that clashes by case, and only
 * then writes. Profiles ties these steps to the AWS record. Reading is strict about the shape of
 * the file but lenient about the members of a record.
 */
#include "integrations/profiles.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "frame/fsutil.h"

namespace qo::integrations {
namespace {

// The first character must be a letter or digit, so "-x" and ".x" are refused while "a-x" passes.
// Only ASCII counts, whatever the locale.
bool NameChar(char c, bool first) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
  return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

// Simple case folding, code point by code point; bytes that are not UTF-8
// stay as they are.
std::u32string Fold(std::string_view s) {
  std::u32string out;
  int32_t i = 0;
  auto size = static_cast<int32_t>(s.size());
  while (i < size) {
    UChar32 c;
    // U8_NEXT moves i past the code point it reads, which is why the loop has no step of its own.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, size, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

// The pointer leads into `record` and is good only while that lives. If two members differ only in
// case, the first in iteration order is taken, even when the other matches exactly.
const Json* MemberFold(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (Fold(it.key()) == Fold(key)) return &it.value();
  }
  return nullptr;
}

// A missing member and one that is not a string both give an empty text, so the FromJson methods
// do not fail on an odd record.
std::string StringMember(const Json& record, std::string_view key) {
  const Json* v = MemberFold(record, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return Fold(a) == Fold(b);
}

std::string ProfilesFileBeside(std::string_view config_file,
                               std::string_view group) {
  std::filesystem::path dir = std::filesystem::path(config_file).parent_path();
  // "a/settings.json" and "aws" give "a/aws-profiles.json"; a path without a folder gives the bare
  // file name, a case SaveProfile allows for.
  return (dir / (std::string(group) + "-profiles.json")).string();
}

Result<std::string> ProfilesFile(const frame::Invocation& inv, std::string_view group) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  return ProfilesFileBeside(paths.config_file, group);
}

Result<std::map<std::string, Json>> ReadProfiles(std::string_view path) {
  std::map<std::string, Json> out;
  std::string file(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno is copied at once, before another call can change it.
    int err = errno;
    if (err == ENOENT) return out;
    return Fail(Wrapf(Error::New(ErrnoText(err)), "reading {}", path));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("reading {}: read error", path));
  Json doc;
  try {
    doc = Json::parse(text.str());
  } catch (const std::exception& e) {
    return Fail(Wrapf(Error::New(e.what()), "parsing {}", path));
  }
  if (!doc.is_object()) {
    return Fail(Errorf("parsing {}: the file is not a JSON object", path));
  }
  const Json* profiles = MemberFold(doc, "profiles");
  if (!profiles || profiles->is_null()) return out;
  if (!profiles->is_object()) {
    return Fail(Errorf("parsing {}: \"profiles\" is not an object", path));
  }
  for (auto it = profiles->begin(); it != profiles->end(); ++it) {
    // One bad profile fails the whole read, so it also blocks saving any other profile.
    if (!it.value().is_object() && !it.value().is_null()) {
      return Fail(Errorf("parsing {}: profile {:?} is not an object", path,
                         it.key()));
    }
    // A null profile counts as saved but empty.
    out[it.key()] = it.value().is_null() ? Json::object() : it.value();
  }
  return out;
}

Status CheckName(std::string_view name) {
  // The size is in bytes, which equals characters here because NameChar lets only ASCII through.
  bool ok = !name.empty() && name.size() <= 64;
  for (size_t i = 0; ok && i < name.size(); ++i) ok = NameChar(name[i], i == 0);
  if (!ok) {
    return Failf(
        "profile name {:?}: use 1 to 64 letters, digits, dots, dashes or "
        "underscores",
        std::string(name));
  }
  return Ok();
}

Status CheckCase(const std::map<std::string, Json>& saved,
                 std::string_view name) {
  std::u32string folded = Fold(name);
  for (const auto& [other, record] : saved) {
    // The exact name is let through so that a saved profile can be replaced: with "Prod" saved,
    // "Prod" passes and "prod" is refused.
    if (other != name && Fold(other) == folded) {
      return Failf(
          "profile {} differs from profile {} only in case, and qo keeps "
          "their sessions in one file: use {} or another name",
          name, other, other);
    }
  }
  return Ok();
}

Status SaveProfile(std::string_view path, std::string_view name,
                   const Json& record) {
  QO_TRY(CheckName(name));
  // A file that cannot be read or parsed ends the save here, so it is not replaced by one holding
  // just the new profile.
  QO_ASSIGN_OR_RETURN(auto saved, ReadProfiles(path));
  QO_TRY(CheckCase(saved, name));
  // The new record replaces the old one whole, without merging members; other profiles keep even
  // members this code does not know.
  saved[std::string(name)] = record;
  std::string text;
  try {
    Json profiles = Json::object();
    for (const auto& [key, value] : saved) profiles[key] = value;  // sorted
    Json doc = Json::object();
    doc["profiles"] = std::move(profiles);
    text = doc.dump(2) + "\n";
  } catch (const std::exception& e) {
    // The text is complete before any file is touched, so a failure to encode leaves the saved
    // file as it was.
    return Fail(Wrapf(Error::New(e.what()), "encoding {}", path));
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) QO_TRY(fsutil::PrivateDir(dir));
  return fsutil::WritePrivateFile(path, text);
}

namespace {

// The members every profile record has: where it signs in and with which app.
template <typename P>
void PutAppMembers(const P& p, Json& j) {
  // The profile's name is not written here, as it is the key the record is stored under.
  // GetAppMembers must use the same member names.
  j["env"] = p.env;
  j["account"] = p.account;
  j["app"] = p.app;
  j["vault_id"] = p.vault_id;
  j["app_id"] = p.app_id;
}

template <typename P>
void GetAppMembers(const Json& record, P& p) {
  p.env = StringMember(record, "env");
  p.account = StringMember(record, "account");
  p.app = StringMember(record, "app");
  p.vault_id = StringMember(record, "vault_id");
  p.app_id = StringMember(record, "app_id");
}

}  // namespace

Json Profile::ToJson() const {
  Json j = Json::object();
  PutAppMembers(*this, j);
  j["region"] = region;
  j["role_arn"] = role_arn;
  return j;
}

Profile Profile::FromJson(std::string name, const Json& record) {
  Profile p;
  p.name = std::move(name);
  GetAppMembers(record, p);
  p.region = StringMember(record, "region");
  p.role_arn = StringMember(record, "role_arn");
  return p;
}

Result<Profile> Profiles::Get(std::string_view name) const {
  QO_ASSIGN_OR_RETURN(auto saved, ReadProfiles(path));
  // The lookup is exact, unlike that of member names: with "Prod" saved, asking for "prod" fails.
  auto it = saved.find(std::string(name));
  if (it == saved.end()) {
    return Failf("no AWS profile {:?}: run qo aws configure {} --app <ref>",
                 std::string(name), name);
  }
  return Profile::FromJson(it->first, it->second);
}

// The name is checked in SaveProfile, so a Profile may be filled with any name until it is put.
Status Profiles::Put(const Profile& profile) const {
  return SaveProfile(path, profile.name, profile.ToJson());
}

Json AzureProfile::ToJson() const {
  Json j = Json::object();
  PutAppMembers(*this, j);
  j["tenant_id"] = tenant_id;
  j["client_id"] = client_id;
  return j;
}

// The name comes from the caller, and a "name" member inside the record is not looked at.
AzureProfile AzureProfile::FromJson(std::string name, const Json& record) {
  AzureProfile p;
  p.name = std::move(name);
  GetAppMembers(record, p);
  p.tenant_id = StringMember(record, "tenant_id");
  p.client_id = StringMember(record, "client_id");
  return p;
}

}  // namespace qo::integrations
