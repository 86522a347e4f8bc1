// The vault group: browsing and editing, the generic create and use commands,
// requests, and one group for each record kind.

#include <string>
#include <utility>
#include <vector>

#include "commands/runs.h"
#include "commands/tables.h"

namespace qo::commands {
namespace {

using frame::FlagSpec;
using frame::Node;

constexpr char kExampleHost[] = "host.example.com";

FlagSpec CauseTextFlag() {
  return Text("cause-text", "the cause in words, written into the revocation");
}

FlagSpec SubkeyFlag() {
  return Text("subkey",
              "the encryption subkey, by the fingerprint or key id that gpg "
              "shows");
}

// The algorithms of an SSH CA's or authority's key.
FlagSpec SSHAlgFlag() {
  return WithDefault("alg", "ed25519",
                     "ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, rsa-2048, "
                     "rsa-3072 or rsa-4096");
}

Node Grant() {
  return {
      .use = "grant",
      .short_help = "Who may use a record",
      .group = "browse",
      .sub =
          {
              {.use = "ls <ref>",
               .short_help = "List the grants on a vault, a folder or a record",
               .args = frame::kOneArg,
               .run = RunGrantLs},
              {.use = "add <ref>",
               .short_help = "Grant access to a vault, a folder or a record",
               .args = frame::kOneArg,
               .flags = {Repeat("to",
                                "who gets access: an email, a group "
                                "name or a QOR"),
                         WithDefault("tier", "view", "view, use or edit")},
               .run = RunGrantAdd},
              {.use = "rm <ref>",
               .short_help = "Remove grants",
               .args = frame::kOneArg,
               .flags = {Repeat("to",
                                "whose grant to remove: an email, a "
                                "group name or a QOR")},
               .run = RunGrantRm},
          },
  };
}

Node Ticket() {
  return {
      .use = "ticket",
      .short_help = "Requests that wait for approval",
      .group = "use",
      .sub =
          {
              {.use = "list",
               .short_help = "List the tickets this daemon holds",
               .run = RunTicketList},
              {.use = "show <id>",
               .short_help = "Show a ticket's state",
               .args = frame::kOneArg,
               .run = RunTicketShow},
              {.use = "watch <id>",
               .short_help = "Wait for a ticket and open its sealed result",
               .args = frame::kOneArg,
               .flags = {Text("out", "write a released value to this file")},
               .run = RunTicketWatch},
              {.use = "cancel <id>",
               .short_help = "Cancel a ticket",
               .args = frame::kOneArg,
               .run = RunTicketCancel},
          },
  };
}

// The seventeen commands that work on records of any kind.
std::vector<Node> Generic() {
  return {
      {.use = "shared",
       .short_help = "List the folders and records that others shared with you",
       .group = "browse",
       .run = RunVaultShared},
      {.use = "starred",
       .short_help = "List your starred folders and records",
       .group = "browse",
       .run = RunVaultStarred},
      {.use = "star <ref>",
       .short_help = "Star a folder or a record",
       .args = frame::kOneArg,
       .group = "browse",
       .run = RunVaultStar},
      {.use = "unstar <ref>",
       .short_help = "Unstar a folder or a record",
       .args = frame::kOneArg,
       .group = "browse",
       .run = RunVaultUnstar},
      {.use = "ls [<ref>]",
       .short_help = "List the vaults, or a folder",
       .args = frame::kAtMostOneArg,
       .flags = {Text("kind", "only records of this kind")},
       .group = "browse",
       .run = RunVaultLs},
      {.use = "stat <ref>",
       .short_help = "Show a vault, a folder or a record",
       .args = frame::kOneArg,
       .group = "browse",
       .run = RunVaultStat},
      {.use = "mkdir <path>",
       .short_help = "Create a folder",
       .args = frame::kOneArg,
       .flags = {{.name = "parents",
                  .shorthand = "p",
                  .usage = "create the missing folders above it too",
                  .is_bool = true}},
       .group = "browse",
       .run = RunVaultMkdir},
      {.use = "mv <ref> <folder>",
       .short_help = "Move a record or folder into another folder",
       .args = frame::kTwoArgs,
       .group = "browse",
       .run = RunVaultMv},
      {.use = "rename <ref> <label>",
       .short_help = "Rename a record or folder",
       .args = frame::kTwoArgs,
       .group = "browse",
       .run = RunVaultRename},
      {.use = "rmdir <ref>",
       .short_help = "Delete a folder",
       .args = frame::kOneArg,
       .flags = {Switch("force",
                        "delete a folder that holds entries, and "
                        "move them to lost+found")},
       .group = "browse",
       .run = RunVaultRmdir},
      {.use = "default-folder <ref>",
       .short_help = "Show or set where new records of a category go",
       .args = frame::kOneArg,
       .flags = {Text("category",
                      "secrets, crypto-wallets, identity, "
                      "signing, infrastructure or connected-apps")},
       .group = "browse",
       .run = RunVaultDefaultFolder},
      Grant(),
      {.use = "rm <ref>",
       .short_help = "Delete a record of any kind",
       .args = frame::kOneArg,
       .group = "browse",
       .run = RunVaultRm},
      {.use = "create <kind|function> <path>",
       .short_help = "Create a record of any registered kind",
       .args = frame::kTwoArgs,
       .flags = {Text("params",
                      "the request as protojson with @type, from a "
                      "file or - for stdin"),
                 Repeat("present",
                        "a record of the same vault that the "
                        "function presents (<ref>)")},
       .group = "use",
       .run = RunVaultCreate},
      {.use = "use <ref> <function>",
       .short_help = "Run any function on a record",
       .args = frame::kTwoArgs,
       .flags = {Text("params",
                      "the parameters as protojson, from a file or "
                      "- for stdin"),
                 Repeat("present",
                        "another record of the same vault that the "
                        "function uses (<ref>)")},
       .group = "use",
       .run = RunVaultUse},
      // Not built yet.
      {.use = "batch <file>",
       .short_help = "Submit many steps as one request",
       .args = frame::kOneArg,
       .group = "use"},
      Ticket(),
  };
}

Node Secret() {
  return {
      .use = "secret",
      .short_help = "Secrets",
      .group = "kinds",
      .sub =
          {
              // Not built yet.
              {.use = "create <ref>",
               .short_help = "Create a secret",
               .args = frame::kOneArg,
               .flags = {Text("from-file", "read the value from this file"),
                         Switch("stdin", "read the value from stdin"),
                         Switch("generate", "generate a random value")}},
              {.use = "get <ref>",
               .short_help = "Release a secret",
               .args = frame::kOneArg,
               .flags = {Text("out",
                              "write the value to this file (mode "
                              "0600) instead of stdout"),
                         Text("field",
                              "print only this key of the secret's "
                              "JSON value")},
               .run = RunSecretGet},
          },
  };
}

Node TOTP() {
  return {
      .use = "totp",
      .short_help = "TOTP seeds",
      .group = "kinds",
      .sub =
          {
              // Not built yet.
              {.use = "create <ref>",
               .short_help = "Create a TOTP seed",
               .args = frame::kOneArg},
              {.use = "code <ref>",
               .short_help = "Get the current code",
               .args = frame::kOneArg,
               .flags = {Text("span",
                              "how long the minted codes cover, 1m to "
                              "1h (default 5m)")},
               .run = RunTOTPCode},
          },
  };
}

Node Key() {
  return {
      .use = "key",
      .short_help = "Raw signing keys",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create a signing key",
               .args = frame::kOneArg,
               .flags = {WithDefault(
                   "alg", "ed25519",
                   "ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, ed448, "
                   "rsa-2048, rsa-3072, rsa-4096, mldsa-44, mldsa-65 or "
                   "mldsa-87")},
               .run = RunKeyCreate},
              {.use = "sign <ref> <file>",
               .short_help = "Sign a file",
               .args = frame::kTwoArgs,
               .flags =
                   {
                       Text("prehash",
                            "send the file's sha256, sha384 or "
                            "sha512 digest instead of the file"),
                       WithDefault("format", "raw",
                                   "what the key signs: raw (the file) or cose "
                                   "(a COSE Sig_structure)"),
                       Text("key",
                            "the key to sign with, by key id (default: "
                            "the record's only key)"),
                       Text("out", "write the raw signature to this file"),
                   },
               .run = RunKeySign},
              {.use = "sign-multi <ref> <file>",
               .short_help =
                   "Sign one file with several keys of a record in one request",
               .args = frame::kTwoArgs,
               .flags = {Repeat("key",
                                "sign with this key, by key id "
                                "(default: every key of the record)")},
               .run = RunKeySignMulti},
              {.use = "pub <ref>",
               .short_help = "Print the public keys of a signing key",
               .args = frame::kOneArg,
               .run = RunKeyPub},
          },
  };
}

Node X509() {
  return {
      .use = "x509",
      .short_help = "X.509 certificate authorities",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create a CA",
               .args = frame::kOneArg,
               .flags =
                   {
                       Text("subject",
                            "the CA's name, such as CN=Root,O=Acme,C=CA"),
                       WithDefault("alg", "ecdsa-p256",
                                   "ecdsa-p256, ecdsa-p384 or rsa-4096"),
                       WithDefault("validity", "87600h",
                                   "how long the certificate lasts (not with "
                                   "--pending)"),
                       Text("max-path-len", "how many CAs may sit below it"),
                       Switch("pending",
                              "create a CA that waits for another "
                              "issuer's certificate"),
                       Text("parent", "create a sub-CA under this CA (<ref>)"),
                   },
               .run = RunX509Create},
              {.use = "adopt <ref> <cert-file>",
               .short_help =
                   "Give a pending CA the certificate its issuer signed",
               .args = frame::kTwoArgs,
               .run = RunX509Adopt},
              {.use = "sign <ref> <csr-file>",
               .short_help = "Sign a certificate request",
               .args = frame::kTwoArgs,
               .flags = {WithDefault("validity", "8760h",
                                     "how long the certificate lasts"),
                         Text("out", "write the PEM to this file")},
               .run = RunX509Sign},
          },
  };
}

Node SSH() {
  return {
      .use = "ssh",
      .short_help = "SSH CAs, authorities and principals",
      .group = "kinds",
      .sub =
          {
              {.use = "ca",
               .short_help = "SSH certificate authorities",
               .sub = {{.use = "create <path>",
                        .short_help = "Create an SSH CA",
                        .args = frame::kOneArg,
                        .flags = {SSHAlgFlag()},
                        .run = RunSSHCACreate}}},
              {.use = "authority",
               .short_help = "SSH authorities",
               .sub = {{.use = "create <path>",
                        .short_help = "Create an SSH authority",
                        .args = frame::kOneArg,
                        .flags = {SSHAlgFlag()},
                        .run = RunSSHAuthorityCreate}}},
              {.use = "principal",
               .short_help = "SSH principals",
               .sub =
                   {
                       {.use = "create <path>",
                        .short_help = "Create a user or host principal under "
                                      "an SSH authority",
                        .args = frame::kOneArg,
                        .flags =
                            {
                                Text("authority",
                                     "the SSH authority whose key "
                                     "signs (<ref>)"),
                                Text("user",
                                     "a user principal: the login "
                                     "name, such as {email} or "
                                     "deploy"),
                                Text("host", std::string("a host principal: "
                                                         "the host name, such "
                                                         "as ") +
                                                 kExampleHost),
                                WithDefault("lifetime", "8h",
                                            "how long each certificate lasts"),
                                WithDefault("key-id", "per-certificate",
                                            "each certificate's key id: "
                                            "per-certificate, text, or a "
                                            "template"),
                                Repeat("permit",
                                       "a user certificate permits: pty, "
                                       "agent-forwarding, port-forwarding, "
                                       "x11-forwarding or user-rc"),
                                Repeat("source-address",
                                       "a user certificate works only from "
                                       "this CIDR"),
                                Text("force-command",
                                     "a user certificate "
                                     "runs only this "
                                     "command"),
                                Switch("verify-required",
                                       "a user certificate needs a security "
                                       "key that verifies the user"),
                            },
                        .run = RunSSHPrincipalCreate},
                   }},
              {.use = "mint <ref>",
               .short_help = "Mint a certificate from an SSH CA",
               .args = frame::kOneArg,
               .flags =
                   {
                       Text("pubkey", "the public key file to certify"),
                       Repeat("principal",
                              "a user or host name the certificate names"),
                       Switch("host",
                              "mint a host certificate (default: a "
                              "user certificate)"),
                       WithDefault("validity", "8h",
                                   "how long the certificate lasts"),
                       Text("key-id", "the certificate's key id"),
                       Text("ca-key",
                            "the CA key to sign with, by key id "
                            "(default: the CA's only key)"),
                       Text("out", "write the certificate to this file"),
                   },
               .run = RunSSHMint},
              {.use = "export <ref>",
               .short_help =
                   "Print the public key lines of an SSH CA or authority",
               .args = frame::kOneArg,
               .flags =
                   {
                       Switch("authorized-keys",
                              "as authorized_keys lines (cert-authority)"),
                       Switch("known-hosts",
                              "as known_hosts lines (@cert-authority *)"),
                       Switch("allowed-signers",
                              "as allowed_signers lines (* cert-authority)"),
                   },
               .run = RunSSHExport},
          },
  };
}

Node Wallet() {
  return {
      .use = "wallet",
      .short_help = "Crypto wallets",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create a wallet",
               .args = frame::kOneArg,
               .flags =
                   {
                       Text("chain", "btc, eth or sol"),
                       Text("network",
                            "btc: mainnet, testnet4, signet or regtest. eth: "
                            "mainnet, sepolia or holesky.\n"
                            "sol: mainnet-beta, devnet or testnet"),
                       Text("address-type",
                            "a btc wallet's addresses: p2wpkh "
                            "(default) or p2pkh"),
                   },
               .run = RunWalletCreate},
              {.use = "sign <ref>",
               .short_help = "Sign a transaction, a hash or a message",
               .args = frame::kOneArg,
               .flags =
                   {
                       Text("tx", "sign this transaction file"),
                       Text("hash", "sign this 32-byte hash, in hex"),
                       Text("message",
                            "sign this message: BIP-322 for btc, "
                            "personal_sign for eth, an off-chain message for "
                            "sol"),
                       Text("out",
                            "write the signed transaction's raw bytes "
                            "to this file"),
                   },
               .run = RunWalletSign},
          },
  };
}

Node CRX() {
  return {
      .use = "crx",
      .short_help = "Chrome extension signers",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create a Chrome extension signer",
               .args = frame::kOneArg,
               .flags = {WithDefault("alg", "rsa-2048",
                                     "rsa-2048 or ecdsa-p256")},
               .run = RunCRXCreate},
              {.use = "sign <ref> <zip>",
               .short_help = "Sign an extension and write the .crx",
               .args = frame::kTwoArgs,
               .flags = {Text("out", "where to write the .crx")},
               .run = RunCRXSign},
          },
  };
}

Node EIF() {
  return {
      .use = "eif",
      .short_help = "Nitro enclave image signers",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create a Nitro enclave image signer",
               .args = frame::kOneArg,
               .run = RunEIFCreate},
              {.use = "sign <ref> <eif>",
               .short_help = "Sign an enclave image and write the signed image",
               .args = frame::kTwoArgs,
               .flags = {Text("out", "where to write the signed image")},
               .run = RunEIFSign},
          },
  };
}

Node SAML() {
  return {
      .use = "saml",
      .short_help = "SAML identity providers",
      .group = "kinds",
      .sub =
          {
              {.use = "idp",
               .short_help = "SAML identity providers",
               .sub = {{.use = "create <path>",
                        .short_help = "Create a SAML IdP",
                        .args = frame::kOneArg,
                        .flags = {WithDefault("validity", "87600h",
                                              "how long the IdP's signing "
                                              "certificate lasts")},
                        .run = RunSAMLIDPCreate}}},
          },
  };
}

Node WIF() {
  return {
      .use = "wif",
      .short_help = "Workload identity authorities",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help =
                   "Create an OIDC issuer for workload identity federation",
               .args = frame::kOneArg,
               .flags = {Switch("allow-free-form-tokens",
                                "let a requester mint a token with claims "
                                "they choose (fixed for the issuer's life)")},
               .run = RunWIFCreate},
          },
  };
}

Node App() {
  return {
      .use = "app",
      .short_help = "Connected apps",
      .group = "kinds",
      .sub =
          {
              {.use = "create <ref>",
               .short_help = "Create a connected app",
               .args = frame::kOneArg,
               .run = RunAppCreate},
              {.use = "sign-in <ref>",
               .short_help = "Sign in to a connected app",
               .args = frame::kOneArg,
               .flags =
                   {
                       Text("duration",
                            "the session's lifetime, when the app "
                            "lets the requester choose it"),
                       Repeat("field",
                              "NAME=VALUE for a field the app lets "
                              "the requester set"),
                       Text("acs",
                            "a SAML app's assertion consumer service "
                            "URL (default: the app's)"),
                       Text("in-response-to",
                            "the id of the SAML request this response "
                            "answers"),
                   },
               .run = RunAppSignIn},
          },
  };
}

// The kind groups are children of vault.
std::vector<Node> WithVaultHelp(std::vector<Node> nodes) {
  for (Node& node : nodes) AttachHelp(node, "vault");
  return nodes;
}

}  // namespace

Node OpenPGPTree() {
  Node openpgp = {
      .use = "openpgp",
      .short_help = "OpenPGP keys",
      .group = "kinds",
      .sub =
          {
              {.use = "create <path>",
               .short_help = "Create an OpenPGP key",
               .args = frame::kOneArg,
               .flags =
                   {
                       Repeat("uid", "a user id, such as \"" +
                                         std::string(kExampleUserId) + "\""),
                       WithDefault("alg", "ed25519",
                                   "the primary key: ed25519, ecdsa-p256, "
                                   "ecdsa-p384, ecdsa-p521, rsa-2048, "
                                   "rsa-3072 or rsa-4096"),
                       Repeat("subkey-alg",
                              "an encryption subkey (default cv25519): "
                              "cv25519, ecdh-p256, ecdh-p384, ecdh-p521,\n"
                              "rsa-2048, rsa-3072, rsa-4096 or "
                              "mlkem768-x25519"),
                       Switch("sign-only",
                              "create the key with no encryption subkey"),
                       WithDefault("expires", "never",
                                   "when the key expires: never, a duration "
                                   "such as 17520h, or a date such as "
                                   "2028-01-31"),
                   },
               .run = RunOpenPGPCreate},
              {.use = "add-subkey <ref>",
               .short_help = "Add an encryption subkey",
               .args = frame::kOneArg,
               .flags = {WithDefault("alg", "cv25519",
                                     "cv25519, ecdh-p256, ecdh-p384, "
                                     "ecdh-p521, rsa-2048, rsa-3072, "
                                     "rsa-4096 or mlkem768-x25519")},
               .run = RunOpenPGPAddSubkey},
              {.use = "revoke-subkey <ref>",
               .short_help = "Revoke an encryption subkey",
               .args = frame::kOneArg,
               .flags = {SubkeyFlag(),
                         WithDefault("cause", "unspecified",
                                     "unspecified, superseded, compromised or "
                                     "retired"),
                         CauseTextFlag()},
               .run = RunOpenPGPRevokeSubkey},
              {.use = "add-uid <ref> <user-id>",
               .short_help = "Add a user id",
               .args = frame::kTwoArgs,
               .run = RunOpenPGPAddUID},
              {.use = "revoke-uid <ref> <user-id>",
               .short_help = "Revoke a user id",
               .args = frame::kTwoArgs,
               .flags = {WithDefault("cause", "unspecified",
                                     "unspecified, or invalid when the user "
                                     "id no longer applies"),
                         CauseTextFlag()},
               .run = RunOpenPGPRevokeUID},
              {.use = "set-primary-uid <ref> <user-id>",
               .short_help = "Set the primary user id",
               .args = frame::kTwoArgs,
               .run = RunOpenPGPSetPrimaryUID},
              {.use = "set-expiry <ref>",
               .short_help = "Set when the primary key or a subkey expires",
               .args = frame::kOneArg,
               .flags = {Text("expires",
                              "never, a duration such as 17520h, "
                              "or a date such as 2028-01-31"),
                         SubkeyFlag()},
               .run = RunOpenPGPSetExpiry},
              {.use = "export <ref>",
               .short_help = "Print the public key",
               .args = frame::kOneArg,
               .run = RunOpenPGPExport},
              {.use = "sign <ref> <file>",
               .short_help = "Sign a file (at most 256 KiB)",
               .args = frame::kTwoArgs,
               .flags = {Switch("text",
                                "sign the file as text, with "
                                "canonical line endings"),
                         Text("out", "write the signature to this file")},
               .run = RunOpenPGPSign},
              {.use = "decrypt <file>",
               .short_help = "Decrypt a message",
               .args = frame::kOneArg,
               .flags = {Text("key",
                              "the OpenPGP key the message is "
                              "encrypted to (<ref>)"),
                         Text("out", "write the message to this file"),
                         Text("ticket",
                              "use the session key of this approved "
                              "request instead of a new request")},
               .run = RunOpenPGPDecrypt},
              {.use = "encrypt <file>",
               .short_help = "Encrypt a file to a key",
               .args = frame::kOneArg,
               .flags = {Text("to", "the OpenPGP key to encrypt to (<ref>)"),
                         Text("out", "write the message to this file")},
               .run = RunOpenPGPEncrypt},
              {.use = "verify <sig> <file>",
               .short_help = "Verify a signature",
               .args = frame::kTwoArgs,
               .flags = {Text("key",
                              "the OpenPGP key that made the signature "
                              "(<ref>)")},
               .run = RunOpenPGPVerify},
          },
  };
  AttachHelp(openpgp, "vault");
  return openpgp;
}

std::vector<Node> VaultKindTree() {
  return WithVaultHelp({Secret(), TOTP(), Key(), X509(), OpenPGPTree(), SSH()});
}

std::vector<Node> VaultSignerKindTree() {
  return WithVaultHelp({Wallet(), CRX(), EIF(), SAML(), WIF(), App()});
}

Node VaultTree() {
  Node vault = {
      .use = "vault",
      .short_help = "The vault records and the operations on them",
      .group = "vault",
      .groups =
          {
              {"browse", "Browse and organize:"},
              {"use", "Create, use and follow requests (any kind):"},
              {"kinds", "One group for each record kind:"},
          },
      .sub = Generic(),
  };
  for (Node& node : VaultKindTree()) vault.sub.push_back(std::move(node));
  for (Node& node : VaultSignerKindTree()) vault.sub.push_back(std::move(node));
  AttachHelp(vault, "");
  return vault;
}

}  // namespace qo::commands
