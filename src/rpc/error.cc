#include "rpc/error.h"

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace qo::rpc {
namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// Standard base64 with or without padding.
std::optional<std::string> DecodeDetailValue(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Result<std::string> bytes =
      Base64Decode(text, Base64Alphabet::kStandard, /*pad=*/false);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Error NewError(Code code, std::string message, std::vector<Detail> details) {
  ErrorInfo info;
  info.details = std::move(details);
  return Error::Rpc(code, std::move(message)).WithPayload(std::move(info));
}

Detail DetailOf(const google::protobuf::Message& message) {
  Detail detail;
  detail.type = message.GetDescriptor()->full_name();
  message.SerializeToString(&detail.value);
  return detail;
}

bool DetailAs(const Detail& detail, google::protobuf::Message& message) {
  if (detail.type != message.GetDescriptor()->full_name()) return false;
  return message.ParseFromString(detail.value);
}

const ErrorInfo* Info(const Error& error) {
  const Error* rpc = FindRpc(error);
  if (rpc == nullptr) return nullptr;
  return std::any_cast<ErrorInfo>(&rpc->Payload());
}

bool FromServer(const Error& error) {
  const ErrorInfo* info = Info(error);
  return info != nullptr && info->from_server;
}

int HttpStatusOf(Code code) {
  switch (code) {
    case Code::kOk: return 200;
    case Code::kCanceled: return 499;
    case Code::kUnknown: return 500;
    case Code::kInvalidArgument: return 400;
    case Code::kDeadlineExceeded: return 504;
    case Code::kNotFound: return 404;
    case Code::kAlreadyExists: return 409;
    case Code::kPermissionDenied: return 403;
    case Code::kResourceExhausted: return 429;
    case Code::kFailedPrecondition: return 400;
    case Code::kAborted: return 409;
    case Code::kOutOfRange: return 400;
    case Code::kUnimplemented: return 501;
    case Code::kInternal: return 500;
    case Code::kUnavailable: return 503;
    case Code::kDataLoss: return 500;
    case Code::kUnauthenticated: return 401;
  }
  return 500;
}

Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400: return Code::kInternal;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::kUnavailable;
    default: return Code::kUnknown;
  }
}

std::string HttpStatusText(int status) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 499: reason = "Client Closed Request"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: return fmt::format("HTTP status {}", status);
  }
  return fmt::format("{} {}", status, reason);
}

namespace {

// The chain's whole text with the code word of its remote-call error left
// out: "polling ticket T: poll down" for "polling ticket T: unavailable: poll
// down", so that the context around the coded error crosses the wire too.
std::string ChainMessage(const Error& error, const Error& rpc) {
  if (error.SameAs(rpc) || rpc.RpcMessage().empty()) {
    return error.SameAs(rpc) ? rpc.RpcMessage() : error.Text();
  }
  std::string text = error.Text();
  size_t at = text.find(rpc.Text());
  if (at == std::string::npos) return text;
  text.replace(at, rpc.Text().size(), rpc.RpcMessage());
  return text;
}

}  // namespace

WireError ToWire(const Error& error) {
  WireError wire;
  if (const Error* rpc = FindRpc(error)) {
    wire.code = *rpc->OwnCode();
    wire.message = ChainMessage(error, *rpc);
    if (const auto* info = std::any_cast<ErrorInfo>(&rpc->Payload())) {
      wire.details = info->details;
    }
  } else {
    wire.code = CodeOf(error);
    wire.message = error.Text();
  }
  if (wire.code == Code::kOk) wire.code = Code::kUnknown;
  return wire;
}

std::string ErrorJson(const WireError& error) {
  nlohmann::ordered_json doc;
  doc["code"] = std::string(CodeName(error.code));
  if (!error.message.empty()) doc["message"] = error.message;
  if (!error.details.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Detail& detail : error.details) {
      nlohmann::ordered_json item;
      item["type"] = detail.type;
      item["value"] =
          Base64Encode(detail.value, Base64Alphabet::kStandard, false);
      list.push_back(std::move(item));
    }
    doc["details"] = std::move(list);
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WireError> ParseErrorJson(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto code_it = doc.find("code");
  if (code_it == doc.end() || !code_it->is_string()) return std::nullopt;
  std::optional<Code> code = CodeFromName(code_it->get<std::string>());
  if (!code || *code == Code::kOk) return std::nullopt;
  WireError wire;
  wire.code = *code;
  auto message_it = doc.find("message");
  if (message_it != doc.end()) {
    if (!message_it->is_string()) return std::nullopt;
    wire.message = message_it->get<std::string>();
  }
  auto details_it = doc.find("details");
  if (details_it != doc.end() && !details_it->is_null()) {
    if (!details_it->is_array()) return std::nullopt;
    for (const auto& item : *details_it) {
      if (!item.is_object()) return std::nullopt;
      auto type_it = item.find("type");
      auto value_it = item.find("value");
      if (type_it == item.end() || !type_it->is_string() ||
          value_it == item.end() || !value_it->is_string()) {
        return std::nullopt;
      }
      std::string type = type_it->get<std::string>();
      if (type.starts_with(kTypeUrlPrefix)) {
        type.erase(0, kTypeUrlPrefix.size());
      }
      std::optional<std::string> value =
          DecodeDetailValue(value_it->get_ref<const std::string&>());
      if (!value) return std::nullopt;
      wire.details.push_back(Detail{std::move(type), std::move(*value)});
    }
  }
  return wire;
}

Error FromWire(WireError wire, int http_status) {
  ErrorInfo info;
  info.from_server = true;
  info.details = std::move(wire.details);
  info.http_status = http_status;
  return Error::Rpc(wire.code, std::move(wire.message))
      .WithPayload(std::move(info));
}

Error Local(Code code, std::string message, int http_status) {
  ErrorInfo info;
  info.http_status = http_status;
  return Error::Rpc(code, std::move(message)).WithPayload(std::move(info));
}

Error Local(Code code, Error cause, int http_status) {
  ErrorInfo info;
  info.http_status = http_status;
  return Error::Rpc(code, std::move(cause)).WithPayload(std::move(info));
}

}  // namespace qo::rpc
