// The vault use rules against the local fake of the service: the pace of a
// poll loop, the errors that end a ticket, the opening of the results the
// fake seals with its own crypto, and a submission as it reaches the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "engine/release.h"
#include "fakeservice/support/shared_fake.h"
#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"
#include "recipient/recipient.h"
#include "svc/vaultuse.h"
#include "tickets/poll.h"
#include "tickets/state.h"
#include "vaultuse/submission.h"

namespace qo::vaultuse {
namespace {

using Json = nlohmann::json;
namespace vuv1 = ::quellora::vaultuse::v1;

constexpr std::string_view kPollPath =
    "/quellora.vaultuse.v1.VaultUseService/PollTicket";

class VaultUseRulesFakeTest : public qo::testing::SharedFakeTest {
 public:
  void SetUp() override {
    // These calls carry no session: the fake's bearer check stays off.
    ResetFake(/*check_bearer=*/false);
    auto sender = http::Client::New({.ca_file = fake_->ca_file()});
    ASSERT_TRUE(sender) << sender.error().Text();
    client_.emplace(svc::NewVaultUseServiceClient(*sender, fake_->url()));
  }

  // A waiting ticket of a release of "v"/"s".
  std::string NewTicket() {
    Script("ReleaseSecret", {{"script", "ticket"}});
    vuv1::ReleaseSecretRequest request;
    request.mutable_base()->set_vault_id("v");
    request.mutable_base()->set_secret_id("s");
    auto answer = client_->ReleaseSecret(Context(), request);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? answer->outcome().ticket().ticket_id() : "";
  }

  // A release of "v"/"s" whose result names `keys` (or nothing) as its
  // recipient.
  Result<vuv1::ReleaseResult> Release(const recipient::Keys* keys) {
    vuv1::ReleaseSecretRequest request;
    request.mutable_base()->set_vault_id("v");
    request.mutable_base()->set_secret_id("s");
    if (keys != nullptr) {
      *request.mutable_base()
           ->mutable_options()
           ->mutable_envelope_recipient()
           ->mutable_public_keyset() = keys->public_set;
    }
    QO_ASSIGN_OR_RETURN(vuv1::ReleaseSecretResponse answer,
                        client_->ReleaseSecret(Context(), request));
    return answer.outcome().result();
  }

  std::optional<svc::VaultUseServiceClient> client_;
};

std::string B64(std::string_view bytes) { return Base64Encode(bytes); }

recipient::Sealed SealedOf(const recipient::Keys& keys) {
  return {std::string_view(reinterpret_cast<const char*>(keys.private_set.data()),
                           keys.private_set.size()),
          keys.id};
}

std::string Text(const crypto::SecureBytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A follower's loop for 5 s: each poll asks to be held, and the next goes
// at NextPollAt. However fast the server answers, the loop sends at most
// one poll a second; a server that holds each poll is polled again at once.
TEST_F(VaultUseRulesFakeTest, APollLoopNeverRunsFasterThanOnceASecond) {
  struct Case {
    int hold_ms;
    int max_polls;
    bool pauses;  // whether the loop waits before the next poll
  };
  for (const Case& c : {Case{0, 6, true}, Case{2000, 3, false}}) {
    SCOPED_TRACE(c.hold_ms);
    fake_->Control("POST", "/reset");
    fake_->Control("POST", "/auth", {{"check", false}});
    fake_->Control("POST", "/poll", {{"hold_ms", c.hold_ms}});
    const std::string ticket = NewTicket();
    ASSERT_FALSE(ticket.empty());

    const Clock& clock = Clock::Real();
    const Time end = clock.Now() + std::chrono::seconds(5);
    int polls = 0, pauses = 0;
    while (clock.Now() < end) {
      const Time sent = clock.Now();
      auto answer = client_->PollTicket(
          Context(), tickets::PollRequest("v", ticket, /*no_block=*/false));
      ++polls;
      ASSERT_TRUE(answer) << answer.error().Text();
      ASSERT_FALSE(answer->has_outcome());
      const Time next = tickets::NextPollAt(sent, /*answered_without_outcome=*/true);
      const Time now = clock.Now();
      if (next > now) {
        ++pauses;
        ASSERT_TRUE(clock.Sleep(Context(), next - now));
      }
    }
    EXPECT_LE(polls, c.max_polls);
    EXPECT_GE(polls, 2);
    EXPECT_EQ(fake_->Calls(std::string(kPollPath)).size(),
              static_cast<size_t>(polls));
    if (c.pauses) {
      EXPECT_EQ(pauses, polls);
    } else {
      EXPECT_EQ(pauses, 0);
    }
  }
}

// The errors of a poll: only the server's own refusal of the ticket ends
// it; a bare HTTP answer with the same meaning is retried.
TEST_F(VaultUseRulesFakeTest, OnlyTheServersOwnRefusalEndsATicket) {
  struct Case {
    std::string name;
    Json fault;
    std::optional<std::string> ends_with;  // none: retried
  };
  const std::vector<Case> cases = {
      {"not_found with a message",
       {{"code", "not_found"}, {"message", "gone"}},
       "the server no longer serves this ticket: gone"},
      {"not_found without one",
       {{"code", "not_found"}},
       "the server no longer serves this ticket"},
      {"permission_denied",
       {{"code", "permission_denied"}, {"message", "not yours"}},
       "the server no longer serves this ticket: not yours"},
      {"unavailable", {{"code", "unavailable"}, {"message", "later"}}, std::nullopt},
      {"bare 403",
       {{"status", 403}, {"body", "<html>forbidden</html>"}, {"content_type", "text/html"}},
       std::nullopt},
      {"bare 404", {{"status", 404}, {"body", "nothing here"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ticket = NewTicket();
    Json fault = c.fault;
    fault["path"] = kPollPath;
    fake_->Control("POST", "/fail", fault);
    auto answer = client_->PollTicket(
        Context(), tickets::PollRequest("v", ticket, /*no_block=*/true));
    ASSERT_FALSE(answer);
    std::optional<vuv1::TicketOutcome> ended = tickets::EndingOutcome(answer.error());
    if (!c.ends_with) {
      EXPECT_FALSE(ended) << ended->ShortDebugString();
      // The next poll reaches the ticket, which still waits.
      auto again = client_->PollTicket(
          Context(), tickets::PollRequest("v", ticket, /*no_block=*/true));
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_FALSE(again->has_outcome());
      continue;
    }
    ASSERT_TRUE(ended) << answer.error().Text();
    const tickets::State state = tickets::StateOf(&*ended);
    EXPECT_EQ(state.state, tickets::kFailed);
    EXPECT_EQ(state.reason, *c.ends_with);
  }
}

// The released secret, sealed by the fake to a fresh recipient set, opens
// and decodes to the scripted value; each way of sealing it wrongly is
// refused before anything is handed on.
TEST_F(VaultUseRulesFakeTest, ASealedReleaseOpensOnlyAsItWasAskedFor) {
  ::quellora::enclaveservices::threshold::v2::ReleaseResult release;
  release.set_value("the scripted secret");
  Script("ReleaseSecret", {{"script", "result"},
                           {"result", {{"clearValue", B64(release.SerializeAsString())}}}});
  auto keys = recipient::New();
  ASSERT_TRUE(keys) << keys.error().Text();
  const recipient::Sealed mine = SealedOf(*keys);

  auto sealed = Release(&*keys);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  ASSERT_TRUE(sealed->has_envelope());
  EXPECT_EQ(sealed->encryption_key_id(), keys->id);
  auto opened = recipient::OpenResult(&*sealed, &mine);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto secret = engine::DecodeReleasedSecret(Text(*opened));
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, "the scripted secret");

  // A sealed result that names no key set still opens.
  vuv1::ReleaseResult unnamed = *sealed;
  unnamed.clear_encryption_key_id();
  auto opened_unnamed = recipient::OpenResult(&unnamed, &mine);
  ASSERT_TRUE(opened_unnamed) << opened_unnamed.error().Text();
  EXPECT_EQ(Text(*opened_unnamed), Text(*opened));

  struct MisSeal {
    std::string mode;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  for (const MisSeal& m : std::vector<MisSeal>{
           {"other-key-id", "the result is sealed to another keyset", false},
           {"clear", "the result is not sealed, and qo asked for a sealed one", false},
           {"other-keyset", "opening the result: ", true},
       }) {
    SCOPED_TRACE(m.mode);
    fake_->Control("POST", "/mis-seal", {{"mode", m.mode}});
    auto wrong = Release(&*keys);
    ASSERT_TRUE(wrong) << wrong.error().Text();
    auto refused = recipient::OpenResult(&*wrong, &mine);
    ASSERT_FALSE(refused);
    if (m.prefix) {
      EXPECT_TRUE(refused.error().Text().starts_with(m.error)) << refused.error().Text();
    } else {
      EXPECT_EQ(refused.error().Text(), m.error);
    }
  }

  // Without keys: a sealed result is refused, a clear one gives its bytes,
  // and one without a value is no success.
  auto refused = recipient::OpenResult(&*sealed, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the result is sealed, and qo asked for one in the clear");
  auto clear = Release(nullptr);
  ASSERT_TRUE(clear) << clear.error().Text();
  auto clear_bytes = recipient::OpenResult(&*clear, nullptr);
  ASSERT_TRUE(clear_bytes) << clear_bytes.error().Text();
  EXPECT_EQ(Text(*clear_bytes), release.SerializeAsString());
  Script("ReleaseSecret", {{"script", "result"}, {"result", Json::object()}});
  auto empty = Release(nullptr);
  ASSERT_TRUE(empty) << empty.error().Text();
  auto nothing = recipient::OpenResult(&*empty, nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Text(), "the server released no value");
}

// A submission prepared and given its options as the daemon does reaches
// the service as exactly the request the command built plus the options.
TEST_F(VaultUseRulesFakeTest, APreparedSubmissionReachesTheWireWithItsOptions) {
  vuv1::SignRawRequest request;
  request.mutable_base()->set_vault_id("v");
  request.mutable_base()->set_key_id("k");
  request.mutable_base()->set_data(std::string("\x01\x02", 2));
  auto prepared = PrepareSubmission(
      std::string(kServicePath) + "SignRaw", request.SerializeAsString(),
      "quellora.rawsign/sign");
  ASSERT_TRUE(prepared) << prepared.error().Text();
  vuv1::UseOptions options;
  options.set_justification("why");
  ASSERT_TRUE(SetOptions(*prepared, options));

  Script("SignRaw", {{"script", "result"}, {"result", {{"clearValue", B64("sig")}}}});
  auto answer = client_->CallBytes(Context(), "SignRaw",
                                   prepared->request->SerializeAsString());
  ASSERT_TRUE(answer) << answer.error().Text();
  vuv1::SignRawResponse response;
  ASSERT_TRUE(response.ParseFromString(*answer));
  auto outcome = OutcomeOf(response.outcome());
  ASSERT_TRUE(outcome) << outcome.error().Text();
  ASSERT_TRUE(std::holds_alternative<vuv1::TicketOutcome>(*outcome));
  EXPECT_EQ(std::get<vuv1::TicketOutcome>(*outcome).release_result().clear_value(),
            "sig");

  const Json calls = fake_->Calls(std::string(kServicePath) + "SignRaw");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"],
            Json::parse(R"({"base":{"vaultId":"v","keyId":"k","data":"AQI=",)"
                        R"("options":{"justification":"why"}}})"));
}

}  // namespace
}  // namespace qo::vaultuse
