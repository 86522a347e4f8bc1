#include "rpc/router.h"

#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <chrono>

#include "base/base64.h"
#include "base/form.h"
#include "base/io.h"
#include "base/strings.h"
#include "rpc/envelope.h"

namespace qo::rpc {
namespace {

constexpr ContextKey<http::Headers> kRequestHeadersKey;

enum class Codec { kProto, kJson };

std::string MediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  return ToLowerAscii(TrimSpace(content_type));
}

// The first value of each name in the query.
Result<std::map<std::string, std::string, std::less<>>> ParseQuery(
    std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> name = form::QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        form::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                   : pair.substr(eq + 1));
    if (!name || !value) {
      return Fail(Local(Code::kInvalidArgument, "invalid query escape"));
    }
    out.try_emplace(std::move(*name), std::move(*value));
  }
  return out;
}

Result<std::string> DecodeBase64Message(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Result<std::string> bytes = Base64Decode(text, Base64Alphabet::kUrl, false);
  if (bytes) return bytes;
  bytes = Base64Decode(text, Base64Alphabet::kStandard, false);
  if (bytes) return bytes;
  return Fail(Local(Code::kInvalidArgument,
                    Wrap(bytes.error(), "decoding the base64 message")));
}

Status Unmarshal(Codec codec, std::string_view bytes,
                 google::protobuf::Message& message) {
  if (codec == Codec::kProto) {
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return Fail(Local(Code::kInvalidArgument,
                        "unmarshal into " + message.GetDescriptor()->full_name() +
                            ": the message does not parse"));
    }
    return Ok();
  }
  google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(bytes.data(), bytes.size()), &message,
      options);
  if (!status.ok()) {
    return Fail(Local(Code::kInvalidArgument,
                      "unmarshal into " + message.GetDescriptor()->full_name() +
                          ": " + std::string(status.message())));
  }
  return Ok();
}

Result<std::string> Marshal(Codec codec,
                            const google::protobuf::Message& message) {
  std::string out;
  if (codec == Codec::kProto) {
    if (!message.SerializeToString(&out)) {
      return Fail(Local(Code::kInternal, "marshal the response"));
    }
    return out;
  }
  auto status = google::protobuf::util::MessageToJsonString(message, &out);
  if (!status.ok()) {
    return Fail(Local(Code::kInternal,
                      "marshal the response: " + std::string(status.message())));
  }
  return out;
}

// Connect-Timeout-Ms: one to ten digits.
Result<std::optional<std::chrono::milliseconds>> ParseTimeout(
    const http::Headers& headers) {
  if (!headers.Has("Connect-Timeout-Ms")) {
    return std::optional<std::chrono::milliseconds>();
  }
  std::string text = headers.Get("Connect-Timeout-Ms");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.size() > 10 || ec != std::errc() ||
      end != text.data() + text.size() || text[0] == '-') {
    return Fail(Local(Code::kInvalidArgument,
                      fmt::format("protocol error: invalid timeout {}", Q(text))));
  }
  return std::optional<std::chrono::milliseconds>(value);
}

Status WriteFixed(ResponseWriter& writer, int status, http::Headers headers,
                  std::string_view body) {
  headers.Set("Content-Length", std::to_string(body.size()));
  QO_TRY(writer.WriteHeader(status, headers));
  if (!body.empty()) QO_TRY(writer.Write(body));
  return Ok();
}

Status WriteNotFound(ResponseWriter& writer) {
  http::Headers headers;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  headers.Set("X-Content-Type-Options", "nosniff");
  return WriteFixed(writer, 404, std::move(headers), "404 page not found\n");
}

Status WriteMethodNotAllowed(ResponseWriter& writer, std::string_view allow) {
  http::Headers headers;
  headers.Set("Allow", allow);
  return WriteFixed(writer, 405, std::move(headers), "");
}

Status WriteUnsupportedMedia(ResponseWriter& writer, std::string_view accept) {
  http::Headers headers;
  headers.Set("Accept-Post", accept);
  return WriteFixed(writer, 415, std::move(headers), "");
}

// The call's context: the request's header fields and its time-out.
std::pair<Context, CancelFunc> CallContext(
    const Context& ctx, const http::Headers& headers,
    std::optional<std::chrono::milliseconds> timeout) {
  Context with_headers = WithValue(ctx, kRequestHeadersKey, headers);
  if (timeout) return WithTimeout(with_headers, *timeout);
  return WithCancel(with_headers);
}

}  // namespace

struct Router::Decoded {
  Codec codec = Codec::kProto;
  std::unique_ptr<google::protobuf::Message> message;
  std::optional<std::chrono::milliseconds> timeout;
};

const http::Headers* RequestHeaders(const Context& ctx) {
  return ctx.Value(kRequestHeadersKey);
}

Status WriteUnaryError(ResponseWriter& writer, const Error& error) {
  WireError wire = ToWire(error);
  http::Headers headers;
  headers.Set("Content-Type", "application/json");
  return WriteFixed(writer, HttpStatusOf(wire.code), std::move(headers),
                    ErrorJson(wire));
}

Result<Router::Decoded> Router::Decode(const Procedure& procedure,
                                       const HttpRequest& request,
                                       std::string_view path,
                                       std::string_view query) const {
  (void)path;
  Decoded decoded;
  QO_ASSIGN_OR_RETURN(decoded.timeout, ParseTimeout(request.headers));
  std::string_view bytes;
  std::string owned;
  if (request.method == "GET") {
    QO_ASSIGN_OR_RETURN(auto params, ParseQuery(query));
    auto get = [&](std::string_view name) -> const std::string* {
      auto it = params.find(name);
      return it == params.end() ? nullptr : &it->second;
    };
    if (const std::string* connect = get("connect");
        connect != nullptr && *connect != "v1") {
      return Fail(Local(Code::kInvalidArgument,
                        fmt::format("connect must be {}: got {}", Q("v1"),
                                    Q(*connect))));
    }
    const std::string* encoding = get("encoding");
    if (encoding != nullptr && *encoding == "json") {
      decoded.codec = Codec::kJson;
    } else if (encoding == nullptr || *encoding != "proto") {
      return Fail(Local(Code::kInvalidArgument,
                        fmt::format("invalid message encoding: {}",
                                    Q(encoding ? *encoding : ""))));
    }
    if (const std::string* compression = get("compression");
        compression != nullptr && *compression != "identity") {
      return Fail(Local(Code::kUnimplemented,
                        fmt::format("unknown compression {}", Q(*compression))));
    }
    const std::string* message = get("message");
    if (message != nullptr) owned = *message;
    if (const std::string* b64 = get("base64"); b64 != nullptr && *b64 == "1") {
      QO_ASSIGN_OR_RETURN(owned, DecodeBase64Message(owned));
    }
    bytes = owned;
  } else {
    std::string type = MediaType(request.headers.Get("Content-Type"));
    // Unary calls say application/json, streams application/connect+json.
    decoded.codec =
        type == "application/json" || type == "application/connect+json"
            ? Codec::kJson
            : Codec::kProto;
    if (request.headers.Has("Connect-Protocol-Version") &&
        request.headers.Get("Connect-Protocol-Version") != "1") {
      return Fail(Local(
          Code::kInvalidArgument,
          fmt::format("Connect-Protocol-Version must be {}: got {}", Q("1"),
                      Q(request.headers.Get("Connect-Protocol-Version")))));
    }
    std::string encoding = request.headers.Get("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
      return Fail(Local(Code::kUnimplemented,
                        fmt::format("unknown compression {}", Q(encoding))));
    }
    if (!procedure.stream) {
      bytes = request.body;
    } else {
      StringReader source(request.body);
      EnvelopeReader reader(source, max_message_bytes_);
      QO_ASSIGN_OR_RETURN(std::optional<Frame> frame, reader.Next());
      if (!frame) {
        return Fail(Local(Code::kInvalidArgument,
                          "protocol error: the stream holds no request"));
      }
      if (frame->flags != 0) {
        return Fail(Local(Code::kInvalidArgument,
                          fmt::format("protocol error: invalid flags {} on "
                                      "the request message",
                                      frame->flags)));
      }
      QO_ASSIGN_OR_RETURN(std::optional<Frame> extra, reader.Next());
      if (extra) {
        return Fail(Local(Code::kInvalidArgument,
                          "protocol error: more than one request message on "
                          "a server stream"));
      }
      owned = std::move(frame->payload);
      bytes = owned;
    }
  }
  if (bytes.size() > max_message_bytes_) {
    return Fail(Local(Code::kResourceExhausted,
                      fmt::format("message size {} is larger than the limit "
                                  "of {} bytes",
                                  bytes.size(), max_message_bytes_)));
  }
  decoded.message.reset(procedure.request->New());
  QO_TRY(Unmarshal(decoded.codec, bytes, *decoded.message));
  return decoded;
}

const Error* Router::TooLarge(std::string_view target) const {
  auto it = too_large_.find(target.substr(0, target.find('?')));
  return it == too_large_.end() ? nullptr : &it->second;
}

void Router::Dispatch(const Context& ctx, const HttpRequest& request,
                      ResponseWriter& writer) const {
  std::string_view target = request.target;
  size_t qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);

  if (auto it = http_.find(path); it != http_.end()) {
    it->second(ctx, request, writer);
    return;
  }
  auto it = procedures_.find(path);
  if (it == procedures_.end()) {
    (void)WriteNotFound(writer);
    return;
  }
  const Procedure& procedure = it->second;
  if (procedure.stream) {
    ServeStream(ctx, procedure, request, writer);
  } else {
    ServeUnary(ctx, procedure, request, path, query, writer);
  }
}

void Router::ServeUnary(const Context& ctx, const Procedure& procedure,
                        const HttpRequest& request, std::string_view path,
                        std::string_view query, ResponseWriter& writer) const {
  if (request.method == "GET") {
    if (!procedure.no_side_effects) {
      (void)WriteMethodNotAllowed(writer, "POST");
      return;
    }
  } else if (request.method != "POST") {
    (void)WriteMethodNotAllowed(writer,
                                procedure.no_side_effects ? "GET, POST" : "POST");
    return;
  } else {
    std::string type = MediaType(request.headers.Get("Content-Type"));
    if (type != "application/proto" && type != "application/json") {
      (void)WriteUnsupportedMedia(writer, "application/json, application/proto");
      return;
    }
  }
  Result<Decoded> decoded = Decode(procedure, request, path, query);
  if (!decoded) {
    (void)WriteUnaryError(writer, decoded.error());
    return;
  }
  auto [call_ctx, cancel] = CallContext(ctx, request.headers, decoded->timeout);
  Result<std::unique_ptr<google::protobuf::Message>> response =
      procedure.unary(call_ctx, *decoded->message);
  if (response && call_ctx.Done() && decoded->timeout) {
    response = Fail(Local(Code::kDeadlineExceeded, *call_ctx.Err()));
  }
  cancel();
  if (!response) {
    (void)WriteUnaryError(writer, response.error());
    return;
  }
  Result<std::string> body = Marshal(decoded->codec, **response);
  if (!body) {
    (void)WriteUnaryError(writer, body.error());
    return;
  }
  http::Headers headers;
  headers.Set("Content-Type", decoded->codec == Codec::kJson
                                  ? "application/json"
                                  : "application/proto");
  (void)WriteFixed(writer, 200, std::move(headers), *body);
}

void Router::ServeStream(const Context& ctx, const Procedure& procedure,
                         const HttpRequest& request,
                         ResponseWriter& writer) const {
  if (request.method != "POST") {
    (void)WriteMethodNotAllowed(writer, "POST");
    return;
  }
  std::string type = MediaType(request.headers.Get("Content-Type"));
  Codec codec;
  if (type == "application/connect+proto") {
    codec = Codec::kProto;
  } else if (type == "application/connect+json") {
    codec = Codec::kJson;
  } else {
    (void)WriteUnsupportedMedia(
        writer, "application/connect+json, application/connect+proto");
    return;
  }
  http::Headers headers;
  headers.Set("Content-Type", codec == Codec::kJson ? "application/connect+json"
                                                    : "application/connect+proto");
  if (!writer.WriteHeader(200, headers)) return;

  auto finish = [&](const Error* error) {
    std::optional<WireError> wire;
    if (error != nullptr) wire = ToWire(*error);
    (void)writer.Write(
        Envelope(kFlagEndStream, EndStreamJson(wire ? &*wire : nullptr)));
  };
  Result<Decoded> decoded = Decode(procedure, request, request.target, "");
  if (!decoded) {
    finish(&decoded.error());
    return;
  }
  auto [call_ctx, cancel] = CallContext(ctx, request.headers, decoded->timeout);
  bool broken = false;
  SendFunc send = [&](const google::protobuf::Message& message) -> Status {
    if (broken) return Fail(Local(Code::kCanceled, "the client went away"));
    if (call_ctx.Done()) {
      return Fail(Local(Code::kCanceled, *call_ctx.Err()));
    }
    QO_ASSIGN_OR_RETURN(std::string bytes, Marshal(decoded->codec, message));
    Status written = writer.Write(Envelope(0, bytes));
    if (!written) {
      broken = true;
      return Fail(Local(Code::kCanceled, written.error()));
    }
    return Ok();
  };
  Status result = procedure.server_stream(call_ctx, *decoded->message, send);
  if (result && call_ctx.Done() && decoded->timeout) {
    result = Fail(Local(Code::kDeadlineExceeded, *call_ctx.Err()));
  }
  cancel();
  if (broken) return;
  finish(result ? nullptr : &result.error());
}

Result<std::unique_ptr<google::protobuf::Message>> Router::DecodeForTest(
    const HttpRequest& request) const {
  std::string_view target = request.target;
  size_t qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
  auto it = procedures_.find(path);
  if (it == procedures_.end()) {
    return Fail(Local(Code::kUnimplemented, "no such procedure"));
  }
  QO_ASSIGN_OR_RETURN(Decoded decoded,
                      Decode(it->second, request, path, query));
  return std::move(decoded.message);
}

}  // namespace qo::rpc
