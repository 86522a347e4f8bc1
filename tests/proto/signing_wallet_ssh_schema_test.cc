// Wire forms of the wallet records, the wallet service messages of the three
// chains, and the SSH template, lifetime, CA and principal messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/cryptowallet/bitcoin/v1/wallet.pb.h"
#include "quellora/cryptowallet/ethereum/v1/wallet.pb.h"
#include "quellora/cryptowallet/solana/v1/wallet.pb.h"
#include "quellora/cryptowallet/v1/wallet.pb.h"
#include "quellora/enclaveservices/bitcoin/v1/bitcoin_service.pb.h"
#include "quellora/enclaveservices/bitcoin/v2/bitcoin_service.pb.h"
#include "quellora/enclaveservices/bitcoin/v2/sign.pb.h"
#include "quellora/enclaveservices/bitcoin/v2/specifics.pb.h"
#include "quellora/enclaveservices/ethereum/v1/ethereum_service.pb.h"
#include "quellora/enclaveservices/ethereum/v2/sign.pb.h"
#include "quellora/enclaveservices/ethereum/v2/specifics.pb.h"
#include "quellora/enclaveservices/solana/v1/solana_service.pb.h"
#include "quellora/enclaveservices/solana/v2/sign.pb.h"
#include "quellora/enclaveservices/solana/v2/specifics.pb.h"
#include "quellora/enclaveservices/ssh/v2/authority_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/create_authority_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/create_host_principal_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/create_user_principal_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/host_principal_params.pb.h"
#include "quellora/enclaveservices/ssh/v2/key_id_source.pb.h"
#include "quellora/enclaveservices/ssh/v2/lifetime.pb.h"
#include "quellora/enclaveservices/ssh/v2/requester_value.pb.h"
#include "quellora/enclaveservices/ssh/v2/text_value.pb.h"
#include "quellora/enclaveservices/ssh/v2/user_principal_params.pb.h"
#include "quellora/ssh/v1/ca_algorithm.pb.h"

namespace {

using namespace qo::prototest;
namespace cw = quellora::cryptowallet::v1;
namespace btc1 = quellora::cryptowallet::bitcoin::v1;
namespace eth1 = quellora::cryptowallet::ethereum::v1;
namespace sol1 = quellora::cryptowallet::solana::v1;
namespace btc = quellora::enclaveservices::bitcoin::v2;
namespace eth = quellora::enclaveservices::ethereum::v2;
namespace sol = quellora::enclaveservices::solana::v2;
namespace btcsvc1 = quellora::enclaveservices::bitcoin::v1;
namespace ethsvc1 = quellora::enclaveservices::ethereum::v1;
namespace solsvc1 = quellora::enclaveservices::solana::v1;
namespace ssh = quellora::enclaveservices::ssh::v2;

// The trailing slash matters, since file paths are built by plain concatenation of this prefix and
// a leaf name from kSshFiles. The C string is turned into a std::string first, so that + joins
// text.
constexpr const char* kSshDir = "quellora/enclaveservices/ssh/v2/";
// Leaf names in four runs: seven for templates and text, four for lifetimes, three for the CA and
// seven for principals. CountsPerPackage adds up the descriptors of exactly these files, so a new
// entry here also changes the totals it expects.
constexpr const char* kSshFiles[] = {
    "requester_variable.proto",
    "template_part.proto",
    "template.proto",
    "text_value.proto",
    "per_certificate_key_id.proto",
    "key_id_source.proto",
    "requester_value.proto",
    "lifetime_value.proto",
    "lifetime_range.proto",
    "lifetime_modifiable.proto",
    "lifetime.proto",
    "create_ca.proto",
    "create_authority_params.proto",
    "authority_params.proto",
    "user_extensions.proto",
    "user_principal.proto",
    "host_principal.proto",
    "create_user_principal_params.proto",
    "create_host_principal_params.proto",
    "user_principal_params.proto",
    "host_principal_params.proto",
};

// Pins how many files, messages, enums and services each package holds, so that a definition
// added, dropped or moved between packages is noticed even if no other test names it. Most
// packages are counted whole by name; the SSH package is counted from a list of files.
TEST(SigningWalletSshSchema, CountsPerPackage) {
  // The four numbers in a row are files, messages, enums and services. The last is zero in each
  // row, so the protos named after a service contribute messages and no RPC service definitions.
  struct Case {
    std::string package;
    Counts counts;
  } cases[] = {
      {"quellora.cryptowallet.bitcoin.v1", {1, 2, 2, 0}},
      {"quellora.cryptowallet.ethereum.v1", {1, 2, 1, 0}},
      {"quellora.cryptowallet.solana.v1", {1, 2, 1, 0}},
      {"quellora.cryptowallet.v1", {1, 3, 0, 0}},
      {"quellora.enclaveservices.bitcoin.v2", {7, 9, 2, 0}},
      {"quellora.enclaveservices.bitcoin.v1", {4, 9, 0, 0}},
      {"quellora.enclaveservices.ethereum.v2", {6, 8, 1, 0}},
      {"quellora.enclaveservices.ethereum.v1", {4, 9, 0, 0}},
      {"quellora.enclaveservices.solana.v2", {6, 8, 1, 0}},
      {"quellora.enclaveservices.solana.v1", {4, 9, 0, 0}},
      {"quellora.ssh.v1", {1, 0, 1, 0}},
  };
  // Runs up the file counts of the table, 1+1+1+1+7+4+6+4+6+4+1 = 36, for the grand total checked
  // at the end of the test.
  int files = 0;
  for (const Case& c : cases) {
    // Comparing the whole Counts value catches a move that leaves one number alone, such as a
    // message merged into a neighbouring file of the same package.
    EXPECT_EQ(CountPackage(c.package), c.counts) << c.package;
    ExpectPlainProto3(c.package);
    files += c.counts.files;
  }

  // The SSH package also holds the minting files; these are the template,
  // lifetime, CA and principal ones (7, 4, 3 and 7 files).
  Counts ssh_counts;
  // Counting by package name would take in the minting files as well, so the totals are built up
  // from the listed files one at a time.
  for (const char* leaf : kSshFiles) {
    // The lookup goes by full path and gives null for a file the pool does not know. The ASSERT
    // below then ends the test before the pointer is used.
    const auto* file = ::qo::proto::Pool()
                           ->FindFileByName(std::string(kSshDir) + leaf);
    ASSERT_NE(file, nullptr) << leaf;
    EXPECT_EQ(file->package(), "quellora.enclaveservices.ssh.v2") << leaf;
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // A serialized size of zero means that no file option is set at all, so adding any language or
    // packaging option to one of these protos fails here.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << leaf;
    ++ssh_counts.files;
    ssh_counts.messages += file->message_type_count();
    ssh_counts.enums += file->enum_type_count();
    ssh_counts.services += file->service_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* message = file->message_type(i);
      // Three sizes that cannot be negative are added, so a sum of zero proves each of them is
      // zero: no nested messages, no nested enums and no message options. On failure the message
      // name is printed, not which of the three was at fault.
      EXPECT_EQ(message->nested_type_count() + message->enum_type_count() +
                    message->options().ByteSizeLong(),
                0u)
          << message->full_name();
      for (int f = 0; f < message->field_count(); ++f) {
        // In proto3 the optional keyword gives a scalar field explicit presence, so a value set to
        // zero would be written out. Keeping it out of these messages means that a plain scalar at
        // its default leaves no bytes.
        EXPECT_FALSE(message->field(f)->has_optional_keyword());
        EXPECT_EQ(message->field(f)->options().ByteSizeLong(), 0u);
      }
    }
  }
  // The extra parentheses keep the commas of the braced list from being taken as separators of
  // macro arguments. There are more messages than files because one file may declare several:
  // create_ca.proto holds AuthorityKey beside other messages.
  EXPECT_EQ(ssh_counts, (Counts{21, 22, 1, 0}));
  // The table gives 36 files and the SSH list 21, which makes 57. A new proto in these groups
  // means changing its own row or list and this sum together.
  EXPECT_EQ(files + ssh_counts.files, 57);
}

// Pins the direct imports of each file as an ordered list. Vector equality depends on order, so
// moving an import line fails just as adding or dropping one does.
TEST(SigningWalletSshSchema, ImportsInOrder) {
  const std::string tr = "quellora/teamresource/v1/";
  const std::string wallet = "quellora/cryptowallet/v1/wallet.proto";
  const std::string s = "quellora/enclaveservices/ssh/v2/";
  // An empty list is a real expectation, not a gap: it says the file stands alone. The three chain
  // wallet files are such leaves, and the chain-neutral wallet file builds on them, so an import
  // in the other direction would form a cycle, which protobuf rejects.
  struct Case {
    std::string file;
    std::vector<std::string> imports;
  } cases[] = {
      {"quellora/cryptowallet/bitcoin/v1/wallet.proto", {}},
      {"quellora/cryptowallet/ethereum/v1/wallet.proto", {}},
      {"quellora/cryptowallet/solana/v1/wallet.proto", {}},
      {wallet,
       {"quellora/cryptowallet/bitcoin/v1/wallet.proto",
        "quellora/cryptowallet/ethereum/v1/wallet.proto",
        "quellora/cryptowallet/solana/v1/wallet.proto",
        "quellora/keys/v1/threshold_key.proto",
        tr + "base_resource_attributes.proto", tr + "team_signature.proto"}},
      {"quellora/ssh/v1/ca_algorithm.proto", {}},
      {s + "requester_variable.proto", {}},
      {s + "template_part.proto", {s + "requester_variable.proto"}},
      {s + "template.proto", {s + "template_part.proto"}},
      {s + "text_value.proto", {s + "template.proto"}},
      {s + "per_certificate_key_id.proto", {}},
      {s + "key_id_source.proto",
       {s + "per_certificate_key_id.proto", s + "template.proto"}},
      {s + "requester_value.proto", {s + "requester_variable.proto"}},
      {s + "lifetime_value.proto", {"google/protobuf/duration.proto"}},
      {s + "lifetime_range.proto", {"google/protobuf/duration.proto"}},
      {s + "lifetime_modifiable.proto",
       {s + "lifetime_range.proto", s + "lifetime_value.proto"}},
      {s + "lifetime.proto",
       {s + "lifetime_modifiable.proto", s + "lifetime_value.proto"}},
      {s + "create_ca.proto", {}},
      {s + "create_authority_params.proto", {}},
      {s + "authority_params.proto", {s + "create_ca.proto"}},
      {s + "user_extensions.proto", {}},
      {s + "user_principal.proto",
       {s + "key_id_source.proto", s + "lifetime.proto", s + "text_value.proto",
        s + "user_extensions.proto"}},
      {s + "host_principal.proto",
       {s + "key_id_source.proto", s + "lifetime.proto"}},
      {s + "create_user_principal_params.proto", {s + "user_principal.proto"}},
      {s + "create_host_principal_params.proto", {s + "host_principal.proto"}},
      {s + "user_principal_params.proto",
       {s + "create_ca.proto", s + "user_principal.proto"}},
      {s + "host_principal_params.proto",
       {s + "create_ca.proto", s + "host_principal.proto"}},
  };
  // Imports are listed per file and not followed further. For example, text_value.proto lists only
  // template.proto, though it reaches requester_variable.proto through template_part.proto.
  for (const Case& c : cases) EXPECT_EQ(Imports(c.file), c.imports) << c.file;

  // The wallet service folders of the three chains follow one pattern.
  for (std::string chain : {"bitcoin", "ethereum", "solana"}) {
    const std::string v2 = "quellora/enclaveservices/" + chain + "/v2/";
    const std::string v1 = "quellora/enclaveservices/" + chain + "/v1/";
    // This is the import list shared by create_wallet.proto and specifics.proto, in the order both
    // files must have it.
    std::vector<std::string> network = {
        v2 + "custom_network_configuration.proto",
        v2 + "well_known_network.proto"};
    // Only Bitcoin has an address type file. It goes in at the front, giving address_type,
    // custom_network_configuration, well_known_network; appending it would give the same set but
    // fail the ordered comparison.
    if (chain == "bitcoin") {
      network.insert(network.begin(), v2 + "address_type.proto");
      EXPECT_EQ(Imports(v2 + "address_type.proto"),
                std::vector<std::string>{});
    }
    // These files import nothing for any chain, so the signing messages do not depend on the
    // network or address types of their own package.
    for (std::string leaf :
         {"sign.proto", "well_known_network.proto",
          "custom_network_configuration.proto"}) {
      EXPECT_EQ(Imports(v2 + leaf), std::vector<std::string>{}) << v2 + leaf;
    }
    EXPECT_EQ(Imports(v2 + "create_wallet.proto"), network) << chain;
    EXPECT_EQ(Imports(v2 + "specifics.proto"), network) << chain;
    // The version 2 service file needs only the messages its Request can hold, creation and
    // signing. The version 1 file further down imports three, because signing a message and
    // signing a transaction are separate there.
    EXPECT_EQ(Imports(v2 + chain + "_service.proto"),
              (std::vector<std::string>{v2 + "create_wallet.proto",
                                        v2 + "sign.proto"}));
    EXPECT_EQ(Imports(v1 + "sign_message.proto"),
              std::vector<std::string>{wallet});
    EXPECT_EQ(Imports(v1 + "sign_transaction.proto"),
              std::vector<std::string>{wallet});
    // Version 1 creation is the place where both layers meet: the response repeats the chain's own
    // address and network fields and also carries the chain-neutral authenticated wallet. The two
    // signing files need only the latter.
    EXPECT_EQ(Imports(v1 + "create_wallet.proto"),
              (std::vector<std::string>{
                  "quellora/cryptowallet/" + chain + "/v1/wallet.proto", wallet,
                  tr + "base_resource_attributes.proto"}));
    EXPECT_EQ(Imports(v1 + chain + "_service.proto"),
              (std::vector<std::string>{v1 + "create_wallet.proto",
                                        v1 + "sign_message.proto",
                                        v1 + "sign_transaction.proto"}));
  }
}

// Checks names and numbers of each enum, including pairs declared once in the wallet package and
// again in the enclave package. The numbers in a pair must agree, because a record written with
// one version is read with the other and an enum travels as its number alone.
TEST(SigningWalletSshSchema, EnumsAreDistinctPerPackage) {
  // Numbers are only meaningful within one chain: 2 is TESTNET4 here, SEPOLIA for Ethereum and
  // DEVNET for Solana. A stored value must therefore never be read through another chain's enum.
  const std::string btc_nets =
      "WELL_KNOWN_NETWORK_UNSPECIFIED=0 WELL_KNOWN_NETWORK_MAINNET=1 "
      "WELL_KNOWN_NETWORK_TESTNET4=2 WELL_KNOWN_NETWORK_SIGNET=3 "
      "WELL_KNOWN_NETWORK_REGTEST=4";
  const std::string eth_nets =
      "WELL_KNOWN_NETWORK_UNSPECIFIED=0 WELL_KNOWN_NETWORK_MAINNET=1 "
      "WELL_KNOWN_NETWORK_SEPOLIA=2 WELL_KNOWN_NETWORK_HOLESKY=3";
  const std::string sol_nets =
      "WELL_KNOWN_NETWORK_UNSPECIFIED=0 WELL_KNOWN_NETWORK_MAINNET_BETA=1 "
      "WELL_KNOWN_NETWORK_DEVNET=2 WELL_KNOWN_NETWORK_TESTNET=3";
  const std::string address_types =
      "ADDRESS_TYPE_UNSPECIFIED=0 ADDRESS_TYPE_P2PKH=1 ADDRESS_TYPE_P2WPKH=2";
  // Using one shared string for both packages of a chain means that the pair cannot drift apart
  // without one of the two rows failing.
  struct Case {
    std::string name;
    std::string shape;
  } cases[] = {
      {"quellora.cryptowallet.bitcoin.v1.WellKnownNetwork", btc_nets},
      {"quellora.enclaveservices.bitcoin.v2.WellKnownNetwork", btc_nets},
      {"quellora.cryptowallet.ethereum.v1.WellKnownNetwork", eth_nets},
      {"quellora.enclaveservices.ethereum.v2.WellKnownNetwork", eth_nets},
      {"quellora.cryptowallet.solana.v1.WellKnownNetwork", sol_nets},
      {"quellora.enclaveservices.solana.v2.WellKnownNetwork", sol_nets},
      {"quellora.cryptowallet.bitcoin.v1.AddressType", address_types},
      {"quellora.enclaveservices.bitcoin.v2.AddressType", address_types},
      {"quellora.ssh.v1.CAAlgorithm",
       "CA_ALGORITHM_UNSPECIFIED=0 CA_ALGORITHM_ED25519=1 "
       "CA_ALGORITHM_ECDSA_P256=2 CA_ALGORITHM_ECDSA_P384=3 "
       "CA_ALGORITHM_ECDSA_P521=4 CA_ALGORITHM_RSA_2048=5 "
       "CA_ALGORITHM_RSA_3072=6 CA_ALGORITHM_RSA_4096=7"},
      {"quellora.enclaveservices.ssh.v2.RequesterVariable",
       "REQUESTER_VARIABLE_UNSPECIFIED=0 REQUESTER_VARIABLE_EMAIL=1 "
       "REQUESTER_VARIABLE_USER_ID=2"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnumShape(c.name), c.shape) << c.name;

  // Each Specifics names the types of its own package; the version 1 service
  // messages name those of the chain-neutral wallet packages.
  EXPECT_EQ(Shape("quellora.enclaveservices.bitcoin.v2.Specifics"),
            "string address=1; bytes compressed_public_key=2; "
            "quellora.enclaveservices.bitcoin.v2.AddressType address_type=3; "
            "quellora.enclaveservices.bitcoin.v2.WellKnownNetwork "
            "well_known_network=4 oneof network; "
            "quellora.enclaveservices.bitcoin.v2.CustomNetworkConfiguration "
            "custom_network=5 oneof network");
  // Solana has no address type, so its network members sit at 3 and 4, where Bitcoin has them at 4
  // and 5. Code that handles raw field numbers cannot treat the chains alike.
  EXPECT_EQ(Shape("quellora.cryptowallet.solana.v1.Specifics"),
            "string address=1; bytes public_key=2; "
            "quellora.cryptowallet.solana.v1.WellKnownNetwork "
            "well_known_network=3 oneof network; "
            "quellora.cryptowallet.solana.v1.CustomNetworkConfiguration "
            "custom_network=4 oneof network");
}

// Pins records whose numbering starts at 2. The fields must keep these numbers, since bytes
// already written carry the number and not the name; closing the gap by renumbering would make old
// team_ids be read as something else.
TEST(SigningWalletSshSchema, GapsAreNotReserved) {
  EXPECT_EQ(Shape("quellora.cryptowallet.v1.Wallet"),
            "quellora.teamresource.v1.BaseResourceAttributes "
            "base_resource_attributes=2; repeated bytes team_ids=3; "
            "quellora.keys.v1.ThresholdKey threshold_key=4; "
            "quellora.cryptowallet.v1.Chain chain=5");
  // Chain is a oneof, so a wallet belongs to one chain at most, and setting a second chain drops
  // the first. The member number is also what tells a reader which Specifics follows.
  EXPECT_EQ(Shape("quellora.cryptowallet.v1.Chain"),
            "quellora.cryptowallet.bitcoin.v1.Specifics bitcoin=1 oneof union; "
            "quellora.cryptowallet.ethereum.v1.Specifics ethereum=2 oneof "
            "union; quellora.cryptowallet.solana.v1.Specifics solana=3 oneof "
            "union");
  const std::string btc_net = "quellora.cryptowallet.bitcoin.v1.";
  // The address type at 4 pushes the network members to 5 and 6 and the wallet to 7. Solana and
  // Ethereum lack that field, so their wallet is number 6 and has a different tag byte, 32 instead
  // of 3a.
  EXPECT_EQ(Shape("quellora.enclaveservices.bitcoin.v1.CreateWalletResponse"),
            "string address=2; bytes compressed_public_key=3; " + btc_net +
                "AddressType address_type=4; " + btc_net +
                "WellKnownNetwork well_known_network=5 oneof network; " +
                btc_net +
                "CustomNetworkConfiguration custom_network=6 oneof network; "
                "quellora.cryptowallet.v1.AuthenticatedWallet wallet=7");
  const std::string sol_net = "quellora.cryptowallet.solana.v1.";
  EXPECT_EQ(Shape("quellora.enclaveservices.solana.v1.CreateWalletResponse"),
            "string address=2; bytes public_key=3; " + sol_net +
                "WellKnownNetwork well_known_network=4 oneof network; " +
                sol_net +
                "CustomNetworkConfiguration custom_network=5 oneof network; "
                "quellora.cryptowallet.v1.AuthenticatedWallet wallet=6");
  EXPECT_EQ(
      Shape("quellora.enclaveservices.ethereum.v1.CreateWalletResponse"),
      "string address=2; bytes compressed_public_key=3; "
      "quellora.cryptowallet.ethereum.v1.WellKnownNetwork "
      "well_known_network=4 oneof network; "
      "quellora.cryptowallet.ethereum.v1.CustomNetworkConfiguration "
      "custom_network=5 oneof network; "
      "quellora.cryptowallet.v1.AuthenticatedWallet wallet=6");
}

// Compares the signing messages across chains and versions. The differences are part of the wire
// contract: text against bytes, one wallet against many, and a result type of its own against a
// shared one.
TEST(SigningWalletSshSchema, SignMessagesDifferPerChain) {
  // Bitcoin signs a message as text and answers in text; a transaction
  // signing names many wallets.
  EXPECT_EQ(Shape("quellora.enclaveservices.bitcoin.v2.SignResult"),
            "bytes signed_psbt=1 oneof result; "
            "quellora.enclaveservices.bitcoin.v2.RawSignatureResult raw=2 "
            "oneof result; quellora.enclaveservices.bitcoin.v2."
            "SignMessageResult message=3 oneof result");
  // A proto3 string must be valid UTF-8, so this field cannot carry arbitrary binary data. Bytes
  // to be signed without such a limit belong in a bytes field.
  EXPECT_EQ(Shape("quellora.enclaveservices.bitcoin.v2.SignMessageOp"),
            "string message=1");
  EXPECT_EQ(Shape("quellora.enclaveservices.bitcoin.v2.SignMessageResult"),
            "string signature=1; bytes compressed_public_key=2");
  // The wallets field is repeated here, while the Ethereum request below has a single wallet at
  // the same number 3. The number agrees but the cardinality does not, so one cannot stand in for
  // the other.
  EXPECT_EQ(
      Shape("quellora.enclaveservices.bitcoin.v1.SignTransactionRequest"),
      "bytes psbt=1 oneof transaction; bytes sighash=2 oneof transaction; "
      "repeated quellora.cryptowallet.v1.AuthenticatedWallet wallets=3");
  // Ethereum and Solana sign bytes and answer with raw signatures.
  EXPECT_EQ(Shape("quellora.enclaveservices.ethereum.v2.SignResult"),
            "bytes signed_envelope=1 oneof result; "
            "quellora.enclaveservices.ethereum.v2.RawSignatureResult raw=2 "
            "oneof result; quellora.enclaveservices.ethereum.v2."
            "RawSignatureResult message=3 oneof result");
  EXPECT_EQ(Shape("quellora.enclaveservices.solana.v2.SignParams"),
            "bytes unsigned_message=1 oneof operation; bytes raw_hash=2 oneof "
            "operation; quellora.enclaveservices.solana.v2.SignMessageOp "
            "message=3 oneof operation");
  EXPECT_EQ(Shape("quellora.enclaveservices.solana.v2.RawSignatureResult"),
            "bytes signature=1; bytes public_key=2");
  EXPECT_EQ(
      Shape("quellora.enclaveservices.ethereum.v1.SignTransactionRequest"),
      "bytes unsigned_envelope=1 oneof transaction; bytes raw_hash=2 oneof "
      "transaction; quellora.cryptowallet.v1.AuthenticatedWallet wallet=3");
  EXPECT_EQ(Shape("quellora.enclaveservices.solana.v1.SignMessageResponse"),
            "bytes signature=1; bytes public_key=2");
  // Only version 1 has a Response.
  for (std::string chain : {"bitcoin", "ethereum", "solana"}) {
    const std::string v1 = "quellora.enclaveservices." + chain + ".v1.";
    const std::string v2 = "quellora.enclaveservices." + chain + ".v2.";
    // The v2 union has one sign member for every kind of signing, and SignParams chooses the
    // operation inside it. In v1 the choice is made one level up, by separate members for
    // transactions and messages.
    EXPECT_EQ(Shape(v2 + "Request"), v2 + "CreateWalletParams create_wallet=1 "
                                          "oneof union; " +
                                         v2 + "SignParams sign=2 oneof union");
    // The lookup gives null when the package has no such message, so this fails as soon as someone
    // adds a Response to version 2.
    EXPECT_EQ(FindMessage(v2 + "Response"), nullptr) << chain;
    EXPECT_EQ(Shape(v1 + "Response"),
              v1 + "CreateWalletResponse create_wallet=1 oneof union; " + v1 +
                  "SignTransactionResponse sign_transaction=2 oneof union; " +
                  v1 + "SignMessageResponse sign_message=3 oneof union");
  }
}

// Shows which defaults leave a trace in the bytes. A plain proto3 scalar at zero is skipped, but a
// oneof member is written once it is set, because the reader must learn which member was chosen.
TEST(SigningWalletSshSchema, SetOneofMembersAreWrittenEvenWhenDefault) {
  btc1::Specifics bitcoin;
  EXPECT_EQ(Hex(bitcoin.SerializeAsString()), "");
  bitcoin.set_address_type(btc1::ADDRESS_TYPE_UNSPECIFIED);
  bitcoin.set_well_known_network(btc1::WELL_KNOWN_NETWORK_UNSPECIFIED);
  // Both enums were set to zero, yet only one appears. The address type is a plain field and is
  // left out; the network is oneof member 4, so its tag 4*8+0 = 20 hex is written, followed by the
  // value 00.
  EXPECT_EQ(Hex(bitcoin.SerializeAsString()), "20 00");
  // Merely asking for the mutable member selects it and clears well_known_network, so the 20 00
  // from before vanishes. What remains is tag 5*8+2 = 2a hex with length 0.
  bitcoin.mutable_custom_network();
  EXPECT_EQ(Hex(bitcoin.SerializeAsString()), "2a 00");
  bitcoin.set_address_type(btc1::ADDRESS_TYPE_P2WPKH);
  // Fields are written by number, not in the order they were set: the address type (tag 18, value
  // 2) comes before the custom network that was chosen earlier.
  EXPECT_EQ(Hex(bitcoin.SerializeAsString()), "18 02 2a 00");

  eth1::Specifics ethereum;
  ethereum.set_well_known_network(eth1::WELL_KNOWN_NETWORK_UNSPECIFIED);
  // The same member as in Bitcoin, but numbered 3, hence tag 18. In Bitcoin bytes that tag means
  // the address type.
  EXPECT_EQ(Hex(ethereum.SerializeAsString()), "18 00");
  sol1::Specifics solana;
  solana.mutable_custom_network();
  EXPECT_EQ(Hex(solana.SerializeAsString()), "22 00");

  // An empty marker message in a oneof still says which member is chosen.
  ssh::KeyIdSource key_id;
  key_id.mutable_per_certificate();
  EXPECT_EQ(Hex(key_id.SerializeAsString()), "1a 00");
  ssh::KeyIdSource fixed_empty;
  fixed_empty.set_fixed("");
  EXPECT_EQ(Hex(fixed_empty.SerializeAsString()), "0a 00");
  ssh::KeyIdSource back;
  // Parsing a bare tag and zero length must restore the choice. If empty submessages were dropped
  // on either side, a per-certificate key id could not be told from one with no source.
  ASSERT_TRUE(back.ParseFromString(Unhex("1a 00")));
  EXPECT_EQ(back.source_case(), ssh::KeyIdSource::kPerCertificate);
}

// Writes a Specifics with one version and parses it with the other, in both directions over the
// three chains. It works only while numbers and types agree, since the bytes carry neither package
// nor message names.
TEST(SigningWalletSshSchema, SpecificsOfBothVersionsReadEachOther) {
  btc1::Specifics bitcoin;
  bitcoin.set_address("bc1q");
  bitcoin.set_compressed_public_key("\x02\x01");
  bitcoin.set_address_type(btc1::ADDRESS_TYPE_P2PKH);
  // Selecting the custom network and filling each of its fields puts the nested message under test
  // as well; a number changed only inside CustomNetworkConfiguration would otherwise go unseen.
  auto* custom = bitcoin.mutable_custom_network();
  custom->set_display_name("lab");
  custom->set_p2pkh_version_byte(111);
  custom->set_p2sh_version_byte(196);
  custom->set_bech32_hrp("tb");
  custom->add_rpc_hints("http://node");
  btc::Specifics bitcoin2;
  ASSERT_TRUE(bitcoin2.ParseFromString(bitcoin.SerializeAsString()));
  EXPECT_EQ(bitcoin2.address_type(), btc::ADDRESS_TYPE_P2PKH);
  EXPECT_EQ(bitcoin2.custom_network().p2sh_version_byte(), 196u);
  EXPECT_EQ(bitcoin2.custom_network().rpc_hints(0), "http://node");
  // Equal bytes alone would prove little, because protobuf keeps unknown fields and writes them
  // back. Together with the getters above, this shows the fields were recognised and none was
  // lost.
  EXPECT_EQ(bitcoin2.SerializeAsString(), bitcoin.SerializeAsString());

  // Here the newer form is written and the older one reads it. The result is field 1 with the four
  // bytes of 0xab, then field 3 with value 3, which is HOLESKY in both enums.
  eth::Specifics ethereum2;
  ethereum2.set_address("0xab");
  ethereum2.set_well_known_network(eth::WELL_KNOWN_NETWORK_HOLESKY);
  eth1::Specifics ethereum;
  ASSERT_TRUE(ethereum.ParseFromString(ethereum2.SerializeAsString()));
  EXPECT_EQ(ethereum.well_known_network(), eth1::WELL_KNOWN_NETWORK_HOLESKY);
  EXPECT_EQ(Hex(ethereum.SerializeAsString()), "0a 04 30 78 61 62 18 03");

  sol::Specifics solana2;
  // The value is built with an explicit length because a C string would end at the first zero byte
  // and leave nothing to test.
  solana2.set_public_key(std::string(2, '\0'));
  solana2.mutable_custom_network()->set_genesis_hash("\xff");
  sol1::Specifics solana;
  ASSERT_TRUE(solana.ParseFromString(solana2.SerializeAsString()));
  EXPECT_EQ(solana.public_key(), std::string(2, '\0'));
  EXPECT_EQ(solana.custom_network().genesis_hash(), "\xff");
  // Key bytes that are zero are still data: 12 02 00 00 is field 2 with length 2. Then 22 03 opens
  // the custom network, whose genesis hash is field 2 with the single byte ff.
  EXPECT_EQ(Hex(solana.SerializeAsString()), "12 02 00 00 22 03 12 01 ff");
}

// Fixes the exact bytes of wallet records and of the v1 request and response envelopes. It also
// exercises the accessors made from the oneof name union, a reserved word in C++, which appear as
// union_case().
TEST(SigningWalletSshSchema, WalletRecordAndKeywordNames) {
  cw::Wallet wallet;
  wallet.add_team_ids("t");
  wallet.mutable_chain()->mutable_solana()->set_address("So1");
  // Read from the outside in: 1a 01 74 is team id t in field 3; 2a 07 is the chain in field 5; 1a
  // 05 selects Solana, member 3; 0a 03 is the address So1. Each length covers all that is nested
  // within it.
  EXPECT_EQ(Hex(wallet.SerializeAsString()),
            "1a 01 74 2a 07 1a 05 0a 03 53 6f 31");
  EXPECT_EQ(wallet.chain().union_case(), cw::Chain::kSolana);

  cw::AuthenticatedWallet authenticated;
  // The length is passed because the value starts with a zero byte; from the bare literal the
  // string would come out empty.
  authenticated.set_authenticated(std::string("\x00\x01", 2));
  authenticated.add_team_signatures()->set_team_id("T");
  EXPECT_EQ(Hex(authenticated.SerializeAsString()),
            "0a 02 00 01 12 03 0a 01 54");

  btcsvc1::Request request;
  // Two calls append two wallets, while mutable_sign_transaction() returns the same submessage
  // each time and does not start a new one.
  request.mutable_sign_transaction()->add_wallets()->set_authenticated("w");
  request.mutable_sign_transaction()->add_wallets()->set_authenticated("v");
  request.mutable_sign_transaction()->set_sighash("h");
  // The sighash was set last but is field 2, so it precedes the wallets in field 3. The wallets
  // keep the order they were added, w then v. The length 0d is 13: 3 bytes of sighash and 5 for
  // each wallet.
  EXPECT_EQ(Hex(request.SerializeAsString()),
            "12 0d 12 01 68 1a 03 0a 01 77 1a 03 0a 01 76");
  EXPECT_EQ(request.union_case(), btcsvc1::Request::kSignTransaction);

  solsvc1::Response response;
  response.mutable_sign_message()->set_signature("s");
  EXPECT_EQ(Hex(response.SerializeAsString()), "1a 03 0a 01 73");
  ethsvc1::Response eth_response;
  // Tag 0a selects create_wallet, and within it 32 00 is field 6 with no content. An empty
  // submessage still counts as present, so has_wallet() is true although nothing inside it is set.
  ASSERT_TRUE(eth_response.ParseFromString(Unhex("0a 02 32 00")));
  EXPECT_EQ(eth_response.union_case(), ethsvc1::Response::kCreateWallet);
  EXPECT_TRUE(eth_response.create_wallet().has_wallet());
}

// Decodes fixed bytes instead of bytes made by the same build. A round trip would still pass if a
// field number changed on both sides; literal input does not.
TEST(SigningWalletSshSchema, ReleasedSignResultsDecode) {
  btc::SignResult bitcoin;
  ASSERT_TRUE(bitcoin.ParseFromString(Unhex("1a 05 0a 03 48 2f 3d")));
  // This is an ASSERT because message() on another case returns a default instance, and the checks
  // after it would then report a misleading mismatch.
  ASSERT_EQ(bitcoin.result_case(), btc::SignResult::kMessage);
  EXPECT_EQ(bitcoin.message().signature(), "H/=");
  // ParseFromString clears the object before reading, so reusing it leaves nothing of the earlier
  // message result. MergeFromString would not clear it.
  ASSERT_TRUE(bitcoin.ParseFromString(Unhex("0a 02 70 73")));
  EXPECT_EQ(bitcoin.result_case(), btc::SignResult::kSignedPsbt);
  EXPECT_EQ(bitcoin.signed_psbt(), "ps");

  eth::SignResult ethereum;
  // For Ethereum, raw and message have the same type, so only the outer tag separates them: 12 for
  // raw, 1a for message. The inside is signature ab in field 1 and key 02 in field 2.
  ASSERT_TRUE(ethereum.ParseFromString(Unhex("1a 06 0a 01 ab 12 01 02")));
  ASSERT_EQ(ethereum.result_case(), eth::SignResult::kMessage);
  EXPECT_EQ(ethereum.message().signature(), "\xab");
  EXPECT_EQ(ethereum.message().compressed_public_key(), "\x02");

  sol::SignResult solana;
  ASSERT_TRUE(solana.ParseFromString(Unhex("12 03 0a 01 00")));
  ASSERT_EQ(solana.result_case(), sol::SignResult::kRaw);
  // The expected value is one zero byte, built by count, since a literal compared as a C string
  // would be read as empty.
  EXPECT_EQ(solana.raw().signature(), std::string(1, '\0'));
  ASSERT_TRUE(solana.ParseFromString(Unhex("0a 01 74")));
  EXPECT_EQ(solana.result_case(), sol::SignResult::kSignedTransaction);
}

// Parses JSON into the signing parameters and compares the wire bytes, so that the JSON name, the
// Base64 decoding and the field number are checked in one step.
TEST(SigningWalletSshSchema, SignParamsFromCanonicalJson) {
  namespace util = google::protobuf::util;
  struct Case {
    std::string json;
    // A pointer to the base class lets one table hold messages of different chains. The objects
    // are declared before the table and must outlive it; each row has its own, so no row sees
    // another's content.
    google::protobuf::Message* message;
    std::string hex;
  };
  btc::SignParams bitcoin_hash, bitcoin_message;
  eth::SignParams ethereum;
  sol::SignParams solana;
  Case cases[] = {
      // Bytes come as Base64; either spelling of the name is read.
      {R"({"sighash":"AAEC"})", &bitcoin_hash, "12 03 00 01 02"},
      {R"({"message":{"message":"hi"}})", &bitcoin_message,
       "1a 04 0a 02 68 69"},
      {R"({"unsignedEnvelope":"Ag=="})", &ethereum, "0a 01 02"},
      {R"({"raw_hash":"/w=="})", &solana, "12 01 ff"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(util::JsonStringToMessage(c.json, c.message).ok()) << c.json;
    // Take the first row: AAEC decodes to 00 01 02, and sighash is field 2, which gives 12 03 and
    // the three bytes. In the last row /w== decodes to ff, read through the proto spelling
    // raw_hash.
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex) << c.json;
  }
  eth::SignParams refused;
  // The parser refuses unknown names by default. The Base64 value is well formed, so the refusal
  // comes from the Bitcoin field name and not from the data.
  EXPECT_FALSE(util::JsonStringToMessage(R"({"psbt":"AA=="})", &refused).ok());
}

// Pins the JSON spelling of field names, where each underscore is dropped and the next letter
// raised. Names with digits are included because they are easy to get wrong by hand, such as
// p2pkhVersionByte and permitX11Forwarding.
TEST(SigningWalletSshSchema, JsonNamesAreLowerCamel) {
  btc1::CustomNetworkConfiguration network;
  network.set_p2pkh_version_byte(1);
  network.set_bech32_hrp("b");
  network.add_rpc_hints("r");
  EXPECT_EQ(Json(network),
            R"({"p2pkhVersionByte":1,"bech32Hrp":"b","rpcHints":["r"]})");

  cw::Wallet wallet;
  wallet.add_team_ids("t");
  // Team ids are bytes, so JSON shows them as Base64: the letter t, 74 hex, becomes dA==. A reader
  // that takes the JSON value as the id itself would get a wrong one.
  EXPECT_EQ(Json(wallet), R"({"teamIds":["dA=="]})");

  ssh::UserPrincipal user;
  // A chosen but empty message is printed as {}, so the key id source survives in JSON too.
  // Extensions left false are omitted, which is why only the X11 one appears in the output.
  user.mutable_key_id()->mutable_per_certificate();
  user.mutable_extensions()->set_permit_x11_forwarding(true);
  user.add_source_addresses("10.0.0.0/8");
  user.set_force_command("true");
  user.set_verify_required(true);
  EXPECT_EQ(Json(user),
            R"({"keyId":{"perCertificate":{}},)"
            R"("extensions":{"permitX11Forwarding":true},)"
            R"("sourceAddresses":["10.0.0.0/8"],"forceCommand":"true",)"
            R"("verifyRequired":true})");

  ssh::LifetimeModifiable modifiable;
  modifiable.mutable_default_value()->mutable_value()->set_seconds(60);
  // A Duration has its own JSON form, a string of seconds with the suffix s. It is not printed as
  // an object with seconds and nanos.
  EXPECT_EQ(Json(modifiable), R"({"defaultValue":{"value":"60s"}})");
}

TEST(SigningWalletSshSchema, TemplatesOnTheWire) {
  // deploy-{user-id}: a text part, then a variable part.
  ssh::TextValue name;
  // The accessor ends in an underscore because template is a reserved word in C++. The proto field
  // and its JSON name are not affected.
  auto* parts = name.mutable_template_();
  parts->add_parts()->set_text("deploy-");
  parts->add_parts()->set_variable(ssh::REQUESTER_VARIABLE_USER_ID);
  // The template is field 2 with length 0f, 15 bytes. The text part takes 11 of them, 0a 09 0a 07
  // and seven letters; the variable part takes 4, where 10 02 is field 2 with USER_ID. Part order
  // is the order in the finished text.
  EXPECT_EQ(Hex(name.SerializeAsString()),
            "12 0f 0a 09 0a 07 64 65 70 6c 6f 79 2d 0a 02 10 02");
  EXPECT_EQ(name.value_case(), ssh::TextValue::kTemplate);

  // {email}{user-id}: two adjacent variable parts.
  ssh::KeyIdSource key_id;
  ASSERT_TRUE(key_id.ParseFromString(Unhex("12 08 0a 02 10 01 0a 02 10 02")));
  ASSERT_EQ(key_id.source_case(), ssh::KeyIdSource::kTemplate);
  // The count is asserted before parts are read by index, because an index past the end of a
  // repeated field is not allowed.
  ASSERT_EQ(key_id.template_().parts_size(), 2);
  EXPECT_EQ(key_id.template_().parts(0).variable(),
            ssh::REQUESTER_VARIABLE_EMAIL);
  EXPECT_EQ(key_id.template_().parts(1).part_case(),
            ssh::TemplatePart::kVariable);

  ssh::RequesterValue value;
  value.set_variable(ssh::REQUESTER_VARIABLE_EMAIL);
  value.set_value("a@b");
  // The variable is field 1 with EMAIL = 1, and the value follows as field 2 with the three bytes
  // of a@b. This pairs a variable with its text, whereas a template part holds only the variable.
  EXPECT_EQ(Hex(value.SerializeAsString()), "08 01 12 03 61 40 62");
}

TEST(SigningWalletSshSchema, PrincipalsAndLifetimes) {
  // A user principal as the create command makes it: fixed 8h lifetime,
  // per-certificate key id, fixed name, extensions always present.
  ssh::UserPrincipal user;
  // Eight hours are 8*3600 = 28800 seconds. As a varint that is 80 e1 01: the low seven bits are
  // 0, the next seven are 97, and the last is 1, since 97*128 + 16384 = 28800.
  user.mutable_lifetime()->mutable_fixed()->mutable_value()->set_seconds(28800);
  user.mutable_key_id()->mutable_per_certificate();
  user.mutable_name()->set_fixed("deploy");
  // Calling this for its effect alone marks the extensions as present and adds the final 22 00.
  // Without it a reader could not tell a principal with all extensions off from one that never
  // stated them.
  user.mutable_extensions();
  EXPECT_EQ(Hex(user.SerializeAsString()),
            "0a 08 0a 06 0a 04 08 80 e1 01 12 02 1a 00 "
            "1a 08 0a 06 64 65 70 6c 6f 79 22 00");

  ssh::UserPrincipalParams params;
  params.mutable_authority()->set_key_id("\x01\x02");
  params.mutable_authority()->set_public_key("ssh-ed25519 A");
  *params.mutable_principal() = user;
  ssh::UserPrincipalParams back;
  ASSERT_TRUE(back.ParseFromString(params.SerializeAsString()));
  EXPECT_EQ(back.principal().lifetime().fixed().value().seconds(), 28800);
  EXPECT_EQ(back.authority().key_id(), "\x01\x02");

  // Negative and fractional durations keep their sign in both parts.
  ssh::Lifetime lifetime;
  auto* value = lifetime.mutable_fixed()->mutable_value();
  value->set_seconds(-1);
  value->set_nanos(-500000000);
  // A negative int takes ten varint bytes, and this holds for the 32-bit nanos too, as they are
  // sign-extended to 64 bits. With tags the two fields make 22 bytes, 16 hex, and the outer length
  // is 24, 18 hex.
  EXPECT_EQ(Hex(lifetime.SerializeAsString()),
            "0a 18 0a 16 08 ff ff ff ff ff ff ff ff ff 01 "
            "10 80 b6 ca 91 fe ff ff ff ff 01");

  // A fixed lifetime without a value is still a fixed lifetime.
  ASSERT_TRUE(lifetime.ParseFromString(Unhex("0a 00")));
  EXPECT_EQ(lifetime.source_case(), ssh::Lifetime::kFixed);
  // The source case and the presence of a value are separate facts. Code that finds kFixed must
  // still check has_value(), or it will read a default duration of zero.
  EXPECT_FALSE(lifetime.fixed().has_value());
  // From the outside in: 12 04 selects modifiable, 12 02 is its range, and 0a 00 is an empty
  // minimum. A minimum can thus be present without giving a length of time, and no default value
  // is implied by a range.
  ASSERT_TRUE(lifetime.ParseFromString(Unhex("12 04 12 02 0a 00")));
  EXPECT_EQ(lifetime.source_case(), ssh::Lifetime::kModifiable);
  EXPECT_TRUE(lifetime.modifiable().range().has_min());
  EXPECT_FALSE(lifetime.modifiable().has_default_value());

  ssh::CreateHostPrincipalParams host;
  host.mutable_principal()->set_hostname("h");
  host.mutable_principal()->mutable_key_id()->set_fixed("k");
  // The hostname was set first but is field 3, so it follows the key id in field 2. It is a plain
  // string, unlike the user principal's name, which is a message that may be fixed or a template.
  EXPECT_EQ(Hex(host.SerializeAsString()), "0a 08 12 03 0a 01 6b 1a 01 68");

  EXPECT_EQ(Shape("quellora.enclaveservices.ssh.v2.UserExtensions"),
            "bool permit_x11_forwarding=1; bool permit_agent_forwarding=2; "
            "bool permit_port_forwarding=3; bool permit_pty=4; "
            "bool permit_user_rc=5");
}

TEST(SigningWalletSshSchema, RegistryNamesAndEmptyParams) {
  // These names are looked up as text, so no compiler error would reveal a renamed message or
  // package. EXPECT lets the loop go on and report every missing name in one run.
  for (std::string name :
       {"quellora.enclaveservices.bitcoin.v2.SignParams",
        "quellora.enclaveservices.ethereum.v2.SignParams",
        "quellora.enclaveservices.solana.v2.SignParams",
        "quellora.enclaveservices.ethereum.v2.CreateWalletParams",
        "quellora.cryptowallet.bitcoin.v1.Specifics",
        "quellora.cryptowallet.ethereum.v1.Specifics",
        "quellora.cryptowallet.solana.v1.Specifics",
        "quellora.enclaveservices.ssh.v2.CAParams",
        "quellora.enclaveservices.ssh.v2.CreateAuthorityParams",
        "quellora.enclaveservices.ssh.v2.AuthorityParams",
        "quellora.enclaveservices.ssh.v2.CreateUserPrincipalParams",
        "quellora.enclaveservices.ssh.v2.CreateHostPrincipalParams",
        "quellora.enclaveservices.ssh.v2.UserPrincipalParams",
        "quellora.enclaveservices.ssh.v2.HostPrincipalParams"}) {
    EXPECT_NE(FindMessage(name), nullptr) << name;
  }
  // These messages have no fields, so their presence in an envelope or oneof is the whole
  // information. The loop variable is a std::string, which the concatenation below relies on.
  for (std::string name : {"CreateCAParams", "CreateAuthorityParams",
                           "PerCertificateKeyId"}) {
    const auto* message = FindMessage("quellora.enclaveservices.ssh.v2." + name);
    ASSERT_NE(message, nullptr) << name;
    EXPECT_EQ(message->field_count(), 0) << name;
  }
  // The key message is declared beside the CA messages and not in authority_params.proto. That is
  // why the authority and principal parameter files import create_ca.proto.
  EXPECT_EQ(FindMessage("quellora.enclaveservices.ssh.v2.AuthorityKey")->file()
                ->name(),
            "quellora/enclaveservices/ssh/v2/create_ca.proto");
  ssh::AuthorityParams authority;
  authority.mutable_key()->set_key_id("\xaa");
  EXPECT_EQ(Hex(authority.SerializeAsString()), "0a 03 0a 01 aa");
  // The generated _Name function returns the full value name with its prefix, as declared in the
  // proto, not a shortened algorithm name.
  EXPECT_EQ(quellora::ssh::v1::CAAlgorithm_Name(
                quellora::ssh::v1::CA_ALGORITHM_ECDSA_P256),
            "CA_ALGORITHM_ECDSA_P256");
}

}  // namespace
