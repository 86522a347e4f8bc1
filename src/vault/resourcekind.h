// The record-kind registry: the program's built-in table of the functions
// that make and use vault records, one row per function, flattened from the
// compiled-in manifests.
//
// The registry is built once, first thing in main (StartUp) or on first use,
// and never changes afterwards; lookups take no lock. A built-in set that
// fails its lint ends the process with status 2 and one line on standard
// error that starts "resourcekind: ".
#pragma once

#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vault/manifest.h"

namespace qo::resourcekind {

using manifest::MaterialPlanPolicy;
using manifest::RecordInput;
using manifest::Verb;

// One registered function: its transformation's fields (all but
// signs_opaque_input, which the lint alone reads) with its bundle's. A Row
// is the caller's own copy.
struct Row {
  std::string usage;
  std::string bundle_id;
  std::string function;
  std::string ref;  // usage + "/" + function, unique over the registry
  std::string verb;
  std::string kind;
  std::string app_fqn;
  std::string cap_kind;
  std::vector<RecordInput> record_inputs;
  std::string params_schema;
  std::string presentation_key;
  MaterialPlanPolicy material_plan;
  bool confidential_response = false;
  std::vector<std::string> sealed_outputs;
  bool supersedes_presented = false;
  bool replaces_material = false;
  bool listed_outside_vaults = false;
};

// The registry built from a set of manifests. The manifests must outlive it.
class Registry {
 public:
  // Lints the set, flattens it and checks that the genesis CREATE rows of a
  // kind agree on their class. Errors read as the process reports them:
  // "resourcekind: invalid registry: ..." or
  // "resourcekind: explain-binding lint: ...".
  static Result<Registry> Build(
      std::span<const manifest::PublisherManifest> publishers,
      std::span<const manifest::Bundle> bundles);

  // A copy of the row whose reference equals `ref` byte for byte, and
  // whether there is one (an empty row and false otherwise).
  std::pair<Row, bool> ByRef(std::string_view ref) const;
  // Copies of every row, in registry order.
  std::vector<Row> All() const;
  // For each record kind that a CREATE takes as an input (other than the
  // predecessor it supersedes), the sorted kinds those CREATEs make.
  const std::map<std::string, std::vector<std::string>>& ChildKinds() const {
    return child_kinds_;
  }
  size_t size() const { return rows_.size(); }

 private:
  struct Entry {
    const manifest::Bundle* bundle;
    const manifest::Transformation* transformation;
  };
  Row Copy(const Entry& entry) const;

  std::vector<Entry> rows_;
  std::map<std::string, std::vector<std::string>> child_kinds_;
};

// The registry of the built-in manifests, built on first use. A failure
// ends the process (see above).
const Registry& Builtin();
// Builds the built-in registry now: main calls it before the command line
// is parsed, so that a broken set stops every command and the daemon.
void StartUp();

// The registry of the given set, or the end of the process with the
// start-up's message and status 2.
Registry BuildOrExit(std::span<const manifest::PublisherManifest> publishers,
                     std::span<const manifest::Bundle> bundles);

// Lookups in the built-in registry.
std::pair<Row, bool> ByRef(std::string_view ref);
std::vector<Row> All();

// The built-in manifests, in registry order.
std::span<const manifest::PublisherManifest> Publishers();
std::span<const manifest::Bundle> Bundles();

// The record-parameters message of a record kind, by its full name. The
// message is looked up in the process-wide registry only when made.
struct RecordParams {
  std::string_view kind;
  std::string_view message;
  Result<std::unique_ptr<google::protobuf::Message>> New() const;
};
std::span<const RecordParams> RecordParamsTable();
// The entry of a kind, or nullptr.
const RecordParams* RecordParamsOf(std::string_view kind);

// The kinds whose records serve exactly one usage.
std::span<const std::string_view> SingleUsageKinds();

}  // namespace qo::resourcekind
