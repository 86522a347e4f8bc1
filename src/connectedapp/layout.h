// The checks every layout value goes through: the fields an expression
// names, the kind of value it gives, the parts joined into a text, and the
// durations a field can hold against a layout's limits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/reason.h"
#include "base/result.h"
#include "connectedapp/appmodel.h"

namespace qo::connectedapp {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

inline constexpr int kMaxLayoutParts = 16;
inline constexpr size_t kMaxLayoutTextBytes = 1024;

enum class ValueKind : int { kText = 1, kList = 2, kJSONObject = 3 };

// A layout value that must be text: the refusal that wraps the expression's
// own refusal, and the one for a value of another kind.
struct TextValueSet {
  reason::Refusal what;
  reason::Refusal not_text;
};
extern const TextValueSet kAudienceSet;
extern const TextValueSet kSubjectSet;
extern const TextValueSet kNameIDSet;
extern const TextValueSet kNameIDFormatSet;

// A layout duration: the refusal for a field that is not a duration, and the
// one (lowest and highest minutes) for bounds outside the limits.
struct DurationSet {
  reason::Refusal not_duration;
  reason::Refusal range;
};
extern const DurationSet kTokenLifetimeSet;
extern const DurationSet kAWSSessionSet;
extern const DurationSet kGCPAccessTokenSet;

// The layout checks, as a view over a read app.
class Rules {
 public:
  explicit Rules(const appmodel::App& app) : app_(&app) {}

  const appmodel::App& App() const { return *app_; }
  Result<const cav1::Field*> Lookup(const cav1::FieldRef& ref) const;
  Result<ValueKind> TypeOf(const cav1::Expr& expr) const;
  Status CheckTextPart(const cav1::ExprPart& part) const;
  Status TextOf(const cav1::Expr& expr, const TextValueSet& set) const;
  // The duration field of an expression of one duration_seconds part, and
  // whether it is a duration field.
  std::pair<const cav1::Field*, bool> DurationSecondsOf(
      const cav1::Expr& expr) const;
  // The field is a duration field whose every value lies within the limits
  // (nanoseconds, both included).
  Status CheckDurationUse(const cav1::Field* field, int64_t lowest,
                          int64_t highest, const DurationSet& set) const;
  // Whether the expression is one field part naming a decodable text field
  // taken from the requester with this kind.
  bool IsRequester(const cav1::Expr& expr, int kind) const;

 private:
  const appmodel::App* app_;
};

// Source 4 or 6: an identifier derived when the app is created.
bool DerivedAtCreation(const cav1::Field& field);
// The values a field can hold at sign-in, as far as the record tells.
std::vector<std::string> KnownValues(const cav1::Field& field);

}  // namespace qo::connectedapp
