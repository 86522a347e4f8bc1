// qo vault wallet: Bitcoin, Ethereum and Solana wallets whose keys the
// service holds.

#include "commands/wallet_cmd.h"

#include <array>

#include "base/base64.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"
#include "commands/enum_words.h"
#include "commands/record_printers.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_ref.h"
#include "quellora/cryptowallet/bitcoin/v1/wallet.pb.h"
#include "quellora/cryptowallet/ethereum/v1/wallet.pb.h"
#include "quellora/cryptowallet/solana/v1/wallet.pb.h"
#include "quellora/vaultuse/v1/typed_create_bitcoin_wallet.pb.h"
#include "quellora/vaultuse/v1/typed_create_ethereum_wallet.pb.h"
#include "quellora/vaultuse/v1/typed_create_solana_wallet.pb.h"
#include "quellora/vaultuse/v1/typed_sign_bitcoin.pb.h"
#include "quellora/vaultuse/v1/typed_sign_ethereum.pb.h"
#include "quellora/vaultuse/v1/typed_sign_solana.pb.h"

namespace qo::commands {
namespace {

namespace vaultuse = ::quellora::vaultuse::v1;
namespace btc = ::quellora::cryptowallet::bitcoin::v1;
namespace eth = ::quellora::cryptowallet::ethereum::v1;
namespace sol = ::quellora::cryptowallet::solana::v1;

constexpr std::string_view kNetworkPrefix = "WELL_KNOWN_NETWORK_";

struct WalletKind {
  std::string_view chain;
  std::string_view kind;
  std::string_view create_procedure;
  std::string_view create_function;
  std::string_view sign_procedure;
  std::string_view sign_function;
};
constexpr std::array<WalletKind, 3> kWalletKinds = {{
    {"btc", "wallet-bitcoin", "/quellora.vaultuse.v1.VaultUseService/CreateBitcoinWallet",
     "quellora.bitcoin/create-wallet", "/quellora.vaultuse.v1.VaultUseService/SignBitcoin",
     "quellora.bitcoin/sign"},
    {"eth", "wallet-ethereum", "/quellora.vaultuse.v1.VaultUseService/CreateEthereumWallet",
     "quellora.ethereum/create-wallet", "/quellora.vaultuse.v1.VaultUseService/SignEthereum",
     "quellora.ethereum/sign"},
    {"sol", "wallet-solana", "/quellora.vaultuse.v1.VaultUseService/CreateSolanaWallet",
     "quellora.solana/create-wallet", "/quellora.vaultuse.v1.VaultUseService/SignSolana",
     "quellora.solana/sign"},
}};

}  // namespace

std::string DecodeTransaction(std::string_view file) {
  std::string_view text = TrimSpace(file);
  if (text.starts_with("0x")) {
    if (std::optional<std::string> bytes = HexDecode(text.substr(2))) return *bytes;
  }
  if (!text.empty()) {
    std::string joined;
    for (char c : text) {
      if (c != '\n' && c != '\r') joined += c;
    }
    if (Result<std::string> bytes = Base64Decode(joined)) return *bytes;
  }
  return std::string(file);
}

Result<WalletOperation> ReadWalletOperation(frame::Invocation& inv) {
  std::string tx = inv.FlagValue("tx");
  std::string hash = inv.FlagValue("hash");
  std::string message = inv.FlagValue("message");
  int given = int(!tx.empty()) + int(!hash.empty()) + int(!message.empty());
  if (given != 1) return Failf("name one of --tx <file>, --hash <hex> or --message <text>");
  WalletOperation op;
  if (!message.empty()) {
    op.message = message;
  } else if (!tx.empty()) {
    Result<std::string> file = ReadFile(tx);
    if (!file) return Fail(Wrap(std::move(file).error(), "reading the transaction"));
    op.tx = DecodeTransaction(*file);
  } else {
    std::string_view digits = hash;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    std::optional<std::string> bytes = HexDecode(digits);
    if (!bytes || bytes->size() != 32) {
      return Failf("--hash {}: want {} bytes in hex", Quote(hash), 32);
    }
    op.hash = std::move(*bytes);
  }
  return op;
}

Status RunWalletCreate(frame::Invocation& inv, std::span<const std::string> args) {
  std::string chain = inv.FlagValue("chain");
  std::string network = inv.FlagValue("network");
  std::string address_type = inv.FlagValue("address-type");
  const WalletKind* row = nullptr;
  for (const WalletKind& k : kWalletKinds) {
    if (k.chain == chain) row = &k;
  }
  if (row == nullptr) return Failf("--chain {}: want btc, eth or sol", Quote(chain));
  if (network.empty()) return Failf("--network is required, such as --network mainnet");
  if (!address_type.empty() && row->chain != "btc") {
    return Failf("--address-type applies to a btc wallet only");
  }
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  Result<qodaemon::TicketResult> result;
  if (row->chain == "btc") {
    QO_ASSIGN_OR_RETURN(int net, EnumWord("network", network, kNetworkPrefix,
                                          *btc::WellKnownNetwork_descriptor()));
    QO_ASSIGN_OR_RETURN(
        int type, EnumWord("address-type", address_type.empty() ? "p2wpkh" : address_type,
                           "ADDRESS_TYPE_", *btc::AddressType_descriptor()));
    vaultuse::CreateBitcoinWalletRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(parent.vault_id);
    *base->mutable_common() = common;
    base->set_address_type(static_cast<btc::AddressType>(type));
    base->set_well_known_network(static_cast<btc::WellKnownNetwork>(net));
    result = Submit(inv, row->create_procedure, request, row->create_function, args[0]);
  } else if (row->chain == "eth") {
    QO_ASSIGN_OR_RETURN(int net, EnumWord("network", network, kNetworkPrefix,
                                          *eth::WellKnownNetwork_descriptor()));
    vaultuse::CreateEthereumWalletRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(parent.vault_id);
    *base->mutable_common() = common;
    base->set_well_known_network(static_cast<eth::WellKnownNetwork>(net));
    result = Submit(inv, row->create_procedure, request, row->create_function, args[0]);
  } else {
    QO_ASSIGN_OR_RETURN(int net, EnumWord("network", network, kNetworkPrefix,
                                          *sol::WellKnownNetwork_descriptor()));
    vaultuse::CreateSolanaWalletRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(parent.vault_id);
    *base->mutable_common() = common;
    base->set_well_known_network(static_cast<sol::WellKnownNetwork>(net));
    result = Submit(inv, row->create_procedure, request, row->create_function, args[0]);
  }
  if (!result) return Fail(std::move(result).error());
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result->has_created() ? &result->created() : nullptr);
}

Status RunWalletSign(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(WalletOperation op, ReadWalletOperation(inv));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  const WalletKind* row = nullptr;
  if (!target.IsDir()) {
    for (const WalletKind& k : kWalletKinds) {
      if (k.kind == target.node->record().kind()) row = &k;
    }
  }
  if (row == nullptr) return Failf("{} is not a wallet", target.Display());
  Result<qodaemon::TicketResult> result;
  if (row->chain == "btc") {
    vaultuse::SignBitcoinRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(target.vault_id);
    base->add_wallet_ids(target.NodeID());
    if (op.tx) base->set_psbt(*op.tx);
    if (op.hash) base->set_sighash(*op.hash);
    if (op.message) base->set_message(*op.message);
    result = Submit(inv, row->sign_procedure, request, row->sign_function, target.Display());
  } else if (row->chain == "eth") {
    vaultuse::SignEthereumRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(target.vault_id);
    base->set_wallet_id(target.NodeID());
    if (op.tx) base->set_unsigned_envelope(*op.tx);
    if (op.hash) base->set_raw_hash(*op.hash);
    if (op.message) base->set_message(*op.message);
    result = Submit(inv, row->sign_procedure, request, row->sign_function, target.Display());
  } else {
    vaultuse::SignSolanaRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(target.vault_id);
    base->set_wallet_id(target.NodeID());
    if (op.tx) base->set_unsigned_message(*op.tx);
    if (op.hash) base->set_raw_hash(*op.hash);
    if (op.message) base->set_message(*op.message);
    result = Submit(inv, row->sign_procedure, request, row->sign_function, target.Display());
  }
  if (!result) return Fail(std::move(result).error());
  return PrintWalletSignature(inv, row->sign_function,
                              result->has_output() ? result->output() : "");
}

}  // namespace qo::commands
