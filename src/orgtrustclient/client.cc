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
  const gp::FileDescriptor* file = qo::proto::File(kServiceFile);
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

}  // namespace qo::orgtrustclient
