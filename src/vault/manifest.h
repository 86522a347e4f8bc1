// Bundle manifests: the constant data that declares which functions create
// and use vault records. A publisher manifest declares the usages that a
// publisher owns; each bundle implements usages with a list of
// transformations, one per function. The lint here proves a set of manifests
// consistent; the record-kind registry runs it once at start-up.
//
// Every type is a literal type over views and spans, so that the built-in
// manifests are constant data that needs no initialisation at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace qo::manifest {

// "CREATE" (makes a record or supersedes one), "DELETE" or "USE".
using Verb = std::string_view;
inline constexpr Verb kCreate = "CREATE";
inline constexpr Verb kDelete = "DELETE";
inline constexpr Verb kUse = "USE";

// The kinds of key material that a CREATE makes.
using MaterialPlanPolicyKind = std::string_view;
inline constexpr MaterialPlanPolicyKind kNoMaterial = "";
inline constexpr MaterialPlanPolicyKind kSecret = "secret";
inline constexpr MaterialPlanPolicyKind kMintedSecret = "minted-secret";
inline constexpr MaterialPlanPolicyKind kSinglePrivateKey =
    "single-private-key";
inline constexpr MaterialPlanPolicyKind kMultiPrivateKey = "multi-private-key";

struct MaterialPlanPolicy {
  MaterialPlanPolicyKind kind = kNoMaterial;
  int64_t min_entries = 0;
  int64_t max_entries = 0;
};

// A stored record that a function takes.
struct RecordInput {
  std::string_view kind;
  int64_t min = 0;
  int64_t max = 0;
  // The record may instead be the output of an earlier step of a batch.
  bool from_step = false;
};

// One function of a bundle, fields in declaration order.
struct Transformation {
  std::string_view usage;     // "quellora.totp"
  std::string_view function;  // "mint-code"; the reference is usage/function
  Verb verb;
  std::string_view kind;      // the record kind made or worked on
  std::string_view cap_kind;  // the class of the kind, on genesis CREATEs
  std::span<const RecordInput> record_inputs;
  std::string_view params_schema;  // full name of the parameters message
  std::string_view presentation_key;
  bool signs_opaque_input = false;  // a USE that signs opaque input
  MaterialPlanPolicy material_plan;
  bool confidential_response = false;
  std::span<const std::string_view> sealed_outputs;
  bool supersedes_presented = false;
  bool replaces_material = false;
  bool listed_outside_vaults = false;
};

struct Bundle {
  std::string_view id;   // dotted lower case; its first label is the publisher
  std::string_view fqn;  // the application that runs the bundle's functions
  std::span<const Transformation> transformations;
};

struct UsageDeclaration {
  std::string_view usage;
  // Bundle ids of other publishers that may implement the usage.
  std::span<const std::string_view> grants;
};

struct PublisherManifest {
  std::string_view publisher;
  std::span<const UsageDeclaration> usages;
};

// The publisher of a dotted id: the text before its first "." (the whole id
// when it has none).
std::string_view Publisher(std::string_view id);

// The name checks, each the anchored pattern in its comment.
bool IsPublisherName(std::string_view name);     // ^[a-z0-9]+$
bool IsUsageID(std::string_view name);           // ^[a-z0-9]+\.[a-z0-9]+$
bool IsBundleID(std::string_view name);          // ^[a-z0-9]+(\.[a-z0-9]+)+$
bool IsFunctionName(std::string_view name);      // ^[a-z0-9-]+$
bool IsSealedOutputName(std::string_view name);  // ^[a-z0-9_]+$

// Each check stops at the first failure, visiting everything in declaration
// order, and returns it.
Status Validate(const PublisherManifest& publisher);
Status Validate(const Bundle& bundle);
Status ValidateSet(std::span<const PublisherManifest> publishers,
                   std::span<const Bundle> bundles);
// Every function can be explained to approvers: it names its parameters
// message and its presentation key.
Status CheckExplainBinding(std::span<const Bundle> bundles);

}  // namespace qo::manifest
