#include "svc/service_client.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include "base/strings.h"
#include "qo_proto/schema_files.h"

namespace qo::svc {

namespace pb = ::google::protobuf;

ServiceClient::ServiceClient(std::shared_ptr<http::RequestSender> sender,
                             std::string_view base_url, std::string_view file,
                             std::string_view service,
                             rpc::ClientOptions options)
    : rpc_(std::make_shared<rpc::Client>(
          std::move(sender), std::string(base_url), std::move(options))),
      description_(std::make_shared<Description>()) {
  description_->file = std::string(file);
  description_->short_name = std::string(service);
}

const ServiceClient::Description& ServiceClient::Described() const {
  Description& d = *description_;
  std::call_once(d.once, [&d] {
    const proto::ServiceEntry* found = proto::FindService(d.file, d.short_name);
    if (found == nullptr) {
      d.service = d.short_name;
      return;
    }
    d.service = std::string(found->name);
    d.procedures.reserve(found->methods.size());
    for (const proto::MethodEntry& method : found->methods) {
      Procedure procedure;
      procedure.name = std::string(method.name);
      procedure.path = std::string(method.path);
      procedure.input = method.input;
      procedure.output = method.output;
      procedure.idempotent =
          method.idempotency == pb::MethodOptions::IDEMPOTENT;
      procedure.server_streaming = method.server_streaming;
      procedure.file = found->file;
      d.procedures.push_back(std::move(procedure));
    }
  });
  return d;
}

const pb::MethodDescriptor* Procedure::Method() const {
  const pb::FileDescriptor* schema = proto::File(file);
  if (schema == nullptr) return nullptr;
  // The path is "/<service>/<method>".
  std::string_view rest = std::string_view(path).substr(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  std::string_view service = rest.substr(0, slash);
  const size_t dot = service.rfind('.');
  if (dot != std::string_view::npos) service = service.substr(dot + 1);
  const pb::ServiceDescriptor* found =
      schema->FindServiceByName(std::string(service));
  return found == nullptr ? nullptr : found->FindMethodByName(name);
}

const Procedure* ServiceClient::Find(std::string_view name) const {
  for (const Procedure& procedure : procedures()) {
    if (procedure.name == name) return &procedure;
  }
  return nullptr;
}

Result<const Procedure*> ServiceClient::Lookup(std::string_view name,
                                               bool stream) const {
  const Procedure* procedure = Find(name);
  if (procedure == nullptr) {
    return Fail(
        rpc::Local(Code::kUnimplemented,
                   fmt::format("{} has no procedure {}", service(), Q(name))));
  }
  if (procedure->server_streaming != stream) {
    return Fail(rpc::Local(
        Code::kInternal,
        procedure->server_streaming
            ? fmt::format("{} answers with a stream: it is not a unary call",
                          procedure->path)
            : fmt::format("{} answers once: it is not a server stream",
                          procedure->path)));
  }
  return procedure;
}

Result<const Procedure*> ServiceClient::Check(std::string_view name,
                                              std::string_view input,
                                              std::string_view output,
                                              bool stream) const {
  QO_ASSIGN_OR_RETURN(const Procedure* procedure, Lookup(name, stream));
  if (procedure->input != input || procedure->output != output) {
    return Fail(rpc::Local(
        Code::kInternal,
        fmt::format("{} takes {} and gives {}, not {} and {}", procedure->path,
                    procedure->input, procedure->output, input, output)));
  }
  return procedure;
}

Result<std::string> ServiceClient::CallBytes(
    const Context& ctx, std::string_view name, std::string_view body,
    const rpc::CallOptions& options) const {
  QO_ASSIGN_OR_RETURN(const Procedure* procedure, Lookup(name, false));
  rpc::CallOptions post = options;
  post.get = false;
  return rpc_->UnaryBytes(ctx, procedure->path, body, post);
}

Result<std::unique_ptr<pb::Message>> DetailMessage(const rpc::Detail& detail) {
  const pb::Descriptor* type =
      proto::Pool()->FindMessageTypeByName(detail.type);
  const pb::Message* prototype =
      type == nullptr
          ? nullptr
          : pb::MessageFactory::generated_factory()->GetPrototype(type);
  if (prototype == nullptr) {
    return Fail(Errorf("unknown error detail type {}", Q(detail.type)));
  }
  std::unique_ptr<pb::Message> message(prototype->New());
  if (!message->ParseFromString(detail.value)) {
    return Fail(
        Errorf("the error detail of type {} does not parse", Q(detail.type)));
  }
  return message;
}

std::vector<std::unique_ptr<pb::Message>> DetailMessages(const Error& error) {
  std::vector<std::unique_ptr<pb::Message>> out;
  const rpc::ErrorInfo* info = rpc::Info(error);
  if (info == nullptr) return out;
  for (const rpc::Detail& detail : info->details) {
    Result<std::unique_ptr<pb::Message>> message = DetailMessage(detail);
    if (message) out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace qo::svc
