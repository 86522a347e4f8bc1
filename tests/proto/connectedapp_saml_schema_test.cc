// Wire forms of connected apps, SAML metadata, identity-provider and
// service-provider records, known SAML service providers, the SAML enclave
// service, workload-identity authorities and passkeys.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/json_object_value.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/saml2_audience.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"
#include "quellora/enclaveservices/saml2/v3/create_service_provider.pb.h"
#include "quellora/enclaveservices/saml2/v3/saml2_service.pb.h"
#include "quellora/enclaveservices/saml2/v3/sign_response.pb.h"
#include "quellora/enclaveservices/webauthn/v2/create_authenticator.pb.h"
#include "quellora/enclaveservices/webauthn/v2/sign_assertion.pb.h"
#include "quellora/enclaveservices/webauthn/v2/webauthn_service.pb.h"
#include "quellora/enclaveservices/wif/v2/authority_state.pb.h"
#include "quellora/enclaveservices/wif/v2/mint_jwt.pb.h"
#include "quellora/enclaveservices/wif/v2/wif_service.pb.h"
#include "quellora/oasis/saml/v2/contact_person.pb.h"
#include "quellora/oasis/saml/v2/extension.pb.h"
#include "quellora/oasis/saml/v2/metadata.pb.h"
#include "quellora/saml2/v2/idp_state.pb.h"
#include "quellora/saml2/v2/providers/v1/aws.pb.h"
#include "quellora/saml2/v2/providers/v1/known_provider.pb.h"
#include "quellora/saml2/v2/service_provider.pb.h"
#include "quellora/saml2/v3/providers/v1/known_provider.pb.h"
#include "quellora/saml2/v3/service_provider.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace ca = quellora::enclaveservices::connectedapp::v1;
namespace esaml = quellora::enclaveservices::saml2::v3;
namespace wa = quellora::enclaveservices::webauthn::v2;
namespace wif = quellora::enclaveservices::wif::v2;
namespace oasis = quellora::oasis::saml::v2;
namespace s2 = quellora::saml2::v2;
namespace s2p = quellora::saml2::v2::providers::v1;
namespace s3 = quellora::saml2::v3;
namespace s3p = quellora::saml2::v3::providers::v1;

const char kCa[] = "quellora/enclaveservices/connectedapp/v1/";
const char kOasis[] = "quellora/oasis/saml/v2/";

TEST(ConnectedAppSamlSchema, CountsPerPackage) {
  struct Case {
    std::string package;
    Counts counts;
    bool plain;  // no options anywhere
  } cases[] = {
      // 26 messages and the enums KeyType and ContactType, one per file.
      {"quellora.oasis.saml.v2", {28, 26, 2, 0}, true},
      // AssertionInfo.Attribute is nested.
      {"quellora.saml2.v3", {6, 7, 0, 0}, true},
      {"quellora.saml2.v3.providers.v1", {18, 18, 0, 0}, true},
      // 23 files of fields and values (two enums, three nested messages of
      // JsonObjectValue) and 22 of apps and sign-in.
      {"quellora.enclaveservices.connectedapp.v1", {45, 46, 2, 0}, true},
      {"quellora.enclaveservices.saml2.v3", {4, 7, 0, 0}, true},
      // The map entry of MintJWTParams counts as a nested message (and
      // carries the map_entry option).
      {"quellora.enclaveservices.wif.v2", {5, 7, 1, 0}, false},
      {"quellora.saml2.v2", {6, 31, 2, 0}, true},
      {"quellora.saml2.v2.providers.v1", {18, 18, 0, 0}, false},
      {"quellora.enclaveservices.webauthn.v2", {6, 8, 0, 0}, false},
  };
  int files = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(CountPackage(c.package), c.counts) << c.package;
    if (c.plain) ExpectPlainProto3(c.package);
    files += c.counts.files;
  }
  EXPECT_EQ(files, 136);

  // One top-level message or enum per file in these packages.
  for (std::string package :
       {"quellora.oasis.saml.v2", "quellora.enclaveservices.connectedapp.v1",
        "quellora.saml2.v3.providers.v1", "quellora.saml2.v2.providers.v1"}) {
    for (const std::string& name : FilesOf(package)) {
      const pb::FileDescriptor* file =
          qo::proto::Pool()->FindFileByName(name);
      EXPECT_EQ(file->message_type_count() + file->enum_type_count(), 1)
          << name;
    }
  }
}

TEST(ConnectedAppSamlSchema, ImportsInOrder) {
  const std::string c = kCa;
  const std::string o = kOasis;
  const std::string md = o + "metadata.proto";
  const std::string tr = "quellora/teamresource/v1/";
  const std::string dur = "google/protobuf/duration.proto";
  const std::string ts = "google/protobuf/timestamp.proto";
  std::vector<std::string> providers;
  for (std::string p :
       {"aws", "cloudflare", "event_brite", "gcp", "google_workspace",
        "google_workspace_legacy", "ibm_cloud", "iru", "microsoft_entra_id",
        "okta", "oracle_cloud", "pager_duty", "pitch_book", "rapid7", "stripe",
        "veeam", "workday"}) {
    providers.push_back(p + std::string(".proto"));
  }
  auto under = [](const std::string& dir, std::vector<std::string> names) {
    for (std::string& n : names) n = dir + n;
    return names;
  };
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  } cases[] = {
      {c + "field.proto",
       {c + "duration_field.proto", c + "json_object_field.proto",
        c + "string_field.proto", c + "string_list_field.proto"}},
      {c + "string_field.proto",
       {c + "derived.proto", c + "derived_text.proto",
        c + "requester_source.proto", c + "string_modifiable.proto",
        c + "string_value.proto"}},
      {c + "json_object_value.proto", {"google/protobuf/struct.proto"}},
      {c + "oidc_lifetime.proto",
       {"google/protobuf/empty.proto", c + "field_ref.proto"}},
      {c + "saml2_binding.proto", {md}},
      {c + "saml2_create_app.proto", {c + "saml2_layout.proto", md}},
      {c + "sign_in_app_input.proto",
       {c + "field_value.proto", c + "oidc_sign_in.proto",
        c + "saml2_sign_in.proto"}},
      {o + "entity_descriptor.proto",
       {dur, ts, o + "additional_metadata_location.proto",
        o + "affiliation_descriptor.proto",
        o + "attribute_authority_descriptor.proto",
        o + "authn_authority_descriptor.proto", o + "contact_person.proto",
        o + "extensions.proto", o + "idp_sso_descriptor.proto",
        o + "organization.proto", o + "pdp_descriptor.proto",
        o + "sp_sso_descriptor.proto"}},
      {o + "role_descriptor_type.proto",
       {dur, ts, o + "contact_person.proto", o + "extensions.proto",
        o + "key_descriptor.proto", o + "organization.proto"}},
      {md, {o + "entity_descriptor.proto"}},
      {"quellora/saml2/v3/service_provider.proto",
       {md, "quellora/saml2/v3/providers/v1/known_provider.proto",
        tr + "base_resource_attributes.proto"}},
      {"quellora/saml2/v3/idp_state_and_key.proto",
       {"quellora/keys/v1/threshold_key.proto",
        "quellora/saml2/v3/idp_state.proto", tr + "team_signature.proto"}},
      {"quellora/saml2/v3/assertion_info.proto",
       {"quellora/time/v1/time.proto"}},
      {"quellora/saml2/v3/providers/v1/known_provider.proto",
       under("quellora/saml2/v3/providers/v1/", providers)},
      {"quellora/saml2/v2/providers/v1/known_provider.proto",
       under("quellora/saml2/v2/providers/v1/", providers)},
      {"quellora/saml2/v2/metadata.proto", {dur, ts}},
      {"quellora/saml2/v2/service_provider.proto",
       {"quellora/saml2/v2/metadata.proto",
        "quellora/saml2/v2/providers/v1/known_provider.proto",
        tr + "base_resource_attributes.proto"}},
      {"quellora/enclaveservices/saml2/v3/create_service_provider.proto",
       {md, "quellora/saml2/v3/providers/v1/known_provider.proto"}},
      {"quellora/enclaveservices/saml2/v3/saml2_service.proto",
       under("quellora/enclaveservices/saml2/v3/",
             {"create_identity_provider.proto",
              "create_service_provider.proto", "sign_response.proto"})},
      {"quellora/enclaveservices/wif/v2/authority_state.proto",
       {ts, "quellora/enclaveservices/wif/v2/free_form_mint.proto",
        "quellora/keys/v1/serialized_key.proto"}},
      {"quellora/enclaveservices/wif/v2/mint_jwt.proto",
       {"google/protobuf/struct.proto", ts}},
      {"quellora/enclaveservices/webauthn/v2/lease_passkey_params.proto",
       {"quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.proto",
        "quellora/time/v1/time.proto"}},
      {"quellora/enclaveservices/webauthn/v2/lease_passkey_result.proto",
       {"quellora/enclaveservices/webauthn/v2/passkey_lease_policy.proto",
        "quellora/hybridkeyset/v1/ies_ciphertext.proto"}},
  };
  for (const Case& k : cases) EXPECT_EQ(Imports(k.file), k.imports) << k.file;
}

TEST(ConnectedAppSamlSchema, ShapesThatMatter) {
  const std::string c = "quellora.enclaveservices.connectedapp.v1.";
  const std::string kp3 = "quellora.saml2.v3.providers.v1.KnownProvider";
  const std::string kp2 = "quellora.saml2.v2.providers.v1.KnownProvider";
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      // The app oneof comes ahead of template.
      {c + "ConnectedAppParams",
       c + "SAML2App saml2=1 oneof app; " + c + "OIDCApp oidc=2 oneof app; " +
           "string template=3; repeated " + c + "Field fields=4; " +
           "string title=5"},
      {c + "Field",
       "string name=1; " + c + "StringField string_field=2 oneof type; " + c +
           "StringListField string_list_field=3 oneof type; " + c +
           "DurationField duration_field=4 oneof type; " + c +
           "JsonObjectField json_object_field=5 oneof type; string label=6"},
      {c + "StringModifiable",
       c + "StringValue default_value=1; " + c +
           "StringChoices choices=2 oneof constraint; " + c +
           "StringAffix affix=3 oneof constraint"},
      {c + "StringListModifiable",
       c + "StringListValue default_value=1; " + c + "StringChoices choices=2"},
      {c + "JsonObjectValue.Value",
       "string string_value=1 oneof kind; int64 integer_value=2 oneof kind; "
       "bool boolean_value=3 oneof kind; google.protobuf.NullValue "
       "null_value=4 oneof kind; " +
           c + "JsonObjectValue object_value=5 oneof kind; " + c +
           "JsonObjectValue.List list_value=6 oneof kind"},
      {c + "SignInAppInput",
       "repeated " + c + "FieldValue values=1; " + c +
           "SAML2SignIn saml2=2 oneof protocol; " + c +
           "OIDCSignIn oidc=3 oneof protocol"},
      {c + "OIDCSignIn", ""},
      {"quellora.saml2.v3.IdPState",
       "bytes x509_certificate=1; string provider_id=2; string sso_url=3; "
       "string sso_url_post=5; uint64 serial=6; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=9"},
      {"quellora.saml2.v3.SAML2ServiceProvider",
       "uint64 idp_serial=3; string idp_coord_id_hint=4; "
       "quellora.oasis.saml.v2.Metadata metadata=5; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=10; " +
           kp3 + " known_provider=200"},
      {"quellora.saml2.v2.SAML2ServiceProvider",
       "uint64 idp_serial=3; string idp_coord_id_hint=4; "
       "quellora.saml2.v2.Metadata metadata=5; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=10; " +
           kp2 + " known_provider=200; reserved 1 2 6 7 8 9 100-116"},
      {"quellora.saml2.v3.providers.v1.AWS",
       "string saml_provider_arn=2; repeated string allowed_role_arns=4"},
      {"quellora.saml2.v2.providers.v1.AWS",
       "string saml_provider_arn=2; string default_role_arn=3; repeated "
       "string allowed_role_arns=4; reserved 1"},
      {"quellora.oasis.saml.v2.Metadata",
       "quellora.oasis.saml.v2.EntityDescriptor entity_descriptor=1 oneof "
       "content"},
      {"quellora.enclaveservices.saml2.v3.IdPParams",
       "bytes x509_certificate=1; string provider_id=2; string sso_url=3; "
       "string sso_url_post=4; uint64 idp_serial=5"},
      {"quellora.enclaveservices.wif.v2.MintJWTParams",
       "string subject=1; repeated string audience=2; "
       "google.protobuf.Timestamp expiry=3; google.protobuf.Timestamp "
       "issued_at=4; google.protobuf.Timestamp not_before=5; repeated "
       "quellora.enclaveservices.wif.v2.MintJWTParams.AdditionalClaimsEntry "
       "additional_claims=6; bytes key_id=7"},
  };
  for (const Case& k : cases) EXPECT_EQ(Shape(k.name), k.shape) << k.name;

  const pb::Descriptor* json = FindMessage(c + "JsonObjectValue");
  ASSERT_NE(json, nullptr);
  ASSERT_EQ(json->nested_type_count(), 3);
  EXPECT_EQ(json->nested_type(0)->name(), "Member");
  EXPECT_EQ(json->nested_type(1)->name(), "Value");
  EXPECT_EQ(json->nested_type(2)->name(), "List");
  EXPECT_TRUE(
      FindMessage("quellora.enclaveservices.wif.v2.MintJWTParams")
          ->FindFieldByName("additional_claims")
          ->is_map());
  EXPECT_NE(FindMessage("quellora.saml2.v3.AssertionInfo.Attribute"), nullptr);

  struct EnumCase {
    std::string name;
    std::string shape;
  } enums[] = {
      {c + "Derived",
       "DERIVED_UNSPECIFIED=0 DERIVED_PER_SIGN_IN_ID=1 "
       "DERIVED_AT_CREATION_ID=2"},
      {c + "Requester",
       "REQUESTER_UNSPECIFIED=0 REQUESTER_SESSION_NAME=1 REQUESTER_EMAIL=2"},
      {"quellora.enclaveservices.wif.v2.FreeFormMint",
       "FREE_FORM_MINT_UNSPECIFIED=0 FREE_FORM_MINT_ALLOWED=1 "
       "FREE_FORM_MINT_REFUSED=2"},
      {"quellora.oasis.saml.v2.KeyType",
       "KEY_TYPE_UNSPECIFIED=0 KEY_TYPE_SIGNING=1 KEY_TYPE_ENCRYPTION=2"},
      {"quellora.saml2.v2.ContactType",
       "CONTACT_TYPE_UNSPECIFIED=0 CONTACT_TYPE_TECHNICAL=1 "
       "CONTACT_TYPE_SUPPORT=2 CONTACT_TYPE_ADMINISTRATIVE=3 "
       "CONTACT_TYPE_BILLING=4 CONTACT_TYPE_OTHER=5"},
  };
  for (const EnumCase& k : enums) {
    EXPECT_EQ(EnumShape(k.name), k.shape) << k.name;
  }
  EXPECT_EQ(EnumShape("quellora.oasis.saml.v2.ContactType"),
            EnumShape("quellora.saml2.v2.ContactType"));
}

TEST(ConnectedAppSamlSchema, DeprecatedFieldsAndJsonNames) {
  struct Case {
    std::string message;
    std::string field;
    bool deprecated;
  } cases[] = {
      {"quellora.saml2.v2.providers.v1.AWS", "default_role_arn", true},
      {"quellora.saml2.v2.providers.v1.AWS", "allowed_role_arns", false},
      {"quellora.enclaveservices.webauthn.v2.LeasePasskeyParams",
       "device_recipient", true},
      {"quellora.enclaveservices.webauthn.v2.LeasePasskeyParams", "expires_at",
       false},
      {"quellora.enclaveservices.webauthn.v2.LeasePasskeyResult", "device_part",
       true},
      {"quellora.enclaveservices.webauthn.v2.LeasePasskeyResult", "server_part",
       false},
  };
  for (const Case& c : cases) {
    const pb::Descriptor* m = FindMessage(c.message);
    ASSERT_NE(m, nullptr) << c.message;
    const pb::FieldDescriptor* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->options().deprecated(), c.deprecated) << c.field;
  }

  struct JsonName {
    std::string message;
    std::string field;
    std::string json;
  } names[] = {
      {"quellora.enclaveservices.wif.v2.WorkloadIdentityAuthorityState",
       "jwks_uri", "jwksUri"},
      {"quellora.enclaveservices.connectedapp.v1.ExprPart", "duration_seconds",
       "durationSeconds"},
      {"quellora.enclaveservices.saml2.v3.IdPParams", "sso_url_post",
       "ssoUrlPost"},
      {"quellora.oasis.saml.v2.EntityDescriptor", "idp_sso_descriptor",
       "idpSsoDescriptor"},
      {"quellora.saml2.v3.AssertionInfo", "assertion_not_on_or_after_time",
       "assertionNotOnOrAfterTime"},
      {"quellora.enclaveservices.webauthn.v2.SignAssertionParams",
       "client_data_json", "clientDataJson"},
  };
  for (const JsonName& n : names) {
    EXPECT_EQ(FindMessage(n.message)->FindFieldByName(n.field)->json_name(),
              n.json);
  }
}

// Encodes with the generated classes, compares the bytes, and reads them back
// into the same bytes.
TEST(ConnectedAppSamlSchema, WireExamples) {
  struct Case {
    std::string what;
    std::function<pb::Message*()> build;
    std::string hex;
  };
  std::vector<Case> cases = {
      {"KnownProvider workday",
       [] {
         auto* m = new s3p::KnownProvider;
         m->mutable_workday();
         return m;
       },
       "8a 01 00"},
      {"KnownProvider none", [] { return new s3p::KnownProvider; }, ""},
      {"v3 SAML2ServiceProvider veeam",
       [] {
         auto* m = new s3::SAML2ServiceProvider;
         m->mutable_known_provider()->mutable_veeam();
         return m;
       },
       "c2 0c 03 82 01 00"},
      {"v2 SAML2ServiceProvider veeam",
       [] {
         auto* m = new s2::SAML2ServiceProvider;
         m->mutable_known_provider()->mutable_veeam();
         return m;
       },
       "c2 0c 03 82 01 00"},
      {"v2 KnownProvider veeam",
       [] {
         auto* m = new s2p::KnownProvider;
         m->mutable_veeam();
         return m;
       },
       "82 01 00"},
      {"SignInAppInput oidc",
       [] {
         auto* m = new ca::SignInAppInput;
         m->mutable_oidc();
         return m;
       },
       "1a 00"},
      {"SignInAppInput saml2",
       [] {
         auto* m = new ca::SignInAppInput;
         m->mutable_saml2()->set_acs("");
         return m;
       },
       "12 00"},
      {"SAML2Audience entity_id",
       [] {
         auto* m = new ca::SAML2Audience;
         m->mutable_entity_id();
         return m;
       },
       "0a 00"},
      {"JSON null",
       [] {
         auto* m = new ca::JsonObjectValue::Value;
         m->set_null_value(pb::NULL_VALUE);
         return m;
       },
       "20 00"},
      {"pub_key_cred_params",
       [] {
         auto* m = new wa::CreateAuthenticatorParams;
         m->add_pub_key_cred_params(-7);
         m->add_pub_key_cred_params(-257);
         return m;
       },
       "52 14 f9 ff ff ff ff ff ff ff ff 01 ff fd ff ff ff ff ff ff ff 01"},
      {"wif Request none", [] { return new wif::Request; }, ""},
      {"wif Request create_authority",
       [] {
         auto* m = new wif::Request;
         m->mutable_create_authority();
         return m;
       },
       "0a 00"},
      {"SPParams idp_serial 0",
       [] {
         auto* m = new esaml::SPParams;
         m->set_idp_serial(0);
         return m;
       },
       ""},
      {"SignResponseParams all false",
       [] {
         auto* m = new esaml::SignResponseParams;
         m->set_sign_response(false);
         m->set_sign_assertion(false);
         m->set_use_namespace_prefixes(false);
         return m;
       },
       ""},
      {"ConnectedAppParams template",
       [] {
         auto* m = new ca::ConnectedAppParams;
         m->set_template_("t");
         return m;
       },
       "1a 01 74"},
      {"Extension namespace",
       [] {
         auto* m = new oasis::Extension;
         m->set_namespace_("n");
         return m;
       },
       "0a 01 6e"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pb::Message> m(c.build());
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire)) << c.what;
    EXPECT_EQ(Hex(wire), c.hex) << c.what;
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(Unhex(c.hex))) << c.what;
    EXPECT_EQ(back->SerializeAsString(), wire) << c.what;
  }

  // Decoded cases stay set even when their message is empty.
  s3p::KnownProvider provider;
  ASSERT_TRUE(provider.ParseFromString(Unhex("8a 01 00")));
  EXPECT_EQ(provider.union_case(), s3p::KnownProvider::kWorkday);
  ca::SignInAppInput input;
  ASSERT_TRUE(input.ParseFromString(Unhex("1a 00")));
  EXPECT_EQ(input.protocol_case(), ca::SignInAppInput::kOidc);
  EXPECT_EQ(input.values_size(), 0);
  esaml::Request request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_EQ(request.union_case(), esaml::Request::UNION_NOT_SET);
}

TEST(ConnectedAppSamlSchema, OneofHoldsOneCase) {
  s3p::KnownProvider v3;
  v3.mutable_aws()->set_saml_provider_arn("arn");
  v3.mutable_veeam();
  EXPECT_EQ(v3.union_case(), s3p::KnownProvider::kVeeam);
  EXPECT_FALSE(v3.has_aws());

  wa::Request passkey;
  passkey.mutable_create_authenticator()->set_rp_id("x");
  passkey.mutable_lease_passkey();
  EXPECT_EQ(passkey.union_case(), wa::Request::kLeasePasskey);
  EXPECT_EQ(Hex(passkey.SerializeAsString()), "1a 00");

  // Both cases of a sign-in result encoded on the wire: the last one wins.
  ca::SignInAppResult result;
  ASSERT_TRUE(result.ParseFromString(Unhex("0a 00 12 02 0a 00")));
  EXPECT_EQ(result.result_case(), ca::SignInAppResult::kOidc);
}

TEST(ConnectedAppSamlSchema, UnknownNumbersAreKept) {
  struct Case {
    std::string what;
    std::function<pb::Message*()> make;
    std::string hex;
  } cases[] = {
      // Gaps that are not reserved, and a reserved number.
      {"IdPState field 4", [] { return new s2::IdPState; }, "22 01 78"},
      {"v2 AWS field 1", [] { return new s2p::AWS; }, "0a 01 78"},
      {"v2 service provider field 100",
       [] { return new s2::SAML2ServiceProvider; }, "a2 06 01 78"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<pb::Message> m(c.make());
    ASSERT_TRUE(m->ParseFromString(Unhex(c.hex))) << c.what;
    EXPECT_FALSE(m->GetReflection()->GetUnknownFields(*m).empty()) << c.what;
    EXPECT_EQ(Hex(m->SerializeAsString()), c.hex) << c.what;
  }

  // Open enums keep numbers they do not declare.
  wif::WorkloadIdentityAuthorityState state;
  ASSERT_TRUE(state.ParseFromString(Unhex("40 03")));
  EXPECT_EQ(static_cast<int>(state.free_form_mint()), 3);
  EXPECT_EQ(Hex(state.SerializeAsString()), "40 03");
  oasis::ContactPerson contact;
  ASSERT_TRUE(contact.ParseFromString(Unhex("08 06")));
  EXPECT_EQ(static_cast<int>(contact.contact_type()), 6);
}

TEST(ConnectedAppSamlSchema, JsonForms) {
  // A field reads alike under its JSON name and its declared name.
  struct Pair {
    std::function<pb::Message*()> make;
    std::string camel;
    std::string declared;
  } pairs[] = {
      {[] { return new wa::SignAssertionParams; },
       R"({"clientDataJson": "{}", "userHandle": "AQI="})",
       R"({"client_data_json": "{}", "user_handle": "AQI="})"},
      {[] { return new s3p::KnownProvider; },
       R"({"googleWorkspaceLegacy": {"domainName": "example.com"}})",
       R"({"google_workspace_legacy": {"domain_name": "example.com"}})"},
      {[] { return new oasis::Metadata; },
       R"({"entityDescriptor": {"spSsoDescriptor": [{"base": {}}]}})",
       R"({"entity_descriptor": {"sp_sso_descriptor": [{"base": {}}]}})"},
  };
  for (const Pair& p : pairs) {
    std::unique_ptr<pb::Message> a(p.make()), b(p.make());
    ASSERT_TRUE(pb::util::JsonStringToMessage(p.camel, a.get()).ok())
        << p.camel;
    ASSERT_TRUE(pb::util::JsonStringToMessage(p.declared, b.get()).ok())
        << p.declared;
    EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString()) << p.camel;
  }

  wa::SignAssertionParams assertion;
  ASSERT_TRUE(
      pb::util::JsonStringToMessage(R"({"userHandle": "AQI="})", &assertion)
          .ok());
  EXPECT_EQ(assertion.user_handle(), std::string("\x01\x02"));

  s2p::KnownProvider veeam;
  veeam.mutable_veeam();
  EXPECT_EQ(Json(veeam), R"({"veeam":{}})");

  oasis::ContactPerson contact;
  contact.set_contact_type(oasis::CONTACT_TYPE_TECHNICAL);
  EXPECT_EQ(Json(contact), R"({"contactType":"CONTACT_TYPE_TECHNICAL"})");

  // A null claim is kept as an entry whose value is set to null.
  wif::MintJWTParams mint;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"additionalClaims": {"x": null}})", &mint)
                  .ok());
  ASSERT_EQ(mint.additional_claims().count("x"), 1u);
  EXPECT_EQ(mint.additional_claims().at("x").kind_case(),
            pb::Value::kNullValue);
}

}  // namespace
