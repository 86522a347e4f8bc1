// Schema of the vault use service and of the online vault lifecycle
// package: counts, the service definition, request and response shapes, the
// option blocks and where they sit, golden wire forms and JSON names.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/onlinevault/v1/vault_lifecycle_service.pb.h"
#include "quellora/vaultuse/v1/batch_step.pb.h"
#include "quellora/vaultuse/v1/delete.pb.h"
#include "quellora/vaultuse/v1/get_online_vault_status.pb.h"
#include "quellora/vaultuse/v1/poll_ticket.pb.h"
#include "quellora/vaultuse/v1/redeem_access_link.pb.h"
#include "quellora/vaultuse/v1/release.pb.h"
#include "quellora/vaultuse/v1/start_online_vault.pb.h"
#include "quellora/vaultuse/v1/ticket_outcome.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_ca.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_pending_ca.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_sub_ca.pb.h"
#include "quellora/vaultuse/v1/typed_lease_passkey.pb.h"
#include "quellora/vaultuse/v1/typed_mint_jwt.pb.h"
#include "quellora/vaultuse/v1/typed_mint_ssh_cert.pb.h"
#include "quellora/vaultuse/v1/typed_mint_totp_code.pb.h"
#include "quellora/vaultuse/v1/typed_release_secret.pb.h"
#include "quellora/vaultuse/v1/typed_set_openpgp_expiry.pb.h"
#include "quellora/vaultuse/v1/watch_ticket.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace vu = quellora::vaultuse::v1;
namespace ov = quellora::onlinevault::v1;

// Package names are kept without a trailing dot, because CountPackage, FilesOf and SchemaFilesOf
// take them as they stand. Full and LocalShape add the dot themselves where they need a name
// prefix.
constexpr std::string_view kPackage = "quellora.vaultuse.v1";
constexpr std::string_view kOnline = "quellora.onlinevault.v1";
// Directory of the package's files as the descriptor pool names them, with the closing slash
// included. It is a std::string rather than a string_view so that the tests can write kDir +
// "cancel.proto" directly, since operator+ does not join a string_view to a literal.
const std::string kDir = "quellora/vaultuse/v1/";

// Joins the package and a message or enum name with a dot, so Full("Ticket") gives
// "quellora.vaultuse.v1.Ticket" and a nested name such as "BatchStep" or "CreateRequest.Base"
// works the same way. Names of the online vault package must not go through here; the tests that
// need them spell out their own prefix.
std::string Full(std::string_view name) {
  return std::string(kPackage) + "." + std::string(name);
}

// Shape() with the package's own prefix dropped, so that the expectations
// below read like the schema.
std::string LocalShape(std::string_view full_name) {
  // The search starts again from the beginning after each erase and ends when no prefix is left,
  // which must happen because each pass shortens the string. For example
  // "quellora.vaultuse.v1.Ticket ticket=2" becomes "Ticket ticket=2". Types from other packages,
  // such as "quellora.bottle.v1.Bottle", keep their full names, so an expectation still tells
  // which package a foreign type comes from.
  std::string shape = Shape(full_name);
  const std::string prefix = std::string(kPackage) + ".";
  for (size_t at; (at = shape.find(prefix)) != std::string::npos;) {
    shape.erase(at, prefix.size());
  }
  return shape;
}

// Looks the service up by full name in the shared pool, which owns the descriptor. The result is
// null when the name is unknown, so callers assert on it before using it.
const pb::ServiceDescriptor* Service(std::string_view full_name) {
  return ::qo::proto::Pool()->FindServiceByName(std::string(full_name));
}

// Every message of a file, nested ones included, parents first.
std::vector<const pb::Descriptor*> MessagesOf(const pb::FileDescriptor* file) {
  // The vector serves as both the result and the work queue. The file's top-level messages go in
  // first, then each visited message appends its nested ones, which gives a breadth-first order at
  // any depth. Map fields add their synthesized entry messages here too, since those are nested
  // types of the message that holds the map.
  std::vector<const pb::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) {
    all.push_back(file->message_type(i));
  }
  // The loop must use an index and read size() afresh on each turn. The body grows the vector,
  // which can move its storage and would invalidate iterators or references, and the newly added
  // messages have to be visited in their turn.
  for (size_t i = 0; i < all.size(); ++i) {
    for (int n = 0; n < all[i]->nested_type_count(); ++n) {
      all.push_back(all[i]->nested_type(n));
    }
  }
  return all;
}

// Collects the files of several packages, package by package in the order given, as descriptors
// owned by the pool. The callers dereference the entries without a null check, so they rely on
// each name that FilesOf lists being loadable from the same pool.
std::vector<const pb::FileDescriptor*> SchemaFilesOf(
    std::initializer_list<std::string_view> packages) {
  std::vector<const pb::FileDescriptor*> files;
  for (std::string_view package : packages) {
    for (const std::string& name : FilesOf(package)) {
      files.push_back(::qo::proto::Pool()->FindFileByName(name));
    }
  }
  return files;
}

// Runs `command` through /bin/sh and returns its exit status and stdout.
std::pair<int, std::string> RunShell(const std::string& command) {
  // Only standard output travels through the pipe. A caller that wants the error text in the
  // result puts 2>&1 in the command; otherwise it goes to the test's own standard error.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that cannot be opened gives -1, a value no normal exit can have, since WEXITSTATUS
  // yields 0 to 255. Callers that compare the status with 0 therefore fail here as well.
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the shell to finish and returns a wait status, not an exit code, so it has to
  // be unpacked with the WIFEXITED and WEXITSTATUS macros. A shell ended by a signal has no exit
  // code and is reported as -1, like a failed popen.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A scratch directory tied to a scope: the constructor creates it and the destructor deletes it
// with all its contents. Paths built from path() are therefore valid only while the object lives,
// which is why the tests declare it first and keep it until their last shell command.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test binaries that run at the same time apart, and the counter keeps
    // several directories of one process apart. In process 1234 the first two are
    // vaultuse_schema_1234_0 and vaultuse_schema_1234_1 under the system's temporary directory.
    path_ = std::filesystem::temp_directory_path() /
            ("vaultuse_schema_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Shared by all instances and raised once per construction, so a number is not reused within a
  // process even after its directory has been removed.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Pins the size of both packages from several sides. The figures depend on each other: a new
// message changes the package total here, one of the three partial sums below and the protoc
// counts in DescriptorSetReadByProtoc, so all of them have to be updated together.
TEST(VaultUseSchema, Counts) {
  // Messages count nested ones and the three map entries.
  EXPECT_EQ(CountPackage(kPackage), (Counts{91, 231, 4, 1}));
  // The nine messages are the four request and response pairs of the lifecycle service plus
  // VaultSeedPullParams; OnlineVaultLifecycle lists the shape of each of them.
  EXPECT_EQ(CountPackage(kOnline), (Counts{2, 9, 0, 1}));

  // Splits the 231 messages of the package into 152 top-level ones, 76 written as nested messages
  // and 3 map entries that the compiler generates: 152 + 76 + 3 = 231. If only the total fails,
  // this split shows which kind has changed.
  int top = 0, nested = 0, entries = 0;
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage})) {
    top += file->message_type_count();
    for (const pb::Descriptor* message : MessagesOf(file)) {
      // Top-level messages have no containing type and were already counted through
      // message_type_count(), so they are skipped here. Each of the rest raises exactly one of the
      // two counters, chosen by the map_entry option.
      if (message->containing_type() == nullptr) continue;
      (message->options().map_entry() ? entries : nested) += 1;
    }
  }
  EXPECT_EQ(top, 152);
  EXPECT_EQ(nested, 76);
  EXPECT_EQ(entries, 3);

  const std::vector<std::string> files = FilesOf(kPackage);
  // Each typed_ file holds one procedure. Of the 60 procedures in the table below, 12 live in
  // files without the prefix, such as create, cancel and submit_batch, which leaves 48.
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [&](const std::string& name) {
                            return name.starts_with(kDir + "typed_");
                          }),
            48);
  EXPECT_EQ(FilesOf(kOnline),
            (std::vector<std::string>{
                "quellora/onlinevault/v1/vault_lifecycle_service.proto",
                "quellora/onlinevault/v1/vault_seed_pull_params.proto"}));

  // A set makes the comparison independent of the order of files. Only enums at file level are
  // gathered, and that is enough because OnlyTheNamedOptions checks that no message declares an
  // enum of its own.
  std::set<std::string> enums;
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage})) {
    for (int i = 0; i < file->enum_type_count(); ++i) {
      enums.insert(file->enum_type(i)->name());
    }
  }
  EXPECT_EQ(enums,
            (std::set<std::string>{"AccessLinkKind", "OnlineVaultStatus",
                                   "OpenpgpExpiryTarget", "StepErrorCode"}));
}

// Options, optional fields, reserved names and maps only where the schema
// names them; no JSON names of its own.
TEST(VaultUseSchema, OnlyTheNamedOptions) {
  // The exceptions are written down by full name and compared as whole sets at the end. A map,
  // optional field or reservation added elsewhere fails the test, and so does the removal of one
  // that is listed.
  const std::set<std::string> map_entries = {
      Full("MintSSHCertRequest.Base.CriticalOptionsEntry"),
      Full("MintSSHCertRequest.Base.ExtensionsEntry"),
      Full("MintJWTRequest.Base.AdditionalClaimsEntry")};
  const std::set<std::string> optional = {
      Full("CreateX509CARequest.Base.max_path_len"),
      Full("CreateX509PendingCARequest.Base.max_path_len"),
      Full("CreateX509SubCARequest.Base.max_path_len")};
  // These are filled while walking the descriptors. Comparing them after the walk, rather than
  // testing membership inside it, also catches an expected entry that has disappeared.
  std::set<std::string> seen_entries, seen_optional, reserving;
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage, kOnline})) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // A serialized size of zero means that no option at all is set, including custom and unknown
    // ones, so the check does not need to know which options exist. The same trick is used below
    // for enums, messages, fields, services and methods.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
    for (int e = 0; e < file->enum_type_count(); ++e) {
      EXPECT_EQ(file->enum_type(e)->options().ByteSizeLong(), 0u);
    }
    for (const pb::Descriptor* message : MessagesOf(file)) {
      // The options are copied because the descriptor's own are const. The one option that is
      // allowed is noted and then cleared from the copy, so whatever still takes up bytes is an
      // option that does not belong there.
      pb::MessageOptions options = message->options();
      if (options.map_entry()) seen_entries.insert(message->full_name());
      options.clear_map_entry();
      EXPECT_EQ(options.ByteSizeLong(), 0u) << message->full_name();
      EXPECT_EQ(message->enum_type_count(), 0) << message->full_name();
      // Reserved numbers and reserved names are counted separately by the descriptor. The sum is
      // used as a truth value, so a message with either kind is noted, and it is noted once.
      if (message->reserved_range_count() + message->reserved_name_count()) {
        reserving.insert(message->full_name());
      }
      for (int f = 0; f < message->field_count(); ++f) {
        const pb::FieldDescriptor* field = message->field(f);
        pb::FieldOptions field_options = field->options();
        // The comparison works in both directions: device_recipient of the LeasePasskey base must
        // be deprecated, and a deprecated mark on any other field fails. Clearing the mark
        // afterwards lets the size check cover the remaining field options.
        EXPECT_EQ(field_options.deprecated(),
                  field->full_name() ==
                      Full("LeasePasskeyRequest.Base.device_recipient"))
            << field->full_name();
        field_options.clear_deprecated();
        EXPECT_EQ(field_options.ByteSizeLong(), 0u) << field->full_name();
        // This asks whether a JSON name was given explicitly. json_name() still returns a name
        // derived from the field name when it was not, and JsonNames below builds its index from
        // that.
        EXPECT_FALSE(field->has_json_name()) << field->full_name();
        // True only for fields written with the optional keyword. has_presence() would not do
        // here, because message fields and oneof members also track presence without the keyword.
        if (field->has_optional_keyword()) {
          seen_optional.insert(field->full_name());
        }
      }
    }
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      EXPECT_EQ(service->options().ByteSizeLong(), 0u);
      for (int m = 0; m < service->method_count(); ++m) {
        EXPECT_EQ(service->method(m)->options().ByteSizeLong(), 0u)
            << service->method(m)->full_name();
        // No procedure of either service takes a stream of requests. Server streaming is left to
        // ServiceDefinition and OnlineVaultLifecycle, because one procedure does use it.
        EXPECT_FALSE(service->method(m)->client_streaming());
      }
    }
  }
  EXPECT_EQ(seen_entries, map_entries);
  EXPECT_EQ(seen_optional, optional);
  // The reservation itself, number 3 and the name oidc_managers, is spelled out in the shape of
  // CreateClusterIssuance in OptionCarryingBases.
  EXPECT_EQ(reserving,
            (std::set<std::string>{Full("CreateClusterIssuanceRequest.Base")}));
  for (const std::string& name : optional) {
    const pb::FieldDescriptor* field =
        ::qo::proto::Pool()->FindFieldByName(name);
    // The assertion has to be fatal, since the next two checks dereference the field.
    ASSERT_NE(field, nullptr) << name;
    EXPECT_EQ(field->type(), pb::FieldDescriptor::TYPE_INT32);
    // The compiler represents a proto3 optional field as the only member of a synthetic oneof
    // named after the field with a leading underscore. Finding that oneof confirms that the field
    // has real presence, so that a path length of 0 can be told from one that was not given.
    // GoldenEncodings checks the same thing on the wire.
    EXPECT_EQ(field->containing_oneof()->name(), "_max_path_len");
  }
  // Map entries are ordinary messages to the descriptor API, with the key as field 1 and the value
  // as field 2. The claims map holds google.protobuf.Value, so a claim can be any JSON value,
  // while the two certificate maps hold plain strings.
  EXPECT_EQ(LocalShape(Full("MintJWTRequest.Base.AdditionalClaimsEntry")),
            "string key=1; google.protobuf.Value value=2");
  EXPECT_EQ(LocalShape(Full("MintSSHCertRequest.Base.CriticalOptionsEntry")),
            "string key=1; string value=2");
}

// One row describes a procedure for two tests. ServiceDefinition reads the rows by position and
// RequestAndResponseShapes reads them by name. The row for PollTicket, for example, says that
// PollTicketRequest and PollTicketResponse live in poll_ticket.proto, that the request carries
// envelope 1, base 2 and no_block 3, and that its base has no options block.
struct Procedure {
  // The names of both messages are built from this by adding "Request" and "Response", so it must
  // match the method name exactly, capitals included.
  std::string_view name;
  std::string_view file;  // under quellora/vaultuse/v1/, without ".proto"
  // S: envelope 1 and base 2; P: the same and no_block 3; B: base 1 only;
  // F: flat.
  char request;
  // Also decides which outcome the response must carry: 'U' goes with ReleaseOutcome and 'W' with
  // CreateOutcome, or DeleteOutcome for Delete. A row with '-' skips those checks.
  char options;  // U: UseOptions, W: WriteOptions, '-': none
  // Field number of the options inside the Base. It differs from request to request, from 3 for
  // Delete to 16 for CreatePasskey, so it cannot be assumed. Rows without options hold 0, which is
  // not compared with anything.
  int options_number;
  // Written as LocalShape prints it, so types of this package appear without a prefix and types of
  // other packages with their full name.
  std::string_view response;  // the response's shape
};

// Every procedure of the service in declaration order, with where its
// options sit in its Base and what it answers.
constexpr Procedure kProcedures[] = {
    {"Create", "create", 'S', 'W', 5, "CreateOutcome outcome=1"},
    {"Release", "release", 'S', 'U', 4, "ReleaseOutcome outcome=1"},
    {"Delete", "delete", 'S', 'W', 3, "DeleteOutcome outcome=1"},
    {"WatchTicket", "watch_ticket", 'S', '-', 0,
     "TicketOutcome outcome=1; RedeemedAccessLink access_link=2"},
    {"PollTicket", "poll_ticket", 'P', '-', 0,
     "TicketOutcome outcome=1; RedeemedAccessLink access_link=2"},
    {"Cancel", "cancel", 'S', '-', 0, ""},
    {"CreateSecret", "typed_create_secret", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"ReleaseSecret", "typed_release_secret", 'S', 'U', 4,
     "ReleaseOutcome outcome=1"},
    {"CreateTOTP", "typed_create_totp", 'S', 'W', 5, "CreateOutcome outcome=1"},
    {"MintTOTPCode", "typed_mint_totp_code", 'S', 'U', 3,
     "ReleaseOutcome outcome=1"},
    {"CreateBitcoinWallet", "typed_create_bitcoin_wallet", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"SignBitcoin", "typed_sign_bitcoin", 'S', 'U', 6,
     "ReleaseOutcome outcome=1"},
    {"CreateEthereumWallet", "typed_create_ethereum_wallet", 'S', 'W', 5,
     "CreateOutcome outcome=1"},
    {"SignEthereum", "typed_sign_ethereum", 'S', 'U', 6,
     "ReleaseOutcome outcome=1"},
    {"CreateSolanaWallet", "typed_create_solana_wallet", 'S', 'W', 5,
     "CreateOutcome outcome=1"},
    {"SignSolana", "typed_sign_solana", 'S', 'U', 6,
     "ReleaseOutcome outcome=1"},
    {"CreateOpenPGPKey", "typed_create_openpgp_key", 'S', 'W', 7,
     "CreateOutcome outcome=1"},
    {"AddOpenPGPSubkey", "typed_add_openpgp_subkey", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"SetOpenPGPExpiry", "typed_set_openpgp_expiry", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"AddOpenPGPUID", "typed_add_openpgp_uid", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"RevokeOpenPGPUID", "typed_revoke_openpgp_uid", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"SetOpenPGPPrimaryUID", "typed_set_openpgp_primary_uid", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"RevokeOpenPGPSubkey", "typed_revoke_openpgp_subkey", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"SignOpenPGP", "typed_sign_openpgp", 'S', 'U', 5,
     "ReleaseOutcome outcome=1"},
    {"DecryptOpenPGP", "typed_decrypt_openpgp", 'S', 'U', 4,
     "ReleaseOutcome outcome=1"},
    {"CreateSigningKey", "typed_create_signing_key", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"SignRaw", "typed_sign_raw", 'S', 'U', 9, "ReleaseOutcome outcome=1"},
    {"SignRawMulti", "typed_sign_raw_multi", 'S', 'U', 5,
     "ReleaseOutcome outcome=1"},
    {"CreateNitroEIFSigner", "typed_create_nitro_eif_signer", 'S', 'W', 3,
     "CreateOutcome outcome=1"},
    {"SignNitroEIF", "typed_sign_nitro_eif", 'S', 'U', 4,
     "ReleaseOutcome outcome=1"},
    {"CreateChromeExtensionSigner", "typed_create_chrome_extension_signer", 'S',
     'W', 3, "CreateOutcome outcome=1"},
    {"SignChromeExtension", "typed_sign_chrome_extension", 'S', 'U', 6,
     "ReleaseOutcome outcome=1"},
    {"CreateSAML2IDP", "typed_create_saml2_idp", 'S', 'W', 5,
     "CreateOutcome outcome=1"},
    {"CreateSAML2SP", "typed_create_saml2_sp", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"SignSAML2Response", "typed_sign_saml2_response", 'S', 'U', 8,
     "ReleaseOutcome outcome=1"},
    {"CreateConnectedApp", "typed_create_connected_app", 'S', 'W', 5,
     "CreateOutcome outcome=1"},
    {"SignInConnectedApp", "typed_sign_in_connected_app", 'S', 'U', 5,
     "ReleaseOutcome outcome=1"},
    {"CreateSSHCA", "typed_create_ssh_ca", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"MintSSHCert", "typed_mint_ssh_cert", 'S', 'U', 13,
     "ReleaseOutcome outcome=1"},
    {"CreateSSHAuthority", "typed_create_ssh_authority", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"CreateSSHPrincipal", "typed_create_ssh_principal", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"MintSSHPrincipalCert", "typed_mint_ssh_principal_cert", 'S', 'U', 4,
     "ReleaseOutcome outcome=1"},
    {"CreatePasskey", "typed_create_passkey", 'S', 'W', 16,
     "CreateOutcome outcome=1"},
    {"AssertWebAuthn", "typed_assert_webauthn", 'S', 'U', 7,
     "ReleaseOutcome outcome=1"},
    {"LeasePasskey", "typed_lease_passkey", 'B', 'U', 7,
     "ReleaseOutcome outcome=1"},
    {"CreateWIFAuthority", "typed_create_wif_authority", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"MintJWT", "typed_mint_jwt", 'S', 'U', 10, "ReleaseOutcome outcome=1"},
    {"CreateX509CA", "typed_create_x509_ca", 'S', 'W', 9,
     "CreateOutcome outcome=1"},
    {"CreateX509PendingCA", "typed_create_x509_pending_ca", 'S', 'W', 6,
     "CreateOutcome outcome=1"},
    {"CreateX509SubCA", "typed_create_x509_sub_ca", 'S', 'W', 11,
     "CreateOutcome outcome=1"},
    {"AdoptX509Certificate", "typed_adopt_x509_certificate", 'S', 'W', 4,
     "CreateOutcome outcome=1"},
    {"SignX509Cert", "typed_sign_x509_cert", 'S', 'U', 11,
     "ReleaseOutcome outcome=1"},
    {"CreateClusterIssuance", "typed_create_cluster_issuance", 'S', 'W', 5,
     "CreateOutcome outcome=1"},
    {"UpdateClusterIssuance", "typed_update_cluster_issuance", 'S', 'W', 3,
     "CreateOutcome outcome=1"},
    {"SubmitBatch", "submit_batch", 'S', '-', 0, "BatchOutcome outcome=1"},
    {"CreateAccessLink", "create_access_link", 'S', '-', 0,
     "string code=1; string link_url=2"},
    {"RedeemAccessLink", "redeem_access_link", 'S', '-', 0,
     "ReleaseOutcome outcome=1; RedeemedAccessLink access_link=3"},
    {"StartOnlineVault", "start_online_vault", 'B', '-', 0,
     "bool accepted=1; OnlineVaultStatusDetail detail=2; "
     "google.protobuf.Timestamp as_of=3"},
    {"GetOnlineVaultStatus", "get_online_vault_status", 'B', '-', 0,
     "OnlineVaultStatusDetail detail=1; google.protobuf.Timestamp as_of=2"},
    {"ListExecutorOptions", "list_executor_options", 'F', '-', 0,
     "quellora.enclaveroundtrip.v1.ExecutorChoices choices=1"},
};

// Compares the service with the table position by position. A procedure added in the middle of the
// schema therefore needs its row at the same place in kProcedures, not at the end.
TEST(VaultUseSchema, ServiceDefinition) {
  const pb::ServiceDescriptor* service =
      Service("quellora.vaultuse.v1.VaultUseService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), kDir + "vaultuse_service.proto");
  // This must stop the test when the numbers differ, because the loop below uses the method index
  // to read kProcedures and would run past its end if the service had more methods than the table
  // has rows.
  ASSERT_EQ(service->method_count(), std::size(kProcedures));
  std::vector<std::string> procedure_files;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    const Procedure& want = kProcedures[i];
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(method->name(), want.name);
    EXPECT_EQ(method->input_type()->full_name(),
              Full(std::string(want.name) + "Request"));
    EXPECT_EQ(method->output_type()->full_name(),
              Full(std::string(want.name) + "Response"));
    // Request and response must both be declared in the procedure's own file. CreateTOTP, for
    // example, has to find both of its messages in quellora/vaultuse/v1/typed_create_totp.proto.
    const std::string file = kDir + std::string(want.file) + ".proto";
    EXPECT_EQ(method->input_type()->file()->name(), file);
    EXPECT_EQ(method->output_type()->file()->name(), file);
    // An equality rather than a plain expectation of false: WatchTicket must stream its answers
    // and every other procedure must give a single one.
    EXPECT_EQ(method->server_streaming(), want.name == "WatchTicket");
    EXPECT_FALSE(method->client_streaming());
    procedure_files.push_back(file);
  }

  // The service file imports exactly the procedure files, sorted, and
  // declares the service alone.
  std::sort(procedure_files.begin(), procedure_files.end());
  const std::vector<std::string> imports =
      Imports(kDir + "vaultuse_service.proto");
  EXPECT_EQ(imports, procedure_files);
  // One import per procedure, 12 files without the typed_ prefix and 48 with it. The size is
  // asserted fatally because front() and back() on an empty vector are undefined.
  ASSERT_EQ(imports.size(), 60u);
  EXPECT_EQ(imports.front(), kDir + "cancel.proto");
  EXPECT_EQ(imports.back(), kDir + "watch_ticket.proto");
  EXPECT_EQ(service->file()->message_type_count(), 0);
  EXPECT_EQ(service->file()->enum_type_count(), 0);
  EXPECT_EQ(service->file()->service_count(), 1);
}

// Checks the outer form of each request and response by name, then follows the options block from
// the request to the outcome in the response. The contents of the Base messages are left to
// OptionCarryingBases and those of the shared messages to SharedMessages.
TEST(VaultUseSchema, RequestAndResponseShapes) {
  // Tallies of rows by kind of options block. Each row raises exactly one of them, so together
  // they must come to the 60 procedures.
  int use = 0, write = 0, none = 0;
  std::map<std::string, int> outcomes;
  for (const Procedure& want : kProcedures) {
    SCOPED_TRACE(std::string(want.name));
    const std::string request = Full(std::string(want.name) + "Request");
    const std::string base = request + ".Base";
    const std::string shape = LocalShape(request);
    // The letters of Procedure::request are resolved here. For Delete, marked 'S', the expected
    // text is "quellora.bottle.v1.Bottle envelope=1; DeleteRequest.Base base=2". A letter without
    // a case of its own, such as 'F' for ListExecutorOptions, is checked by the absence of a
    // nested Base.
    switch (want.request) {
      case 'S':
        EXPECT_EQ(shape, "quellora.bottle.v1.Bottle envelope=1; " +
                             std::string(want.name) + "Request.Base base=2");
        break;
      case 'P':
        EXPECT_EQ(shape, "quellora.bottle.v1.Bottle envelope=1; " +
                             std::string(want.name) +
                             "Request.Base base=2; bool no_block=3");
        break;
      case 'B':
        EXPECT_EQ(shape, std::string(want.name) + "Request.Base base=1");
        break;
      default:
        EXPECT_EQ(FindMessage(base), nullptr);
    }
    EXPECT_EQ(LocalShape(Full(std::string(want.name) + "Response")),
              want.response);

    // The options block, found by name as the engine finds it.
    const pb::Descriptor* base_message = FindMessage(base);
    // A flat request has no Base to search, so the lookup is guarded and gives null. That is the
    // same result as a Base without an options field, and the branch for '-' below accepts both.
    const pb::FieldDescriptor* options =
        base_message == nullptr ? nullptr
                                : base_message->FindFieldByName("options");
    // Rows without options leave the loop body here. This is why the outcomes counted further down
    // do not include RedeemAccessLink, although it answers with a ReleaseOutcome, or SubmitBatch
    // with its BatchOutcome.
    if (want.options == '-') {
      EXPECT_EQ(options, nullptr);
      ++none;
      continue;
    }
    // From here on the options field is dereferenced. It can be non-null only if base_message was,
    // so this one fatal check covers both pointers.
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->message_type()->full_name(),
              Full(want.options == 'U' ? "UseOptions" : "WriteOptions"));
    EXPECT_EQ(options->number(), want.options_number);
    // Every Base that carries options has vault_id as its first field, whatever else it holds and
    // wherever its options sit.
    EXPECT_EQ(base_message->FindFieldByName("vault_id")->number(), 1);
    // The conditional yields one of the two variables itself, not a copy, so the increment lands
    // in the tally it selects.
    ++(want.options == 'U' ? use : write);
    const pb::FieldDescriptor* outcome =
        FindMessage(Full(std::string(want.name) + "Response"))
            ->FindFieldByName("outcome");
    ASSERT_NE(outcome, nullptr);
    // operator[] starts a missing entry at zero, so an outcome type that nobody expected gets its
    // own entry and makes the comparison with the expected map fail.
    ++outcomes[outcome->message_type()->name()];
    // A use answers a release and a write a create, except Delete.
    EXPECT_EQ(outcome->message_type()->name(),
              want.options == 'U'     ? "ReleaseOutcome"
              : want.name == "Delete" ? "DeleteOutcome"
                                      : "CreateOutcome");
  }
  // The tallies add up to the table: 20 + 31 + 9 = 60. The 31 writes also agree with the outcomes
  // below, 30 creates and one delete, and the 20 uses with the 20 releases.
  EXPECT_EQ(use, 20);
  EXPECT_EQ(write, 31);
  EXPECT_EQ(none, 9);
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"CreateOutcome", 30},
                                                  {"DeleteOutcome", 1},
                                                  {"ReleaseOutcome", 20}}));

  // Every outcome message holds the result or the ticket.
  for (const char* outcome :
       {"ReleaseOutcome", "CreateOutcome", "DeleteOutcome", "BatchOutcome"}) {
    // Cuts the seven letters of "Outcome" off the end and adds "Result", so "ReleaseOutcome"
    // becomes "ReleaseResult". A name added to the list above has to end in "Outcome" for this to
    // work.
    const std::string result =
        std::string(outcome).substr(0, std::string(outcome).size() - 7) +
        "Result";
    // The four messages share one layout, the finished result as field 1 or a ticket as field 2 in
    // a oneof called union. A reader can thus handle the immediate and the pending answer in the
    // same way for each of them.
    EXPECT_EQ(LocalShape(Full(outcome)),
              result + " result=1 oneof union; Ticket ticket=2 oneof union");
  }
}

// The Base of every request that carries options, field for field.
TEST(VaultUseSchema, OptionCarryingBases) {
  // Each shape lists the fields as "type name=number", separated by semicolons, with repeated or
  // optional in front and the oneof behind where they apply. Map fields show up as repeated entry
  // messages, as in MintSSHCert, and reservations come last, as in CreateClusterIssuance. The
  // strings are compared whole, so a renamed, renumbered or retyped field fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Create",
       "string vault_id=1; string function=2; CreateCommon common=3; "
       "repeated string presented_secret_ids=4; WriteOptions options=5; "
       "bytes params=6; repeated CreateMaterial materials=7"},
      {"Release",
       "string vault_id=1; repeated SecretRef secret_refs=2; "
       "string function=3; UseOptions options=4; bytes params=5"},
      {"Delete",
       "string vault_id=1; string secret_id=2; WriteOptions options=3"},
      {"CreateSecret",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.hybridkeyset.v1.IesCiphertext ciphertext=3; "
       "WriteOptions options=4; quellora.secrets.v1.SecretParams params=5"},
      {"ReleaseSecret",
       "string vault_id=1; string secret_id=2; uint32 revision=3; "
       "UseOptions options=4"},
      {"CreateTOTP",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.totp.v1.TOTPParams params=3; "
       "quellora.hybridkeyset.v1.IesCiphertext ciphertext=4; "
       "WriteOptions options=5"},
      {"MintTOTPCode",
       "string vault_id=1; string secret_id=2; UseOptions options=3; "
       "google.protobuf.Duration span=4"},
      {"CreateBitcoinWallet",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.cryptowallet.bitcoin.v1.AddressType address_type=3; "
       "quellora.cryptowallet.bitcoin.v1.WellKnownNetwork well_known_network=4 "
       "oneof network; "
       "quellora.cryptowallet.bitcoin.v1.CustomNetworkConfiguration "
       "custom_network=5 oneof network; "
       "WriteOptions options=6"},
      {"SignBitcoin",
       "string vault_id=1; repeated string wallet_ids=2; "
       "bytes psbt=3 oneof operation; bytes sighash=4 oneof operation; "
       "string message=5 oneof operation; UseOptions options=6"},
      {"CreateEthereumWallet",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.cryptowallet.ethereum.v1.WellKnownNetwork "
       "well_known_network=3 oneof network; "
       "quellora.cryptowallet.ethereum.v1.CustomNetworkConfiguration "
       "custom_network=4 oneof network; "
       "WriteOptions options=5"},
      {"SignEthereum",
       "string vault_id=1; string wallet_id=2; "
       "bytes unsigned_envelope=3 oneof operation; "
       "bytes raw_hash=4 oneof operation; "
       "bytes message=5 oneof operation; UseOptions options=6"},
      {"CreateSolanaWallet",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.cryptowallet.solana.v1.WellKnownNetwork well_known_network=3 "
       "oneof network; "
       "quellora.cryptowallet.solana.v1.CustomNetworkConfiguration "
       "custom_network=4 oneof network; "
       "WriteOptions options=5"},
      {"SignSolana",
       "string vault_id=1; string wallet_id=2; "
       "bytes unsigned_message=3 oneof operation; "
       "bytes raw_hash=4 oneof operation; "
       "bytes message=5 oneof operation; UseOptions options=6"},
      {"CreateOpenPGPKey",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.openpgp.v1.PrimaryAlgorithm primary_algorithm=3; "
       "repeated quellora.openpgp.v1.SubkeyAlgorithm subkey_algorithms=4; "
       "repeated string user_ids=5; uint32 expiry_time=6; "
       "WriteOptions options=7"},
      {"AddOpenPGPSubkey",
       "string vault_id=1; string key_id=2; "
       "quellora.openpgp.v1.SubkeyAlgorithm subkey_algorithm=3; "
       "WriteOptions options=4"},
      {"SetOpenPGPExpiry",
       "string vault_id=1; string key_id=2; OpenpgpExpiryTarget target=3; "
       "uint32 expiry_time=4; bytes subkey_key_id=5; "
       "WriteOptions options=6"},
      {"AddOpenPGPUID",
       "string vault_id=1; string key_id=2; string user_id=3; "
       "WriteOptions options=4"},
      {"RevokeOpenPGPUID",
       "string vault_id=1; string key_id=2; string user_id=3; "
       "uint32 reason_code=4; string reason_text=5; WriteOptions options=6"},
      {"SetOpenPGPPrimaryUID",
       "string vault_id=1; string key_id=2; string user_id=3; "
       "WriteOptions options=4"},
      {"RevokeOpenPGPSubkey",
       "string vault_id=1; string key_id=2; uint32 reason_code=3; "
       "string reason_text=4; bytes subkey_key_id=5; "
       "WriteOptions options=6"},
      {"SignOpenPGP",
       "string vault_id=1; string key_id=2; bytes document=3; "
       "uint32 sig_type=4; UseOptions options=5"},
      {"DecryptOpenPGP",
       "string vault_id=1; string key_id=2; bytes pkesk=3; "
       "UseOptions options=4"},
      {"CreateSigningKey",
       "string vault_id=1; CreateCommon common=2; "
       "repeated quellora.rawsign.v1.SigningKeyAlgorithm algorithms=3; "
       "WriteOptions options=4"},
      {"SignRaw",
       "string vault_id=1; string key_id=2; bytes data=3; "
       "quellora.signing.v1.Hash hash=4; bool is_prehashed=5; "
       "quellora.signing.v1.SignerOptions signer_options=6; "
       "quellora.rawsign.v1.PayloadFormat payload_format=7; "
       "bytes binding_key_id=8; UseOptions options=9"},
      {"SignRawMulti",
       "string vault_id=1; string key_id=2; bytes message=3; "
       "repeated quellora.rawsign.v1.SignMessageMultiOp ops=4; "
       "UseOptions options=5"},
      {"CreateNitroEIFSigner",
       "string vault_id=1; CreateCommon common=2; WriteOptions options=3"},
      {"SignNitroEIF",
       "string vault_id=1; string key_id=2; bytes tbs=3; "
       "UseOptions options=4"},
      {"CreateChromeExtensionSigner",
       "string vault_id=1; CreateCommon common=2; WriteOptions options=3; "
       "quellora.rawsign.v1.SigningKeyAlgorithm algorithm=4"},
      {"SignChromeExtension",
       "string vault_id=1; string key_id=2; bytes signed_data_digest=3; "
       "string declared_name=4; string declared_version=5; "
       "UseOptions options=6"},
      {"CreateSAML2IDP",
       "string vault_id=1; CreateCommon common=2; "
       "google.protobuf.Timestamp not_before=3; "
       "google.protobuf.Timestamp not_after=4; WriteOptions options=5"},
      {"CreateSAML2SP",
       "string vault_id=1; string idp_id=2; CreateCommon common=3; "
       "quellora.oasis.saml.v2.Metadata metadata=4; "
       "quellora.saml2.v3.providers.v1.KnownProvider known_provider=5; "
       "WriteOptions options=6"},
      {"SignSAML2Response",
       "string vault_id=1; string idp_id=2; string sp_id=3; "
       "quellora.saml2.v3.AssertionInfo assertion_info=4; "
       "bool sign_response=5; bool sign_assertion=6; "
       "bool use_namespace_prefixes=7; UseOptions options=8"},
      {"CreateConnectedApp",
       "string vault_id=1; string issuer_id=2; CreateCommon common=3; "
       "quellora.enclaveservices.connectedapp.v1.CreateAppParams app=4; "
       "WriteOptions options=5"},
      {"SignInConnectedApp",
       "string vault_id=1; string issuer_id=2; string app_id=3; "
       "quellora.enclaveservices.connectedapp.v1.SignInAppInput input=4; "
       "UseOptions options=5"},
      {"CreateSSHCA",
       "string vault_id=1; CreateCommon common=2; "
       "repeated quellora.ssh.v1.CAAlgorithm algorithms=3; "
       "WriteOptions options=4"},
      {"MintSSHCert",
       "string vault_id=1; string ca_id=2; string public_key=3; "
       "uint64 serial=4; bool is_user_certificate=5; string key_id=6; "
       "repeated string valid_principals=7; "
       "google.protobuf.Timestamp valid_after=8; "
       "google.protobuf.Timestamp valid_before=9; "
       "repeated MintSSHCertRequest.Base.CriticalOptionsEntry "
       "critical_options=10; "
       "repeated MintSSHCertRequest.Base.ExtensionsEntry extensions=11; "
       "bytes ca_key_id=12; UseOptions options=13"},
      {"CreateSSHAuthority",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.ssh.v1.CAAlgorithm algorithm=3; WriteOptions options=4"},
      {"CreateSSHPrincipal",
       "string vault_id=1; string authority_id=2; CreateCommon common=3; "
       "quellora.enclaveservices.ssh.v2.UserPrincipal user=4 oneof principal; "
       "quellora.enclaveservices.ssh.v2.HostPrincipal host=5 oneof principal; "
       "WriteOptions options=6"},
      {"MintSSHPrincipalCert",
       "string vault_id=1; string principal_id=2; "
       "quellora.enclaveservices.ssh.v2.MintPrincipalCertInput input=3; "
       "UseOptions options=4"},
      {"CreatePasskey",
       "string vault_id=1; CreateCommon common=2; string rp_id=3; "
       "string rp_name=4; bytes user_handle=5; string user_name=6; "
       "string user_display_name=7; bytes credential_id=8; "
       "string friendly_name=9; string authenticator_attachment=10; "
       "string resident_key=11; repeated int32 pub_key_cred_params=12; "
       "string extensions=13; string client_data_json=14; "
       "string attestation=15; WriteOptions options=16"},
      {"AssertWebAuthn",
       "string vault_id=1; string passkey_id=2; string rp_id=3; "
       "string client_data_json=4; bytes user_handle=5; "
       "bytes credential_id=6; UseOptions options=7; "
       "bytes client_data_hash=8"},
      {"LeasePasskey",
       "string vault_id=1; string passkey_id=2; string rp_id=3; "
       "bytes credential_id=4; "
       "quellora.hybridkeyset.v1.HybridKeySetWithDetachedKeys "
       "device_recipient=5; "
       "google.protobuf.Duration duration=6; UseOptions options=7"},
      {"CreateWIFAuthority",
       "string vault_id=1; CreateCommon common=2; "
       "repeated quellora.keys.v1.SignatureSpec algs=3; "
       "WriteOptions options=4; bool allow_free_form_tokens=5"},
      {"MintJWT",
       "string vault_id=1; string authority_id=2; string subject=3; "
       "repeated string audience=4; google.protobuf.Timestamp expiry=5; "
       "google.protobuf.Timestamp issued_at=6; "
       "google.protobuf.Timestamp not_before=7; "
       "repeated MintJWTRequest.Base.AdditionalClaimsEntry "
       "additional_claims=8; "
       "bytes key_id=9; UseOptions options=10"},
      {"CreateX509CA",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.x509.v1.NameParams subject=3; "
       "google.protobuf.Timestamp not_before=4; "
       "google.protobuf.Timestamp not_after=5; "
       "optional int32 max_path_len=6; "
       "quellora.x509.v1.CAKeyAlgorithm algorithm=7; "
       "quellora.x509.v1.NameConstraints name_constraints=8; "
       "WriteOptions options=9"},
      {"CreateX509PendingCA",
       "string vault_id=1; CreateCommon common=2; "
       "quellora.x509.v1.NameParams subject=3; "
       "optional int32 max_path_len=4; "
       "quellora.x509.v1.CAKeyAlgorithm algorithm=5; "
       "WriteOptions options=6"},
      {"CreateX509SubCA",
       "string vault_id=1; CreateCommon common=2; string parent_ca_id=3; "
       "quellora.x509.v1.NameParams subject=4; "
       "google.protobuf.Timestamp not_before=5; "
       "google.protobuf.Timestamp not_after=6; "
       "optional int32 max_path_len=7; "
       "bytes issuing_certificate_sha256=8; "
       "quellora.x509.v1.CAKeyAlgorithm algorithm=9; "
       "quellora.x509.v1.NameConstraints name_constraints=10; "
       "WriteOptions options=11"},
      {"AdoptX509Certificate",
       "string vault_id=1; string ca_id=2; "
       "repeated bytes certificates_der=3; WriteOptions options=4"},
      {"SignX509Cert",
       "string vault_id=1; string ca_id=2; bytes csr_der=3; "
       "google.protobuf.Timestamp not_before=4; "
       "google.protobuf.Timestamp not_after=5; "
       "repeated quellora.x509.v1.KeyUsage key_usage=6; "
       "repeated quellora.x509.v1.ExtKeyUsage ext_key_usage=7; "
       "bool override_sans=8; "
       "repeated quellora.x509.v1.GeneralName sans=9; "
       "bytes issuing_certificate_sha256=10; UseOptions options=11; "
       "quellora.time.v1.Time not_before_time=12; "
       "quellora.time.v1.Time not_after_time=13"},
      {"CreateClusterIssuance",
       "string vault_id=1; CreateCommon common=2; "
       "string vanity_cluster_id=4; WriteOptions options=5; "
       "repeated ClusterAppConfig apps=6; reserved 3 oidc_managers"},
      {"UpdateClusterIssuance",
       "string vault_id=1; string cluster_issuance_id=2; "
       "WriteOptions options=3; UsePolicyInput use_policy=4; "
       "repeated ClusterAppConfig apps=5; string name=6; "
       "string description=7"},
  };
  // One case for each row of kProcedures marked 'U' or 'W', 20 + 31 = 51. When a procedure with
  // options is added, this reminds the maintainer to add its shape here as well.
  EXPECT_EQ(cases.size(), 51u);
  for (const auto& [name, shape] : cases) {
    // The key is the procedure name, from which "Delete" leads to
    // quellora.vaultuse.v1.DeleteRequest.Base. Failures are labelled with it, since the shapes
    // alone can look alike: AddOpenPGPUID and SetOpenPGPPrimaryUID have the same one.
    EXPECT_EQ(LocalShape(Full(name + "Request.Base")), shape) << name;
  }
}

// Covers messages that several requests or responses build on, along with nested and freestanding
// ones. The two option blocks deserve care: their common fields have different numbers, for
// instance justification is 4 in UseOptions and 3 in WriteOptions, so the bytes of one cannot be
// read as the other. The golden encodings show the difference.
TEST(VaultUseSchema, SharedMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UseOptions",
       "EnvelopeRecipient envelope_recipient=1; "
       "google.protobuf.Duration max_pending=2; "
       "google.protobuf.Duration wait=3; string justification=4; "
       "ThresholdVaultOptions threshold=5; bytes target_enclave_id=6; "
       "bool managed_only=7; bool executor_choice_supported=8"},
      {"ThresholdVaultOptions", "repeated bytes actively_notify_enclave_ids=1"},
      {"WriteOptions",
       "google.protobuf.Duration max_pending=1; "
       "google.protobuf.Duration wait=2; string justification=3; "
       "ThresholdVaultOptions threshold=4; bytes target_enclave_id=5; "
       "string idempotency_token=6; bool reserve_record_id=7; "
       "bool managed_only=8; bool executor_choice_supported=9"},
      {"EnvelopeRecipient",
       "quellora.hybridkeyset.v1.HybridKeySetWithDetachedKeys "
       "public_keyset=1 oneof union; "
       "quellora.orgtrust.v1.RecipientDevice recipient_device=2 oneof union"},
      {"Ticket",
       "bytes ticket_id=1; string flow_id=2; string journey_key=3; "
       "bytes roundtrip_request_id=4; string record_id=5"},
      {"TicketStatus",
       "TicketStatus.Denied denied=1 oneof state; "
       "TicketStatus.Expired expired=2 oneof state; "
       "TicketStatus.Cancelled cancelled=3 oneof state; "
       "TicketStatus.ReleaseExpired release_expired=4 oneof state; "
       "TicketStatus.Failed failed=5 oneof state"},
      {"TicketStatus.Cancelled", "google.protobuf.Timestamp cancelled_at=1"},
      {"TicketOutcome",
       "ReleaseResult release_result=1 oneof outcome; "
       "CreateResult create_result=2 oneof outcome; "
       "DeleteResult delete_result=3 oneof outcome; "
       "TicketStatus status=4 oneof outcome; "
       "BatchResult batch_result=5 oneof outcome; string function=6"},
      {"ReleaseResult",
       "repeated SecretRef secret_refs=1; bytes encryption_key_id=2; "
       "quellora.hybridkeyset.v1.IesCiphertext envelope=3 oneof value; "
       "bytes clear_value=4 oneof value; "
       "quellora.audit_observation_receipt.v1.AuditObservationReceipt "
       "receipt=5"},
      {"CreateResult",
       "string secret_id=1; uint32 revision=2; "
       "quellora.audit_observation_receipt.v1.AuditObservationReceipt "
       "receipt=3"},
      {"DeleteResult",
       "string secret_id=1; "
       "quellora.audit_observation_receipt.v1.AuditObservationReceipt "
       "receipt=2"},
      {"CreateCommon",
       "string name=1; string description=2; "
       "string requested_parent_node_id=3; "
       "repeated string additional_usages=4; "
       "quellora.teamresource.v1.NotificationPolicy notification_policy=5; "
       "quellora.teamresource.v1.AccountSensitivity sensitivity=6; "
       "UsePolicyInput use_policy=7"},
      {"UsePolicyInput",
       "UsePolicyInput.BasicTargets basic=1 oneof union; "
       "string rego_policy=2 oneof union"},
      {"CreateMaterial",
       "string name=1; quellora.keys.v1.Spec key=2 oneof source; "
       "quellora.hybridkeyset.v1.IesCiphertext imported_secret=3 oneof "
       "source; google.protobuf.Empty minted_secret=4 oneof source"},
      {"BatchStep",
       "string id=1; CreateSecretRequest.Base create_secret=2 oneof op; "
       "CreateTOTPRequest.Base create_totp=3 oneof op; "
       "CreatePasskeyRequest.Base create_passkey=4 oneof op; "
       "CreateSAML2IDPRequest.Base create_saml2_idp=5 oneof op; "
       "CreateSAML2SPRequest.Base create_saml2_sp=6 oneof op; "
       "CreateRequest.Base create_generic=7 oneof op; "
       "ReleaseSecretRequest.Base release_secret=20 oneof op; "
       "MintTOTPCodeRequest.Base mint_totp_code=21 oneof op; "
       "AssertWebAuthnRequest.Base assert_webauthn=22 oneof op; "
       "ReleaseRequest.Base use_generic=23 oneof op; "
       "LeasePasskeyRequest.Base lease_passkey=24 oneof op; "
       "repeated StepRecordRef records=40"},
      {"StepRecordRef",
       "SecretRef record=1 oneof ref; string from_step=2 oneof ref"},
      {"BatchResult",
       "bytes batch_id=1; repeated StepOutcome steps=2; "
       "quellora.audit_observation_receipt.v1.AuditObservationReceipt "
       "receipt=3; bytes encryption_key_id=4; "
       "quellora.hybridkeyset.v1.IesCiphertext envelope=5"},
      {"StepOutcome",
       "string id=1; CreateResult create=2 oneof outcome; "
       "ReleaseResult release=3 oneof outcome; "
       "StepError error=4 oneof outcome; "
       "StepOutcome.Skipped skipped=5 oneof outcome"},
      {"AccessLinkTemplate",
       "SignInConnectedAppRequest.Base connected_app_sign_in=1 oneof union; "
       "MintSSHPrincipalCertRequest.Base ssh_principal_cert=2 oneof union; "
       "ReleaseSecretRequest.Base secret_release=3 oneof union; "
       "SignX509CertRequest.Base x509_sign_cert=4 oneof union"},
      {"RedeemAccessLinkRequest.Base",
       "string code=1; RedeemAccessLinkRequest.ConnectedAppSignInInput "
       "connected_app_sign_in=2 oneof input; "
       "RedeemAccessLinkRequest.SSHPrincipalCertInput ssh_principal_cert=3 "
       "oneof input; RedeemAccessLinkRequest.SecretReleaseInput "
       "secret_release=4 oneof input; "
       "RedeemAccessLinkRequest.X509SignCertInput x509_sign_cert=5 oneof "
       "input; EnvelopeRecipient envelope_recipient=6"},
      {"RedeemedAccessLink",
       "AccessLinkKind kind=1; string resource_display_name=2; "
       "ConnectedAppSignInContext connected_app_sign_in=3"},
      {"ConnectedAppSignInContext",
       "ConnectedAppSignInContext.SAML2 saml2=1 oneof union; "
       "ConnectedAppSignInContext.AWSSAML2 aws_saml2=2 oneof union; "
       "ConnectedAppSignInContext.AWSOIDC aws_oidc=3 oneof union; "
       "ConnectedAppSignInContext.GCPOIDC gcp_oidc=4 oneof union"},
      {"ConnectedAppSignInContext.GCPOIDC",
       "string project_number=1; string pool_id=2; string provider_id=3; "
       "string service_account_email=4; "
       "google.protobuf.Duration access_token_lifetime=5"},
      {"ClusterAppConfig",
       "ClusterAppConfig.OnlineVaultConfig online_vault=1 oneof union; "
       "ClusterAppConfig.McpProxyConfig mcp_proxy=2 oneof union"},
      {"ClusterAppConfig.McpProxyConfig", ""},
      {"ClusterOIDCManager",
       "quellora.oidc.v1.OIDCAuthority authority=1; string audience=2; "
       "string subject=3 oneof subject_match; "
       "string subject_prefix=4 oneof subject_match"},
      {"PasskeyLease",
       "bytes lease_id=1; bytes public_key=2; "
       "google.protobuf.Timestamp expires_at=3; string rp_id=4; "
       "bytes credential_id=5; "
       "quellora.hybridkeyset.v1.IesCiphertext device_part=6"},
      {"OnlineVaultStatusDetail",
       "OnlineVaultStatus status=1; string message=2; "
       "google.protobuf.Timestamp changed_at=3"},
      {"DeleteBlocked", "repeated DependantCount dependants=1"},
      {"DependantCount", "string kind=1; int32 count=2"},
  };
  // Nested messages are addressed with a dot, as in "TicketStatus.Cancelled", which Full turns
  // into their full name in the pool.
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(LocalShape(Full(name)), shape) << name;
  }

  // Nested messages in the order the schema declares them.
  const std::vector<std::pair<std::string, std::vector<std::string>>> nested = {
      {"TicketStatus",
       {"Denied", "Expired", "Cancelled", "ReleaseExpired", "Failed"}},
      {"RedeemAccessLinkRequest",
       {"Base", "ConnectedAppSignInInput", "SSHPrincipalCertInput",
        "SecretReleaseInput", "X509SignCertInput"}},
      {"ConnectedAppSignInContext",
       {"SAML2", "AWSSAML2", "AWSOIDC", "GCPOIDC"}},
      {"ClusterAppConfig", {"OnlineVaultConfig", "McpProxyConfig"}},
      {"MintSSHCertRequest.Base", {"CriticalOptionsEntry", "ExtensionsEntry"}}};
  // The order matters here because the names are gathered into a vector by index. Map entries are
  // listed as well, which is why the base of MintSSHCert shows two nested types for its two map
  // fields.
  for (const auto& [parent, names] : nested) {
    const pb::Descriptor* message = FindMessage(Full(parent));
    ASSERT_NE(message, nullptr) << parent;
    std::vector<std::string> got;
    for (int i = 0; i < message->nested_type_count(); ++i) {
      got.push_back(message->nested_type(i)->name());
    }
    EXPECT_EQ(got, names) << parent;
  }

  // Enum shapes are "NAME=number" pairs separated by spaces. The numbers are what travels on the
  // wire, so a swap of two values fails even if all the names remain. The first value is zero in
  // each enum, as proto3 requires, and stands for a field that was not set.
  EXPECT_EQ(EnumShape(Full("StepErrorCode")),
            "STEP_ERROR_CODE_UNSPECIFIED=0 STEP_ERROR_CODE_INVALID_VALUE=1 "
            "STEP_ERROR_CODE_MATERIALIZE_FAILED=2 "
            "STEP_ERROR_CODE_TRANSFORM_FAILED=3 STEP_ERROR_CODE_NOT_STORED=4");
  EXPECT_EQ(
      EnumShape(Full("AccessLinkKind")),
      "ACCESS_LINK_KIND_UNSPECIFIED=0 "
      "ACCESS_LINK_KIND_CONNECTED_APP_SIGN_IN=1 "
      "ACCESS_LINK_KIND_SSH_PRINCIPAL_CERT=2 "
      "ACCESS_LINK_KIND_SECRET_RELEASE=3 ACCESS_LINK_KIND_X509_SIGN_CERT=4");
  EXPECT_EQ(EnumShape(Full("OnlineVaultStatus")),
            "ONLINE_VAULT_STATUS_UNSPECIFIED=0 ONLINE_VAULT_STATUS_STARTING=1 "
            "ONLINE_VAULT_STATUS_PENDING_APPROVAL=2 "
            "ONLINE_VAULT_STATUS_SERVING=3 ONLINE_VAULT_STATUS_STOPPED=4 "
            "ONLINE_VAULT_STATUS_FAILED=5");
  // Value 2 is the one the SetOpenPGPExpiryRequest.Base golden writes as "18 02", so a change here
  // also changes that encoding.
  EXPECT_EQ(
      EnumShape(Full("OpenpgpExpiryTarget")),
      "OPENPGP_EXPIRY_TARGET_UNSPECIFIED=0 OPENPGP_EXPIRY_TARGET_PRIMARY=1 "
      "OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY=2");
}

TEST(VaultUseSchema, Imports) {
  // Every file imports in path order, and exactly what its fields use
  // (the compile check below finds unused imports).
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage, kOnline})) {
    // Order means plain byte order of the whole path. Files of this package therefore stand
    // between quellora/bottle and quellora/x509, as the list for typed_create_x509_ca shows.
    const std::vector<std::string> imports = Imports(file->name());
    EXPECT_TRUE(std::is_sorted(imports.begin(), imports.end())) << file->name();
  }
  // Shared by the cases below because requests that carry an envelope import it.
  // typed_lease_passkey does without it, since that request has only a base.
  const std::string bottle = "quellora/bottle/v1/bottle.proto";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"typed_mint_jwt",
       {"google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
        bottle, kDir + "release_outcome.proto", kDir + "use_options.proto"}},
      {"typed_sign_in_connected_app",
       {bottle,
        "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.proto",
        kDir + "release_outcome.proto", kDir + "use_options.proto"}},
      {"typed_sign_saml2_response",
       {bottle, "quellora/saml2/v3/assertion_info.proto",
        kDir + "release_outcome.proto", kDir + "use_options.proto"}},
      {"typed_lease_passkey",
       {"google/protobuf/duration.proto",
        "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.proto",
        kDir + "release_outcome.proto", kDir + "use_options.proto"}},
      {"ticket", {}},
      {"ticket_status", {"google/protobuf/timestamp.proto"}},
      {"cancel", {bottle}},
      {"write_options",
       {"google/protobuf/duration.proto", kDir + "use_options.proto"}},
      {"ticket_outcome",
       {kDir + "batch_result.proto", kDir + "create_result.proto",
        kDir + "delete_result.proto", kDir + "release_result.proto",
        kDir + "ticket_status.proto"}},
      {"typed_create_x509_ca",
       {"google/protobuf/timestamp.proto", bottle, kDir + "create_common.proto",
        kDir + "create_outcome.proto", kDir + "write_options.proto",
        "quellora/x509/v1/ca_key_algorithm.proto",
        "quellora/x509/v1/name_constraints.proto",
        "quellora/x509/v1/name_params.proto"}},
      {"typed_update_cluster_issuance",
       {bottle, kDir + "create_common.proto", kDir + "create_outcome.proto",
        kDir + "typed_create_cluster_issuance.proto",
        kDir + "write_options.proto"}},
  };
  // The lists are compared in order and in full. An import that is missing, superfluous or out of
  // place fails, and so does a change in a file with no imports at all, such as ticket, whose
  // fields are all scalars.
  for (const auto& [file, imports] : cases) {
    EXPECT_EQ(Imports(kDir + file + ".proto"), imports) << file;
  }
  // The lifecycle package leans on this one for its status detail and its release result, so those
  // two messages cannot change without affecting the other service.
  EXPECT_EQ(Imports("quellora/onlinevault/v1/vault_lifecycle_service.proto"),
            (std::vector<std::string>{bottle,
                                      kDir + "online_vault_status_detail.proto",
                                      kDir + "release_result.proto"}));
  EXPECT_EQ(
      Imports("quellora/onlinevault/v1/vault_seed_pull_params.proto"),
      (std::vector<std::string>{"quellora/hybridkeyset/v1/signature.proto"}));
}

// The same checks for the small lifecycle package, done without a table: method names in
// declaration order, no streaming in either direction, and request and response types named after
// their method.
TEST(VaultUseSchema, OnlineVaultLifecycle) {
  const pb::ServiceDescriptor* service =
      Service("quellora.onlinevault.v1.VaultLifecycleService");
  ASSERT_NE(service, nullptr);
  std::vector<std::string> methods;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    methods.push_back(method->name());
    EXPECT_FALSE(method->server_streaming());
    EXPECT_FALSE(method->client_streaming());
    // name() is the short name without the package, so this checks the naming pattern alone. The
    // full names are covered by the shapes below, which look each message up with its package
    // prefix.
    EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
    EXPECT_EQ(method->output_type()->name(), method->name() + "Response");
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"GetVaultSeedingDocument",
                                               "CompleteVaultRegistration",
                                               "StopVault", "GetVaultStatus"}));
  // These cases use Shape rather than LocalShape, so types from the vault use package stay fully
  // qualified in the expectations and the dependency between the packages is visible.
  const std::string o = "quellora.onlinevault.v1.";
  // Three of the four responses, those that complete, stop or query, have this one field and
  // nothing else, so they share the expectation.
  const std::string detail =
      "quellora.vaultuse.v1.OnlineVaultStatusDetail detail=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GetVaultSeedingDocumentRequest",
       "bytes vault_identity=1; string vault_id=2; string resource_id=3; "
       "string release_function=4; string hosted_vault_id=5"},
      {"GetVaultSeedingDocumentResponse",
       "quellora.bottle.v1.Bottle document=1"},
      {"CompleteVaultRegistrationRequest",
       "bytes vault_identity=1; quellora.vaultuse.v1.ReleaseResult "
       "release_result=2; string hosted_vault_id=3"},
      {"CompleteVaultRegistrationResponse", detail},
      {"StopVaultRequest", "bytes vault_identity=1"},
      {"StopVaultResponse", detail},
      {"GetVaultStatusRequest", "bytes vault_identity=1"},
      {"GetVaultStatusResponse", detail},
      {"VaultSeedPullParams",
       "bytes cluster_identity_vertex=1; "
       "quellora.hybridkeyset.v1.Signature signature=2"},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(Shape(o + name), shape) << name;
  }
}

// One message and the exact bytes it must serialize to. GoldenEncodings uses each entry in both
// directions, writing the message and reading the bytes.
struct Golden {
  std::string name;
  // Builds a new, filled message on each call and hands over ownership. Returning the base class
  // lets messages of different types sit in one list.
  std::function<std::unique_ptr<pb::Message>()> make;
  // Lowercase byte pairs with single spaces between them, the form that Hex produces and Unhex
  // reads. The comparison is made on this text, so the spacing has to match too.
  std::string hex;
};

// Turns a function that fills an M into a factory for pb::Message. Callers must name M explicitly,
// because it cannot be deduced from a lambda through the std::function parameter; in return the
// lambda can simply take auto&.
template <typename M>
std::function<std::unique_ptr<pb::Message>()> Make(
    std::function<void(M&)> fill) {
  // The filler is captured by value, so the factory stays usable after Make has returned and its
  // parameter is gone.
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return message;
  };
}

std::vector<Golden> Goldens() {
  // The byte 0xff is not valid UTF-8, which a proto3 string field must be to parse. The entries
  // that use this id would stop reading back if ticket_id were turned from bytes into a string.
  const std::string ticket_id("\x01\xff", 2);
  // Each field starts with a tag, the field number times 8 plus the wire type: 0 for varints, 1
  // for eight fixed bytes, 2 for anything with a length. Tags and numbers above 127 take several
  // bytes, lowest seven bits first. The span of 3600 seconds is 28 * 128 + 16, hence 90 1c, while
  // 60 fits in the single byte 3c.
  return {
      {"PollTicketRequest", Make<vu::PollTicketRequest>([=](auto& m) {
         // The base is field 2, so its tag is 12, and its length is 07: three bytes for the vault
         // id (0a 01 76) and four for the ticket id (12 02 01 ff). The trailing 18 01 is no_block,
         // field 3, set to true outside the base.
         m.mutable_base()->set_vault_id("v");
         m.mutable_base()->set_ticket_id(ticket_id);
         m.set_no_block(true);
       }),
       "12 07 0a 01 76 12 02 01 ff 18 01"},
      {"DeleteRequest with a justification",
       Make<vu::DeleteRequest>([](auto& m) {
         // The base takes 0d, that is 13 bytes: 3 for the vault id, 3 for the secret id and 7 for
         // the options. The tag 1a appears twice for different reasons, first for options as field
         // 3 of the base, then for justification as field 3 of WriteOptions.
         m.mutable_base()->set_vault_id("v");
         m.mutable_base()->set_secret_id("s");
         m.mutable_base()->mutable_options()->set_justification("why");
       }),
       "12 0d 0a 01 76 12 01 73 1a 05 1a 03 77 68 79"},
      {"ReleaseSecretRequest with a justification, no revision",
       Make<vu::ReleaseSecretRequest>([](auto& m) {
         // The same text as in the entry before but in UseOptions: both options and justification
         // are field 4 here, so both tags are 22. The revision is left at zero and takes no bytes,
         // because a plain proto3 scalar is not written when it has its default value.
         m.mutable_base()->set_vault_id("v");
         m.mutable_base()->set_secret_id("s");
         m.mutable_base()->mutable_options()->set_justification("why");
       }),
       "12 0d 0a 01 76 12 01 73 22 05 22 03 77 68 79"},
      {"DeleteRequest with empty options", Make<vu::DeleteRequest>([](auto& m) {
         // mutable_options() is called for its effect alone. Touching the block makes it present,
         // and a present but empty message is written as a tag and a zero length, 1a 00.
         m.mutable_base()->set_vault_id("v");
         m.mutable_base()->set_secret_id("s");
         m.mutable_base()->mutable_options();
       }),
       "12 08 0a 01 76 12 01 73 1a 00"},
      {"ReleaseResponse with a ticket", Make<vu::ReleaseResponse>([=](auto& m) {
         // The nesting is readable from the lengths: outcome is 9 bytes and holds the ticket of 7,
         // which holds 4 bytes of ticket id and 3 of flow id. The ticket's tag 12 is field 2 of
         // the outcome; a finished result would start with 0a.
         auto* ticket = m.mutable_outcome()->mutable_ticket();
         ticket->set_ticket_id(ticket_id);
         ticket->set_flow_id("f");
       }),
       "0a 09 12 07 0a 02 01 ff 12 01 66"},
      {"TicketOutcome denied", Make<vu::TicketOutcome>([](auto& m) {
         // Three levels of wrapping: status is field 4 of the outcome (22), denied is field 1 of
         // the status (0a), and the reason is field 1 within that (0a), followed by the two
         // letters 6e 6f.
         m.mutable_status()->mutable_denied()->set_reason("no");
       }),
       "22 06 0a 04 0a 02 6e 6f"},
      {"TicketOutcome expired", Make<vu::TicketOutcome>([](auto& m) {
         // An empty member still selects its oneof. The state is carried by the tag 12 for field 2
         // with a zero length after it, so a reader can tell that the ticket expired although the
         // message inside has no content.
         m.mutable_status()->mutable_expired();
       }),
       "22 02 12 00"},
      {"TicketOutcome with an empty batch result",
       Make<vu::TicketOutcome>([](auto& m) { m.mutable_batch_result(); }),
       "2a 00"},
      {"StartOnlineVaultRequest",
       Make<vu::StartOnlineVaultRequest>(
           [](auto& m) { m.mutable_base()->set_vault_id("v"); }),
       "0a 03 0a 01 76"},
      {"GetOnlineVaultStatusRequest",
       Make<vu::GetOnlineVaultStatusRequest>(
           [](auto& m) { m.mutable_base()->set_vault_id("v"); }),
       "0a 03 0a 01 76"},
      {"LeasePasskeyRequest", Make<vu::LeasePasskeyRequest>([](auto& m) {
         // LeasePasskey has no envelope and its base is field 1, giving the tag 0a. The following
         // WatchTicketRequest sets the same vault id in a base that is field 2 and starts with 12.
         m.mutable_base()->set_vault_id("v");
       }),
       "0a 03 0a 01 76"},
      {"WatchTicketRequest", Make<vu::WatchTicketRequest>([](auto& m) {
         m.mutable_base()->set_vault_id("v");
       }),
       "12 03 0a 01 76"},
      {"StopVaultRequest", Make<ov::StopVaultRequest>([](auto& m) {
         m.set_vault_identity(std::string("\x01", 1));
       }),
       "0a 01 01"},
      {"GetVaultStatusRequest", Make<ov::GetVaultStatusRequest>([](auto& m) {
         m.set_vault_identity(std::string("\x01", 1));
       }),
       "0a 01 01"},
      {"MintTOTPCodeRequest.Base with an hour",
       Make<vu::MintTOTPCodeRequest::Base>(
           [](auto& m) { m.mutable_span()->set_seconds(3600); }),
       "22 03 08 90 1c"},
      {"MintTOTPCodeRequest.Base with a minute",
       Make<vu::MintTOTPCodeRequest::Base>(
           [](auto& m) { m.mutable_span()->set_seconds(60); }),
       "22 02 08 3c"},
      {"CreateX509CARequest.Base with max_path_len 0",
       Make<vu::CreateX509CARequest::Base>(
           [](auto& m) { m.set_max_path_len(0); }),
       "30 00"},
      {"CreateX509CARequest.Base without max_path_len",
       Make<vu::CreateX509CARequest::Base>([](auto&) {}), ""},
      {"CreateX509PendingCARequest.Base with max_path_len 0",
       Make<vu::CreateX509PendingCARequest::Base>(
           [](auto& m) { m.set_max_path_len(0); }),
       "20 00"},
      {"CreateX509SubCARequest.Base with max_path_len 0",
       Make<vu::CreateX509SubCARequest::Base>(
           [](auto& m) { m.set_max_path_len(0); }),
       "38 00"},
      {"SetOpenPGPExpiryRequest.Base",
       Make<vu::SetOpenPGPExpiryRequest::Base>([](auto& m) {
         // Enum and integer fields are both varints. The target is the number 2 after the tag 18,
         // and the largest uint32 needs five bytes, ff ff ff ff 0f, because each byte carries
         // seven bits.
         m.set_target(vu::OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY);
         m.set_expiry_time(4294967295u);
       }),
       "18 02 20 ff ff ff ff 0f"},
      {"MintSSHCertRequest.Base critical options",
       Make<vu::MintSSHCertRequest::Base>(
           [](auto& m) { (*m.mutable_critical_options())["k"] = "v"; }),
       "52 06 0a 01 6b 12 01 76"},
      {"MintJWTRequest.Base additional claims",
       Make<vu::MintJWTRequest::Base>([](auto& m) {
         (*m.mutable_additional_claims())["a"].set_number_value(1);
       }),
       "42 0e 0a 01 61 12 09 11 00 00 00 00 00 00 f0 3f"},
      {"BatchStep leasing a passkey",
       Make<vu::BatchStep>([](auto& m) { m.mutable_lease_passkey(); }),
       "c2 01 00"},
      {"BatchStep naming a step's record", Make<vu::BatchStep>([](auto& m) {
         // The records are field 40, so the tag is 40 * 8 + 2 = 322, which is split into c2 02.
         // Field 24 in the entry before gives 194, or c2 01. These two entries exercise the branch
         // for two-byte tags in GoldenEncodings.
         m.add_records()->set_from_step("a");
       }),
       "c2 02 03 12 01 61"},
      {"RedeemAccessLinkResponse",
       Make<vu::RedeemAccessLinkResponse>([](auto& m) {
         // access_link is field 3 in this response and field 2 in PollTicketResponse, so the same
         // content follows the tag 1a here and 12 there.
         m.mutable_access_link()->set_kind(vu::ACCESS_LINK_KIND_SECRET_RELEASE);
       }),
       "1a 02 08 03"},
      {"PollTicketResponse", Make<vu::PollTicketResponse>([](auto& m) {
         m.mutable_access_link()->set_kind(vu::ACCESS_LINK_KIND_SECRET_RELEASE);
       }),
       "12 02 08 03"},
  };
}

// Runs each golden message through three readers of the format: the generated serializer, the
// generated parser and protoc without a schema. After the loop it checks presence, which the bytes
// alone do not explain.
TEST(VaultUseSchema, GoldenEncodings) {
  TempDir dir;
  for (const Golden& golden : Goldens()) {
    SCOPED_TRACE(golden.name);
    std::unique_ptr<pb::Message> message = golden.make();
    std::string wire;
    ASSERT_TRUE(message->SerializeToString(&wire));
    // Comparing exact bytes is sound here because the library writes fields in number order and
    // the two entries with a map hold a single key each, so the unspecified order of map entries
    // does not come into play.
    EXPECT_EQ(Hex(wire), golden.hex);

    // The bytes read back into the same message, and protoc reads them too.
    std::unique_ptr<pb::Message> decoded(message->New());
    // Parses the expected bytes from the table, not the ones just written, so reading is tested
    // independently of writing. Serializing the result again then has to give the same wire form.
    ASSERT_TRUE(decoded->ParseFromString(Unhex(golden.hex)));
    EXPECT_EQ(decoded->SerializeAsString(), wire);
    const auto path = dir.path() / "wire.bin";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. Giving it a name would leave the data buffered while protoc reads the file
    // below. The path is reused and truncated for each entry.
    std::ofstream(path, std::ios::binary) << wire;
    // decode_raw knows no field names and prints numbers instead, so it confirms that the bytes
    // are well formed on their own. Error output is joined in so that a failure shows protoc's
    // message.
    auto [status, out] =
        RunShell("protoc --decode_raw < '" + path.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    // A message with nothing set serializes to no bytes, as the CreateX509CARequest.Base entry
    // without max_path_len does, so there is no first tag to look at.
    if (!wire.empty()) {
      // Works out the first field number from the tag. A byte below 0x80 is the whole tag: 12
      // shifted right by 3 gives 2. Otherwise the low seven bits of the first byte are joined with
      // the second byte: c2 02 gives 0x42 + 0x100 = 322, and shifting by 3 gives 40. Two bytes are
      // enough for field numbers up to 2047.
      const int first_field = static_cast<unsigned char>(wire[0]) < 0x80
                                  ? static_cast<unsigned char>(wire[0]) >> 3
                                  : ((wire[0] & 0x7f) | (wire[1] << 7)) >> 3;
      EXPECT_TRUE(out.starts_with(std::to_string(first_field))) << out;
    }
  }

  // The empty options block is present; an absent one is not.
  vu::DeleteRequest absent;
  absent.mutable_base()->set_vault_id("v");
  vu::DeleteRequest decoded;
  // The same bytes as the golden entry with empty options. Its last two bytes, 1a 00, are all that
  // separates a present block from a missing one, and the parser has to keep that difference.
  ASSERT_TRUE(decoded.ParseFromString(Unhex("12 08 0a 01 76 12 01 73 1a 00")));
  EXPECT_TRUE(decoded.base().has_options());
  EXPECT_FALSE(absent.base().has_options());
  vu::CreateX509CARequest::Base x509;
  // The bytes 30 00 say that field 6 is there and has the value 0. Without the optional keyword
  // the zero would not be written at all, and a limit of 0 would look like no limit given.
  ASSERT_TRUE(x509.ParseFromString(Unhex("30 00")));
  EXPECT_TRUE(x509.has_max_path_len());
  EXPECT_EQ(x509.max_path_len(), 0);
}

// Sets `field` of `message` to a value other than its default.
void SetSomething(pb::Message& message, const pb::FieldDescriptor* field) {
  // Works through reflection because the caller holds messages built from descriptors, for which
  // there are no typed setters. The field must belong to the message's own type. A value other
  // than the default matters because the JSON printer leaves out plain scalar fields that hold
  // their default.
  const pb::Reflection* r = message.GetReflection();
  using C = pb::FieldDescriptor;
  // Repeated fields use the Add calls of reflection and the others the Set calls; using the wrong
  // family on a field is a fatal error in protobuf. One added element is enough to make the field
  // appear in the output.
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
      case C::CPPTYPE_MESSAGE:
        // The added element stays empty, which still makes the list non-empty. Map fields take
        // this path as well, since reflection sees them as repeated entry messages.
        r->AddMessage(&message, field);
        return;
      case C::CPPTYPE_STRING:
        r->AddString(&message, field, "x");
        return;
      case C::CPPTYPE_ENUM:
        r->AddEnumValue(&message, field, 1);
        return;
      case C::CPPTYPE_INT32:
        r->AddInt32(&message, field, 1);
        return;
      default:
        // FAIL returns from the function it stands in, which is why this function returns void. It
        // names the field so that whoever adds a field of a new kind knows which case is wanted
        // here.
        FAIL() << field->full_name();
    }
  }
  switch (field->cpp_type()) {
    case C::CPPTYPE_MESSAGE:
      // Asking for the mutable submessage is what marks it as present; nothing has to be set
      // inside it.
      r->MutableMessage(&message, field);
      return;
    case C::CPPTYPE_STRING:
      // This kind covers both string and bytes fields. Bytes are printed in base64, but the caller
      // looks for the field's name and not for its value.
      r->SetString(&message, field, "x");
      return;
    case C::CPPTYPE_BOOL:
      r->SetBool(&message, field, true);
      return;
    case C::CPPTYPE_ENUM:
      // Sets the enum by number, so no enum type has to be known here. For OnlineVaultStatus, for
      // example, 1 is ONLINE_VAULT_STATUS_STARTING.
      r->SetEnumValue(&message, field, 1);
      return;
    case C::CPPTYPE_INT32:
      r->SetInt32(&message, field, 1);
      return;
    case C::CPPTYPE_UINT32:
      r->SetUInt32(&message, field, 1);
      return;
    case C::CPPTYPE_UINT64:
      r->SetUInt64(&message, field, 1);
      return;
    default:
      FAIL() << field->full_name();
  }
}

// Checks a sample of JSON names where the conversion from snake case to camel case is easy to get
// wrong, mainly around digits and abbreviations: x509_sign_cert becomes x509SignCert and
// create_saml2_idp becomes createSaml2Idp, without capitals for the whole abbreviation.
TEST(VaultUseSchema, JsonNames) {
  const std::vector<std::string> names = {"createSaml2Idp",
                                          "createSaml2Sp",
                                          "createTotp",
                                          "mintTotpCode",
                                          "assertWebauthn",
                                          "continueOnError",
                                          "becauseStep",
                                          "fromStep",
                                          "encryptionKeyId",
                                          "targetEmail",
                                          "linkUrl",
                                          "csrDer",
                                          "x509SignCert",
                                          "envelopeRecipient",
                                          "resourceDisplayName",
                                          "awsSaml2",
                                          "gcpOidc",
                                          "samlProviderArn",
                                          "serviceAccountEmail",
                                          "accessTokenLifetime",
                                          "vaultIssuanceId",
                                          "asOf",
                                          "changedAt",
                                          "recordId",
                                          "leaseId",
                                          "rpId",
                                          "devicePart",
                                          "issuingCertificateSha256",
                                          "maxPathLen",
                                          "activelyNotifyEnclaveIds",
                                          "clusterIdentityVertex"};
  // An index from JSON name to all fields that have it in the two packages. One name can belong to
  // several messages, as recordId or envelopeRecipient might, and each of those fields is then
  // tested.
  std::map<std::string, std::vector<const pb::FieldDescriptor*>> fields;
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage, kOnline})) {
    for (const pb::Descriptor* message : MessagesOf(file)) {
      for (int f = 0; f < message->field_count(); ++f) {
        fields[message->field(f)->json_name()].push_back(message->field(f));
      }
    }
  }
  // Creates messages straight from descriptors, so fields can be tested without including the
  // generated header of each message. The factory owns the prototypes and must outlive the
  // messages made from them, which holds because each message lives for one pass of the inner
  // loop.
  pb::DynamicMessageFactory factory(::qo::proto::Pool());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // operator[] adds an empty list for an unknown name, so a name that no field has shows up here
    // as a failure instead of passing through a loop with nothing in it.
    ASSERT_FALSE(fields[name].empty());
    // Canonical JSON of a message with the field set uses the name.
    for (const pb::FieldDescriptor* field : fields[name]) {
      std::unique_ptr<pb::Message> message(
          factory.GetPrototype(field->containing_type())->New());
      SetSomething(*message, field);
      // Searches for the name with both quotes and the colon, so a longer name with the same
      // beginning or ending does not match. Since only this one field was set, the name has to
      // come from it.
      EXPECT_NE(Json(*message).find("\"" + name + "\":"), std::string::npos)
          << field->full_name() << ": " << Json(*message);
    }
  }
}

// Several short names exist in more than one package of the pool, such as WatchTicketRequest,
// OpenpgpExpiryTarget and StepErrorCode. The test makes sure that each is reachable under its own
// full name.
TEST(VaultUseSchema, FullNamesInRegistry) {
  for (const char* name :
       {"quellora.vaultuse.v1.WatchTicketRequest",
        "dadovizorevorire.qodaemon.v1.WatchTicketRequest",
        "quellora.vaultuse.v1.StepError", "quellora.vaultuse.v1.BatchStep",
        "quellora.onlinevault.v1.VaultSeedPullParams",
        "quellora.vaultuse.v1.PasskeyLease",
        "quellora.vaultuse.v1.DeleteBlocked"}) {
    EXPECT_NE(FindMessage(name), nullptr) << name;
  }
  // Compares descriptor addresses. Two different addresses mean two separate types, not one type
  // that happens to be found under both names.
  EXPECT_NE(FindMessage("quellora.vaultuse.v1.WatchTicketRequest"),
            FindMessage("dadovizorevorire.qodaemon.v1.WatchTicketRequest"));
  for (const char* name :
       {"quellora.vaultuse.v1.OpenpgpExpiryTarget",
        "quellora.proposalbuilder.v1.OpenpgpExpiryTarget",
        "quellora.vaultuse.v1.StepErrorCode",
        "quellora.enclaveservices.threshold.v2.StepErrorCode"}) {
    EXPECT_NE(FindEnum(name), nullptr) << name;
  }
  // Every message and enum of the two packages is found by its full name.
  for (const pb::FileDescriptor* file : SchemaFilesOf({kPackage, kOnline})) {
    for (const pb::Descriptor* message : MessagesOf(file)) {
      // A lookup must return the very descriptor that the walk over the files reached, which shows
      // that both ways lead into the same pool. Nested messages and map entries are included,
      // because MessagesOf returns them too.
      EXPECT_EQ(FindMessage(message->full_name()), message);
    }
  }
}

// The descriptor set that test tools read (the build's, or one compiled here
// from the schema tree), as protoc prints it.
std::string DescriptorSetText([[maybe_unused]] const TempDir& dir) {
#ifdef QO_SCHEMA
  // With QO_SCHEMA defined, the macro gives the path of an existing set and the directory
  // parameter is not needed, which is the reason for its maybe_unused mark.
  const std::string set = QO_SCHEMA;
#else
  // Without a ready set, one is compiled into the caller's directory, so it is removed together
  // with that directory. The files are found from the source tree and sorted to give protoc a
  // stable order.
  const std::string set = (dir.path() / "schema.binpb").string();
  auto [built, log] =
      RunShell(std::string("cd '") + QO_SOURCE_DIR +
               "/proto' && protoc -I. -I/usr/include --include_imports "
               "--descriptor_set_out='" +
               set + "' $(find . -name '*.proto' | sort) 2>&1");
  // A non-fatal check is needed here, since the fatal ones return without a value and do not
  // compile in a function that returns a string. The log holds protoc's messages, as the command
  // joins both outputs.
  EXPECT_EQ(built, 0) << log;
#endif
  // Decodes the set with descriptor.proto as its schema, which is itself looked up under
  // /usr/include. The result is text with field names and two spaces of indentation per level, and
  // the patterns in DescriptorSetReadByProtoc rely on that layout. Errors are not joined in here,
  // so they cannot mix with the text.
  auto [status, text] = RunShell(
      "protoc -I/usr/include --decode=google.protobuf.FileDescriptorSet "
      "google/protobuf/descriptor.proto < '" +
      set + "'");
  EXPECT_EQ(status, 0);
  return text;
}

// Repeats the counts from Counts and ServiceDefinition by a path that does not use the descriptor
// pool: protoc prints the set as text, and awk and grep count lines in it. The totals must be
// changed here whenever they are changed there.
TEST(VaultUseSchema, DescriptorSetReadByProtoc) {
  TempDir dir;
  const auto text = dir.path() / "set.txt";
  // As with the wire file above, the stream is a temporary, so the text is complete on disk before
  // the first awk command opens it.
  std::ofstream(text) << DescriptorSetText(dir);
  // Each file's block of the text form, picked out by its name with awk and
  // counted with grep.
  auto count = [&](const std::string& file_prefix, const std::string& pattern) {
    // awk drops its flag at each line that opens a file block and raises it at a file name with
    // the wanted prefix, printing lines while it is raised. This works because name is the first
    // field in a file's block, so everything after it is kept. The status is not checked, because
    // grep exits with 1 when it counts zero lines, which some calls below expect.
    auto [status, out] =
        RunShell("awk '/^file \\{/{keep=0} /^  name: \"" + file_prefix +
                 "/{keep=1} keep' '" + text.string() + "' | grep -c -E '" +
                 pattern + "'");
    // grep -c prints the number even when it is zero, followed by a newline. stoi stops at the
    // newline, so the output needs no trimming.
    return std::stoi(out);
  };
  // The slashes are escaped because the prefix is placed inside an awk pattern that is itself
  // delimited by slashes.
  const std::string vu_files = "quellora\\/vaultuse\\/v1\\/";
  const std::string service = "quellora\\/vaultuse\\/v1\\/vaultuse_service";
  // The indentation in a pattern selects the level. Two spaces mean a field of the file itself, so
  // names of messages and fields, which stand deeper, are not counted.
  EXPECT_EQ(count(vu_files, "^  name: "), 91);
  EXPECT_EQ(count(vu_files, "^  message_type \\{"), 152);
  // Without an anchor the pattern matches at any depth. The text form makes no difference between
  // written and generated nested messages, so the figure is 76 + 3 = 79, the last three being the
  // map entries counted next.
  EXPECT_EQ(count(vu_files, "nested_type \\{"), 79);
  EXPECT_EQ(count(vu_files, "map_entry: true"), 3);
  EXPECT_EQ(count(vu_files, "enum_type \\{"), 4);
  EXPECT_EQ(count(vu_files, "proto3_optional: true"), 3);
  EXPECT_EQ(count(service, "^  dependency: "), 60);
  // Four spaces are the level of a method inside a service block. The number equals that of the
  // imports above, one file for each procedure.
  EXPECT_EQ(count(service, "^    method \\{"), 60);
  // The one match is WatchTicket. Fields that were not set do not appear in the text, so the
  // methods that answer once have no such line.
  EXPECT_EQ(count(service, "server_streaming: true"), 1);
  EXPECT_EQ(count(service, "client_streaming"), 0);
  // Allows any indentation from one space up, so it would find options on the file, on the service
  // or on a method. None may have them, in line with OnlyTheNamedOptions.
  EXPECT_EQ(count(service, "^ +options \\{"), 0);
  EXPECT_EQ(count("quellora\\/onlinevault\\/v1\\/", "^  name: "), 2);
  EXPECT_EQ(count("quellora\\/onlinevault\\/v1\\/", "^    method \\{"), 4);
  EXPECT_EQ(count("quellora\\/onlinevault\\/v1\\/", "^  message_type \\{"), 9);
}

// Completes the Imports test, which compares full import lists for selected files only. Here the
// compiler itself judges all files of both packages.
TEST(VaultUseSchema, ProtocFindsNoUnusedImport) {
  // The cd is part of the command so that the globs expand inside the schema tree and the paths
  // match the import names. The compiled set is thrown away to /dev/null, as only the messages are
  // of interest.
  auto [status, out] = RunShell(
      std::string("cd '") + QO_SOURCE_DIR +
      "/proto' && protoc -I. -I/usr/include --descriptor_set_out=/dev/null "
      "quellora/vaultuse/v1/*.proto quellora/onlinevault/v1/*.proto 2>&1");
  EXPECT_EQ(status, 0) << out;
  // An unused import is a warning and leaves the exit status at 0, so the status alone would not
  // reveal it. Standard error is joined into the output, and any text at all counts as a failure.
  EXPECT_EQ(out, "");
}

}  // namespace
