#include "orgtrustclient/client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "keys/hybridkeyset/keyset.h"
#include "qo_proto/schema_files.h"

namespace qo::orgtrustclient {

namespace {

namespace gp = ::google::protobuf;

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

enum MethodIndex : size_t {
  kRegisterDevice,
  kCreateVerificationRequest,
  kGetVerificationRequest,
  kListVerificationRequests,
  kSubmitVerification,
  kGetVerificationBundle,
  kListDevices,
  kGetAnchor,
};

}  // namespace

OrgTrustServiceClient::OrgTrustServiceClient(
    std::shared_ptr<http::RequestSender> sender, std::string base_url,
    rpc::ClientOptions options, std::array<Procedure, 8> procedures)
    : client_(std::move(sender), std::move(base_url), std::move(options)),
      procedures_(std::move(procedures)) {}

Result<std::unique_ptr<OrgTrustServiceClient>> OrgTrustServiceClient::New(
    std::shared_ptr<http::RequestSender> sender, std::string base_url,
    rpc::ClientOptions options) {
  const gp::FileDescriptor* file =
      qo::proto::Pool()->FindFileByName(
          std::string(kServiceFile));
  if (file == nullptr) {
    return Failf("the schema holds no {}", kServiceFile);
  }
  const gp::ServiceDescriptor* service =
      file->FindServiceByName("OrgTrustService");
  if (service == nullptr) {
    return Failf("{} defines no OrgTrustService", kServiceFile);
  }
  std::array<Procedure, 8> procedures;
  for (size_t i = 0; i < kMethods.size(); ++i) {
    const gp::MethodDescriptor* method =
        service->FindMethodByName(std::string(kMethods[i]));
    if (method == nullptr) {
      return Failf("OrgTrustService has no method {}", kMethods[i]);
    }
    procedures[i].name = std::string(kMethods[i]);
    procedures[i].path =
        "/" + std::string(kServiceName) + "/" + procedures[i].name;
    procedures[i].idempotent = method->options().idempotency_level() ==
                               gp::MethodOptions::IDEMPOTENT;
  }
  return std::unique_ptr<OrgTrustServiceClient>(new OrgTrustServiceClient(
      std::move(sender), TrimSlashes(std::move(base_url)), std::move(options),
      std::move(procedures)));
}

template <typename Resp, typename Req>
Result<Resp> OrgTrustServiceClient::Call(size_t method, const Context& ctx,
                                         const Req& req) {
  // Always the POST form: no procedure is called with GET.
  return client_.Unary<Resp>(ctx, procedures_[method].path, req);
}

Result<otv1::RegisterDeviceResponse> OrgTrustServiceClient::RegisterDevice(
    const Context& ctx, const otv1::RegisterDeviceRequest& req) {
  return Call<otv1::RegisterDeviceResponse>(kRegisterDevice, ctx, req);
}
Result<otv1::CreateVerificationRequestResponse>
OrgTrustServiceClient::CreateVerificationRequest(
    const Context& ctx, const otv1::CreateVerificationRequestRequest& req) {
  return Call<otv1::CreateVerificationRequestResponse>(
      kCreateVerificationRequest, ctx, req);
}
Result<otv1::GetVerificationRequestResponse>
OrgTrustServiceClient::GetVerificationRequest(
    const Context& ctx, const otv1::GetVerificationRequestRequest& req) {
  return Call<otv1::GetVerificationRequestResponse>(kGetVerificationRequest,
                                                    ctx, req);
}
Result<otv1::ListVerificationRequestsResponse>
OrgTrustServiceClient::ListVerificationRequests(
    const Context& ctx, const otv1::ListVerificationRequestsRequest& req) {
  return Call<otv1::ListVerificationRequestsResponse>(
      kListVerificationRequests, ctx, req);
}
Result<otv1::SubmitVerificationResponse>
OrgTrustServiceClient::SubmitVerification(
    const Context& ctx, const otv1::SubmitVerificationRequest& req) {
  return Call<otv1::SubmitVerificationResponse>(kSubmitVerification, ctx, req);
}
Result<otv1::GetVerificationBundleResponse>
OrgTrustServiceClient::GetVerificationBundle(
    const Context& ctx, const otv1::GetVerificationBundleRequest& req) {
  return Call<otv1::GetVerificationBundleResponse>(kGetVerificationBundle, ctx,
                                                   req);
}
Result<otv1::ListDevicesResponse> OrgTrustServiceClient::ListDevices(
    const Context& ctx, const otv1::ListDevicesRequest& req) {
  return Call<otv1::ListDevicesResponse>(kListDevices, ctx, req);
}
Result<otv1::GetAnchorResponse> OrgTrustServiceClient::GetAnchor(
    const Context& ctx, const otv1::GetAnchorRequest& req) {
  return Call<otv1::GetAnchorResponse>(kGetAnchor, ctx, req);
}

bool ServesBundles(const Context& ctx, OrgTrustServiceClient& client,
                   const std::string& org_qor, crypto::ByteView device_sum) {
  auto [call_ctx, cancel] = WithTimeout(ctx, kProbeTimeout);
  otv1::GetVerificationBundleRequest req;
  req.set_org_qor(org_qor);
  req.set_device_identity_sum(std::string(hybridkeyset::AsString(device_sum)));
  Result<otv1::GetVerificationBundleResponse> resp =
      client.GetVerificationBundle(call_ctx, req);
  cancel();
  if (!resp && FindRpc(resp.error()) != nullptr &&
      CodeOf(resp.error()) == Code::kUnimplemented) {
    return false;
  }
  return true;
}

RequesterOutcome ReadOwnRequestAnswer(
    const otv1::GetVerificationRequestResponse& answer,
    const OpenRequest& request,
    const ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys& anchor,
    crypto::ByteView device_sum, const std::string& account_user_id) {
  using Kind = RequesterOutcome::Kind;
  RequesterOutcome out;
  auto refuse = [&](Error error) {
    out.kind = Kind::kRefused;
    out.error = std::move(error);
    return out;
  };
  switch (answer.state()) {
    case otv1::VERIFICATION_REQUEST_STATE_VERIFIED:
      break;
    case otv1::VERIFICATION_REQUEST_STATE_REJECTED:
      out.kind = Kind::kMismatch;
      return out;
    case otv1::VERIFICATION_REQUEST_STATE_CLOSED:
      out.kind = Kind::kClosed;
      return out;
    default:
      return out;
  }
  if (answer.has_sealed_key()) {
    if (!request.reception_private) {
      return refuse(Error::New(
          "the answer carries a sealed key for a request that offered none"));
    }
    Result<::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys> key =
        orgtrust::OpenKey(*request.reception_private, &answer.sealed_key(),
                          anchor, request.org_qor, device_sum,
                          request.request_id);
    if (!key) return refuse(key.error());
    out.kind = Kind::kKeyOpened;
    out.org_trust_key = std::move(*key);
    // The key is in hand and matches the anchor: this org's bundle is no
    // longer needed.
    out.drop_org_bundle = true;
    return out;
  }
  if (answer.has_ephemeral_reception_keyset()) {
    return refuse(Error::New(
        "the server sent no org trust key although one was offered"));
  }
  Result<orgtrust::Standing> standing = orgtrust::Verify(
      anchor, orgtrust::StepsFromBundle(answer.bundle()), device_sum);
  if (!standing) return refuse(standing.error());
  if (standing->user_id != account_user_id) {
    return refuse(Error::New("the verification names another user"));
  }
  out.kind = Kind::kBundleAccepted;
  out.bundle = answer.bundle();
  return out;
}

}  // namespace qo::orgtrustclient
