/*
 * Flattens the compiled-in manifests into one table of rows and answers lookups over it by linear
 * scan. The constant pointer arrays are copied into a static set, Registry::Build lints that set
 * and derives the rows and the child-kind map from it, and a second static keeps the result until
 * the process ends. The rows are pointers into the copied set, so the set has to live at least as
 * long as the registry; callers get owned strings instead. The table that ties record kinds to
 * their protobuf parameter messages stands apart and is read without building the registry.
 */
#include "vault/resourcekind.h"

#include <google/protobuf/descriptor.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "qo_proto/schema_files.h"
#include "vault/manifests/bitcoinmanifest.h"
#include "vault/manifests/clustermanifest.h"
#include "vault/manifests/crx3manifest.h"
#include "vault/manifests/ethereummanifest.h"
#include "vault/manifests/identitymanifest.h"
#include "vault/manifests/openpgpmanifest.h"
#include "vault/manifests/quellorapublisher.h"
#include "vault/manifests/rawsignmanifest.h"
#include "vault/manifests/saml2manifest.h"
#include "vault/manifests/solanamanifest.h"
#include "vault/manifests/sshmanifest.h"
#include "vault/manifests/totpmanifest.h"
#include "vault/manifests/webauthnmanifest.h"
#include "vault/manifests/wifmanifest.h"
#include "vault/manifests/x509manifest.h"

namespace qo::resourcekind {
namespace {

// The manifests are constants of other files: the arrays of them hold
// pointers, which are constant data too.
constexpr const manifest::PublisherManifest* kPublishers[] = {
    &quellorapublisher::Manifest,
};
// The order here is the order of Bundles(). With each bundle's transformations taken in turn, it
// is also the order of the registry's rows.
constexpr const manifest::Bundle* kBundles[] = {
    &webauthnmanifest::Manifest, &identitymanifest::Manifest,
    &saml2manifest::Manifest,    &bitcoinmanifest::Manifest,
    &ethereummanifest::Manifest, &solanamanifest::Manifest,
    &sshmanifest::Manifest,      &rawsignmanifest::Manifest,
    &crx3manifest::Manifest,     &openpgpmanifest::Manifest,
    &wifmanifest::Manifest,      &x509manifest::Manifest,
    &clustermanifest::Manifest,  &totpmanifest::Manifest,
};

// Two kinds may share a message, as signing-key and nitro-eif-signer do, so a message name does
// not lead back to one kind. The names are plain strings that nothing checks until New looks one
// up.
constexpr RecordParams kRecordParams[] = {
    {"chrome-extension-signer",
     "quellora.enclaveservices.crx3.v1.SignerParams"},
    {"cluster-issuance", "quellora.clusterissuance.v1.ClusterIssuance"},
    {"connected-app",
     "quellora.enclaveservices.connectedapp.v1.ConnectedAppParams"},
    {"generic-secret", "quellora.secrets.v1.SecretParams"},
    {"nitro-eif-signer",
     "quellora.enclaveservices.rawsign.v1.SigningKeyParams"},
    {"openpgp-key", "quellora.enclaveservices.openpgp.v1.OpenPGPKeyParams"},
    {"passkey", "quellora.enclaveservices.webauthn.v2.AuthenticatorParams"},
    {"saml2-idp", "quellora.enclaveservices.saml2.v3.IdPParams"},
    {"saml2-sp", "quellora.enclaveservices.saml2.v3.SPParams"},
    {"signing-key", "quellora.enclaveservices.rawsign.v1.SigningKeyParams"},
    {"ssh-authority", "quellora.enclaveservices.ssh.v2.AuthorityParams"},
    {"ssh-ca", "quellora.enclaveservices.ssh.v2.CAParams"},
    {"ssh-host-principal",
     "quellora.enclaveservices.ssh.v2.HostPrincipalParams"},
    {"ssh-user-principal",
     "quellora.enclaveservices.ssh.v2.UserPrincipalParams"},
    {"totp", "quellora.totp.v1.TOTPParams"},
    {"vault-issuance", "quellora.vaultissuance.v1.VaultIssuance"},
    {"wallet-bitcoin", "quellora.enclaveservices.bitcoin.v2.Specifics"},
    {"wallet-ethereum", "quellora.enclaveservices.ethereum.v2.Specifics"},
    {"wallet-solana", "quellora.enclaveservices.solana.v2.Specifics"},
    {"wif-authority",
     "quellora.enclaveservices.wif.v2.WorkloadIdentityAuthorityState"},
    {"x509-ca", "quellora.enclaveservices.x509.v1.CAParams"},
};

constexpr std::string_view kSingleUsageKinds[] = {
    "connected-app", "ssh-authority", "ssh-user-principal",
    "ssh-host-principal"};

// The built-in set as the lint takes it: copies of the constants, made on
// first use.
struct BuiltinSet {
  // Registry::Build takes spans of manifests, not of pointers, so the values have to lie side by
  // side in memory.
  std::vector<manifest::PublisherManifest> publishers;
  std::vector<manifest::Bundle> bundles;
};
// The built-in registry keeps pointers to these bundles, so the set is filled completely before
// anyone sees it and is handed out as const; growing a vector later would leave those pointers
// dangling.
const BuiltinSet& Set() {
  static const BuiltinSet set = [] {
    BuiltinSet s;
    for (const auto* p : kPublishers) s.publishers.push_back(*p);
    for (const auto* b : kBundles) s.bundles.push_back(*b);
    return s;
  }();
  return set;
}

}  // namespace

// Works in a fixed order: both lints, then the flat rows, then the class check and the child map,
// which read the rows. The first failure ends the build, so a caller never gets a partly filled
// registry.
Result<Registry> Registry::Build(
    std::span<const manifest::PublisherManifest> publishers,
    std::span<const manifest::Bundle> bundles) {
  if (Status set = manifest::ValidateSet(publishers, bundles); !set) {
    return Fail(Wrap(set.error(), "resourcekind: invalid registry"));
  }
  if (Status explain = manifest::CheckExplainBinding(bundles); !explain) {
    return Fail(Wrap(explain.error(), "resourcekind: explain-binding lint"));
  }
  Registry registry;
  // Only a first allocation; a set with more than 64 functions still fits, because the vector
  // grows.
  registry.rows_.reserve(64);
  for (const manifest::Bundle& bundle : bundles) {
    for (const manifest::Transformation& t : bundle.transformations) {
      registry.rows_.push_back({&bundle, &t});
    }
  }
  // A kind's records get their class from the CREATE that starts them;
  // every such CREATE of one kind must give the same class.
  std::vector<std::pair<std::string_view, std::string_view>> classes;
  // The first genesis CREATE of a kind sets its class and later ones are compared with it. If one
  // row gives kind K the class A and another gives it B, the build fails and names K, A and B.
  for (const Entry& entry : registry.rows_) {
    const manifest::Transformation& t = *entry.transformation;
    // A CREATE that supersedes a presented record starts no new line of records, so its class is
    // not compared.
    if (t.verb != manifest::kCreate || t.supersedes_presented) continue;
    auto it = std::find_if(classes.begin(), classes.end(),
                           [&](const auto& c) { return c.first == t.kind; });
    if (it == classes.end()) {
      classes.emplace_back(t.kind, t.cap_kind);
    } else if (it->second != t.cap_kind) {
      return Fail(Wrap(
          Errorf("kind {} has genesis CREATE rows with disagreeing CapKind ({} "
                 "vs {})",
                 Q(t.kind), Q(it->second), Q(t.cap_kind)),
          "resourcekind: invalid registry"));
    }
  }
  // Turns the inputs around: a CREATE that makes kind B from an input of kind A adds B to the list
  // under A. Rows with other verbs add nothing.
  for (const Entry& entry : registry.rows_) {
    const manifest::Transformation& t = *entry.transformation;
    if (t.verb != manifest::kCreate) continue;
    for (const manifest::RecordInput& input : t.record_inputs) {
      // Without this, a kind whose records can be superseded would be listed as its own child. A
      // CREATE that takes its own kind without superseding it is still listed.
      if (t.supersedes_presented && input.kind == t.kind) continue;
      std::vector<std::string>& children =
          registry.child_kinds_[std::string(input.kind)];
      // Several CREATE rows may make the same kind from the same input; the kind is listed once.
      if (std::find(children.begin(), children.end(), t.kind) ==
          children.end()) {
        children.emplace_back(t.kind);
      }
    }
  }
  for (auto& [kind, children] : registry.child_kinds_) {
    std::sort(children.begin(), children.end());
  }
  return registry;
}

// Turns the manifest's fields into strings and vectors the row owns. A field added to Row has to
// be filled here too, or callers see its default.
Row Registry::Copy(const Entry& entry) const {
  const manifest::Transformation& t = *entry.transformation;
  Row row;
  row.usage = t.usage;
  row.bundle_id = entry.bundle->id;
  row.function = t.function;
  // ByRef compares against this same form piece by piece, so the two have to change together.
  row.ref = fmt::format("{}/{}", t.usage, t.function);
  row.verb = t.verb;
  row.kind = t.kind;
  row.app_fqn = entry.bundle->fqn;
  row.cap_kind = t.cap_kind;
  row.record_inputs.assign(t.record_inputs.begin(), t.record_inputs.end());
  row.params_schema = t.params_schema;
  row.presentation_key = t.presentation_key;
  row.material_plan = t.material_plan;
  row.confidential_response = t.confidential_response;
  row.sealed_outputs.assign(t.sealed_outputs.begin(), t.sealed_outputs.end());
  row.supersedes_presented = t.supersedes_presented;
  row.replaces_material = t.replaces_material;
  row.listed_outside_vaults = t.listed_outside_vaults;
  return row;
}

std::pair<Row, bool> Registry::ByRef(std::string_view ref) const {
  for (const Entry& entry : rows_) {
    const manifest::Transformation& t = *entry.transformation;
    // The length test comes first: it keeps the index of the slash in range and stops usage and
    // function from overlapping. For usage "ssh" and function "sign" only 3 + 1 + 4 = 8 bytes can
    // match, with the slash at index 3. An empty reference fails here at once.
    if (ref.size() == t.usage.size() + 1 + t.function.size() &&
        ref.starts_with(t.usage) && ref[t.usage.size()] == '/' &&
        ref.ends_with(t.function)) {
      return {Copy(entry), true};
    }
  }
  return {Row(), false};
}

std::vector<Row> Registry::All() const {
  std::vector<Row> rows;
  rows.reserve(rows_.size());
  for (const Entry& entry : rows_) rows.push_back(Copy(entry));
  return rows;
}

Registry BuildOrExit(std::span<const manifest::PublisherManifest> publishers,
                     std::span<const manifest::Bundle> bundles) {
  Result<Registry> registry = Registry::Build(publishers, bundles);
  if (!registry) {
    // The newline is added first so that message and line end go out in one write, straight to the
    // descriptor with no stream buffer to flush.
    std::string line = registry.error().Text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // Ends the process without running static destructors or exit handlers; the call may come from
    // inside the initialization of the static in Builtin.
    std::_Exit(2);
  }
  // Moving the registry keeps its rows valid, since they point at the caller's manifests and not
  // into the registry.
  return std::move(*registry);
}

// Set() is complete before the registry's constructor finishes, so at exit the registry is
// destroyed first and its pointers never outlive the manifests.
const Registry& Builtin() {
  static const Registry registry = BuildOrExit(Set().publishers, Set().bundles);
  return registry;
}

void StartUp() { (void)Builtin(); }

std::pair<Row, bool> ByRef(std::string_view ref) {
  return Builtin().ByRef(ref);
}
std::vector<Row> All() { return Builtin().All(); }

// The span views the static set and stays valid until the process exits.
std::span<const manifest::PublisherManifest> Publishers() {
  return Set().publishers;
}
std::span<const manifest::Bundle> Bundles() { return Set().bundles; }

// Makes an empty message of the named type, owned by the caller. An unknown name is an error that
// gives both the kind and the message.
Result<std::unique_ptr<google::protobuf::Message>> RecordParams::New() const {
  const google::protobuf::Descriptor* type =
      proto::Pool()->FindMessageTypeByName(std::string(message));
  if (type == nullptr) {
    return Failf("the record parameters of {} name an unknown message {}",
                 Q(kind), Q(message));
  }
  // The prototype belongs to the factory and must not be freed; only the message that New makes
  // from it goes to the caller.
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

std::span<const RecordParams> RecordParamsTable() { return kRecordParams; }

// The pointer leads into the constant table, so it can be kept without copying the entry.
const RecordParams* RecordParamsOf(std::string_view kind) {
  for (const RecordParams& entry : kRecordParams) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

std::span<const std::string_view> SingleUsageKinds() {
  return kSingleUsageKinds;
}

}  // namespace qo::resourcekind
