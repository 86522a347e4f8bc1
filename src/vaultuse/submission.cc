#include "vaultuse/submission.h"

#include <climits>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "qo_proto/schema_files.h"
#include "quellora/vaultuse/v1/create_outcome.pb.h"
#include "quellora/vaultuse/v1/delete_outcome.pb.h"
#include "tickets/ticket_id.h"

namespace qo::vaultuse {
namespace {

namespace pb = ::google::protobuf;
namespace vuv1 = ::quellora::vaultuse::v1;

constexpr std::string_view kService = "quellora.vaultuse.v1.VaultUseService";
constexpr std::string_view kUseOptions = "quellora.vaultuse.v1.UseOptions";
constexpr std::string_view kWriteOptions = "quellora.vaultuse.v1.WriteOptions";
constexpr std::string_view kReleaseOutcome = "quellora.vaultuse.v1.ReleaseOutcome";
constexpr std::string_view kCreateOutcome = "quellora.vaultuse.v1.CreateOutcome";
constexpr std::string_view kDeleteOutcome = "quellora.vaultuse.v1.DeleteOutcome";

// Methods that are never submitted, whatever their shape.
constexpr std::string_view kNotSubmitted[] = {
    "LeasePasskey", "CreateClusterIssuance", "UpdateClusterIssuance"};

Error Refusal(std::string message) {
  return Error::Rpc(Code::kInvalidArgument, std::move(message));
}

Error Refusal(Error cause) {
  return Error::Rpc(Code::kInvalidArgument, std::move(cause));
}

const pb::FieldDescriptor* MessageField(const pb::Descriptor* message,
                                        std::string_view name) {
  if (message == nullptr) return nullptr;
  const pb::FieldDescriptor* field = message->FindFieldByName(std::string(name));
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    return nullptr;
  }
  return field;
}

const pb::FieldDescriptor* StringField(const pb::Descriptor* message,
                                       std::string_view name) {
  const pb::FieldDescriptor* field = message->FindFieldByName(std::string(name));
  if (field == nullptr || field->is_repeated() ||
      field->type() != pb::FieldDescriptor::TYPE_STRING) {
    return nullptr;
  }
  return field;
}

std::string GetString(const pb::Message& message, std::string_view name) {
  const pb::FieldDescriptor* field = StringField(message.GetDescriptor(), name);
  return field ? message.GetReflection()->GetString(message, field) : "";
}

bool IsOutcome(const pb::FieldDescriptor* field) {
  if (field == nullptr) return false;
  const std::string& name = field->message_type()->full_name();
  return name == kReleaseOutcome || name == kCreateOutcome ||
         name == kDeleteOutcome;
}

// The functions of the typed procedures whose function does not depend on
// the request.
const std::unordered_map<std::string_view, std::vector<std::string>>&
FixedFunctions() {
  static const auto* table =
      new std::unordered_map<std::string_view, std::vector<std::string>>{
          // Uses.
          {"ReleaseSecret", {"quellora.identity/release"}},
          {"MintTOTPCode", {"quellora.totp/mint-code"}},
          {"SignBitcoin", {"quellora.bitcoin/sign"}},
          {"SignEthereum", {"quellora.ethereum/sign"}},
          {"SignSolana", {"quellora.solana/sign"}},
          {"SignOpenPGP", {"quellora.openpgp/sign-openpgp"}},
          {"DecryptOpenPGP", {"quellora.openpgp/decrypt-openpgp"}},
          {"SignRaw", {"quellora.rawsign/sign"}},
          {"SignRawMulti", {"quellora.rawsign/sign-multi"}},
          {"SignNitroEIF", {"quellora.rawsign/sign-nitro-eif"}},
          {"SignChromeExtension", {"quellora.crx3/sign"}},
          {"SignSAML2Response", {"quellora.saml2/sign-response"}},
          {"MintSSHCert", {"quellora.ssh/mint-cert"}},
          {"MintSSHPrincipalCert",
           {"quellora.ssh/mint-user-cert", "quellora.ssh/mint-host-cert"}},
          {"AssertWebAuthn", {"quellora.webauthn/assert"}},
          {"MintJWT", {"quellora.wif/mint-jwt"}},
          {"SignX509Cert", {"quellora.x509/sign-cert"}},
          // Writes.
          {"Delete", {"delete"}},
          {"CreateSecret", {"quellora.identity/create-secret"}},
          {"CreateTOTP", {"quellora.totp/create-totp"}},
          {"CreateBitcoinWallet", {"quellora.bitcoin/create-wallet"}},
          {"CreateEthereumWallet", {"quellora.ethereum/create-wallet"}},
          {"CreateSolanaWallet", {"quellora.solana/create-wallet"}},
          {"CreateOpenPGPKey", {"quellora.openpgp/create-openpgp-key"}},
          {"AddOpenPGPSubkey", {"quellora.openpgp/add-subkey"}},
          {"SetOpenPGPExpiry", {"quellora.openpgp/set-expiry"}},
          {"AddOpenPGPUID", {"quellora.openpgp/add-uid"}},
          {"RevokeOpenPGPUID", {"quellora.openpgp/revoke-uid"}},
          {"SetOpenPGPPrimaryUID", {"quellora.openpgp/set-primary-uid"}},
          {"RevokeOpenPGPSubkey", {"quellora.openpgp/revoke-subkey"}},
          {"CreateSigningKey", {"quellora.rawsign/create-key"}},
          {"CreateNitroEIFSigner", {"quellora.rawsign/create-nitro-eif-signer"}},
          {"CreateChromeExtensionSigner", {"quellora.crx3/create-signer"}},
          {"CreateSAML2IDP", {"quellora.saml2/create-idp"}},
          {"CreateSAML2SP", {"quellora.saml2/create-sp"}},
          {"CreateConnectedApp",
           {"quellora.saml2/create-app", "quellora.wif/create-app"}},
          {"CreateSSHCA", {"quellora.ssh/create-ca"}},
          {"CreateSSHAuthority", {"quellora.ssh/create-authority"}},
          {"CreatePasskey", {"quellora.webauthn/create"}},
          {"CreateWIFAuthority",
           {"quellora.wif/create-issuer", "quellora.wif/create-authority"}},
          {"CreateX509CA", {"quellora.x509/create-ca"}},
          {"CreateX509PendingCA", {"quellora.x509/create-pending-ca"}},
          {"CreateX509SubCA", {"quellora.x509/create-sub-ca"}},
          {"AdoptX509Certificate", {"quellora.x509/adopt-certificate"}},
      };
  return *table;
}

// Whether the message field `name` of `message` is present.
bool Has(const pb::Message& message, std::string_view name) {
  const pb::FieldDescriptor* field = MessageField(message.GetDescriptor(), name);
  return field != nullptr && message.GetReflection()->HasField(message, field);
}

Result<Answer> ReadOutcome(bool has_result, const vuv1::Ticket* ticket,
                           vuv1::TicketOutcome outcome) {
  if (has_result) return Answer(std::move(outcome));
  if (ticket == nullptr || ticket->ticket_id().empty()) {
    return Failf("the server answered with neither a result nor a ticket");
  }
  if (ticket->ticket_id().size() > tickets::kMaxTicketIDBytes) {
    return Failf(
        "the server answered with a ticket id of {} bytes, more than qo can "
        "keep ({})",
        ticket->ticket_id().size(), tickets::kMaxTicketIDBytes);
  }
  return Answer(*ticket);
}

template <typename Outcome>
Result<Outcome> Reencode(const pb::Message& outcome) {
  std::string bytes;
  if (!outcome.SerializeToString(&bytes)) {
    return Fail(Wrap(Error::New("the outcome does not encode"),
                     "reading the outcome"));
  }
  Outcome typed;
  if (!typed.ParseFromString(bytes)) {
    return Fail(Wrap(Error::New("the bytes are not an encoded " +
                                typed.GetTypeName()),
                     "reading the outcome"));
  }
  return typed;
}

}  // namespace

const pb::FieldDescriptor* OptionsField(const pb::Descriptor* input) {
  const pb::FieldDescriptor* base = MessageField(input, "base");
  if (base == nullptr) return nullptr;
  const pb::FieldDescriptor* options = MessageField(base->message_type(), "options");
  if (options == nullptr) return nullptr;
  const std::string& name = options->message_type()->full_name();
  return name == kUseOptions || name == kWriteOptions ? options : nullptr;
}

const std::map<std::string, Submittable, std::less<>>& SubmittableProcedures() {
  static std::once_flag built;
  static std::map<std::string, Submittable, std::less<>>* table;
  std::call_once(built, [] {
    table = new std::map<std::string, Submittable, std::less<>>();
    const pb::ServiceDescriptor* service =
        proto::Pool()->FindServiceByName(std::string(kService));
    if (service == nullptr) return;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      bool excluded = false;
      for (std::string_view name : kNotSubmitted) excluded |= method->name() == name;
      if (excluded) continue;
      const pb::FieldDescriptor* options = OptionsField(method->input_type());
      if (options == nullptr ||
          !IsOutcome(MessageField(method->output_type(), "outcome"))) {
        continue;
      }
      OptionsKind kind = options->message_type()->full_name() == kUseOptions
                             ? OptionsKind::kUse
                             : OptionsKind::kWrite;
      table->emplace("/" + service->full_name() + "/" + method->name(),
                     Submittable{method, kind});
    }
  });
  return *table;
}

std::vector<std::string> FunctionsOf(const pb::MethodDescriptor* method,
                                     const pb::Message& base) {
  const std::string& name = method->name();
  if (name == "Create" || name == "Release") return {GetString(base, "function")};
  if (name == "CreateSSHPrincipal") {
    if (Has(base, "user")) return {"quellora.ssh/create-user-principal"};
    if (Has(base, "host")) return {"quellora.ssh/create-host-principal"};
    return {};
  }
  if (name == "SignInConnectedApp") {
    const pb::FieldDescriptor* input = MessageField(base.GetDescriptor(), "input");
    bool saml = input != nullptr &&
                Has(base.GetReflection()->GetMessage(base, input), "saml2");
    return {saml ? "quellora.saml2/sign-in-app" : "quellora.wif/sign-in-app"};
  }
  auto it = FixedFunctions().find(name);
  return it == FixedFunctions().end() ? std::vector<std::string>{} : it->second;
}

Result<Prepared> PrepareSubmission(std::string_view procedure,
                                   std::string_view request,
                                   std::string_view function) {
  const auto& table = SubmittableProcedures();
  auto it = table.find(procedure);
  if (it == table.end()) {
    return Fail(Refusal(fmt::format("the daemon does not submit {}", procedure)));
  }
  Prepared prepared;
  prepared.method = it->second.method;
  prepared.kind = it->second.kind;
  const pb::Descriptor* input = prepared.method->input_type();
  const pb::Message* prototype =
      pb::MessageFactory::generated_factory()->GetPrototype(input);
  prepared.request.reset(prototype->New());
  if (request.size() > static_cast<size_t>(INT_MAX) ||
      !prepared.request->ParseFromArray(request.data(),
                                        static_cast<int>(request.size()))) {
    return Fail(Refusal(Wrap(
        Error::New("proto: cannot parse invalid wire-format data"),
        "decoding the request")));
  }
  const pb::Reflection* reflection = prepared.request->GetReflection();
  const pb::FieldDescriptor* base_field = MessageField(input, "base");
  prepared.base = reflection->MutableMessage(prepared.request.get(), base_field);
  prepared.options = OptionsField(input);
  if (Has(*prepared.request, "envelope") || Has(*prepared.base, "options")) {
    return Fail(Refusal(
        "the daemon sets the options, and a person's request carries no "
        "envelope"));
  }
  prepared.function = std::string(function);
  if (StringField(prepared.base->GetDescriptor(), "function") != nullptr) {
    std::string own = GetString(*prepared.base, "function");
    if (!function.empty() && own != function) {
      return Fail(Refusal(fmt::format("the request runs {}, not {}", Quote(own),
                                      Quote(function))));
    }
    prepared.function = std::move(own);
  }
  if (prepared.method->name() == "Delete") prepared.function = "delete";
  prepared.vault_id = GetString(*prepared.base, "vault_id");
  return prepared;
}

Status SetOptions(Prepared& prepared, const pb::Message& options) {
  const pb::Descriptor* want = prepared.options->message_type();
  if (options.GetDescriptor()->full_name() != want->full_name()) {
    return Fail(Wrap(Errorf("the request takes {}, not {}", want->full_name(),
                            options.GetDescriptor()->full_name()),
                     "setting the options"));
  }
  std::string bytes;
  if (!options.SerializeToString(&bytes)) {
    return Fail(Wrap(Error::New("the options do not encode"),
                     "encoding the options"));
  }
  pb::Message* field = prepared.base->GetReflection()->MutableMessage(
      prepared.base, prepared.options);
  if (!field->ParseFromString(bytes)) {
    return Fail(Wrap(Errorf("the bytes are not an encoded {}", want->full_name()),
                     "setting the options"));
  }
  return Ok();
}

Result<Answer> OutcomeOf(const vuv1::ReleaseOutcome& outcome) {
  vuv1::TicketOutcome answer;
  if (outcome.has_result()) *answer.mutable_release_result() = outcome.result();
  return ReadOutcome(outcome.has_result(),
                     outcome.has_ticket() ? &outcome.ticket() : nullptr,
                     std::move(answer));
}

Result<Answer> OutcomeOf(const pb::Message& outcome) {
  const std::string& name = outcome.GetDescriptor()->full_name();
  if (name == kReleaseOutcome) {
    QO_ASSIGN_OR_RETURN(auto typed, Reencode<vuv1::ReleaseOutcome>(outcome));
    return OutcomeOf(typed);
  }
  vuv1::TicketOutcome answer;
  if (name == kCreateOutcome) {
    QO_ASSIGN_OR_RETURN(auto typed, Reencode<vuv1::CreateOutcome>(outcome));
    if (typed.has_result()) *answer.mutable_create_result() = typed.result();
    return ReadOutcome(typed.has_result(),
                       typed.has_ticket() ? &typed.ticket() : nullptr,
                       std::move(answer));
  }
  QO_ASSIGN_OR_RETURN(auto typed, Reencode<vuv1::DeleteOutcome>(outcome));
  if (typed.has_result()) *answer.mutable_delete_result() = typed.result();
  return ReadOutcome(typed.has_result(),
                     typed.has_ticket() ? &typed.ticket() : nullptr,
                     std::move(answer));
}

Result<Answer> OutcomeOfResponse(const pb::Message& response) {
  const pb::FieldDescriptor* field =
      MessageField(response.GetDescriptor(), "outcome");
  if (field == nullptr) {
    return Failf("the server answered with neither a result nor a ticket");
  }
  return OutcomeOf(response.GetReflection()->GetMessage(response, field));
}

}  // namespace qo::vaultuse
