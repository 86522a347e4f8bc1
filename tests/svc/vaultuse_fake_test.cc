// The vault use service client against the local fake of the service: the
// paths and headers on the wire, long polls, the ticket stream, the errors
// of the service and of bare HTTP answers, and the sealed results the fake
// makes with its own crypto, opened here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "crypto/sha3.h"
#include "fakeservice/support/shared_fake.h"
#include "keys/ies/ies.h"
#include "quellora/vaultuse/v1/create.pb.h"
#include "quellora/vaultuse/v1/release.pb.h"
#include "rpc/error.h"
#include "svc/vaultuse.h"

namespace qo::svc {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr std::string_view kService = "/quellora.vaultuse.v1.VaultUseService/";

class VaultUseFakeTest : public qo::testing::SharedFakeTest {
 public:
  // These tests call the fake's procedures directly, with no sign-in, so
  // they turn its bearer-and-proof check off after each reset (a reset
  // turns it on again).
  static void Reset() { ResetFake(/*check_bearer=*/false); }
  void SetUp() override {
    Reset();
    auto sender = http::Client::New({.ca_file = fake_->ca_file()});
    ASSERT_TRUE(sender) << sender.error().Text();
    sender_ = *sender;
  }

  VaultUseServiceClient Client(const std::string& suffix = "") const {
    return NewVaultUseServiceClient(sender_, fake_->url() + suffix);
  }
  static Json CallsOf(std::string_view method) {
    return fake_->Calls(std::string(kService) + std::string(method));
  }
  static Json EndTicket(const std::string& ticket_id, const std::string& action,
                        const Json& body = Json::object()) {
    const std::string name = Base64Encode(ticket_id, Base64Alphabet::kUrl,
                                          /*padding=*/false);
    return fake_->Control("POST", "/tickets/" + name + "/" + action, body);
  }

  // A ticket made by the fake for a release of "v"/"s".
  std::string NewTicket() const {
    Script("ReleaseSecret", {{"script", "ticket"}});
    vaultuse::ReleaseSecretRequest request;
    request.mutable_base()->set_vault_id("v");
    request.mutable_base()->set_secret_id("s");
    auto answer = Client().ReleaseSecret(Context(), request);
    EXPECT_TRUE(answer) << answer.error().Text();
    if (!answer) return "";
    EXPECT_EQ(answer->outcome().ticket().ticket_id().size(), 16u);
    return answer->outcome().ticket().ticket_id();
  }
  static vaultuse::PollTicketRequest Poll(const std::string& ticket_id,
                                          bool no_block) {
    vaultuse::PollTicketRequest request;
    request.mutable_base()->set_vault_id("v");
    request.mutable_base()->set_ticket_id(ticket_id);
    request.set_no_block(no_block);
    return request;
  }

  std::shared_ptr<http::RequestSender> sender_;
};

std::string Bytes(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string B64(std::string_view bytes) { return Base64Encode(bytes); }

// Waits until the fake has logged `n` calls of `method`.
void AwaitCalls(std::string_view method, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (VaultUseFakeTest::CallsOf(method).size() >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the fake never saw " << n << " calls of " << method;
}

TEST_F(VaultUseFakeTest, APollIsOneProtoPostAtTheProcedurePath) {
  for (const std::string suffix : {"/", "//"}) {
    SCOPED_TRACE(suffix);
    Reset();
    const std::string ticket = NewTicket();
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
    const vaultuse::PollTicketRequest request = Poll(ticket, true);
    auto answer = Client(suffix).PollTicket(ctx, request);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_FALSE(answer->has_outcome());

    const Json calls = CallsOf("PollTicket");
    ASSERT_EQ(calls.size(), 1u);
    const Json& call = calls[0];
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(call["path"], std::string(kService) + "PollTicket");
    EXPECT_EQ(call["headers"]["content-type"],
              Json::array({"application/proto"}));
    EXPECT_EQ(call["headers"]["connect-protocol-version"], Json::array({"1"}));
    const std::string timeout = call["headers"]["connect-timeout-ms"][0];
    EXPECT_GT(std::stoll(timeout), 0);
    EXPECT_LE(std::stoll(timeout), 30000);
    EXPECT_EQ(call["request_b64"], B64(request.SerializeAsString()));
    EXPECT_EQ(call["request"],
              Json({{"base", {{"vaultId", "v"}, {"ticketId", B64(ticket)}}},
                    {"noBlock", true}}));
  }
}

TEST_F(VaultUseFakeTest, ALongPollIsHeldUntilTheTicketEnds) {
  const std::string ticket = NewTicket();
  // Held for the fake's hold (made short here) while the ticket waits: no
  // outcome.
  fake_->Control("POST", "/poll", {{"hold_ms", 200}});
  auto waiting = Client().PollTicket(Context(), Poll(ticket, false));
  ASSERT_TRUE(waiting) << waiting.error().Text();
  EXPECT_FALSE(waiting->has_outcome());

  // Held as long as it takes: the approval ends the poll with the outcome.
  fake_->Control("POST", "/poll", {{"hold_ms", 60000}});
  Result<vaultuse::PollTicketResponse> held = Fail(Error::New("not run"));
  std::thread poll(
      [&] { held = Client().PollTicket(Context(), Poll(ticket, false)); });
  AwaitCalls("PollTicket", 2);
  EndTicket(ticket, "approve", {{"result", {{"clearValue", B64("hello")}}}});
  poll.join();
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(held->has_outcome());
  EXPECT_EQ(held->outcome().release_result().clear_value(), "hello");

  // Once ended, every poll answers at once with the same outcome.
  auto again = Client().PollTicket(Context(), Poll(ticket, true));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->outcome().SerializeAsString(),
            held->outcome().SerializeAsString());
}

TEST_F(VaultUseFakeTest, EveryEndOfATicketReadsAsItsStatus) {
  struct Case {
    std::string action;
    Json body;
    std::function<bool(const vaultuse::TicketOutcome&)> check;
  };
  const std::vector<Case> cases = {
      {"deny",
       {{"reason", "no"}},
       [](const auto& o) { return o.status().denied().reason() == "no"; }},
      {"deny", Json::object(),
       [](const auto& o) {
         return o.status().has_denied() && o.status().denied().reason().empty();
       }},
      {"expire", Json::object(),
       [](const auto& o) { return o.status().has_expired(); }},
      {"release-expire", Json::object(),
       [](const auto& o) { return o.status().has_release_expired(); }},
      {"fail",
       {{"reason", "broke"}},
       [](const auto& o) { return o.status().failed().reason() == "broke"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string ticket = NewTicket();
    EndTicket(ticket, c.action, c.body);
    auto answer = Client().PollTicket(Context(), Poll(ticket, false));
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_TRUE(answer->has_outcome());
    EXPECT_TRUE(c.check(answer->outcome()))
        << answer->outcome().ShortDebugString();
    // An ended ticket ends once.
    EXPECT_THROW(EndTicket(ticket, "expire"), std::runtime_error);
  }

  // A forgotten ticket is gone.
  const std::string ticket = NewTicket();
  EndTicket(ticket, "forget");
  auto gone = Client().PollTicket(Context(), Poll(ticket, true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), Code::kNotFound);
  EXPECT_TRUE(rpc::FromServer(gone.error()));
}

TEST_F(VaultUseFakeTest, CancelEndsOnlyAPendingTicket) {
  vaultuse::CancelRequest request;
  request.mutable_base()->set_vault_id("v");
  request.mutable_base()->set_ticket_id(std::string("\x01\xff", 2));
  request.mutable_base()->set_reason("the requester stopped waiting: ctrl-c");
  auto unknown = Client().Cancel(Context(), request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(CodeOf(unknown.error()), Code::kNotFound);
  EXPECT_TRUE(rpc::FromServer(unknown.error()));

  const std::string pending = NewTicket();
  request.mutable_base()->set_ticket_id(pending);
  auto cancelled = Client().Cancel(Context(), request);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->ByteSizeLong(), 0u);
  auto poll = Client().PollTicket(Context(), Poll(pending, true));
  ASSERT_TRUE(poll) << poll.error().Text();
  EXPECT_TRUE(poll->outcome().status().cancelled().has_cancelled_at());
  EXPECT_EQ(CallsOf("Cancel").back()["reason"],
            "the requester stopped waiting: ctrl-c");

  // An ended ticket stays as it ended.
  const std::string ended = NewTicket();
  EndTicket(ended, "expire");
  request.mutable_base()->set_ticket_id(ended);
  ASSERT_TRUE(Client().Cancel(Context(), request));
  poll = Client().PollTicket(Context(), Poll(ended, true));
  ASSERT_TRUE(poll) << poll.error().Text();
  EXPECT_TRUE(poll->outcome().status().has_expired());
}

TEST_F(VaultUseFakeTest, ScriptedErrorsComeBackWithTheirOrigin) {
  vaultuse::ReleaseSecretRequest request;
  request.mutable_base()->set_vault_id("v");

  Script("ReleaseSecret", {{"script", "error"},
                           {"code", "failed_precondition"},
                           {"message", "the vault is locked"}});
  auto refused = Client().ReleaseSecret(Context(), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kFailedPrecondition);
  EXPECT_EQ(FindRpc(refused.error())->RpcMessage(), "the vault is locked");
  EXPECT_TRUE(rpc::FromServer(refused.error()));

  // A bare HTTP answer, not a Connect error: its code comes from the status.
  Script("ReleaseSecret", {{"script", "http"},
                           {"status", 403},
                           {"body", "<html>no</html>"},
                           {"content_type", "text/html"}});
  auto bare = Client().ReleaseSecret(Context(), request);
  ASSERT_FALSE(bare);
  EXPECT_EQ(CodeOf(bare.error()), Code::kPermissionDenied);
  EXPECT_FALSE(rpc::FromServer(bare.error()));

  // The outcome with neither a result nor a ticket id.
  Script("ReleaseSecret", {{"script", "neither"}});
  auto neither = Client().ReleaseSecret(Context(), request);
  ASSERT_TRUE(neither) << neither.error().Text();
  EXPECT_TRUE(neither->outcome().has_ticket());
  EXPECT_TRUE(neither->outcome().ticket().ticket_id().empty());

  // A procedure without a script follows the seed: a request that names no
  // record of the vault finds none.
  auto none = Client().SignInConnectedApp(
      Context(), vaultuse::SignInConnectedAppRequest());
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), Code::kNotFound);
  EXPECT_THROW(Script("PollTicket", {{"script", "ticket"}}),
               std::runtime_error);
  EXPECT_THROW(Script("ReleaseSecret", {{"script", "maybe"}}),
               std::runtime_error);
}

TEST_F(VaultUseFakeTest, WatchingAnEndedTicketGivesOneMessageThenACleanEnd) {
  const std::string ticket = NewTicket();
  vaultuse::WatchTicketRequest request;
  request.mutable_base()->set_vault_id("v");
  request.mutable_base()->set_ticket_id(ticket);

  // Watched while it waits: the message comes when it ends (the fake's
  // answer starts with its first message, so the call starts first).
  std::thread approve([&] {
    AwaitCalls("WatchTicket", 1);
    EndTicket(ticket, "approve", {{"result", {{"clearValue", B64("v1")}}}});
  });
  Result<rpc::Stream<vaultuse::WatchTicketResponse>> early =
      Client().WatchTicket(Context(), request);
  approve.join();
  ASSERT_TRUE(early) << early.error().Text();
  ASSERT_TRUE(early->Receive()) << (early->Err() ? early->Err()->Text() : "");
  EXPECT_EQ(early->Msg().outcome().release_result().clear_value(), "v1");
  EXPECT_FALSE(early->Receive());
  EXPECT_FALSE(early->Err()) << early->Err()->Text();

  // Watched after it ended: the message at once.
  auto late = Client().WatchTicket(Context(), request);
  ASSERT_TRUE(late) << late.error().Text();
  int messages = 0;
  while (late->Receive()) ++messages;
  EXPECT_EQ(messages, 1);
  EXPECT_FALSE(late->Err()) << late->Err()->Text();
  const Json calls = CallsOf("WatchTicket");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["headers"]["content-type"],
            Json::array({"application/connect+proto"}));
}

// A one-use [X448, ML-KEM-1024] key set, its id and its openers.
struct Recipient {
  hybridies::ExchangeKeyset keys;
  std::string id;  // SHA3-512 of the public set's hybrid_key_set
  Result<std::string> Open(
      const hybridies::hksv1::IesCiphertext& sealed) const {
    QO_ASSIGN_OR_RETURN(
        hybridies::ExchangeThunks thunks,
        hybridies::ExchangeReceiverFunctionsFromPrivateHybridKeyset(
            keys.private_half));
    QO_ASSIGN_OR_RETURN(
        crypto::SecureBytes plain,
        hybridies::Decrypt(thunks, sealed, {}, hybridies::DefaultMultiDigest));
    return std::string(plain.begin(), plain.end());
  }
};

Recipient NewRecipient() {
  auto keys = hybridies::GenerateGenericInMemoryExchangeKeyset();
  EXPECT_TRUE(keys) << keys.error().Text();
  const std::string& set = keys->public_half.hybrid_key_set();
  return {std::move(*keys),
          Bytes(crypto::Sha3_512(std::span(
              reinterpret_cast<const uint8_t*>(set.data()), set.size())))};
}

TEST_F(VaultUseFakeTest, AReleaseIsSealedToTheKeySetTheRequestNames) {
  const Recipient recipient = NewRecipient();
  auto release = [&](bool as_device) {
    vaultuse::ReleaseSecretRequest request;
    request.mutable_base()->set_vault_id("v");
    request.mutable_base()->set_secret_id("s");
    auto* named =
        request.mutable_base()->mutable_options()->mutable_envelope_recipient();
    if (as_device) {
      *named->mutable_recipient_device()->mutable_recipient_hkswdk() =
          recipient.keys.public_half;
    } else {
      *named->mutable_public_keyset() = recipient.keys.public_half;
    }
    return Client().ReleaseSecret(Context(), request);
  };
  Script("ReleaseSecret", {{"script", "result"},
                           {"result", {{"clearValue", B64("the secret")}}}});
  {
    auto answer = release(false);
    ASSERT_TRUE(answer) << answer.error().Text();
    const vaultuse::ReleaseResult& result = answer->outcome().result();
    ASSERT_TRUE(result.has_envelope());
    EXPECT_EQ(result.encryption_key_id(), recipient.id);
    auto opened = recipient.Open(result.envelope());
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, "the secret");
  }
  // A recipient device that no identity signed is refused.
  auto unsigned_device = release(true);
  ASSERT_FALSE(unsigned_device);
  EXPECT_EQ(CodeOf(unsigned_device.error()), Code::kPermissionDenied);
  EXPECT_THAT(unsigned_device.error().Text(),
              HasSubstr("the recipient device's signature does not verify"));

  // The mis-seals, each for the next sealed result only.
  fake_->Control("POST", "/mis-seal", {{"mode", "other-key-id"}});
  auto other_id = release(false);
  ASSERT_TRUE(other_id) << other_id.error().Text();
  EXPECT_EQ(other_id->outcome().result().encryption_key_id().size(), 64u);
  EXPECT_NE(other_id->outcome().result().encryption_key_id(), recipient.id);
  EXPECT_TRUE(recipient.Open(other_id->outcome().result().envelope()));

  fake_->Control("POST", "/mis-seal", {{"mode", "other-keyset"}});
  auto other_set = release(false);
  ASSERT_TRUE(other_set) << other_set.error().Text();
  EXPECT_TRUE(other_set->outcome().result().encryption_key_id().empty());
  EXPECT_FALSE(recipient.Open(other_set->outcome().result().envelope()));

  fake_->Control("POST", "/mis-seal", {{"mode", "clear"}});
  auto clear = release(false);
  ASSERT_TRUE(clear) << clear.error().Text();
  EXPECT_EQ(clear->outcome().result().clear_value(), "the secret");

  auto sealed_again = release(false);
  ASSERT_TRUE(sealed_again) << sealed_again.error().Text();
  EXPECT_EQ(sealed_again->outcome().result().encryption_key_id(), recipient.id);

  // Without a key set the value comes in the clear.
  vaultuse::ReleaseSecretRequest bare;
  bare.mutable_base()->set_vault_id("v");
  auto in_clear = Client().ReleaseSecret(Context(), bare);
  ASSERT_TRUE(in_clear) << in_clear.error().Text();
  EXPECT_EQ(in_clear->outcome().result().clear_value(), "the secret");
  EXPECT_TRUE(in_clear->outcome().result().encryption_key_id().empty());
}

TEST_F(VaultUseFakeTest, AnApprovedTicketSealsToTheRecipientOfItsRequest) {
  const Recipient recipient = NewRecipient();
  Script("SignInConnectedApp", {{"script", "ticket"}});
  vaultuse::SignInConnectedAppRequest request;
  request.mutable_base()->set_vault_id("v");
  request.mutable_base()->set_app_id("app");
  *request.mutable_base()
       ->mutable_options()
       ->mutable_envelope_recipient()
       ->mutable_public_keyset() = recipient.keys.public_half;
  auto answer = Client().SignInConnectedApp(Context(), request);
  ASSERT_TRUE(answer) << answer.error().Text();
  const vaultuse::Ticket& ticket = answer->outcome().ticket();
  EXPECT_EQ(ticket.flow_id(), "flow-1");
  EXPECT_EQ(CallsOf("SignInConnectedApp")[0]["ticket"],
            Base64Encode(ticket.ticket_id(), Base64Alphabet::kUrl, false));

  EndTicket(ticket.ticket_id(), "approve",
            {{"result", {{"clearValue", B64("signed in")}}}});
  auto poll = Client().PollTicket(Context(), Poll(ticket.ticket_id(), true));
  ASSERT_TRUE(poll) << poll.error().Text();
  const vaultuse::ReleaseResult& result = poll->outcome().release_result();
  EXPECT_EQ(result.encryption_key_id(), recipient.id);
  auto opened = recipient.Open(result.envelope());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "signed in");
}

TEST_F(VaultUseFakeTest, EachOutcomeKindEndsItsTicketWithItsResult) {
  struct Case {
    std::string procedure;
    Json result;
    vaultuse::TicketOutcome::OutcomeCase member;
  };
  for (const Case& c : std::vector<Case>{
           {"Create",
            {{"secretId", "r1"}, {"revision", 3}},
            vaultuse::TicketOutcome::kCreateResult},
           {"Delete",
            {{"secretId", "r2"}},
            vaultuse::TicketOutcome::kDeleteResult},
           {"SubmitBatch", Json::object(),
            vaultuse::TicketOutcome::kBatchResult},
       }) {
    SCOPED_TRACE(c.procedure);
    Script(c.procedure, {{"script", "ticket"}});
    auto answer = Client().CallBytes(Context(), c.procedure,
                                     std::string("\x12\x03\x0a\x01\x76", 5));
    ASSERT_TRUE(answer) << answer.error().Text();
    // Every outcome answer holds its outcome in field 1, the ticket in 2.
    vaultuse::ReleaseResponse as_release;
    ASSERT_TRUE(as_release.ParseFromString(*answer));
    const std::string ticket = as_release.outcome().ticket().ticket_id();
    ASSERT_EQ(ticket.size(), 16u);
    EndTicket(ticket, "approve", {{"result", c.result}});
    auto poll = Client().PollTicket(Context(), Poll(ticket, true));
    ASSERT_TRUE(poll) << poll.error().Text();
    EXPECT_EQ(poll->outcome().outcome_case(), c.member);
    EXPECT_EQ(CallsOf(c.procedure)[0]["request"],
              Json({{"base", {{"vaultId", "v"}}}}));
  }
  Script("Create", {{"script", "result"},
                    {"result", {{"secretId", "r9"}, {"revision", 0}}}});
  auto created = Client().CallBytes(Context(), "Create", "");
  ASSERT_TRUE(created) << created.error().Text();
  vaultuse::CreateResponse response;
  ASSERT_TRUE(response.ParseFromString(*created));
  EXPECT_EQ(response.outcome().result().secret_id(), "r9");
  EXPECT_THROW(Script("Create",
                      {{"script", "result"}, {"result", {{"noSuchField", 1}}}}),
               std::runtime_error);
}

}  // namespace
}  // namespace qo::svc
