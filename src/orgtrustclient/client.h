// The client of the org trust service (Connect unary POST calls with the
// binary protobuf encoding), the bundle probe, and the requester's reading of
// the answer to its own verification request.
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

// What the requesting device keeps with its open request.
struct OpenRequest {
  std::string org_qor;
  std::string request_id;
  // The private half of the reception key set offered; absent when none was.
  std::optional<::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys>
      reception_private;
};

// How the requester's own answer reads.
struct RequesterOutcome {
  enum class Kind {
    kWaiting,         // nothing changes
    kKeyOpened,       // org_trust_key holds the opened key
    kBundleAccepted,  // bundle holds the verified bundle
    kRefused,         // error says why; the request is forgotten
    kMismatch,        // the words did not match; forgotten
    kClosed,          // the request ended; forgotten
  };
  Kind kind = Kind::kWaiting;
  std::optional<::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys>
      org_trust_key;
  std::optional<otv1::VerificationBundle> bundle;
  std::optional<Error> error;
  // The stored bundle of the request's org (and no other) is to be dropped:
  // set only when the answer delivered a key that opened and matches the
  // anchor, so that a forged or failing answer never costs the device its
  // verification.
  bool drop_org_bundle = false;
  // Every outcome but waiting ends the request.
  bool forget_request() const { return kind != Kind::kWaiting; }
};

RequesterOutcome ReadOwnRequestAnswer(
    const otv1::GetVerificationRequestResponse& answer,
    const OpenRequest& request,
    const ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys& anchor,
    crypto::ByteView device_sum, const std::string& account_user_id);

}  // namespace qo::orgtrustclient
