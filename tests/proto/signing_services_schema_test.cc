// Signing services schema: SSH certificate minting, signing options, raw and
// managed signing, OpenPGP keys, X.509 authorities and CRX3 packages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/crx3/v1/crx3.pb.h"
#include "quellora/enclaveservices/crx3/v1/crx3_service.pb.h"
#include "quellora/enclaveservices/managedsigning/v1/managedsigning_service.pb.h"
#include "quellora/enclaveservices/openpgp/v1/openpgp_service.pb.h"
#include "quellora/enclaveservices/rawsign/v1/rawsign_service.pb.h"
#include "quellora/enclaveservices/ssh/v2/mint_principal_cert_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/ssh_service.pb.h"
#include "quellora/enclaveservices/x509/v1/x509_service.pb.h"
#include "quellora/signing/v1/signer_options.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace crx = quellora::crx3::v1;
namespace escrx = quellora::enclaveservices::crx3::v1;
namespace ms = quellora::enclaveservices::managedsigning::v1;
namespace pgp = quellora::enclaveservices::openpgp::v1;
namespace raw = quellora::enclaveservices::rawsign::v1;
namespace ssh = quellora::enclaveservices::ssh::v2;
namespace x509 = quellora::enclaveservices::x509::v1;

TEST(SigningServicesSchema, CountsPerPackage) {
  struct Case {
    std::string package;
    Counts counts;  // files, messages, enums, services
  } cases[] = {
      {"quellora.signing.v1", {6, 5, 1, 0}},
      {"quellora.rawsign.v1", {3, 1, 2, 0}},
      {"quellora.enclaveservices.rawsign.v1", {4, 9, 0, 0}},
      {"quellora.enclaveservices.managedsigning.v1", {8, 17, 1, 0}},
      {"quellora.openpgp.v1", {2, 0, 2, 0}},
      {"quellora.enclaveservices.openpgp.v1", {5, 14, 0, 0}},
      {"quellora.x509.v1", {6, 3, 3, 0}},
      {"quellora.enclaveservices.x509.v1", {6, 9, 0, 0}},
      {"quellora.crx3.v1", {1, 3, 0, 0}},
      {"quellora.enclaveservices.crx3.v1", {3, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountPackage(c.package), c.counts) << c.package;
    ExpectPlainProto3(c.package);
  }

  // The minting files share their package with the SSH authority files; they
  // hold five messages (and the two map entries of MintCertificateParams).
  const pb::DescriptorPool* pool = ::qo::proto::Pool();
  int messages = 0;
  for (const char* name : {"mint_certificate", "mint_principal_cert_input",
                           "mint_principal_cert_params", "ssh_service"}) {
    const pb::FileDescriptor* file = pool->FindFileByName(
        std::string("quellora/enclaveservices/ssh/v2/") + name + ".proto");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    messages += file->message_type_count();
  }
  EXPECT_EQ(messages, 5);
}

TEST(SigningServicesSchema, Imports) {
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string time = "quellora/time/v1/time.proto";
  const std::string spec = "quellora/keys/v1/spec.proto";
  const std::string sk = "quellora/keys/v1/serialized_key.proto";
  const std::string bra = "quellora/teamresource/v1/base_resource_attributes.proto";
  const std::string hks =
      "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.proto";
  const std::string sg = "quellora/signing/v1/";
  const std::string es = "quellora/enclaveservices/";
  const std::string sshd = es + "ssh/v2/";
  const std::string rs = es + "rawsign/v1/";
  const std::string msd = es + "managedsigning/v1/";
  const std::string op = es + "openpgp/v1/";
  const std::string x5 = "quellora/x509/v1/";
  const std::string ex = es + "x509/v1/";
  const std::string cx = es + "crx3/v1/";
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  } cases[] = {
      {sshd + "mint_certificate.proto", {ts}},
      {sshd + "mint_principal_cert_input.proto", {ts, time}},
      {sshd + "mint_principal_cert_params.proto",
       {sshd + "mint_principal_cert_input.proto",
        sshd + "requester_value.proto"}},
      {sshd + "ssh_service.proto",
       {sshd + "create_ca.proto", sshd + "mint_certificate.proto"}},
      {sg + "hash.proto", {}},
      {sg + "eddsa_options.proto", {}},
      {sg + "mldsa_options.proto", {}},
      {sg + "rsa_options.proto", {"quellora/keys/v1/rsa.proto"}},
      {sg + "slhdsa_options.proto", {}},
      {sg + "signer_options.proto",
       {sg + "eddsa_options.proto", sg + "mldsa_options.proto",
        sg + "rsa_options.proto", sg + "slhdsa_options.proto"}},
      {"quellora/rawsign/v1/payload_format.proto", {}},
      {"quellora/rawsign/v1/signing_key_algorithm.proto", {}},
      {"quellora/rawsign/v1/sign_message_multi_op.proto",
       {sg + "hash.proto", sg + "signer_options.proto"}},
      {rs + "create_key.proto", {ts, spec}},
      {rs + "sign.proto",
       {"quellora/rawsign/v1/payload_format.proto", sg + "hash.proto",
        sg + "signer_options.proto"}},
      {rs + "sign_multi.proto",
       {sk, "quellora/rawsign/v1/sign_message_multi_op.proto"}},
      {rs + "rawsign_service.proto",
       {rs + "create_key.proto", rs + "sign.proto", rs + "sign_multi.proto"}},
      {msd + "authenticated_signing_keys.proto",
       {"quellora/teamresource/v1/team_signature.proto"}},
      {msd + "signing_keys_state.proto",
       {sk, "quellora/keys/v1/threshold_key.proto", bra}},
      {msd + "create_signing_keys.proto",
       {msd + "authenticated_signing_keys.proto", spec, bra}},
      {msd + "prepare_key_import.proto", {hks}},
      {msd + "import_key.proto",
       {"quellora/hybridkeyset/v1/ies_ciphertext.proto", spec}},
      {msd + "import_signing_keys.proto",
       {msd + "authenticated_signing_keys.proto", msd + "import_key.proto",
        bra}},
      {msd + "sign.proto",
       {msd + "authenticated_signing_keys.proto", hks,
        "quellora/hybridkeyset/v1/signature.proto", sk, spec}},
      {msd + "managedsigning_service.proto",
       {msd + "create_signing_keys.proto", msd + "import_signing_keys.proto",
        msd + "prepare_key_import.proto", msd + "sign.proto"}},
      {"quellora/openpgp/v1/primary_algorithm.proto", {}},
      {"quellora/openpgp/v1/subkey_algorithm.proto", {}},
      {op + "create_key.proto",
       {"quellora/openpgp/v1/primary_algorithm.proto",
        "quellora/openpgp/v1/subkey_algorithm.proto"}},
      {op + "decrypt.proto", {}},
      {op + "edit.proto", {"quellora/openpgp/v1/subkey_algorithm.proto"}},
      {op + "sign.proto", {}},
      {op + "openpgp_service.proto",
       {op + "create_key.proto", op + "decrypt.proto", op + "edit.proto",
        op + "sign.proto"}},
      {x5 + "ca_key_algorithm.proto", {}},
      {x5 + "ext_key_usage.proto", {}},
      {x5 + "general_name.proto", {}},
      {x5 + "key_usage.proto", {}},
      {x5 + "name_constraints.proto", {}},
      {x5 + "name_params.proto", {}},
      {ex + "adopt_certificate.proto", {}},
      {ex + "create_ca.proto",
       {ts, x5 + "name_constraints.proto", x5 + "name_params.proto"}},
      {ex + "create_pending_ca.proto", {x5 + "name_params.proto"}},
      {ex + "create_sub_ca.proto",
       {ts, x5 + "name_constraints.proto", x5 + "name_params.proto"}},
      {ex + "sign_certificate.proto",
       {ts, time, x5 + "ext_key_usage.proto", x5 + "general_name.proto",
        x5 + "key_usage.proto"}},
      {ex + "x509_service.proto",
       {ex + "adopt_certificate.proto", ex + "create_ca.proto",
        ex + "create_pending_ca.proto", ex + "create_sub_ca.proto",
        ex + "sign_certificate.proto"}},
      {"quellora/crx3/v1/crx3.proto", {}},
      {cx + "create_signer.proto", {spec}},
      {cx + "sign.proto", {}},
      {cx + "crx3_service.proto",
       {cx + "create_signer.proto", cx + "sign.proto"}},
  };
  EXPECT_EQ(std::size(cases), 48u);
  for (const Case& c : cases) {
    EXPECT_EQ(Imports(c.file), c.imports) << c.file;
  }
}

TEST(SigningServicesSchema, Enums) {
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      {"quellora.signing.v1.Hash",
       "HASH_UNSPECIFIED=0 HASH_MD4=1 HASH_MD5=2 HASH_SHA1=3 HASH_SHA224=4 "
       "HASH_SHA256=5 HASH_SHA384=6 HASH_SHA512=7 HASH_MD5SHA1=8 "
       "HASH_RIPEMD160=9 HASH_SHA3_224=10 HASH_SHA3_256=11 HASH_SHA3_384=12 "
       "HASH_SHA3_512=13 HASH_SHA512_224=14 HASH_SHA512_256=15 "
       "HASH_BLAKE2S_256=16 HASH_BLAKE2B_256=17 HASH_BLAKE2B_384=18 "
       "HASH_BLAKE2B_512=19"},
      {"quellora.rawsign.v1.PayloadFormat",
       "PAYLOAD_FORMAT_UNSPECIFIED=0 PAYLOAD_FORMAT_RAW=1 "
       "PAYLOAD_FORMAT_COSE_SIG_STRUCTURE=2 PAYLOAD_FORMAT_AWS_NITRO_TBS=3"},
      {"quellora.rawsign.v1.SigningKeyAlgorithm",
       "SIGNING_KEY_ALGORITHM_UNSPECIFIED=0 SIGNING_KEY_ALGORITHM_ED25519=1 "
       "SIGNING_KEY_ALGORITHM_ECDSA_P256=2 SIGNING_KEY_ALGORITHM_RSA_4096=3 "
       "SIGNING_KEY_ALGORITHM_ED448=4 SIGNING_KEY_ALGORITHM_ECDSA_P384=5 "
       "SIGNING_KEY_ALGORITHM_ECDSA_P521=6 SIGNING_KEY_ALGORITHM_RSA_2048=7 "
       "SIGNING_KEY_ALGORITHM_RSA_3072=8 SIGNING_KEY_ALGORITHM_MLDSA_44=9 "
       "SIGNING_KEY_ALGORITHM_MLDSA_65=10 SIGNING_KEY_ALGORITHM_MLDSA_87=11 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_128S=12 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_128S=13 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_128F=14 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_128F=15 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_192S=16 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_192S=17 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_192F=18 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_192F=19 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_256S=20 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256S=21 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_256F=22 "
       "SIGNING_KEY_ALGORITHM_SLHDSA_SHAKE_256F=23"},
      {"quellora.enclaveservices.managedsigning.v1.SignMode",
       "SIGN_MODE_UNSPECIFIED=0 SIGN_MODE_INDEPENDENT=1 SIGN_MODE_HYBRID=2"},
      {"quellora.openpgp.v1.PrimaryAlgorithm",
       "PRIMARY_ALGORITHM_UNSPECIFIED=0 PRIMARY_ALGORITHM_ED25519=1 "
       "PRIMARY_ALGORITHM_ECDSA_P256=2 PRIMARY_ALGORITHM_ECDSA_P384=3 "
       "PRIMARY_ALGORITHM_ECDSA_P521=4 PRIMARY_ALGORITHM_RSA_2048=5 "
       "PRIMARY_ALGORITHM_RSA_3072=6 PRIMARY_ALGORITHM_RSA_4096=7"},
      {"quellora.openpgp.v1.SubkeyAlgorithm",
       "SUBKEY_ALGORITHM_UNSPECIFIED=0 SUBKEY_ALGORITHM_NONE=1 "
       "SUBKEY_ALGORITHM_CV25519=2 SUBKEY_ALGORITHM_ECDH_P256=3 "
       "SUBKEY_ALGORITHM_ECDH_P384=4 SUBKEY_ALGORITHM_ECDH_P521=5 "
       "SUBKEY_ALGORITHM_RSA_2048=6 SUBKEY_ALGORITHM_RSA_3072=7 "
       "SUBKEY_ALGORITHM_RSA_4096=8 SUBKEY_ALGORITHM_MLKEM768_X25519=9"},
      {"quellora.x509.v1.CAKeyAlgorithm",
       "CA_KEY_ALGORITHM_UNSPECIFIED=0 CA_KEY_ALGORITHM_ECDSA_P256=1 "
       "CA_KEY_ALGORITHM_ECDSA_P384=2 CA_KEY_ALGORITHM_RSA_4096=3"},
      {"quellora.x509.v1.KeyUsage",
       "KEY_USAGE_UNSPECIFIED=0 KEY_USAGE_DIGITAL_SIGNATURE=1 "
       "KEY_USAGE_CONTENT_COMMITMENT=2 KEY_USAGE_KEY_ENCIPHERMENT=3 "
       "KEY_USAGE_DATA_ENCIPHERMENT=4 KEY_USAGE_KEY_AGREEMENT=5 "
       "KEY_USAGE_CERT_SIGN=6 KEY_USAGE_CRL_SIGN=7 KEY_USAGE_ENCIPHER_ONLY=8 "
       "KEY_USAGE_DECIPHER_ONLY=9"},
      {"quellora.x509.v1.ExtKeyUsage",
       "EXT_KEY_USAGE_UNSPECIFIED=0 EXT_KEY_USAGE_ANY=1 "
       "EXT_KEY_USAGE_SERVER_AUTH=2 EXT_KEY_USAGE_CLIENT_AUTH=3 "
       "EXT_KEY_USAGE_CODE_SIGNING=4 EXT_KEY_USAGE_EMAIL_PROTECTION=5 "
       "EXT_KEY_USAGE_IPSEC_END_SYSTEM=6 EXT_KEY_USAGE_IPSEC_TUNNEL=7 "
       "EXT_KEY_USAGE_IPSEC_USER=8 EXT_KEY_USAGE_TIME_STAMPING=9 "
       "EXT_KEY_USAGE_OCSP_SIGNING=10 "
       "EXT_KEY_USAGE_MICROSOFT_SERVER_GATED_CRYPTO=11 "
       "EXT_KEY_USAGE_NETSCAPE_SERVER_GATED_CRYPTO=12 "
       "EXT_KEY_USAGE_MICROSOFT_COMMERCIAL_CODE_SIGNING=13 "
       "EXT_KEY_USAGE_MICROSOFT_KERNEL_CODE_SIGNING=14"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnumShape(c.name), c.shape) << c.name;
}

// Messages whose shape is more than plain consecutive fields: gaps in the
// numbering, oneofs, explicit presence, maps.
TEST(SigningServicesSchema, ShapesWithGapsOneofsAndPresence) {
  const std::string es = "quellora.enclaveservices.";
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      {es + "rawsign.v1.SigningKeyParams",
       "repeated quellora.enclaveservices.rawsign.v1.SigningKeyEntry keys=3; "
       "bytes signing_certificate_der=4"},
      {es + "openpgp.v1.OpenPGPKeyParams",
       "bytes primary_key_id=1; string user_id=3; uint32 creation_time=4; "
       "string transferable_public_key=5; "
       "quellora.openpgp.v1.PrimaryAlgorithm primary_algorithm=6; "
       "repeated quellora.enclaveservices.openpgp.v1.OpenPGPSubkey "
       "subkeys=10"},
      {"quellora.crx3.v1.CrxFileHeader",
       "repeated quellora.crx3.v1.AsymmetricKeyProof sha256_with_rsa=2; "
       "repeated quellora.crx3.v1.AsymmetricKeyProof sha256_with_ecdsa=3; "
       "bytes verified_contents=4; bytes signed_header_data=10000"},
      {es + "x509.v1.CreateCAParams",
       "quellora.x509.v1.NameParams subject=1; "
       "google.protobuf.Timestamp not_before=2; "
       "google.protobuf.Timestamp not_after=3; "
       "optional int32 max_path_len=4; "
       "quellora.x509.v1.NameConstraints name_constraints=5"},
      {es + "x509.v1.CreatePendingCAParams",
       "quellora.x509.v1.NameParams subject=1; optional int32 max_path_len=2"},
      {es + "x509.v1.CreateSubCAParams",
       "quellora.x509.v1.NameParams subject=1; "
       "google.protobuf.Timestamp not_before=2; "
       "google.protobuf.Timestamp not_after=3; "
       "optional int32 max_path_len=4; bytes issuing_certificate_sha256=5; "
       "quellora.x509.v1.NameConstraints name_constraints=6"},
      {"quellora.x509.v1.GeneralName",
       "string dns_name=1 oneof name; string email=2 oneof name; "
       "string uri=3 oneof name; bytes ip_address=4 oneof name"},
      {"quellora.signing.v1.SignerOptions",
       "quellora.signing.v1.RSAOptions rsa=1 oneof options; "
       "quellora.signing.v1.EdDSAOptions eddsa=2 oneof options; "
       "quellora.signing.v1.MLDSAOptions mldsa=3 oneof options; "
       "quellora.signing.v1.SLHDSAOptions slhdsa=4 oneof options"},
      {"quellora.signing.v1.RSAOptions",
       "quellora.keys.v1.RSA.SignatureScheme scheme=1; "
       "int32 pss_salt_length=2"},
      {es + "managedsigning.v1.SignResult",
       "quellora.enclaveservices.managedsigning.v1.IndependentSignResult "
       "independent=1 oneof result; "
       "quellora.enclaveservices.managedsigning.v1.HybridSignResult "
       "hybrid=2 oneof result"},
      {es + "managedsigning.v1.PrepareKeyImportRequest", ""},
      {es + "crx3.v1.CreateSignerParams", ""},
      {es + "ssh.v2.MintCertificateParams",
       "string public_key=1; uint64 serial=2; bool is_user_certificate=3; "
       "string key_id=4; repeated string valid_principals=5; "
       "google.protobuf.Timestamp valid_after=6; "
       "google.protobuf.Timestamp valid_before=7; "
       "repeated "
       "quellora.enclaveservices.ssh.v2.MintCertificateParams."
       "CriticalOptionsEntry critical_options=8; "
       "repeated "
       "quellora.enclaveservices.ssh.v2.MintCertificateParams.ExtensionsEntry "
       "extensions=9; bytes ca_key_id=10"},
      {es + "ssh.v2.MintPrincipalCertInput",
       "string public_key=1; google.protobuf.Timestamp valid_after=2; "
       "google.protobuf.Timestamp valid_before=3; "
       "quellora.time.v1.Time valid_after_time=4; "
       "quellora.time.v1.Time valid_before_time=5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shape(c.name), c.shape) << c.name;

  const pb::Descriptor* mint = FindMessage(es + "ssh.v2.MintCertificateParams");
  ASSERT_NE(mint, nullptr);
  EXPECT_TRUE(mint->FindFieldByName("critical_options")->is_map());
  EXPECT_TRUE(mint->FindFieldByName("extensions")->is_map());
}

// Each request (and the managed-signing response) union: its members in
// number order, all in one oneof named "union".
TEST(SigningServicesSchema, ServiceUnions) {
  const std::string es = "quellora.enclaveservices.";
  struct Case {
    std::string name;
    std::vector<std::string> members;
  } cases[] = {
      {es + "ssh.v2.Request", {"create_ca", "mint_certificate"}},
      {es + "rawsign.v1.Request", {"create_key", "sign", "sign_message_multi"}},
      {es + "managedsigning.v1.Request",
       {"create_signing_keys", "sign", "prepare_key_import",
        "import_signing_keys"}},
      {es + "managedsigning.v1.Response",
       {"create_signing_keys", "sign", "prepare_key_import",
        "import_signing_keys"}},
      {es + "openpgp.v1.Request",
       {"create_key", "sign", "decrypt_session_key", "revoke_subkey",
        "set_expiry", "add_uid", "revoke_uid", "add_subkey",
        "set_primary_uid"}},
      {es + "x509.v1.Request",
       {"create_ca", "create_pending_ca", "create_sub_ca", "adopt_certificate",
        "sign_certificate"}},
      {es + "crx3.v1.Request", {"create_signer", "sign"}},
  };
  for (const Case& c : cases) {
    const pb::Descriptor* message = FindMessage(c.name);
    ASSERT_NE(message, nullptr) << c.name;
    ASSERT_EQ(message->oneof_decl_count(), 1) << c.name;
    EXPECT_EQ(message->oneof_decl(0)->name(), "union");
    ASSERT_EQ(message->field_count(), static_cast<int>(c.members.size()));
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      EXPECT_EQ(field->name(), c.members[i]) << c.name;
      EXPECT_EQ(field->number(), i + 1) << c.name;
      EXPECT_EQ(field->containing_oneof(), message->oneof_decl(0));
      EXPECT_EQ(field->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    }
  }
  // Request and Response name each operation with the same number: the
  // request type FooRequest pairs with FooResponse.
  const pb::Descriptor* request = FindMessage(es + "managedsigning.v1.Request");
  const pb::Descriptor* response =
      FindMessage(es + "managedsigning.v1.Response");
  for (int i = 0; i < request->field_count(); ++i) {
    std::string name = request->field(i)->message_type()->name();
    ASSERT_TRUE(name.ends_with("Request")) << name;
    name.replace(name.size() - 7, 7, "Response");
    EXPECT_EQ(response->field(i)->message_type()->name(), name);
  }
}

TEST(SigningServicesSchema, RawSignParamsWire) {
  // Not pre-hashed: hash 0 and is_prehashed false are absent on the wire.
  raw::SignParams plain;
  plain.set_data("abc");
  plain.set_hash(quellora::signing::v1::HASH_UNSPECIFIED);
  plain.set_is_prehashed(false);
  plain.set_payload_format(quellora::rawsign::v1::PAYLOAD_FORMAT_RAW);
  EXPECT_EQ(Hex(plain.SerializeAsString()), "0a 03 61 62 63 28 01");

  // A SHA-256 digest with hash 5, is_prehashed, and the chosen key.
  raw::SignParams digest;
  digest.set_data(std::string(32, '\x11'));
  digest.set_hash(quellora::signing::v1::HASH_SHA256);
  digest.set_is_prehashed(true);
  digest.set_key_id("\xab");
  const std::string hex = Hex(digest.SerializeAsString());
  EXPECT_EQ(hex.substr(0, 5), "0a 20");
  EXPECT_EQ(hex.substr(5 + 32 * 3), " 10 05 18 01 32 01 ab");

  // Options of one algorithm travel as the one member of the oneof.
  raw::SignParams with_options;
  with_options.mutable_signer_options()->mutable_eddsa()->set_prehash(true);
  EXPECT_EQ(Hex(with_options.SerializeAsString()), "22 04 12 02 10 01");
  with_options.mutable_signer_options()->mutable_mldsa()->set_context("c");
  EXPECT_FALSE(with_options.signer_options().has_eddsa());
  EXPECT_EQ(Hex(with_options.SerializeAsString()), "22 05 1a 03 0a 01 63");

  // A multi-key op that carries only its key id.
  raw::SignMessageMultiParams multi;
  multi.set_message("m");
  multi.add_ops()->set_key_id("\x01\x02");
  multi.add_ops()->set_key_id("\x03");
  EXPECT_EQ(Hex(multi.SerializeAsString()),
            "0a 01 6d 12 04 0a 02 01 02 12 03 0a 01 03");

  // JSON names the enums by value name, as the generic use command reads it.
  raw::SignParams from_json;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"data":"AQI=","hash":"HASH_SHA512","isPrehashed":true,)"
                  R"("payloadFormat":"PAYLOAD_FORMAT_COSE_SIG_STRUCTURE",)"
                  R"("signerOptions":{"rsa":{"scheme":"SIGNATURE_SCHEME_PSS",)"
                  R"("pssSaltLength":32}}})",
                  &from_json)
                  .ok());
  EXPECT_EQ(Hex(from_json.SerializeAsString()),
            "0a 02 01 02 10 07 18 01 22 06 0a 04 08 02 10 20 28 02");
}

TEST(SigningServicesSchema, SigningKeyParamsKeepsUnknownLowFields) {
  // Fields 1 and 2 are a plain gap: a decoder keeps them aside unchanged.
  const std::string wire = Unhex("08 01 12 01 78 1a 03 0a 01 aa 22 01 cc");
  raw::SigningKeyParams params;
  ASSERT_TRUE(params.ParseFromString(wire));
  ASSERT_EQ(params.keys_size(), 1);
  EXPECT_EQ(params.keys(0).key_id(), "\xaa");
  EXPECT_EQ(params.signing_certificate_der(), "\xcc");
  EXPECT_FALSE(params.GetReflection()->GetUnknownFields(params).empty());
  // Unknown fields are written back after the known ones.
  EXPECT_EQ(Hex(params.SerializeAsString()),
            "1a 03 0a 01 aa 22 01 cc 08 01 12 01 78");

  params.GetReflection()->MutableUnknownFields(&params)->Clear();
  EXPECT_EQ(Hex(params.SerializeAsString()), "1a 03 0a 01 aa 22 01 cc");
}

TEST(SigningServicesSchema, ManagedSigningEmptyForms) {
  EXPECT_EQ(ms::PrepareKeyImportRequest().SerializeAsString(), "");
  EXPECT_EQ(ms::Request().SerializeAsString(), "");
  EXPECT_EQ(ms::Response().SerializeAsString(), "");
  EXPECT_EQ(ms::SignResult().SerializeAsString(), "");

  ms::Request prepare;
  prepare.mutable_prepare_key_import();
  EXPECT_EQ(Hex(prepare.SerializeAsString()), "1a 00");
  ms::Request back;
  ASSERT_TRUE(back.ParseFromString(Unhex("1a 00")));
  EXPECT_EQ(back.union_case(), ms::Request::kPrepareKeyImport);

  ms::SignRequest sign;
  sign.set_data("d");
  sign.set_mode(ms::SIGN_MODE_UNSPECIFIED);
  EXPECT_EQ(Hex(sign.SerializeAsString()), "12 01 64");
  sign.set_mode(ms::SIGN_MODE_HYBRID);
  EXPECT_EQ(Hex(sign.SerializeAsString()), "12 01 64 18 02");

  ms::SignResponse response;
  response.add_results()->mutable_independent()->set_signature("s");
  response.add_results()->mutable_hybrid();
  EXPECT_EQ(Hex(response.SerializeAsString()),
            "0a 05 0a 03 0a 01 73 0a 02 12 00");
}

TEST(SigningServicesSchema, OpenPGPWire) {
  pgp::CreateKeyParams create;
  create.set_primary_algorithm(quellora::openpgp::v1::PRIMARY_ALGORITHM_ED25519);
  create.add_subkey_algorithms(quellora::openpgp::v1::SUBKEY_ALGORITHM_CV25519);
  create.add_subkey_algorithms(
      quellora::openpgp::v1::SUBKEY_ALGORITHM_MLKEM768_X25519);
  create.add_user_ids("A <a@x>");
  create.set_expiry_time(4294967295u);
  // Repeated enums are packed in proto3.
  EXPECT_EQ(Hex(create.SerializeAsString()),
            "08 01 12 02 02 09 1a 07 41 20 3c 61 40 78 3e "
            "20 ff ff ff ff 0f");
  pgp::CreateKeyParams from_json;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"primaryAlgorithm":"PRIMARY_ALGORITHM_ED25519",)"
            R"("subkeyAlgorithms":["SUBKEY_ALGORITHM_CV25519",)"
            R"("SUBKEY_ALGORITHM_MLKEM768_X25519"],"userIds":["A <a@x>"],)"
                  R"("expiryTime":4294967295})",
                  &from_json)
                  .ok());
  EXPECT_EQ(Hex(from_json.SerializeAsString()),
            Hex(create.SerializeAsString()));

  // A key that only signs has an empty subkey list.
  pgp::CreateKeyParams sign_only;
  sign_only.set_primary_algorithm(
      quellora::openpgp::v1::PRIMARY_ALGORITHM_RSA_4096);
  sign_only.add_user_ids("u");
  EXPECT_EQ(Hex(sign_only.SerializeAsString()), "08 07 1a 01 75");

  // The record state skips numbers 2 and 7 to 9; its subkeys are field 10.
  pgp::OpenPGPKeyParams state;
  state.set_user_id("u");
  auto* subkey = state.add_subkeys();
  subkey->set_algorithm(quellora::openpgp::v1::SUBKEY_ALGORITHM_ECDH_P256);
  subkey->set_creation_time(1);
  subkey->set_mlkem_key_id("k");
  EXPECT_EQ(Hex(state.SerializeAsString()),
            "1a 01 75 52 07 10 03 28 01 3a 01 6b");

  pgp::Request request;
  request.mutable_set_primary_uid()->set_user_id("u");
  EXPECT_EQ(Hex(request.SerializeAsString()), "4a 03 0a 01 75");
  pgp::DecryptSessionKeyResult result;
  ASSERT_TRUE(result.ParseFromString(Unhex("0a 02 be ef 10 ff 01")));
  EXPECT_EQ(result.sym_algo(), 255u);
  EXPECT_EQ(result.session_key(), "\xbe\xef");
}

TEST(SigningServicesSchema, X509PresenceAndRepeatedEnums) {
  // max_path_len has explicit presence: a present 0 is written.
  x509::CreateCAParams root;
  EXPECT_FALSE(root.has_max_path_len());
  root.set_max_path_len(0);
  EXPECT_TRUE(root.has_max_path_len());
  EXPECT_EQ(Hex(root.SerializeAsString()), "20 00");
  EXPECT_EQ(Json(root), R"({"maxPathLen":0})");
  root.clear_max_path_len();
  EXPECT_EQ(root.SerializeAsString(), "");

  x509::CreatePendingCAParams pending;
  pending.mutable_subject()->set_common_name("R");
  pending.set_max_path_len(0);
  EXPECT_EQ(Hex(pending.SerializeAsString()), "0a 03 0a 01 52 10 00");
  x509::CreatePendingCAParams pending_back;
  ASSERT_TRUE(pending_back.ParseFromString(Unhex("10 00")));
  EXPECT_TRUE(pending_back.has_max_path_len());

  x509::CreateSubCAParams sub;
  sub.set_max_path_len(2147483647);
  EXPECT_EQ(Hex(sub.SerializeAsString()), "20 ff ff ff ff 07");

  // Subject "CN=Root,O=Acme,C=CA".
  x509::CreateCAParams named;
  named.mutable_subject()->set_common_name("Root");
  named.mutable_subject()->add_organization("Acme");
  named.mutable_subject()->add_country("CA");
  EXPECT_EQ(Hex(named.SerializeAsString()),
            "0a 10 0a 04 52 6f 6f 74 12 04 41 63 6d 65 22 02 43 41");

  x509::SignCertificateParams sign;
  sign.add_key_usage(quellora::x509::v1::KEY_USAGE_DIGITAL_SIGNATURE);
  sign.add_key_usage(quellora::x509::v1::KEY_USAGE_CERT_SIGN);
  sign.add_ext_key_usage(quellora::x509::v1::EXT_KEY_USAGE_SERVER_AUTH);
  sign.set_override_sans(true);
  sign.add_sans()->set_ip_address(std::string("\x7f\x00\x00\x01", 4));
  sign.mutable_not_after_time()->mutable_timestamp()->set_seconds(1);
  EXPECT_EQ(Hex(sign.SerializeAsString()),
            "22 02 01 06 2a 01 02 30 01 3a 06 22 04 7f 00 00 01 "
            "52 04 0a 02 08 01");

  x509::SignCertificateResult result;
  ASSERT_TRUE(result.ParseFromString(Unhex("12 01 aa 1a 01 50")));
  EXPECT_EQ(result.certificate_der(), "");
  EXPECT_EQ(result.chain_der_size(), 1);
  EXPECT_EQ(result.pem_bundle(), "P");
}

TEST(SigningServicesSchema, Crx3Wire) {
  // The signed header data: SignedData with only the 16-byte crx_id.
  crx::SignedData signed_data;
  signed_data.set_crx_id(std::string(16, '\x5a'));
  const std::string header_data = signed_data.SerializeAsString();
  ASSERT_EQ(header_data.size(), 18u);
  EXPECT_EQ(Hex(header_data.substr(0, 2)), "0a 10");

  // Field 10000 takes a three-byte tag.
  crx::CrxFileHeader header;
  auto* proof = header.add_sha256_with_ecdsa();
  proof->set_public_key("p");
  proof->set_signature("s");
  header.set_signed_header_data("h");
  EXPECT_EQ(Hex(header.SerializeAsString()),
            "1a 06 0a 01 70 12 01 73 82 f1 04 01 68");
  crx::CrxFileHeader back;
  ASSERT_TRUE(back.ParseFromString(header.SerializeAsString()));
  EXPECT_EQ(back.signed_header_data(), "h");
  EXPECT_EQ(back.sha256_with_rsa_size(), 0);

  escrx::SignParams sign;
  sign.set_key_id("k");
  sign.set_signed_data_digest(std::string(32, '\0'));
  sign.set_declared_name("");
  sign.set_declared_version("1.0");
  const std::string wire = sign.SerializeAsString();
  EXPECT_EQ(Hex(wire.substr(0, 5)), "0a 01 6b 12 20");
  EXPECT_EQ(Hex(wire.substr(37)), "22 03 31 2e 30");

  escrx::Request request;
  request.mutable_create_signer();
  EXPECT_EQ(Hex(request.SerializeAsString()), "0a 00");
  escrx::SignResult result;
  ASSERT_TRUE(result.ParseFromString(Unhex("12 02 43 72 1a 01 65")));
  EXPECT_EQ(result.crx_file_prefix(), "Cr");
  EXPECT_EQ(result.extension_id(), "e");
}

TEST(SigningServicesSchema, SshMintWireAndJson) {
  ssh::MintCertificateParams params;
  params.set_is_user_certificate(true);
  params.add_valid_principals("alice");
  (*params.mutable_critical_options())["force-command"] = "ls";
  params.set_ca_key_id("\x01");
  // A map entry is a nested message of key = 1 and value = 2.
  EXPECT_EQ(Hex(params.SerializeAsString()),
            "18 01 2a 05 61 6c 69 63 65 "
            "42 13 0a 0d 66 6f 72 63 65 2d 63 6f 6d 6d 61 6e 64 12 02 6c 73 "
            "52 01 01");

  // The generic use command reads the params from canonical JSON.
  ssh::MintCertificateParams from_json;
  ASSERT_TRUE(pb::util::JsonStringToMessage(
                  R"({"publicKey":"ssh-ed25519 AAAA","serial":"7",)"
                  R"("isUserCertificate":true,"keyId":"k",)"
                  R"("validPrincipals":["a","b"],)"
                  R"("validAfter":"1970-01-01T00:00:01Z",)"
                  R"("extensions":{"permit-pty":""},"caKeyId":"AQ=="})",
                  &from_json)
                  .ok());
  EXPECT_EQ(from_json.serial(), 7u);
  EXPECT_EQ(from_json.valid_after().seconds(), 1);
  EXPECT_EQ(from_json.extensions().at("permit-pty"), "");
  EXPECT_EQ(from_json.ca_key_id(), "\x01");

  ssh::MintCertificateResult result;
  result.set_certificate("c");
  result.set_authority_public_key("a");
  EXPECT_EQ(Json(result), R"({"certificate":"c","authorityPublicKey":"a"})");

  ssh::MintPrincipalCertParams principal;
  principal.mutable_input()->set_public_key("k");
  principal.mutable_input()->mutable_valid_before()->set_seconds(60);
  principal.mutable_input()->mutable_valid_after_time();
  EXPECT_EQ(Hex(principal.SerializeAsString()),
            "0a 09 0a 01 6b 1a 02 08 3c 22 00");
  EXPECT_EQ(Json(principal),
            R"({"input":{"publicKey":"k","validBefore":"1970-01-01T00:01:00Z",)"
            R"("validAfterTime":{}}})");
  EXPECT_EQ(FindMessage("quellora.enclaveservices.ssh.v2.MintPrincipalCertParams")
                ->FindFieldByName("requester_values")
                ->json_name(),
            "requesterValues");

  ssh::Request request;
  request.mutable_mint_certificate()->set_serial(1);
  EXPECT_EQ(Hex(request.SerializeAsString()), "12 02 10 01");
  EXPECT_EQ(Json(request), R"({"mintCertificate":{"serial":"1"}})");
}

}  // namespace
