#include "rpc/client.h"

#include <chrono>

#include "base/base64.h"
#include "base/strings.h"

namespace qo::rpc {
namespace {

constexpr std::string_view kProtoType = "application/proto";
constexpr std::string_view kStreamProtoType = "application/connect+proto";

// The media type without parameters, lower-case.
std::string MediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  while (!content_type.empty() && content_type.back() == ' ') {
    content_type.remove_suffix(1);
  }
  std::string out(content_type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The error of a failed send: the context's end when it ended, else
// unavailable around the transport's error.
Error SendError(const Context& ctx, Error cause) {
  if (ctx.Done()) {
    // The code is read before the cause moves into the error.
    Code code = Is(cause, kErrDeadlineExceeded) ||
                        (ctx.Err() && Is(*ctx.Err(), kErrDeadlineExceeded))
                    ? Code::kDeadlineExceeded
                    : Code::kCanceled;
    return Local(code, std::move(cause));
  }
  return Local(Code::kUnavailable, std::move(cause));
}

// The error of a non-200 unary answer: the JSON error object when the body
// holds one, else the code of the HTTP status, naming the call that got it
// ("calling ReleaseSecret: 500 Internal Server Error").
Error StatusError(http::Response& response, size_t limit,
                  std::string_view procedure) {
  Result<std::string> body = http::ReadBody(response, limit);
  if (body) {
    if (std::optional<WireError> wire = ParseErrorJson(*body)) {
      return FromWire(std::move(*wire), response.status);
    }
  }
  std::string_view method = procedure.substr(procedure.rfind('/') + 1);
  return Local(CodeOfHttpStatus(response.status),
               fmt::format("calling {}: {}", method,
                           HttpStatusText(response.status)),
               response.status);
}

}  // namespace

Result<std::optional<std::string>> TimeoutHeader(const Context& ctx) {
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (!deadline) return std::optional<std::string>();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return Fail(Local(Code::kDeadlineExceeded, Error::From(kErrDeadlineExceeded)));
  }
  // The header holds at most ten digits.
  int64_t ms = std::min<int64_t>(left.count(), 9'999'999'999);
  return std::optional<std::string>(std::to_string(ms));
}

Client::Client(std::shared_ptr<http::RequestSender> sender,
               std::string base_url, ClientOptions options)
    : sender_(std::move(sender)),
      base_url_(std::move(base_url)),
      options_(std::move(options)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<http::Response> Client::Send(http::Request request) {
  if (request.ctx.Done()) {
    return Fail(SendError(request.ctx, *request.ctx.Err()));
  }
  Result<http::Response> response = sender_->Send(request);
  if (!response) return Fail(SendError(request.ctx, response.error()));
  return response;
}

Result<std::string> Client::UnaryBytes(const Context& ctx,
                                       std::string_view procedure,
                                       std::string_view body,
                                       const CallOptions& options) {
  http::Request request;
  request.ctx = ctx;
  request.headers = options.headers;
  QO_ASSIGN_OR_RETURN(std::optional<std::string> timeout, TimeoutHeader(ctx));
  if (timeout) request.headers.Set("Connect-Timeout-Ms", *timeout);
  for (const Interceptor& interceptor : options_.interceptors) {
    interceptor(request.headers);
  }
  std::string url = base_url_ + std::string(procedure);
  bool get = false;
  if (options.get) {
    std::string query =
        "?connect=v1&encoding=proto&base64=1&message=" +
        PercentEncode(Base64Encode(body, Base64Alphabet::kUrl, false));
    if (url.size() + query.size() <= options_.max_get_url) {
      get = true;
      request.method = "GET";
      request.url = url + query;
    }
  }
  if (!get) {
    request.method = "POST";
    request.url = std::move(url);
    request.headers.Set("Content-Type", kProtoType);
    request.headers.Set("Connect-Protocol-Version", "1");
    request.body = std::string(body);
  }
  QO_ASSIGN_OR_RETURN(http::Response response, Send(std::move(request)));
  if (options.response_headers != nullptr) {
    *options.response_headers = response.headers;
  }
  if (response.status != 200) {
    return Fail(StatusError(response, options_.max_message_bytes, procedure));
  }
  std::string type = MediaType(response.headers.Get("Content-Type"));
  if (type != kProtoType) {
    return Fail(Local(Code::kInternal,
                      fmt::format("invalid content-type {}; expecting {}",
                                  Q(type), Q(kProtoType)),
                      response.status));
  }
  Result<std::string> answer =
      http::ReadBody(response, options_.max_message_bytes);
  if (!answer) {
    if (ctx.Done()) return Fail(SendError(ctx, answer.error()));
    if (answer.error().Text().starts_with("the answer is larger")) {
      return Fail(Local(Code::kResourceExhausted, answer.error()));
    }
    return Fail(Local(Code::kUnavailable, answer.error()));
  }
  return std::move(*answer);
}

Result<std::unique_ptr<RawStream>> Client::StreamBytes(
    const Context& ctx, std::string_view procedure, std::string_view body,
    const CallOptions& options) {
  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = base_url_ + std::string(procedure);
  request.headers = options.headers;
  QO_ASSIGN_OR_RETURN(std::optional<std::string> timeout, TimeoutHeader(ctx));
  if (timeout) request.headers.Set("Connect-Timeout-Ms", *timeout);
  request.headers.Set("Content-Type", kStreamProtoType);
  request.headers.Set("Connect-Protocol-Version", "1");
  request.body = Envelope(0, body);
  QO_ASSIGN_OR_RETURN(http::Response response, Send(std::move(request)));
  if (options.response_headers != nullptr) {
    *options.response_headers = response.headers;
  }
  if (response.status != 200) {
    return Fail(StatusError(response, options_.max_message_bytes, procedure));
  }
  std::string type = MediaType(response.headers.Get("Content-Type"));
  if (type != kStreamProtoType) {
    return Fail(Local(Code::kInternal,
                      fmt::format("invalid content-type {}; expecting {}",
                                  Q(type), Q(kStreamProtoType)),
                      response.status));
  }
  return std::make_unique<RawStream>(std::move(response),
                                     options_.max_message_bytes);
}

RawStream::RawStream(http::Response response, size_t max_message_bytes)
    : response_(std::move(response)),
      reader_(*response_.body, max_message_bytes, Code::kInternal) {}

std::optional<std::string> RawStream::Next() {
  if (done_) return std::nullopt;
  Result<std::optional<Frame>> frame = reader_.Next();
  if (!frame) {
    done_ = true;
    const Error& error = frame.error();
    if (FindRpc(error) != nullptr) {
      err_ = error;
    } else if (Is(error, kErrDeadlineExceeded)) {
      err_ = Local(Code::kDeadlineExceeded, error);
    } else if (Is(error, kErrCanceled)) {
      err_ = Local(Code::kCanceled, error);
    } else {
      err_ = Local(Code::kUnavailable, error);
    }
    Close();
    return std::nullopt;
  }
  if (!*frame) {
    done_ = true;
    err_ = Local(Code::kInternal,
                 "the stream ended without an end-of-stream message");
    Close();
    return std::nullopt;
  }
  Frame& f = **frame;
  if (f.flags & kFlagCompressed) {
    done_ = true;
    err_ = Local(Code::kInternal, "a compressed message, but no compression "
                                  "was agreed");
    Close();
    return std::nullopt;
  }
  if (f.flags & kFlagEndStream) {
    done_ = true;
    std::optional<EndStream> end = ParseEndStream(f.payload);
    if (!end) {
      err_ = Local(Code::kInternal, "the end-of-stream message does not parse");
    } else {
      trailers_ = std::move(end->trailers);
      if (end->error) err_ = FromWire(std::move(*end->error), 200);
    }
    Close();
    return std::nullopt;
  }
  return std::move(f.payload);
}

void RawStream::Close() {
  done_ = true;
  if (response_.body) {
    // Dropping an unfinished body drops its connection, which ends the
    // call on the server.
    response_.body = std::make_unique<StringReader>("");
  }
}

}  // namespace qo::rpc
