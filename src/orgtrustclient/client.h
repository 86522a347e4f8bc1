// The client of the org trust service (Connect unary POST calls with the
// binary protobuf encoding) and the bundle probe.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/sealed_key.h"
#include "quellora/orgtrust/v1/create_verification_request_request.pb.h"
#include "quellora/orgtrust/v1/create_verification_request_response.pb.h"
#include "quellora/orgtrust/v1/get_anchor_request.pb.h"
#include "quellora/orgtrust/v1/get_anchor_response.pb.h"
#include "quellora/orgtrust/v1/get_verification_bundle_request.pb.h"
#include "quellora/orgtrust/v1/get_verification_bundle_response.pb.h"
#include "quellora/orgtrust/v1/get_verification_request_request.pb.h"
#include "quellora/orgtrust/v1/get_verification_request_response.pb.h"
#include "quellora/orgtrust/v1/list_devices_request.pb.h"
#include "quellora/orgtrust/v1/list_devices_response.pb.h"
#include "quellora/orgtrust/v1/list_verification_requests_request.pb.h"
#include "quellora/orgtrust/v1/list_verification_requests_response.pb.h"
#include "quellora/orgtrust/v1/register_device_request.pb.h"
#include "quellora/orgtrust/v1/register_device_response.pb.h"
#include "quellora/orgtrust/v1/submit_verification_request.pb.h"
#include "quellora/orgtrust/v1/submit_verification_response.pb.h"
#include "rpc/client.h"

namespace qo::orgtrustclient {

namespace otv1 = ::quellora::orgtrust::v1;

inline constexpr std::string_view kServiceName =
    "quellora.orgtrust.v1.OrgTrustService";
inline constexpr std::string_view kServiceFile =
    "quellora/orgtrust/v1/org_trust_service.proto";

// The procedures in declaration order.
inline constexpr std::array<std::string_view, 8> kMethods = {
    "RegisterDevice",         "CreateVerificationRequest",
    "GetVerificationRequest", "ListVerificationRequests",
    "SubmitVerification",     "GetVerificationBundle",
    "ListDevices",            "GetAnchor",
};

// One procedure as the client calls it.
struct Procedure {
  std::string name;  // "GetAnchor"
  std::string path;  // "/quellora.orgtrust.v1.OrgTrustService/GetAnchor"
  bool idempotent = false;  // from the method's schema
};

class OrgTrustServiceClient {
 public:
  // Finds the service and its methods in the registered schema. The base
  // URL loses every trailing "/".
  static Result<std::unique_ptr<OrgTrustServiceClient>> New(
      std::shared_ptr<http::RequestSender> sender, std::string base_url,
      rpc::ClientOptions options = {});

  Result<otv1::RegisterDeviceResponse> RegisterDevice(
      const Context& ctx, const otv1::RegisterDeviceRequest& req);
  Result<otv1::CreateVerificationRequestResponse> CreateVerificationRequest(
      const Context& ctx, const otv1::CreateVerificationRequestRequest& req);
  Result<otv1::GetVerificationRequestResponse> GetVerificationRequest(
      const Context& ctx, const otv1::GetVerificationRequestRequest& req);
  Result<otv1::ListVerificationRequestsResponse> ListVerificationRequests(
      const Context& ctx, const otv1::ListVerificationRequestsRequest& req);
  Result<otv1::SubmitVerificationResponse> SubmitVerification(
      const Context& ctx, const otv1::SubmitVerificationRequest& req);
  Result<otv1::GetVerificationBundleResponse> GetVerificationBundle(
      const Context& ctx, const otv1::GetVerificationBundleRequest& req);
  Result<otv1::ListDevicesResponse> ListDevices(
      const Context& ctx, const otv1::ListDevicesRequest& req);
  Result<otv1::GetAnchorResponse> GetAnchor(
      const Context& ctx, const otv1::GetAnchorRequest& req);

  const std::array<Procedure, 8>& procedures() const { return procedures_; }
  const std::string& base_url() const { return client_.base_url(); }

 private:
  OrgTrustServiceClient(std::shared_ptr<http::RequestSender> sender,
                        std::string base_url, rpc::ClientOptions options,
                        std::array<Procedure, 8> procedures);
  template <typename Resp, typename Req>
  Result<Resp> Call(size_t method, const Context& ctx, const Req& req);

  rpc::Client client_;
  std::array<Procedure, 8> procedures_;
};

// The engine's probe: whether the server still serves verification bundles.
// Only an unimplemented answer says no; the call runs under 5 seconds.
inline constexpr std::chrono::seconds kProbeTimeout{5};
bool ServesBundles(const Context& ctx, OrgTrustServiceClient& client,
                   const std::string& org_qor, crypto::ByteView device_sum);

}  // namespace qo::orgtrustclient
