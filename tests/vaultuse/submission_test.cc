#include "vaultuse/submission.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/hex.h"
#include "quellora/vaultuse/v1/create_outcome.pb.h"
#include "quellora/vaultuse/v1/delete_outcome.pb.h"
#include "quellora/vaultuse/v1/release_outcome.pb.h"
#include "quellora/vaultuse/v1/release.pb.h"
#include "quellora/vaultuse/v1/typed_create_connected_app.pb.h"
#include "quellora/vaultuse/v1/typed_create_signing_key.pb.h"
#include "quellora/vaultuse/v1/typed_create_ssh_principal.pb.h"
#include "quellora/vaultuse/v1/typed_create_wif_authority.pb.h"
#include "quellora/vaultuse/v1/typed_sign_in_connected_app.pb.h"
#include "vaultuse/typed.h"

namespace qo::vaultuse {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

std::string Path(std::string_view name) {
  return std::string(kServicePath) + std::string(name);
}

std::string Unhex(std::string hex) {
  std::erase(hex, ' ');
  return *HexDecode(hex);
}

TEST(Submittable, TheFortyEightProcedures) {
  const std::set<std::string> use = {
      "Release", "ReleaseSecret", "MintTOTPCode", "SignBitcoin", "SignEthereum",
      "SignSolana", "SignOpenPGP", "DecryptOpenPGP", "SignRaw", "SignRawMulti",
      "SignNitroEIF", "SignChromeExtension", "SignSAML2Response",
      "SignInConnectedApp", "MintSSHCert", "MintSSHPrincipalCert",
      "AssertWebAuthn", "MintJWT", "SignX509Cert"};
  const std::set<std::string> write = {
      "Create", "Delete", "CreateSecret", "CreateTOTP", "CreateBitcoinWallet",
      "CreateEthereumWallet", "CreateSolanaWallet", "CreateOpenPGPKey",
      "AddOpenPGPSubkey", "SetOpenPGPExpiry", "AddOpenPGPUID",
      "RevokeOpenPGPUID", "SetOpenPGPPrimaryUID", "RevokeOpenPGPSubkey",
      "CreateSigningKey", "CreateNitroEIFSigner", "CreateChromeExtensionSigner",
      "CreateSAML2IDP", "CreateSAML2SP", "CreateConnectedApp", "CreateSSHCA",
      "CreateSSHAuthority", "CreateSSHPrincipal", "CreatePasskey",
      "CreateWIFAuthority", "CreateX509CA", "CreateX509PendingCA",
      "CreateX509SubCA", "AdoptX509Certificate"};
  ASSERT_EQ(use.size(), 19u);
  ASSERT_EQ(write.size(), 29u);
  std::set<std::string> got_use, got_write;
  for (const auto& [path, procedure] : SubmittableProcedures()) {
    ASSERT_EQ(path, Path(procedure.method->name()));
    (procedure.kind == OptionsKind::kUse ? got_use : got_write)
        .insert(procedure.method->name());
    // Every procedure runs some function of its own.
    auto prototype = google::protobuf::MessageFactory::generated_factory()
                         ->GetPrototype(OptionsField(procedure.method->input_type())
                                            ->containing_type());
    std::unique_ptr<google::protobuf::Message> base(prototype->New());
    if (procedure.method->name() != "Create" &&
        procedure.method->name() != "Release" &&
        procedure.method->name() != "CreateSSHPrincipal") {
      EXPECT_FALSE(FunctionsOf(procedure.method, *base).empty()) << path;
    }
  }
  EXPECT_EQ(got_use, use);
  EXPECT_EQ(got_write, write);
}

TEST(PrepareSubmission, RefusalsInTheirOrder) {
  struct Case {
    std::string procedure;
    std::string request;  // hex
    std::string function;
    std::string message;  // the whole message, or its start when ending in …
  };
  const std::string preset =
      "the daemon sets the options, and a person's request carries no envelope";
  const Case cases[] = {
      {"SubmitBatch", "", "", "the daemon does not submit " + Path("SubmitBatch")},
      {"LeasePasskey", "", "", "the daemon does not submit " + Path("LeasePasskey")},
      {"PollTicket", "", "", "the daemon does not submit " + Path("PollTicket")},
      {"CreateClusterIssuance", "", "",
       "the daemon does not submit " + Path("CreateClusterIssuance")},
      {"UpdateClusterIssuance", "", "",
       "the daemon does not submit " + Path("UpdateClusterIssuance")},
      {"RedeemAccessLink", "", "", "the daemon does not submit " + Path("RedeemAccessLink")},
      {"ListExecutorOptions", "", "",
       "the daemon does not submit " + Path("ListExecutorOptions")},
      {"WatchTicket", "", "", "the daemon does not submit " + Path("WatchTicket")},
      // The procedure is checked before the bytes.
      {"Cancel", "ff", "", "the daemon does not submit " + Path("Cancel")},
      {"SignRaw", "0a00", "quellora.rawsign/sign", preset},
      {"SignRaw", "12024a00", "quellora.rawsign/sign", preset},
      {"Delete", "12021a00", "", preset},
      {"SignRaw", "ff", "quellora.rawsign/sign", "decoding the request: …"},
      {"Release", "12051a03612f62", "c/d", "the request runs \"a/b\", not \"c/d\""},
      // The envelope is checked before the function.
      {"Release", "0a0012051a03612f62", "c/d", preset},
  };
  for (const Case& c : cases) {
    std::string path = c.procedure.starts_with("/") ? c.procedure : Path(c.procedure);
    auto prepared = PrepareSubmission(path, Unhex(c.request), c.function);
    ASSERT_FALSE(prepared) << c.procedure << " " << c.request;
    EXPECT_EQ(CodeOf(prepared.error()), Code::kInvalidArgument);
    const std::string& got = prepared.error().RpcMessage();
    if (c.message.ends_with("…")) {
      std::string start = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(got.substr(0, start.size()), start) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.procedure << " " << c.request;
    }
  }
  auto misspelt = PrepareSubmission("/x", "", "");
  EXPECT_EQ(misspelt.error().RpcMessage(), "the daemon does not submit /x");
}

TEST(PrepareSubmission, WhatItGives) {
  // SignRaw {base {vault_id "v", key_id "k", data 01 02}}.
  auto sign = PrepareSubmission(Path("SignRaw"), Unhex("120a 0a0176 12016b 22020102"),
                                "quellora.rawsign/sign");
  ASSERT_TRUE(sign) << sign.error().Text();
  EXPECT_EQ(sign->method->name(), "SignRaw");
  EXPECT_EQ(sign->kind, OptionsKind::kUse);
  EXPECT_EQ(sign->function, "quellora.rawsign/sign");
  EXPECT_EQ(sign->vault_id, "v");
  EXPECT_EQ(sign->options->message_type()->full_name(),
            "quellora.vaultuse.v1.UseOptions");

  // The generic release runs its own function, also when none is submitted.
  auto release = PrepareSubmission(Path("Release"), Unhex("12051a03612f62"), "");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->function, "a/b");

  // Delete runs "delete", whatever was named.
  auto del = PrepareSubmission(Path("Delete"), Unhex("12030a0176"), "quellora.x/y");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->function, "delete");
  EXPECT_EQ(del->kind, OptionsKind::kWrite);

  // A request without a base gets an empty one.
  auto bare = PrepareSubmission(Path("SignRaw"), "", "quellora.rawsign/sign");
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->base, nullptr);
  EXPECT_EQ(bare->vault_id, "");
}

TEST(SetOptions, TheWireFormOfTheOptions) {
  auto del = PrepareSubmission(Path("Delete"), Unhex("1206 0a0176 120173"), "");
  ASSERT_TRUE(del);
  vuv1::WriteOptions write;
  write.set_justification("why");
  ASSERT_TRUE(SetOptions(*del, write));
  EXPECT_EQ(HexEncode(del->request->SerializeAsString()),
            "120d0a01761201731a051a03776879");

  auto secret = PrepareSubmission(Path("ReleaseSecret"), Unhex("1206 0a0176 120173"),
                                  "quellora.identity/release");
  ASSERT_TRUE(secret);
  vuv1::UseOptions use;
  use.set_justification("why");
  ASSERT_TRUE(SetOptions(*secret, use));
  EXPECT_EQ(HexEncode(secret->request->SerializeAsString()),
            "120d0a0176120173220522037768" "79");

  // Empty options are still present.
  auto empty = PrepareSubmission(Path("Delete"), "", "");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(SetOptions(*empty, vuv1::WriteOptions()));
  EXPECT_EQ(HexEncode(empty->request->SerializeAsString()), "12021a00");

  // A block of the other kind would land in the wrong fields: refused.
  auto wrong = SetOptions(*empty, use);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("setting the options: "));
}

TEST(OutcomeOf, ResultTicketOrNeither) {
  vuv1::ReleaseOutcome release;
  release.mutable_result()->set_clear_value("x");
  auto answer = OutcomeOf(static_cast<const google::protobuf::Message&>(release));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(std::holds_alternative<vuv1::TicketOutcome>(*answer));
  EXPECT_EQ(std::get<vuv1::TicketOutcome>(*answer).release_result().clear_value(), "x");
  EXPECT_TRUE(std::holds_alternative<vuv1::TicketOutcome>(*OutcomeOf(release)));

  vuv1::CreateOutcome create;
  create.mutable_result()->set_secret_id("s");
  answer = OutcomeOf(static_cast<const google::protobuf::Message&>(create));
  EXPECT_EQ(std::get<vuv1::TicketOutcome>(*answer).create_result().secret_id(), "s");
  vuv1::DeleteOutcome del;
  del.mutable_result();
  answer = OutcomeOf(static_cast<const google::protobuf::Message&>(del));
  EXPECT_TRUE(std::get<vuv1::TicketOutcome>(*answer).has_delete_result());

  vuv1::CreateOutcome ticket;
  ticket.mutable_ticket()->set_ticket_id("\x01\xff");
  ticket.mutable_ticket()->set_flow_id("f");
  answer = OutcomeOf(static_cast<const google::protobuf::Message&>(ticket));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<vuv1::Ticket>(*answer).flow_id(), "f");

  const std::string neither = "the server answered with neither a result nor a ticket";
  vuv1::ReleaseOutcome empty_id;
  empty_id.mutable_ticket();
  EXPECT_EQ(OutcomeOf(empty_id).error().Text(), neither);
  EXPECT_EQ(OutcomeOf(vuv1::ReleaseOutcome()).error().Text(), neither);
  vuv1::ReleaseResponse response;
  EXPECT_EQ(OutcomeOfResponse(response).error().Text(), neither);
  response.mutable_outcome()->mutable_result();
  EXPECT_TRUE(OutcomeOfResponse(response));

  vuv1::ReleaseOutcome long_id;
  long_id.mutable_ticket()->set_ticket_id(std::string(115, 'x'));
  EXPECT_EQ(OutcomeOf(long_id).error().Text(),
            "the server answered with a ticket id of 115 bytes, more than qo "
            "can keep (114)");
  long_id.mutable_ticket()->set_ticket_id(std::string(114, 'x'));
  EXPECT_TRUE(OutcomeOf(long_id));
}

TEST(Typed, EngineRequests) {
  vuv1::UseOptions options;
  options.set_justification("why");
  auto secret = ReleaseSecret("v", "s", options);
  EXPECT_EQ(HexEncode(secret.SerializeAsString()),
            "120d0a0176120173220522037768" "79");
  EXPECT_EQ(secret.base().revision(), 0u);

  ::quellora::enclaveservices::connectedapp::v1::SignInAppInput input;
  input.mutable_oidc();
  auto signin = SignInConnectedApp("v", "a", input, options);
  EXPECT_TRUE(signin.base().issuer_id().empty());
  EXPECT_TRUE(signin.base().input().has_oidc());
  EXPECT_EQ(signin.base().options().justification(), "why");

  auto decoded = DecodeSignInInput(input.SerializeAsString());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->has_oidc());
  auto bad = DecodeSignInInput("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), Code::kInvalidArgument);
  EXPECT_TRUE(bad.error().RpcMessage().starts_with("decoding the sign-in input: "));

  Time now(std::chrono::seconds(1700000000));
  auto window = PrincipalCertWindow(now, std::chrono::hours(8));
  auto mint = MintSSHPrincipalCert("v", "p", "ecdsa-sha2-nistp256 AAAA", *window, "");
  EXPECT_EQ(mint.base().input().valid_after().seconds(), 1700000000 - 60);
  EXPECT_EQ(mint.base().input().valid_before().seconds(), 1700000000 - 60 + 8 * 3600);
  EXPECT_EQ(mint.base().input().public_key(), "ecdsa-sha2-nistp256 AAAA");
  EXPECT_TRUE(mint.base().has_options());
  EXPECT_FALSE(mint.base().options().has_envelope_recipient());
}

}  // namespace
}  // namespace qo::vaultuse
