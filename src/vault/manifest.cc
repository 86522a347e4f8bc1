#include "vault/manifest.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace qo::manifest {
namespace {

bool IsLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One or more characters, each a lower-case letter, a digit or `extra`.
bool IsLabel(std::string_view text, char extra = '\0') {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsLowerAlnum(c) && (extra == '\0' || c != extra)) return false;
  }
  return true;
}

// Labels of lower-case letters and digits separated by single dots,
// `min_labels` to `max_labels` of them.
bool IsDotted(std::string_view text, size_t min_labels, size_t max_labels) {
  size_t labels = 1;
  size_t length = 0;  // of the current label
  for (char c : text) {
    if (c == '.') {
      if (length == 0) return false;
      ++labels;
      length = 0;
    } else if (IsLowerAlnum(c)) {
      ++length;
    } else {
      return false;
    }
  }
  return length > 0 && labels >= min_labels && labels <= max_labels;
}

// The function reference, made only for a message.
std::string RefOf(const Transformation& t) {
  return fmt::format("{}/{}", t.usage, t.function);
}

bool SameRef(const Transformation& a, const Transformation& b) {
  return a.function == b.function && a.usage == b.usage;
}

// Whether `items[0..end)` holds `value`; the lists are a few entries long.
template <typename T, typename Pick>
bool Seen(std::span<const T> items, size_t end, Pick pick) {
  for (size_t i = 0; i < end; ++i) {
    if (pick(items[i])) return true;
  }
  return false;
}

Status CheckMaterialPlan(const Transformation& t) {
  const MaterialPlanPolicy& plan = t.material_plan;
  if (t.verb != kCreate) {
    if (!plan.kind.empty() || plan.min_entries != 0 || plan.max_entries != 0) {
      return Failf(
          "{}: material-plan policy is declared on a non-CREATE "
          "transformation",
          RefOf(t));
    }
    return Ok();
  }
  if (plan.kind == kNoMaterial || plan.kind == kSecret ||
      plan.kind == kMintedSecret || plan.kind == kSinglePrivateKey) {
    if (plan.min_entries != 0 || plan.max_entries != 0) {
      return Failf("{}: material-plan policy {} must not carry an entry arity",
                   RefOf(t), Q(plan.kind));
    }
    return Ok();
  }
  if (plan.kind == kMultiPrivateKey) {
    if (plan.min_entries < 1) {
      return Failf("{}: multi-private-key plan has min {} < 1", RefOf(t),
                   plan.min_entries);
    }
    if (plan.max_entries < plan.min_entries) {
      return Failf("{}: multi-private-key plan has min {} > max {}", RefOf(t),
                   plan.min_entries, plan.max_entries);
    }
    return Ok();
  }
  return Failf("{}: unknown material-plan policy kind {}", RefOf(t),
               Q(plan.kind));
}

Status CheckRecordInputs(const Transformation& t) {
  for (size_t i = 0; i < t.record_inputs.size(); ++i) {
    const RecordInput& input = t.record_inputs[i];
    if (input.kind.empty()) {
      return Failf("{}: record input with empty kind", RefOf(t));
    }
    if (Seen(t.record_inputs, i,
             [&](const RecordInput& r) { return r.kind == input.kind; })) {
      return Failf("{}: duplicate record input kind {}", RefOf(t),
                   Q(input.kind));
    }
    if (input.min < 0) {
      return Failf("{}: record input {} has negative min {}", RefOf(t),
                   Q(input.kind), input.min);
    }
    if (input.max < input.min) {
      return Failf("{}: record input {} has min {} > max {}", RefOf(t),
                   Q(input.kind), input.min, input.max);
    }
  }
  return Ok();
}

Status CheckFromStep(const Transformation& t) {
  for (const RecordInput& input : t.record_inputs) {
    if (!input.from_step) continue;
    if (t.verb != kCreate && t.verb != kUse) {
      return Failf(
          "{}: record input {} accepts from_step, but only a CREATE or a USE "
          "may",
          RefOf(t), Q(input.kind));
    }
    if (t.supersedes_presented && input.kind == t.kind) {
      return Failf(
          "{}: record input {} is the predecessor and cannot accept from_step",
          RefOf(t), Q(input.kind));
    }
  }
  return Ok();
}

Status CheckSupersedes(const Transformation& t) {
  if (!t.supersedes_presented) return Ok();
  if (t.verb != kCreate) {
    return Failf(
        "{}: supersedes_presented is a CREATE-only flag, not valid for verb {}",
        RefOf(t), t.verb);
  }
  if (t.record_inputs.size() != 1 || t.record_inputs[0].kind != t.kind ||
      t.record_inputs[0].min != 1 || t.record_inputs[0].max != 1) {
    return Failf(
        "{}: supersedes_presented requires exactly one same-kind ({}) record "
        "input with min==max==1",
        RefOf(t), Q(t.kind));
  }
  return Ok();
}

Status CheckSealedOutputs(const Transformation& t) {
  if (t.sealed_outputs.empty()) return Ok();
  if (t.verb != kUse) {
    return Failf("{}: only a use declares sealed outputs", RefOf(t));
  }
  for (size_t i = 0; i < t.sealed_outputs.size(); ++i) {
    std::string_view name = t.sealed_outputs[i];
    if (!IsSealedOutputName(name)) {
      return Failf("{}: sealed output {} must match [a-z0-9_]+", RefOf(t),
                   Q(name));
    }
    if (name == "response") {
      return Failf(
          "{}: the response is not a sealed output; declare "
          "confidential_response",
          RefOf(t));
    }
    if (Seen(t.sealed_outputs, i,
             [&](std::string_view other) { return other == name; })) {
      return Failf("{}: duplicate sealed output {}", RefOf(t), Q(name));
    }
  }
  return Ok();
}

}  // namespace

std::string_view Publisher(std::string_view id) {
  return id.substr(0, id.find('.'));
}

bool IsPublisherName(std::string_view name) { return IsLabel(name); }
bool IsUsageID(std::string_view name) { return IsDotted(name, 2, 2); }
bool IsBundleID(std::string_view name) {
  return IsDotted(name, 2, std::string_view::npos);
}
bool IsFunctionName(std::string_view name) { return IsLabel(name, '-'); }
bool IsSealedOutputName(std::string_view name) { return IsLabel(name, '_'); }

Status Validate(const PublisherManifest& p) {
  if (!IsPublisherName(p.publisher)) {
    return Failf("publisher {} is not a single lowercase label",
                 Q(p.publisher));
  }
  for (size_t i = 0; i < p.usages.size(); ++i) {
    const UsageDeclaration& u = p.usages[i];
    if (!IsUsageID(u.usage)) {
      return Failf("publisher {}: usage {} is not dotted lowercase",
                   Q(p.publisher), Q(u.usage));
    }
    if (Publisher(u.usage) != p.publisher) {
      return Failf("publisher {} declares usage {} owned by publisher {}",
                   Q(p.publisher), Q(u.usage), Q(Publisher(u.usage)));
    }
    if (Seen(p.usages, i, [&](const UsageDeclaration& other) {
          return other.usage == u.usage;
        })) {
      return Failf("publisher {} declares usage {} twice", Q(p.publisher),
                   Q(u.usage));
    }
    for (size_t g = 0; g < u.grants.size(); ++g) {
      std::string_view grant = u.grants[g];
      if (!IsBundleID(grant)) {
        return Failf(
            "publisher {} usage {}: grant {} is not a dotted-lowercase bundle "
            "id",
            Q(p.publisher), Q(u.usage), Q(grant));
      }
      if (Publisher(grant) == p.publisher) {
        return Failf(
            "publisher {} usage {}: grant {} names a same-publisher bundle "
            "(grants are for foreign bundles only)",
            Q(p.publisher), Q(u.usage), Q(grant));
      }
      if (Seen(u.grants, g,
               [&](std::string_view other) { return other == grant; })) {
        return Failf("publisher {} usage {}: duplicate grant {}",
                     Q(p.publisher), Q(u.usage), Q(grant));
      }
    }
  }
  return Ok();
}

Status Validate(const Bundle& b) {
  if (!IsBundleID(b.id)) {
    return Failf(
        "bundle id {} is not dotted lowercase (publisher.label[.label...])",
        Q(b.id));
  }
  if (b.fqn.empty()) return Failf("bundle {} has empty fqn", Q(b.id));
  for (size_t i = 0; i < b.transformations.size(); ++i) {
    const Transformation& t = b.transformations[i];
    if (!IsUsageID(t.usage)) {
      return Failf(
          "bundle {}: usage {} is not dotted lowercase "
          "(publisher.usage-name)",
          Q(b.id), Q(t.usage));
    }
    if (!IsFunctionName(t.function)) {
      return Failf("bundle {}: function {} must match [a-z0-9-]+", Q(b.id),
                   Q(t.function));
    }
    if (Seen(b.transformations, i,
             [&](const Transformation& other) { return SameRef(other, t); })) {
      return Failf("bundle {} has duplicate ref {}", Q(b.id), Q(RefOf(t)));
    }
    if (t.verb != kCreate && t.verb != kDelete && t.verb != kUse) {
      return Failf("{}: invalid verb {}", RefOf(t), Q(t.verb));
    }
    if (t.kind.empty()) return Failf("{}: empty kind", RefOf(t));
    QO_TRY(CheckMaterialPlan(t));
    QO_TRY(CheckRecordInputs(t));
    QO_TRY(CheckFromStep(t));
    QO_TRY(CheckSupersedes(t));
    if (t.replaces_material &&
        (!t.supersedes_presented || t.material_plan.kind.empty())) {
      return Failf(
          "{}: replaces_material requires supersedes_presented and a "
          "material plan",
          RefOf(t));
    }
    QO_TRY(CheckSealedOutputs(t));
  }
  return Ok();
}

Status ValidateSet(std::span<const PublisherManifest> publishers,
                   std::span<const Bundle> bundles) {
  // The sets are small: lists scanned in order keep the start-up free of
  // allocations per name.
  struct Owned {
    std::string_view usage;
    std::string_view owner;
    std::span<const std::string_view> grants;
  };
  std::vector<Owned> usages;
  for (const PublisherManifest& p : publishers) {
    QO_TRY(Validate(p));
    for (const UsageDeclaration& u : p.usages) {
      for (const Owned& known : usages) {
        if (known.usage == u.usage) {
          return Failf("usage {} declared by more than one publisher manifest",
                       Q(u.usage));
        }
      }
      usages.push_back({u.usage, p.publisher, u.grants});
    }
  }
  for (size_t i = 0; i < bundles.size(); ++i) {
    const Bundle& b = bundles[i];
    QO_TRY(Validate(b));
    if (Seen(bundles, i,
             [&](const Bundle& other) { return other.id == b.id; })) {
      return Failf("bundle id {} declared by more than one bundle manifest",
                   Q(b.id));
    }
    const Owned* owned = nullptr;  // a bundle's functions share a usage
    for (const Transformation& t : b.transformations) {
      if (owned == nullptr || owned->usage != t.usage) {
        owned = nullptr;
        for (const Owned& known : usages) {
          if (known.usage == t.usage) owned = &known;
        }
      }
      if (owned == nullptr) {
        return Failf(
            "bundle {} references usage {} declared by no publisher manifest",
            Q(b.id), Q(t.usage));
      }
      if (owned->owner == Publisher(b.id)) continue;
      bool granted = false;
      for (std::string_view grant : owned->grants) {
        granted = granted || grant == b.id;
      }
      if (!granted) {
        return Failf(
            "bundle {} may not accept usage {} owned by publisher {} without "
            "a grant",
            Q(b.id), Q(t.usage), Q(owned->owner));
      }
    }
  }
  // One implementer per function. Sorted, the references show at once
  // whether any repeats; only then are they walked in order for the first.
  std::vector<std::pair<std::string_view, std::string_view>> refs;
  for (const Bundle& b : bundles) {
    for (const Transformation& t : b.transformations) {
      refs.emplace_back(t.function, t.usage);
    }
  }
  std::sort(refs.begin(), refs.end());
  if (std::adjacent_find(refs.begin(), refs.end()) == refs.end()) return Ok();
  for (size_t i = 0; i < bundles.size(); ++i) {
    for (const Transformation& t : bundles[i].transformations) {
      for (size_t j = 0; j < i; ++j) {
        for (const Transformation& earlier : bundles[j].transformations) {
          if (SameRef(earlier, t)) {
            return Failf(
                "ref {} implemented by more than one bundle ({} and {})",
                Q(RefOf(t)), Q(bundles[j].id), Q(bundles[i].id));
          }
        }
      }
    }
  }
  return Ok();
}

Status CheckExplainBinding(std::span<const Bundle> bundles) {
  for (const Bundle& b : bundles) {
    for (const Transformation& t : b.transformations) {
      if (t.params_schema.empty()) {
        return Failf(
            "{}: empty params schema \u2014 explain must bind to a "
            "manifest-declared params type (kb/pipeline-abi.md \u00a78)",
            RefOf(t));
      }
      if (t.presentation_key.empty()) {
        return Failf(
            "{}: empty presentation key \u2014 explain and notification "
            "styling key off it",
            RefOf(t));
      }
      if (t.signs_opaque_input && t.verb != kUse) {
        return Failf(
            "{}: signs_opaque_input is a USE-signing exemption, not valid for "
            "verb {}",
            RefOf(t), t.verb);
      }
    }
  }
  return Ok();
}

}  // namespace qo::manifest
