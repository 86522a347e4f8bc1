// A client of one registered Connect service: one procedure for each method
// of the service's descriptor, all bound to one HTTP sender, one base URL and
// one set of client options.
//
// Every call is a POST of the binary request ("application/proto", not
// compressed) to base URL + "/" + service + "/" + method, with
// Connect-Protocol-Version 1 and Connect-Timeout-Ms from the context's
// deadline. Idempotent methods are sent the same way. A unary method is
// reached through Call (or CallBytes), a server-streaming one through Stream;
// the wrong one fails with internal before anything is sent. A call is sent
// once: nothing retries, and the error comes back as the runtime gives it
// (see rpc/client.h), with no text added.
//
// The procedures come from the schema's static service table (see
// qo_proto/service_table.h), read on the client's first call (or first look
// at its procedures), once for the client and its copies: no call builds a
// schema file.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "qo_proto/service_table.h"
#include "base/result.h"
#include "frame/http.h"
#include "rpc/client.h"
#include "rpc/error.h"

namespace qo::svc {

// One procedure of a service.
struct Procedure {
  std::string name;  // the method's name, such as "ListGroups"
  std::string path;  // "/quellora.orgsvc.v1.OrgService/ListGroups"
  std::string_view input;   // the full name of the request message
  std::string_view output;  // the full name of the answer message
  bool idempotent = false;        // the method is marked IDEMPOTENT
  bool server_streaming = false;  // the server answers with a stream
  std::string_view file;          // the schema file of the service

  // The method's descriptor, which builds the service's schema file on
  // first use: for callers that need more than the facts above.
  const google::protobuf::MethodDescriptor* Method() const;
};

class ServiceClient {
 public:
  // `file` is the registered schema file that declares the service named
  // `service` (its short name). Contacts nobody and does not fail: a service
  // that is not registered leaves the client without procedures, and every
  // call then fails with unimplemented.
  ServiceClient(std::shared_ptr<http::RequestSender> sender,
                std::string_view base_url, std::string_view file,
                std::string_view service, rpc::ClientOptions options = {});

  // One unary call of the method `name`. Req and Resp must be the method's
  // input and output types (checked: internal otherwise).
  template <typename Resp, typename Req>
  Result<Resp> Call(const Context& ctx, std::string_view name,
                    const Req& request,
                    const rpc::CallOptions& options = {}) const {
    QO_ASSIGN_OR_RETURN(
        const Procedure* procedure,
        Check(name, TypeName<Req>(), TypeName<Resp>(), false));
    rpc::CallOptions post = options;
    post.get = false;
    return rpc_->Unary<Resp>(ctx, procedure->path, request, post);
  }

  // A server-streaming call of the method `name`, typed as Call is. Fails
  // only when the call cannot start; the stream's own end comes from its
  // Err (see rpc/client.h).
  template <typename Resp, typename Req>
  Result<rpc::Stream<Resp>> Stream(const Context& ctx, std::string_view name,
                                   const Req& request,
                                   const rpc::CallOptions& options = {}) const {
    QO_ASSIGN_OR_RETURN(
        const Procedure* procedure,
        Check(name, TypeName<Req>(), TypeName<Resp>(), true));
    rpc::CallOptions post = options;
    post.get = false;
    return rpc_->ServerStream<Resp>(ctx, procedure->path, request, post);
  }

  // A unary call of the method `name` with an encoded request (for callers
  // that build their messages from the method's descriptor); gives the
  // encoded answer.
  Result<std::string> CallBytes(const Context& ctx, std::string_view name,
                                std::string_view body,
                                const rpc::CallOptions& options = {}) const;

  // The procedures in the declaration order of the service.
  const std::vector<Procedure>& procedures() const {
    return Described().procedures;
  }
  // The procedure of a method, or nullptr.
  const Procedure* Find(std::string_view name) const;
  // The full name of the service, such as "quellora.orgsvc.v1.OrgService".
  const std::string& service() const { return Described().service; }
  // The base URL without trailing "/".
  const std::string& base_url() const { return rpc_->base_url(); }

 private:
  // The full name of a message type: from the static table for the types
  // that methods take and give, else (a type no method takes, which fails
  // the check) from its descriptor.
  template <typename T>
  static std::string_view TypeName() {
    if constexpr (!proto::kMessageName<T>.empty()) {
      return proto::kMessageName<T>;
    } else {
      return T::descriptor()->full_name();
    }
  }

  // The procedure of `name`, when it streams exactly when `stream` says.
  Result<const Procedure*> Lookup(std::string_view name, bool stream) const;
  // The same, when it also takes `input` and gives `output` (full names).
  Result<const Procedure*> Check(std::string_view name, std::string_view input,
                                 std::string_view output, bool stream) const;

  // What the schema says of the service, built once on first use.
  struct Description {
    std::string file;
    std::string short_name;
    std::once_flag once;
    std::string service;  // the full name, or the short one when unknown
    std::vector<Procedure> procedures;
  };
  const Description& Described() const;

  std::shared_ptr<rpc::Client> rpc_;
  std::shared_ptr<Description> description_;
};

// The message of an error detail, its type looked up by its full name in
// the registry of every linked schema. Fails for a type that is not
// registered ("unknown error detail type %q") or bytes that do not parse.
Result<std::unique_ptr<google::protobuf::Message>> DetailMessage(
    const rpc::Detail& detail);

// The messages of all the details of a remote-call error, in order; the
// details that cannot be resolved are left out.
std::vector<std::unique_ptr<google::protobuf::Message>> DetailMessages(
    const Error& error);

}  // namespace qo::svc
