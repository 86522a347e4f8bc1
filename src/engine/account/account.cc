#include "engine/account/account.h"

#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/nist.h"
#include "crypto/wipe.h"

namespace qo::account {
namespace {

constexpr std::string_view kAccountsKind = "accounts";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string EntryOf(std::string_view id) {
  return std::string(kAccountsKind) + "/" + std::string(id);
}

std::string DefaultEntryOf(std::string_view env) {
  return "settings/default-account." + std::string(env);
}

void WipeString(std::string& s) {
  if (!s.empty()) crypto::Wipe(s.data(), s.size());
  s.clear();
}

std::string TimeText(Time t) {
  if (IsZero(t)) return std::string(kZeroTime);
  return FormatRFC3339(t);
}

Result<Time> TimeFrom(const Json& value, std::string_view key) {
  if (value.is_null()) return Time{};
  if (!value.is_string()) return Failf("{} is not a time", key);
  const std::string& text = value.get_ref<const std::string&>();
  if (text == kZeroTime) return Time{};
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(Wrapf(std::move(t).error(), "{}", key));
  return *t;
}

Result<std::string> TextFrom(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} is not a text", key);
  return it->get<std::string>();
}

Result<std::string> BytesFrom(const Json& json, std::string_view key) {
  QO_ASSIGN_OR_RETURN(std::string text, TextFrom(json, key));
  Result<std::string> bytes = Base64Decode(text);
  if (!bytes) return Fail(Wrapf(std::move(bytes).error(), "{}", key));
  return *bytes;
}

Result<Time> TimeAt(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end()) return Time{};
  return TimeFrom(*it, key);
}

// Unicode simple and full case folding of UTF-8 text.
std::string Folded(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

Record::~Record() {
  WipeString(session);
  WipeString(refresh);
  WipeString(dpop_key);
}

std::string Record::Label() const { return name + " (" + env + ")"; }

bool IsZero(Time t) { return t == Time{}; }

Json ToJSON(const Record& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["env"] = r.env;
  j["name"] = r.name;
  j["email"] = r.email;
  j["user_id"] = r.user_id;
  if (!r.user_qor.empty()) j["user_qor"] = r.user_qor;
  j["server_url"] = r.server_url;
  j["session"] = r.session;
  j["session_expires"] = TimeText(r.session_expires);
  if (!r.refresh.empty()) j["refresh"] = r.refresh;
  if (!IsZero(r.refresh_expires)) {
    j["refresh_expires"] = TimeText(r.refresh_expires);
  }
  if (r.dpop_key.empty()) {
    j["dpop_key"] = nullptr;
  } else {
    j["dpop_key"] = Base64Encode(r.dpop_key);
  }
  if (!r.dpop_store.empty()) j["dpop_store"] = r.dpop_store;
  if (!r.dpop_public.empty()) j["dpop_public"] = Base64Encode(r.dpop_public);
  if (!r.dpop_fallback.empty()) j["dpop_fallback"] = r.dpop_fallback;
  j["linked_at"] = TimeText(r.linked_at);
  return j;
}

Result<Record> FromJSON(const Json& j) {
  if (!j.is_object()) return Failf("an account record is a JSON object");
  Record r;
  QO_ASSIGN_OR_RETURN(r.id, TextFrom(j, "id"));
  QO_ASSIGN_OR_RETURN(r.env, TextFrom(j, "env"));
  QO_ASSIGN_OR_RETURN(r.name, TextFrom(j, "name"));
  QO_ASSIGN_OR_RETURN(r.email, TextFrom(j, "email"));
  QO_ASSIGN_OR_RETURN(r.user_id, TextFrom(j, "user_id"));
  QO_ASSIGN_OR_RETURN(r.user_qor, TextFrom(j, "user_qor"));
  QO_ASSIGN_OR_RETURN(r.server_url, TextFrom(j, "server_url"));
  QO_ASSIGN_OR_RETURN(r.session, TextFrom(j, "session"));
  QO_ASSIGN_OR_RETURN(r.session_expires, TimeAt(j, "session_expires"));
  QO_ASSIGN_OR_RETURN(r.refresh, TextFrom(j, "refresh"));
  QO_ASSIGN_OR_RETURN(r.refresh_expires, TimeAt(j, "refresh_expires"));
  QO_ASSIGN_OR_RETURN(r.dpop_key, BytesFrom(j, "dpop_key"));
  QO_ASSIGN_OR_RETURN(r.dpop_store, TextFrom(j, "dpop_store"));
  QO_ASSIGN_OR_RETURN(r.dpop_public, BytesFrom(j, "dpop_public"));
  QO_ASSIGN_OR_RETURN(r.dpop_fallback, TextFrom(j, "dpop_fallback"));
  QO_ASSIGN_OR_RETURN(r.linked_at, TimeAt(j, "linked_at"));
  return r;
}

std::string ID(std::string_view server_url, std::string_view user_id) {
  std::string_view url = server_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string input = ToLowerAscii(url);
  // Lower case as Go's strings.ToLower: non-ASCII letters fold too.
  if (!std::all_of(url.begin(), url.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(url.data(), static_cast<int32_t>(url.size())));
    u.toLower(icu::Locale::getRoot());
    input.clear();
    u.toUTF8String(input);
  }
  input.push_back('\0');
  input.append(user_id);
  std::array<uint8_t, 32> sum = crypto::Sha256Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[sum[i] >> 4]);
    id.push_back(kHex[sum[i] & 0xf]);
  }
  return id;
}

std::string Labels(const std::vector<Record>& records) {
  std::vector<std::string> labels;
  labels.reserve(records.size());
  for (const Record& r : records) labels.push_back(r.Label());
  return Join(labels, ", ");
}

std::string LabelsOrNone(const std::vector<Record>& records) {
  if (records.empty()) return "none";
  return Labels(records);
}

bool SameEmail(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return Folded(a) == Folded(b);
}

Result<std::vector<Record>> Book::All(std::vector<Aside>* aside) const {
  QO_ASSIGN_OR_RETURN(
      std::vector<Record> records,
      Walk<Record>(
          *store_, kAccountsKind, [](const Json& j) { return FromJSON(j); },
          [&](const Aside& a) {
        if (on_aside_) on_aside_(a);
        if (aside != nullptr) aside->push_back(a);
      }));
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) {
                     if (a.env != b.env) return a.env < b.env;
                     return a.name < b.name;
                   });
  return records;
}

Result<Record> Book::Get(std::string_view id) const {
  Result<Json> json = store_->Get(EntryOf(id));
  if (!json) return Fail(Wrapf(std::move(json).error(), "reading account {}", id));
  Result<Record> record = FromJSON(*json);
  if (!record) {
    return Fail(Wrapf(Wrapf(std::move(record).error(), "decoding {}",
                            EntryOf(id)),
                      "reading account {}", id));
  }
  return record;
}

Status Book::Save(const Record& record) const {
  return store_->Put(EntryOf(record.id), ToJSON(record));
}

Result<std::string> Book::Default(std::string_view env) const {
  Result<Json> json = store_->Get(DefaultEntryOf(env));
  if (!json) {
    if (store_->NotFound(json.error())) return std::string();
    return Fail(std::move(json).error());
  }
  auto it = json->find("id");
  if (it == json->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Status Book::SetDefault(const Record& record) const {
  Json j = Json::object();
  j["id"] = record.id;
  return store_->Put(DefaultEntryOf(record.env), j);
}

Result<bool> Book::IsDefault(const Record& record) const {
  QO_ASSIGN_OR_RETURN(std::string id, Default(record.env));
  return id == record.id;
}

Status Book::Remove(const Record& record) const {
  QO_TRY(store_->Delete(EntryOf(record.id)));
  QO_ASSIGN_OR_RETURN(std::string default_id, Default(record.env));
  if (default_id != record.id) return Ok();
  QO_ASSIGN_OR_RETURN(std::vector<Record> left, InEnv(record.env));
  if (left.size() == 1) return SetDefault(left.front());
  return store_->Delete(DefaultEntryOf(record.env));
}

Result<std::vector<Record>> Book::InEnv(std::string_view env) const {
  QO_ASSIGN_OR_RETURN(std::vector<Record> all, All());
  std::vector<Record> here;
  for (Record& r : all) {
    if (r.env == env) here.push_back(std::move(r));
  }
  return here;
}

Result<Record> Book::Select(std::string_view selector,
                            std::string_view env) const {
  QO_ASSIGN_OR_RETURN(std::vector<Record> all, All());
  if (selector.empty()) return SelectDefault(all, env);
  std::vector<Record> here;
  std::vector<Record> elsewhere;
  for (const Record& r : all) {
    if (r.name != selector && !SameEmail(r.email, selector)) continue;
    (r.env == env ? here : elsewhere).push_back(r);
  }
  if (here.size() == 1) return here.front();
  if (here.size() > 1) {
    return Failf("{} names {} accounts in {}: use a name ({})", Q(selector),
                 here.size(), env, Labels(here));
  }
  if (elsewhere.size() == 1) return elsewhere.front();
  if (elsewhere.size() > 1) {
    return Failf("{} names accounts in several environments: add --env ({})",
                 Q(selector), Labels(elsewhere));
  }
  return Failf("no account named {} (linked: {})", Q(selector),
               LabelsOrNone(all));
}

Result<Record> Book::SelectDefault(const std::vector<Record>& all,
                                   std::string_view env) const {
  QO_ASSIGN_OR_RETURN(std::string default_id, Default(env));
  std::vector<Record> here;
  for (const Record& r : all) {
    if (r.env != env) continue;
    if (!default_id.empty() && r.id == default_id) return r;
    here.push_back(r);
  }
  if (!here.empty()) {
    return Failf(
        "no default account in {}: run qo auth switch <account> (linked: {})",
        env, Labels(here));
  }
  return Failf("no account is linked in {}: run qo auth login --env {}", env,
               env);
}

Result<bool> Book::NameTaken(std::string_view name, std::string_view id,
                             std::string_view env) const {
  QO_ASSIGN_OR_RETURN(std::vector<Record> here, InEnv(env));
  for (const Record& r : here) {
    if (r.name == name && r.id != id) return true;
  }
  return false;
}

}  // namespace qo::account
