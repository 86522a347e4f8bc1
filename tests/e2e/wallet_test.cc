// qo vault wallet against the local fake of the service: Ethereum,
// Bitcoin and Solana wallets whose signatures the chains' own libraries
// (ethers, bitcoinjs-lib, noble) accept, the printing of signed
// transactions, and the refusals before any call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Vault id that Ref puts before each record path, so the tests pass short paths such as open/e1.
constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
// Prefix of the method names asked of fake_.Calls. A test appends the method, as in kUse +
// "SignBitcoin".
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

// Replaces what the file held. The stream is a temporary that closes at the end of its statement,
// so the text is on disk before chmod runs and before a caller starts a process that reads it. The
// explicit mode keeps the result independent of the umask.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0644);
}

// Two lowercase digits per byte, high half first: byte 0x2f gives "2f". The loop variable has to
// be unsigned, since a plain char of 0x80 or more may be negative and c >> 4 would then index
// before the table.
std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Runs qo against the fake and has a separate Node script judge the output, so a signature is
// accepted only if something other than qo can read it.
class WalletTest : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  std::string File(const std::string& name) { return home_.Join(name); }
  // tests/interop/wallet_check.mjs on one request.
  nlohmann::json Check(const nlohmann::json& request) {
    // One request file is reused and overwritten by each call, so calls to Check must follow one
    // another. Its path has to be absolute, because the shell opens it after the cd, and free of
    // single quotes, because it is quoted with them.
    std::string in = File("check.json");
    WriteText(in, request.dump());
    QoResult r = RunArgv({"/bin/sh", "-c",
                          "cd '" + std::string(QO_INTEROP) + "' && node wallet_check.mjs < '" + in + "'"},
                         {});
    // An ASSERT can't be used in a function that returns a value. If the script fails without
    // printing JSON, the parse below throws and ends the test, with its stderr already reported
    // here.
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
  // What the fake itself holds for a record, such as its address and keys. Tests compare with this
  // rather than with something qo printed. The path goes into the query unescaped, so keep it to
  // plain characters.
  nlohmann::json Material(const std::string& path) {
    return fake_.Control("GET", "/material?path=" + Ref(path));
  }
  // First line without its newline. With no newline find gives npos, and substr then returns the
  // whole output.
  std::string Line(const QoResult& r) { return r.out.substr(0, r.out.find('\n')); }
};

TEST_F(WalletTest, AnEthereumWalletSignsWhatEthersReads) {
  QoResult made = Dev({"vault", "wallet", "create", Ref("open/e1"), "--chain", "eth", "--network",
                       "sepolia"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + Ref("open/e1") + ".\n");
  // back() is the latest call, and the exit code checked above comes first because an empty list
  // has no last element.
  EXPECT_EQ(fake_.Calls(kUse + "CreateEthereumWallet").back()["request"]["base"]["wellKnownNetwork"],
            "WELL_KNOWN_NETWORK_SEPOLIA");
  std::string address = Material("open/e1")["address"];
  // The mixed case matters: ethers gives addresses back in checksum case, and the comparison below
  // is an exact string match.
  const std::string to = "0x000000000000000000000000000000000000dEaD";
  nlohmann::json unsigned_tx = Check({{"mode", "eth-unsigned"}, {"chainId", 11155111}, {"to", to},
                                      {"value", "1000"}});
  // The added newline checks that qo accepts a transaction file that ends in one.
  WriteText(File("tx"), unsigned_tx["tx"].get<std::string>() + "\n");
  QoResult sign = Dev({"vault", "wallet", "sign", Ref("open/e1"), "--tx", File("tx")});
  ASSERT_EQ(sign.code, 0) << sign.err;
  // 0x02 is the type byte that opens an EIP-1559 transaction.
  EXPECT_THAT(sign.out, MatchesRegex("0x02[0-9a-f]+\n"));
  nlohmann::json read = Check({{"mode", "eth-tx"}, {"signed", Line(sign)}});
  EXPECT_EQ(read["from"], address);
  EXPECT_EQ(read["chainId"], "11155111");
  EXPECT_EQ(read["to"], to);
  EXPECT_EQ(read["value"], "1000");

  // With --out the transaction goes to the file and stdout stays empty; the notice goes to stderr,
  // so a pipe never receives it.
  QoResult out = Dev({"vault", "wallet", "sign", Ref("open/e1"), "--tx", File("tx"), "--out", File("f")});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Wrote the signed transaction to " + File("f") + ".\n");
  std::string raw = ReadFile(File("f"));
  // The file holds raw bytes where stdout has hex. This is a second signing of the same
  // transaction, so equality also relies on the signature being deterministic.
  EXPECT_EQ("0x" + Hex(raw), Line(sign));
  EXPECT_EQ(raw.substr(0, 1), "\x02");
  struct stat st{};
  ASSERT_EQ(::stat(File("f").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  QoResult message = Dev({"vault", "wallet", "sign", Ref("open/e1"), "--message", "hello"});
  ASSERT_EQ(message.code, 0) << message.err;
  EXPECT_EQ(Check({{"mode", "eth-message"}, {"message", "hello"}, {"signature", Line(message)}})["address"],
            address);
  // 64 digits are the 32 bytes a hash must have.
  const std::string hash = "0x" + std::string(64, 'a');
  ::unlink(File("g").c_str());
  // For a hash, --out writes no file and the signature is still printed. The unlink above makes
  // sure a leftover file can't be mistaken for one written here.
  QoResult hashed = Dev({"vault", "wallet", "sign", Ref("open/e1"), "--hash", hash, "--out", File("g")});
  ASSERT_EQ(hashed.code, 0) << hashed.err;
  EXPECT_EQ(Check({{"mode", "eth-hash"}, {"hash", hash}, {"signature", Line(hashed)}})["address"], address);
  EXPECT_NE(::access(File("g").c_str(), F_OK), 0);
  QoResult json = Dev({"vault", "wallet", "sign", Ref("open/e1"), "--hash", hash, "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // nlohmann::json keeps keys sorted, so begin() is the alphabetically first key, not the first
  // one printed.
  EXPECT_EQ(nlohmann::json::parse(json.out).begin().key(), "signature");
}

TEST_F(WalletTest, ABitcoinWalletSignsAPSBT) {
  QoResult made = Dev({"vault", "wallet", "create", Ref("open/b1"), "--chain", "btc", "--network",
                       "regtest"});
  ASSERT_EQ(made.code, 0) << made.err;
  nlohmann::json base = fake_.Calls(kUse + "CreateBitcoinWallet").back()["request"]["base"];
  // No --address-type was given, so this pins the default.
  EXPECT_EQ(base["addressType"], "ADDRESS_TYPE_P2WPKH");
  nlohmann::json material = Material("open/b1");
  // bcrt1 is the regtest prefix and the q after it marks witness version 0, which agrees with
  // P2WPKH.
  EXPECT_THAT(material["address"].get<std::string>(), StartsWith("bcrt1q"));
  std::string pub_b64 = material["keys"][0]["public_key"];
  // The fake gives the key in base64 and the script takes hex. od prints the bytes with spaces and
  // line breaks, which tr removes.
  QoResult pub_hex = RunArgv({"/bin/sh", "-c", "printf %s '" + pub_b64 + "' | base64 -d | od -An -tx1 | tr -d ' \\n'"}, {});
  nlohmann::json psbt = Check({{"mode", "btc-psbt"}, {"pubkey", pub_hex.out}});
  WriteText(File("psbt"), psbt["psbt"].get<std::string>() + "\n");
  QoResult sign = Dev({"vault", "wallet", "sign", Ref("open/b1"), "--tx", File("psbt")});
  ASSERT_EQ(sign.code, 0) << sign.err;
  nlohmann::json checked = Check({{"mode", "btc-check"}, {"psbt", Line(sign)}, {"pubkey", pub_hex.out}});
  EXPECT_EQ(checked["valid"], true);
  EXPECT_EQ(checked["finalized"], true);

  // The PSBT as raw bytes goes byte for byte.
  QoResult raw = RunArgv({"/bin/sh", "-c", "base64 -d < '" + File("psbt") + "' > '" + File("psbt.bin") + "'"}, {});
  ::chmod(File("psbt.bin").c_str(), 0644);
  ASSERT_EQ(Dev({"vault", "wallet", "sign", Ref("open/b1"), "--tx", File("psbt.bin")}).code, 0);
  // -w0 keeps base64 on one line; wrapped output could not equal the string in the request.
  QoResult sent = RunArgv({"/bin/sh", "-c", "base64 -w0 < '" + File("psbt.bin") + "'"}, {});
  EXPECT_EQ(fake_.Calls(kUse + "SignBitcoin").back()["request"]["base"]["psbt"], sent.out);

  const std::string hash(64, 'b');
  QoResult hashed = Dev({"vault", "wallet", "sign", Ref("open/b1"), "--hash", hash});
  ASSERT_EQ(hashed.code, 0) << hashed.err;
  // 30 is the DER sequence tag that opens an ECDSA signature. The hash is passed without 0x here,
  // while the Ethereum test passes one with it.
  EXPECT_THAT(hashed.out, MatchesRegex("30[0-9a-f]+\n"));
  EXPECT_EQ(Check({{"mode", "btc-hash"}, {"hash", hash}, {"signature", Line(hashed)},
                   {"pubkey", pub_hex.out}})["valid"], true);

  // A BIP-322 simple signature: the witness of two items, the signature and
  // the wallet's key, printed as the service gives it.
  QoResult message = Dev({"vault", "wallet", "sign", Ref("open/b1"), "--message", "hello"});
  ASSERT_EQ(message.code, 0) << message.err;
  // -v makes od print repeated lines in full instead of folding them into an asterisk, which would
  // spoil the offsets below.
  QoResult witness = RunArgv({"/bin/sh", "-c", "printf %s '" + Line(message) +
                                                   "' | base64 -d | od -An -tx1 -v | tr -d ' \\n'"}, {});
  EXPECT_EQ(witness.out.substr(0, 2), "02");
  // The last item is a length byte, 0x21 for 33, and the compressed key: 2 + 66 = 68 hex digits
  // from the end.
  EXPECT_EQ(witness.out.substr(witness.out.size() - 68), "21" + pub_hex.out);
  EXPECT_EQ(fake_.Calls(kUse + "SignBitcoin").back()["request"]["base"]["message"], "hello");

  ASSERT_EQ(Dev({"vault", "wallet", "create", Ref("open/b2"), "--chain", "btc", "--network",
                 "testnet4", "--address-type", "p2pkh"}).code, 0);
  // Base58 addresses of this type start with m or n on the test networks.
  EXPECT_THAT(Material("open/b2")["address"].get<std::string>(), MatchesRegex("[mn].+"));
}

TEST_F(WalletTest, ASolanaWalletSignsItsMessages) {
  ASSERT_EQ(Dev({"vault", "wallet", "create", Ref("open/s1"), "--chain", "sol", "--network",
                 "devnet"}).code, 0);
  std::string address = Material("open/s1")["address"];
  nlohmann::json message = Check({{"mode", "sol-message"}, {"payer", address}});
  WriteText(File("msg"), message["message"].get<std::string>());
  QoResult sign = Dev({"vault", "wallet", "sign", Ref("open/s1"), "--tx", File("msg")});
  ASSERT_EQ(sign.code, 0) << sign.err;
  QoResult parts = RunArgv({"/bin/sh", "-c", "printf %s '" + Line(sign) +
                                                 "' | base64 -d | od -An -tx1 -v | tr -d ' \\n'"}, {});
  QoResult msg_hex = RunArgv({"/bin/sh", "-c", "base64 -d < '" + File("msg") + "' | od -An -tx1 -v | tr -d ' \\n'"}, {});
  // A signed transaction is a signature count, the signatures, then the message. With a count of
  // 01 and one 64-byte signature, the signature takes digits 2 to 129 and the message starts at
  // 130.
  ASSERT_EQ(parts.out.substr(0, 2), "01");
  EXPECT_EQ(parts.out.substr(130), msg_hex.out);
  // The script wants this signature in base64, so the hex slice is turned back into bytes first.
  auto b64_of_hex = [&](const std::string& h) {
    QoResult r = RunArgv({"/bin/sh", "-c", "printf %s '" + h + "' | xxd -r -p | base64 -w0"}, {});
    return r.out;
  };
  EXPECT_EQ(Check({{"mode", "sol-verify"}, {"signature", b64_of_hex(parts.out.substr(2, 128))},
                   {"message", message["message"]}, {"address", address}})["valid"], true);

  QoResult other = Dev({"vault", "wallet", "sign", Ref("open/s1"), "--message", "hi"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_THAT(other.out, MatchesRegex("[1-9A-HJ-NP-Za-km-z]{80,90}\n"));
  // "\xffsolana offchain" and the text, and a hash as it is.
  EXPECT_EQ(Check({{"mode", "sol-verify58"}, {"signature", Line(other)},
                   {"data", "ff736f6c616e61206f6666636861696e6869"}, {"address", address}})["valid"], true);
  const std::string hash(64, 'c');
  QoResult hashed = Dev({"vault", "wallet", "sign", Ref("open/s1"), "--hash", hash});
  ASSERT_EQ(hashed.code, 0) << hashed.err;
  EXPECT_EQ(Check({{"mode", "sol-verify58"}, {"signature", Line(hashed)}, {"data", hash},
                   {"address", address}})["valid"], true);
}

TEST_F(WalletTest, FlagsAreRefusedBeforeAnyCall) {
  // err is compared with the whole of stderr, so a change in wording needs a change here. Where
  // no_call is false only the call count goes unchecked; exit code and text still are.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool no_call;
  } cases[] = {
      {{"create", Ref("open/w"), "--chain", "BTC", "--network", "mainnet"},
       "qo: --chain \"BTC\": want btc, eth or sol\n", true},
      {{"create", Ref("open/w"), "--chain", "", "--network", "mainnet"},
       "qo: --chain \"\": want btc, eth or sol\n", true},
      {{"create", Ref("open/w"), "--chain", "eth"},
       "qo: --network is required, such as --network mainnet\n", true},
      {{"create", Ref("open/w"), "--chain", "eth", "--network", "mainnet", "--address-type", "p2pkh"},
       "qo: --address-type applies to a btc wallet only\n", true},
      {{"create", Ref("open/w"), "--chain", "sol", "--network", "mainnet"},
       "qo: --network \"mainnet\": want mainnet-beta, devnet, testnet\n", false},
      {{"create", Ref("open/w"), "--chain", "sol", "--network", "unspecified"},
       "qo: --network \"unspecified\": want mainnet-beta, devnet, testnet\n", false},
      {{"sign", Ref("open/w")}, "qo: name one of --tx <file>, --hash <hex> or --message <text>\n", true},
      {{"sign", Ref("open/w"), "--hash", "0X" + std::string(64, 'a')},
       "qo: --hash \"0X" + std::string(64, 'a') + "\": want 32 bytes in hex\n", true},
      {{"sign", Ref("demo/db"), "--message", "m"}, "qo: " + Ref("demo/db") + " is not a wallet\n", false},
      {{"sign", Ref("demo"), "--message", "m"}, "qo: " + Ref("demo") + " is not a wallet\n", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vault", "wallet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Counted afresh for each case, because cases with no_call false may add calls of their own.
    const size_t before = fake_.Calls("/quellora.*").size();
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    if (c.no_call) {
      EXPECT_EQ(fake_.Calls("/quellora.*").size(), before) << c.err;
    }
    // This counts over the whole test, so it must stay ahead of the loop below, which does create
    // Solana wallets.
    EXPECT_EQ(fake_.Calls(kUse + "CreateSolanaWallet").size(), 0u);
  }
  // Network names, unlike --chain, are taken in upper case and with an underscore for the dash.
  // The word is part of the path so that the two wallets don't collide.
  for (std::string word : {"MAINNET-BETA", "mainnet_beta"}) {
    QoResult r = Dev({"vault", "wallet", "create", Ref("open/w" + word), "--chain", "sol", "--network", word});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// Released results collected through qo vault ticket watch print as the
// commands print them: a wallet's signed transaction, a CA's chain.
TEST_F(WalletTest, TicketsPrintAsTheCommandsDo) {
  ASSERT_EQ(Dev({"vault", "wallet", "create", Ref("open/e2"), "--chain", "eth", "--network",
                 "holesky"}).code, 0);
  // Gating comes after creation, so the create above completes at once and only the signing below
  // yields a ticket.
  fake_.Control("POST", "/records", {{"path", Ref("open/e2")}, {"gated", true}});
  nlohmann::json unsigned_tx = Check({{"mode", "eth-unsigned"}, {"chainId", 17000},
                                      {"to", "0x000000000000000000000000000000000000dEaD"},
                                      {"value", "5"}});
  WriteText(File("tx"), unsigned_tx["tx"].get<std::string>());
  QoResult pending = Dev({"vault", "wallet", "sign", Ref("open/e2"), "--tx", File("tx"), "--no-wait"});
  // Exit code 75 tells a pending request from a refusal, which exits with 1. The first line of
  // stdout is then the ticket id.
  ASSERT_EQ(pending.code, 75) << pending.err;
  std::string id = Line(pending);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  // The -- ends the options, so an id that starts with a dash is not read as a flag.
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(Check({{"mode", "eth-tx"}, {"signed", Line(watch)}})["from"], Material("open/e2")["address"]);

  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/ca"), "--subject", "CN=CA"}).code, 0);
  fake_.Control("POST", "/records", {{"path", Ref("open/ca")}, {"gated", true}});
  // Makes a throwaway key and a request for it. -nodes leaves the key without a passphrase, so
  // openssl doesn't stop to ask for one.
  QoResult csr = RunArgv({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", File("leaf.key"), "-subj",
                          "/CN=leaf.example", "-out", File("leaf.csr")}, {});
  ASSERT_EQ(csr.code, 0) << csr.err;
  ::chmod(File("leaf.csr").c_str(), 0644);
  QoResult signing = Dev({"vault", "x509", "sign", Ref("open/ca"), File("leaf.csr"), "--no-wait"});
  ASSERT_EQ(signing.code, 75) << signing.err;
  id = Line(signing);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult chain = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(chain.code, 0) << chain.err;
  // At least two certificates back to back, with nothing before, between or after the blocks. The
  // pattern does not tell which comes first.
  EXPECT_THAT(chain.out, MatchesRegex("-----BEGIN CERTIFICATE-----\n(.|\n)*-----END CERTIFICATE-----\n"
                                      "-----BEGIN CERTIFICATE-----\n(.|\n)*-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace qo::testing
