// The org trust client against a local stand-in for the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/io.h"
#include "orgtrustclient/client.h"

namespace qo::orgtrustclient {
namespace {

using crypto::Bytes;

// Records every request and answers with a fixed status, type and body.
class StubService : public http::RequestSender {
 public:
  int status = 200;
  std::string content_type = "application/proto";
  std::string body;
  std::vector<http::Request> seen;

  Result<http::Response> Send(const http::Request& request) override {
    std::lock_guard lock(mu_);
    seen.push_back(request);
    http::Response response;
    response.status = status;
    response.headers.Set("Content-Type", content_type);
    response.body = std::make_unique<StringReader>(body);
    return response;
  }

 private:
  std::mutex mu_;
};

std::unique_ptr<OrgTrustServiceClient> MustClient(
    std::shared_ptr<StubService> stub, std::string base) {
  auto client = OrgTrustServiceClient::New(stub, std::move(base));
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

TEST(OrgTrustClient, PostsEachProcedureUnderOneSlash) {
  for (std::string base : {"https://qo.example", "https://qo.example/",
                           "https://qo.example//", "https://qo.example////"}) {
    auto stub = std::make_shared<StubService>();
    otv1::GetAnchorResponse answer;
    answer.set_org_trust_team_id("\x01\xff");
    stub->body = answer.SerializeAsString();
    auto client = MustClient(stub, base);
    ASSERT_TRUE(client);
    otv1::GetAnchorRequest req;
    req.set_org_qor("qor:org:1");
    auto resp = client->GetAnchor(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->org_trust_team_id(), "\x01\xff");
    EXPECT_FALSE(resp->has_anchor());
    ASSERT_EQ(stub->seen.size(), 1u);
    const http::Request& sent = stub->seen[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url,
              "https://qo.example/quellora.orgtrust.v1.OrgTrustService/"
              "GetAnchor")
        << base;
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/proto");
    otv1::GetAnchorRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(sent.body));
    EXPECT_EQ(decoded.org_qor(), "qor:org:1");
  }
}

TEST(OrgTrustClient, ProceduresAndIdempotency) {
  auto stub = std::make_shared<StubService>();
  auto client = MustClient(stub, "http://h");
  ASSERT_TRUE(client);
  const auto& procedures = client->procedures();
  for (size_t i = 0; i < procedures.size(); ++i) {
    EXPECT_EQ(procedures[i].name, kMethods[i]);
    EXPECT_EQ(procedures[i].path,
              "/quellora.orgtrust.v1.OrgTrustService/" + procedures[i].name);
    EXPECT_EQ(procedures[i].idempotent,
              procedures[i].name != "CreateVerificationRequest")
        << procedures[i].name;
  }
  // Every call is a POST, also the idempotent ones.
  stub->body = "";
  ASSERT_TRUE(client->ListDevices(Context::Background(), {}));
  ASSERT_TRUE(client->SubmitVerification(Context::Background(), {}));
  ASSERT_EQ(stub->seen.size(), 2u);
  EXPECT_EQ(stub->seen[0].method, "POST");
  EXPECT_EQ(stub->seen[0].url,
            "http://h/quellora.orgtrust.v1.OrgTrustService/ListDevices");
  EXPECT_EQ(stub->seen[1].url,
            "http://h/quellora.orgtrust.v1.OrgTrustService/SubmitVerification");
}

TEST(OrgTrustClient, BundleProbe) {
  auto stub = std::make_shared<StubService>();
  auto client = MustClient(stub, "http://h/");
  ASSERT_TRUE(client);
  const Bytes sum(65, 7);

  // A success without a bundle still answers true.
  EXPECT_TRUE(ServesBundles(Context::Background(), *client, "qor:org:1", sum));
  ASSERT_EQ(stub->seen.size(), 1u);
  EXPECT_EQ(stub->seen[0].url,
            "http://h/quellora.orgtrust.v1.OrgTrustService/"
            "GetVerificationBundle");
  // The call carries its own deadline.
  EXPECT_TRUE(stub->seen[0].ctx.Deadline().has_value());
  otv1::GetVerificationBundleRequest req;
  ASSERT_TRUE(req.ParseFromString(stub->seen[0].body));
  EXPECT_EQ(req.org_qor(), "qor:org:1");
  EXPECT_EQ(req.device_identity_sum(), std::string(65, 7));

  stub->status = 404;
  stub->content_type = "application/json";
  stub->body = R"({"code":"unimplemented","message":"no bundles here"})";
  EXPECT_FALSE(ServesBundles(Context::Background(), *client, "qor:org:1", sum));
  auto direct = client->GetVerificationBundle(Context::Background(), req);
  ASSERT_FALSE(direct);
  EXPECT_EQ(CodeOf(direct.error()), Code::kUnimplemented);

  // Any other failure counts as serving.
  stub->status = 503;
  stub->body = R"({"code":"unavailable"})";
  EXPECT_TRUE(ServesBundles(Context::Background(), *client, "qor:org:1", sum));
}

}  // namespace
}  // namespace qo::orgtrustclient
