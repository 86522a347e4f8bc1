// The handler side of the Connect protocol: a table of procedures by path
// and the decoding of calls, independent of sockets (the server in
// rpc/server.h feeds it parsed HTTP requests).
//
// Unary procedures take POST bodies in "application/proto" or
// "application/json", and, when marked as having no side effects, the GET
// form (?connect=v1&encoding=proto|json&base64=1&message=...). Server
// streams take one "application/connect+proto" (or +json) frame and answer
// frames ending with the end-of-stream object. Errors go out as the JSON
// error object with the code's HTTP status (unary) or in the end frame
// (streams). A path that is not in the table answers 404 with the body
// "404 page not found\n".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "rpc/error.h"

namespace qo::rpc {

// A parsed HTTP request as the server hands it on.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  http::Headers headers;
  std::string body;
};

// Where an answer goes. A response whose headers hold Content-Length is
// sent with that length; any other is sent in chunks as Write is called.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status WriteHeader(int status, const http::Headers& headers) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Gives up an answer that has started: the connection ends without the
  // answer's proper end, so the client sees a failed call rather than a
  // short answer that looks whole.
  virtual void Abort() {}
};

// The header fields of the call being handled, for handlers that read them
// (RequestHeaders(ctx)); nullptr outside a call.
const http::Headers* RequestHeaders(const Context& ctx);

// Sends one message of a server stream; fails when the client has gone.
using SendFunc = std::function<Status(const google::protobuf::Message&)>;

class Router {
 public:
  template <typename Req, typename Resp>
  using UnaryFn = std::function<Result<Resp>(const Context&, const Req&)>;
  template <typename Req, typename Resp>
  using StreamFn = std::function<Status(
      const Context&, const Req&, const std::function<Status(const Resp&)>&)>;
  // A handler of plain HTTP on one path (the proxied routes).
  using HttpFn = std::function<void(const Context&, const HttpRequest&,
                                    ResponseWriter&)>;

  // The largest request message decoded (the server caps bodies itself).
  explicit Router(size_t max_message_bytes = 1 << 20)
      : max_message_bytes_(max_message_bytes) {}

  // Registers a unary procedure at `path` ("/package.Service/Method").
  template <typename Req, typename Resp>
  void Unary(std::string path, UnaryFn<Req, Resp> fn,
             bool no_side_effects = false) {
    Procedure procedure;
    procedure.stream = false;
    procedure.no_side_effects = no_side_effects;
    procedure.request = &Req::default_instance();
    procedure.unary = [fn = std::move(fn)](
                          const Context& ctx,
                          const google::protobuf::Message& request)
        -> Result<std::unique_ptr<google::protobuf::Message>> {
      QO_ASSIGN_OR_RETURN(Resp response,
                          fn(ctx, static_cast<const Req&>(request)));
      return std::unique_ptr<google::protobuf::Message>(
          new Resp(std::move(response)));
    };
    procedures_[std::move(path)] = std::move(procedure);
  }

  // Registers a server-stream procedure: the function sends messages with
  // `send` and returns the error that ends the stream, if any.
  template <typename Req, typename Resp>
  void ServerStream(std::string path, StreamFn<Req, Resp> fn) {
    Procedure procedure;
    procedure.stream = true;
    procedure.request = &Req::default_instance();
    procedure.server_stream = [fn = std::move(fn)](
                                  const Context& ctx,
                                  const google::protobuf::Message& request,
                                  const SendFunc& send) -> Status {
      std::function<Status(const Resp&)> typed =
          [&send](const Resp& message) { return send(message); };
      return fn(ctx, static_cast<const Req&>(request), typed);
    };
    procedures_[std::move(path)] = std::move(procedure);
  }

  // `too_large`, when given, is the answer to a call on the path whose body
  // is larger than the server takes.
  void Http(std::string path, HttpFn fn,
            std::optional<Error> too_large = std::nullopt) {
    if (too_large) too_large_.insert_or_assign(path, *std::move(too_large));
    http_[std::move(path)] = std::move(fn);
  }
  // The answer to an oversized body for the path of `target`; nullptr for
  // the server's own.
  const Error* TooLarge(std::string_view target) const;

  // Answers one request. Never fails: every problem becomes an answer.
  // Failures of the writer (a client that went away) end the call.
  void Dispatch(const Context& ctx, const HttpRequest& request,
                ResponseWriter& writer) const;

  // Decodes the request message of a call to `path` as Dispatch would; for
  // tests and fuzzing.
  Result<std::unique_ptr<google::protobuf::Message>> DecodeForTest(
      const HttpRequest& request) const;

 private:
  struct Procedure {
    bool stream = false;
    bool no_side_effects = false;
    const google::protobuf::Message* request = nullptr;
    std::function<Result<std::unique_ptr<google::protobuf::Message>>(
        const Context&, const google::protobuf::Message&)>
        unary;
    std::function<Status(const Context&, const google::protobuf::Message&,
                         const SendFunc&)>
        server_stream;
  };
  struct Decoded;

  Result<Decoded> Decode(const Procedure& procedure,
                         const HttpRequest& request, std::string_view path,
                         std::string_view query) const;
  void ServeUnary(const Context& ctx, const Procedure& procedure,
                  const HttpRequest& request, std::string_view path,
                  std::string_view query, ResponseWriter& writer) const;
  void ServeStream(const Context& ctx, const Procedure& procedure,
                   const HttpRequest& request, ResponseWriter& writer) const;

  size_t max_message_bytes_;
  std::map<std::string, Procedure, std::less<>> procedures_;
  std::map<std::string, HttpFn, std::less<>> http_;
  std::map<std::string, Error, std::less<>> too_large_;
};

// Writes a unary error answer: the code's HTTP status and the JSON object.
Status WriteUnaryError(ResponseWriter& writer, const Error& error);

}  // namespace qo::rpc
