#include "vault/manifest.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"

namespace qo::manifest {
namespace {

bool IsLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One or more characters, each a lower-case letter, a digit or one of
// `extra`.
bool IsLabel(std::string_view text, std::string_view extra = "") {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsLowerAlnum(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Labels separated by single dots, at least `min_labels` (at most
// `max_labels`) of them.
bool IsDotted(std::string_view text, size_t min_labels, size_t max_labels) {
  size_t labels = 0;
  for (;;) {
    size_t dot = text.find('.');
    if (!IsLabel(text.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return labels >= min_labels && labels <= max_labels;
}

std::string RefOf(const Transformation& t) {
  return fmt::format("{}/{}", t.usage, t.function);
}

Status CheckMaterialPlan(const std::string& ref, const Transformation& t) {
  const MaterialPlanPolicy& plan = t.material_plan;
  if (t.verb != kCreate) {
    if (!plan.kind.empty() || plan.min_entries != 0 || plan.max_entries != 0) {
      return Failf(
          "{}: material-plan policy is declared on a non-CREATE "
          "transformation",
          ref);
    }
    return Ok();
  }
  if (plan.kind == kNoMaterial || plan.kind == kSecret ||
      plan.kind == kMintedSecret || plan.kind == kSinglePrivateKey) {
    if (plan.min_entries != 0 || plan.max_entries != 0) {
      return Failf("{}: material-plan policy {} must not carry an entry arity",
                   ref, Q(plan.kind));
    }
    return Ok();
  }
  if (plan.kind == kMultiPrivateKey) {
    if (plan.min_entries < 1) {
      return Failf("{}: multi-private-key plan has min {} < 1", ref,
                   plan.min_entries);
    }
    if (plan.max_entries < plan.min_entries) {
      return Failf("{}: multi-private-key plan has min {} > max {}", ref,
                   plan.min_entries, plan.max_entries);
    }
    return Ok();
  }
  return Failf("{}: unknown material-plan policy kind {}", ref, Q(plan.kind));
}

Status CheckRecordInputs(const std::string& ref, const Transformation& t) {
  std::set<std::string_view> seen;
  for (const RecordInput& input : t.record_inputs) {
    if (input.kind.empty()) {
      return Failf("{}: record input with empty kind", ref);
    }
    if (!seen.insert(input.kind).second) {
      return Failf("{}: duplicate record input kind {}", ref, Q(input.kind));
    }
    if (input.min < 0) {
      return Failf("{}: record input {} has negative min {}", ref,
                   Q(input.kind), input.min);
    }
    if (input.max < input.min) {
      return Failf("{}: record input {} has min {} > max {}", ref,
                   Q(input.kind), input.min, input.max);
    }
  }
  return Ok();
}

Status CheckFromStep(const std::string& ref, const Transformation& t) {
  for (const RecordInput& input : t.record_inputs) {
    if (!input.from_step) continue;
    if (t.verb != kCreate && t.verb != kUse) {
      return Failf(
          "{}: record input {} accepts from_step, but only a CREATE or a USE "
          "may",
          ref, Q(input.kind));
    }
    if (t.supersedes_presented && input.kind == t.kind) {
      return Failf(
          "{}: record input {} is the predecessor and cannot accept from_step",
          ref, Q(input.kind));
    }
  }
  return Ok();
}

Status CheckSupersedes(const std::string& ref, const Transformation& t) {
  if (!t.supersedes_presented) return Ok();
  if (t.verb != kCreate) {
    return Failf(
        "{}: supersedes_presented is a CREATE-only flag, not valid for verb {}",
        ref, t.verb);
  }
  if (t.record_inputs.size() != 1 || t.record_inputs[0].kind != t.kind ||
      t.record_inputs[0].min != 1 || t.record_inputs[0].max != 1) {
    return Failf(
        "{}: supersedes_presented requires exactly one same-kind ({}) record "
        "input with min==max==1",
        ref, Q(t.kind));
  }
  return Ok();
}

Status CheckSealedOutputs(const std::string& ref, const Transformation& t) {
  if (t.sealed_outputs.empty()) return Ok();
  if (t.verb != kUse) {
    return Failf("{}: only a use declares sealed outputs", ref);
  }
  std::set<std::string_view> seen;
  for (std::string_view name : t.sealed_outputs) {
    if (!IsSealedOutputName(name)) {
      return Failf("{}: sealed output {} must match [a-z0-9_]+", ref, Q(name));
    }
    if (name == "response") {
      return Failf(
          "{}: the response is not a sealed output; declare "
          "confidential_response",
          ref);
    }
    if (!seen.insert(name).second) {
      return Failf("{}: duplicate sealed output {}", ref, Q(name));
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
bool IsFunctionName(std::string_view name) { return IsLabel(name, "-"); }
bool IsSealedOutputName(std::string_view name) { return IsLabel(name, "_"); }

Status Validate(const PublisherManifest& p) {
  if (!IsPublisherName(p.publisher)) {
    return Failf("publisher {} is not a single lowercase label",
                 Q(p.publisher));
  }
  std::set<std::string_view> usages;
  for (const UsageDeclaration& u : p.usages) {
    if (!IsUsageID(u.usage)) {
      return Failf("publisher {}: usage {} is not dotted lowercase",
                   Q(p.publisher), Q(u.usage));
    }
    if (Publisher(u.usage) != p.publisher) {
      return Failf("publisher {} declares usage {} owned by publisher {}",
                   Q(p.publisher), Q(u.usage), Q(Publisher(u.usage)));
    }
    if (!usages.insert(u.usage).second) {
      return Failf("publisher {} declares usage {} twice", Q(p.publisher),
                   Q(u.usage));
    }
    std::set<std::string_view> grants;
    for (std::string_view grant : u.grants) {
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
      if (!grants.insert(grant).second) {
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
  std::set<std::string> refs;
  for (const Transformation& t : b.transformations) {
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
    std::string ref = RefOf(t);
    if (!refs.insert(ref).second) {
      return Failf("bundle {} has duplicate ref {}", Q(b.id), Q(ref));
    }
    if (t.verb != kCreate && t.verb != kDelete && t.verb != kUse) {
      return Failf("{}: invalid verb {}", ref, Q(t.verb));
    }
    if (t.kind.empty()) return Failf("{}: empty kind", ref);
    QO_TRY(CheckMaterialPlan(ref, t));
    QO_TRY(CheckRecordInputs(ref, t));
    QO_TRY(CheckFromStep(ref, t));
    QO_TRY(CheckSupersedes(ref, t));
    if (t.replaces_material &&
        (!t.supersedes_presented || t.material_plan.kind.empty())) {
      return Failf(
          "{}: replaces_material requires supersedes_presented and a "
          "material plan",
          ref);
    }
    QO_TRY(CheckSealedOutputs(ref, t));
  }
  return Ok();
}

Status ValidateSet(std::span<const PublisherManifest> publishers,
                   std::span<const Bundle> bundles) {
  struct Owned {
    std::string_view owner;
    std::span<const std::string_view> grants;
  };
  std::map<std::string_view, Owned> usages;
  for (const PublisherManifest& p : publishers) {
    QO_TRY(Validate(p));
    for (const UsageDeclaration& u : p.usages) {
      if (!usages.emplace(u.usage, Owned{p.publisher, u.grants}).second) {
        return Failf("usage {} declared by more than one publisher manifest",
                     Q(u.usage));
      }
    }
  }
  std::set<std::string_view> ids;
  for (const Bundle& b : bundles) {
    QO_TRY(Validate(b));
    if (!ids.insert(b.id).second) {
      return Failf("bundle id {} declared by more than one bundle manifest",
                   Q(b.id));
    }
    for (const Transformation& t : b.transformations) {
      auto found = usages.find(t.usage);
      if (found == usages.end()) {
        return Failf(
            "bundle {} references usage {} declared by no publisher manifest",
            Q(b.id), Q(t.usage));
      }
      if (found->second.owner == Publisher(b.id)) continue;
      bool granted = false;
      for (std::string_view grant : found->second.grants) {
        granted = granted || grant == b.id;
      }
      if (!granted) {
        return Failf(
            "bundle {} may not accept usage {} owned by publisher {} without "
            "a grant",
            Q(b.id), Q(t.usage), Q(found->second.owner));
      }
    }
  }
  std::map<std::string, std::string_view> implementer;
  for (const Bundle& b : bundles) {
    for (const Transformation& t : b.transformations) {
      std::string ref = RefOf(t);
      auto [it, fresh] = implementer.emplace(ref, b.id);
      if (!fresh) {
        return Failf("ref {} implemented by more than one bundle ({} and {})",
                     Q(ref), Q(it->second), Q(b.id));
      }
    }
  }
  return Ok();
}

Status CheckExplainBinding(std::span<const Bundle> bundles) {
  for (const Bundle& b : bundles) {
    for (const Transformation& t : b.transformations) {
      std::string ref = RefOf(t);
      if (t.params_schema.empty()) {
        return Failf(
            "{}: empty params schema \u2014 explain must bind to a "
            "manifest-declared params type (kb/pipeline-abi.md \u00a78)",
            ref);
      }
      if (t.presentation_key.empty()) {
        return Failf(
            "{}: empty presentation key \u2014 explain and notification "
            "styling key off it",
            ref);
      }
      if (t.signs_opaque_input && t.verb != kUse) {
        return Failf(
            "{}: signs_opaque_input is a USE-signing exemption, not valid for "
            "verb {}",
            ref, t.verb);
      }
    }
  }
  return Ok();
}

}  // namespace qo::manifest
