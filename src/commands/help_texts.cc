// The help paragraphs of the commands, by command path.

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/tables.h"

namespace qo::commands {
namespace {

using Paragraphs = std::map<std::string, std::string, std::less<>>;

template <typename Lines>
std::string JoinLines(const Lines& lines) {
  size_t size = 0;
  for (std::string_view line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  return text;
}

// The paragraph of the Apple signing commands; `thing` is what they sign.
std::vector<std::string> AppleSignLines(std::string_view thing) {
  // clang-format off
  return {
      fmt::format("First qo recomputes the {}'s digests and stops at any difference from CI's digest", thing),
      "file. With --key, each digest is a request: the key's approvers decide it. A run that stops",
      "keeps the approved signatures, and the same command picks up its pending requests. With",
      "--signature, qo takes signatures that you already have, such as the files that the vault's",
      "request page downloads, and needs no sign-in. It finds each file's digest with the",
      fmt::format("certificate's key. The signed {} replaces --file, or goes to --out. Nothing is written", thing),
      "unless every step succeeds. RPC: SignRaw, with --key.",
  };
  // clang-format on
}

Paragraphs Build() {
  Paragraphs paragraphs;
  auto add = [&paragraphs](std::string_view path,
                           std::initializer_list<std::string_view> lines) {
    paragraphs.emplace(std::string(path), JoinLines(lines));
  };
  // Each quoted text is one line of the paragraph.
  // clang-format off
  add("auth login",
      {"Signs in to the active environment (--env, else server.env) in your browser. With no",
       "browser on this computer, as in an ssh session, or with --device-code, it shows a page",
       "and a code to enter on any computer instead. The sign-in lasts while you use qo. Run it",
       "again to add another account. The first account of an environment becomes its default.",
       "",
       "It then makes this computer's device key and registers it in each org that has org",
       "trust. With one such org, it asks for the verification and waits on it.",
       "[srv: --code needs the enrollment-code flow]"});
  add("auth logout",
      {"Signs out of the account named, else of the default account of the active environment.",
       "Cancels its pending requests, ends its sign-in on the server, then deletes its session,",
       "key, requests, cached AWS credentials and Azure token files.",
       "",
       "With --all, it does that for every account, then deletes the local state and its key.",
       "Org trust keeps the verification of this device."});
  add("auth switch",
      {"Each environment has its own default account. Commands use the default account of",
       "the active environment unless --account names another."});
  add("status",
      {"This version shows the identity in use (yours or the machine's), the config, the daemon,",
       "the front ends, the ssh wiring, accounts, held requests and cached AWS and Azure",
       "sessions."});
  add("doctor",
      {"This version checks the local parts only. Each check is ok, warn or fail, and a fail",
       "exits with code 1."});
  add("trust status",
      {"Shows this device's key, its six words, and its standing and pinned anchor in each",
       "org of the account, or in --org. Exits with code 1 unless the device is verified in",
       "every org that has org trust."});
  add("trust request",
      {"Registers this device, asks for its verification, and waits on it. With --no-wait it",
       "shows the words and the link, then exits with code 75. The request stays open."});
  add("trust requests",
      {"Lists the org's open requests, newest first, when this device is verified there.",
       "With an id, shows that request and its state."});
  add("trust devices",
      {"Lists your devices in the org, or with --user another member's. * marks this device."});
  add("trust verify",
      {"Shows the person, the device and its six words, and asks whether they match the words",
       "on that device. It runs only in a terminal, and has no --yes: the compare is the point.",
       "A link is the one the requester sent: <app>/orgs/<org>/verify/<token>."});
  add("trust anchor",
      {"Shows the six words of the pinned anchor and of the one the server serves. --repin",
       "pins the served one, after you compare it with the org trust page. This device must",
       "then be verified again."});
  add("daemon run",
      {"Service managers (launchd, systemd, Windows) start this. A client starts it only on a",
       "host with no service manager."});
  add("daemon supervise",
      {"The Windows logon task runs this, because Task Scheduler restarts nothing after an exit with an error."});
  add("daemon start",
      {"Starts it through launchd, systemd, the Windows task or the Windows service when qo daemon",
       "enable installed it, and through the pkg's LaunchAgent for all users when it is loaded in",
       "your macOS login. Otherwise it starts a detached process."});
  add("daemon enable",
      {"A persistent setting. On a tarball install, it also writes the service units:",
       "a LaunchAgent or LaunchDaemon on macOS, a systemd unit on Linux, a scheduled task or a",
       "service on Windows. --machine needs root, or an elevated prompt on Windows."});
  add("config",
      {"The daemon reads it at start. `qo daemon reload` applies an edit at once."});
  add("config set",
      {"Rewrites the file as plain JSON: comments in the file are lost."});
  add("uninstall",
      {"Removes what the Quellora pkg installed: the launchd jobs, the binary, the link in",
       "/usr/local/bin and the pkg receipt. Run it with sudo. Each user's ~/.qo stays. For a",
       "Homebrew install, run brew uninstall --cask quellora instead."});
  add("update",
      {"It names the command or the download that updates this qo. It installs nothing itself."});
  add("inbox",
      {"[if R2: only if workstations take part in approvals] [srv: operator enclave, PoP app]"});
  add("explain",
      {"[if R2] [srv: operator enclave, PoP app]"});
  add("approve",
      {"[if R2] [srv: operator enclave, PoP app]"});
  add("deny",
      {"[if R2] [srv: operator enclave, PoP app]"});
  add("vault",
      {"A <ref> names a vault, a folder or a record, in one of three forms:",
       "  <vault id>/<folder>/.../<name>   a path. qo vault ls lists the vault ids.",
       "  https://app.../orgs/...          a link from the web app.",
       "  qor:...                          the QOR of a record or a vault.",
       "A path changes when someone renames or moves a folder or a record. A link or a QOR",
       "does not, so scripts that must outlive a rename use one of them."});
  add("vault shared",
      {"Covers every org of the account. Above a shared node the labels are hidden, so qo prints",
       "its link. RPCs: ListSharedWithMe (catalog), GetNode."});
  add("vault starred",
      {"Covers every org of the account. RPC: ListStarredNodes (catalog)."});
  add("vault star",
      {"RPC: SetNodeStarred."});
  add("vault unstar",
      {"RPC: SetNodeStarred."});
  add("vault ls",
      {"With no <ref>, lists the vaults: their ids, labels and orgs. With a <ref>, lists the",
       "folder: one line for each entry, with its kind and its full path. Above a node that",
       "someone shared with you, the labels are hidden, so qo prints the entry's link instead.",
       "RPCs: ListOrganizations and ListVaults, or ListNodes."});
  add("vault stat",
      {"RPCs: DescribeVault, ListNodes or GetNode, GetRecord. This version shows the record's",
       "facts and does not check its issuance yet (cluster-vault §10.2), so the facts are",
       "unverified."});
  add("vault mkdir",
      {"The <path> names the new folder: <vault id>/<folder>/.../<name>. RPC: CreateFolder."});
  add("vault mv",
      {"It keeps its label. The folder is in the same vault. RPC: MoveNode."});
  add("vault rename",
      {"RPC: RenameNode."});
  add("vault rmdir",
      {"qo refuses a folder that holds anything. With --force, the server moves what it holds to",
       "the vault's lost+found, then deletes it. Nothing is destroyed. RPC: DeleteFolder."});
  add("vault default-folder",
      {"With no --category, lists the vault's default folders. With --category, makes the folder",
       "the place where new records of that category go when someone creates them at the vault's",
       "root. RPCs: DescribeVault, SetDefaultFolder."});
  add("vault grant ls",
      {"Lists the grants set on this node only. A grant on a folder also covers what the folder",
       "holds. Grantees show as emails and group names when your role may list the org's",
       "people, and as ids otherwise. RPCs: ListGrants, ListMembers, ListGroups."});
  add("vault grant add",
      {"A grant on a folder also covers what the folder holds. --to takes a member's email, a",
       "group's name or a QOR. RPCs: GetMembersByEmail, ListGroups, PutGrants."});
  add("vault grant rm",
      {"RPCs: ListGrants, DeleteGrant."});
  add("vault rm",
      {"A request: the vault's approvers decide it. qo vault rmdir deletes a folder. RPC: Delete."});
  add("vault create",
      {"Names the create function, such as quellora.ssh/create-ca, or a kind that one function",
       "makes. --params holds the function's request as protojson, with \"@type\" naming its",
       "message. A request: the vault's approvers decide it. RPC: Create."});
  add("vault use",
      {"--params holds the function's parameters as protojson. qo prints the response the way",
       "the function's own command does, else in base64. A request: the vault's approvers",
       "decide it. RPC: Release."});
  add("vault batch",
      {"RPC: SubmitBatch."});
  add("vault ticket list",
      {"Local. There is no list RPC. A ticket stays listed until a command collects its",
       "result, or for a day after it ends."});
  add("vault ticket show",
      {"RPC: PollTicket, without waiting."});
  add("vault ticket watch",
      {"The daemon follows the ticket with PollTicket and opens the result with the",
       "request's own keyset. The daemon keeps a released value until qo writes it, then",
       "forgets it and its key."});
  add("vault ticket cancel",
      {"RPC: Cancel. Approvers see --reason."});
  add("vault secret create",
      {"RPC: CreateSecret."});
  add("vault secret get",
      {"RPC: ReleaseSecret. The value is sealed to a keyset the daemon makes for this",
       "request, and prints on stdout once the request is approved."});
  add("vault totp create",
      {"RPC: CreateTOTP."});
  add("vault totp code",
      {"A request: once it is approved, qo prints the code valid now. The request mints codes",
       "for --span after the approval, and --output json lists them all. RPC: MintTOTPCode."});
  add("vault key create",
      {"The <path> names the new record: <vault id>/<folder>/.../<name>. A request: the vault's",
       "approvers decide it. RPC: CreateSigningKey."});
  add("vault key sign",
      {"A request: once it is approved, qo prints the signature in base64, or writes it to --out.",
       "RPC: SignRaw."});
  add("vault key sign-multi",
      {"One line for each key: its key id and its signature in base64. RPC: SignRawMulti."});
  add("vault key pub",
      {"Reads the record: no request. A PEM block for each key that x509 can encode, base64",
       "otherwise. RPC: GetRecord."});
  add("vault x509 create",
      {"A self-signed root, a sub-CA under --parent, or with --pending a CA whose certificate",
       "comes from another issuer: qo then prints its certificate request. A request: the vault's",
       "approvers decide it. RPCs: CreateX509CA, CreateX509SubCA, CreateX509PendingCA."});
  add("vault x509 adopt",
      {"The file holds the PEM certificate, then its chain. A request: the vault's approvers",
       "decide it. RPC: AdoptX509Certificate."});
  add("vault x509 sign",
      {"Prints the certificate and its chain as PEM, or writes them to --out. A request: the",
       "vault's approvers decide it. RPC: SignX509Cert."});
  add("vault openpgp create",
      {"An Ed25519 primary key and one Cv25519 encryption subkey by default, as GnuPG makes. The",
       "first --uid is the primary user id. A request: the vault's approvers decide it.",
       "RPC: CreateOpenPGPKey."});
  add("vault openpgp add-subkey",
      {"A request: the vault's approvers decide it. RPC: AddOpenPGPSubkey."});
  add("vault openpgp revoke-subkey",
      {"--subkey names it. qo vault openpgp export --output json lists the subkeys. A key with one",
       "live subkey needs no --subkey. A request: the vault's approvers decide it.",
       "RPC: RevokeOpenPGPSubkey."});
  add("vault openpgp add-uid",
      {"A user id reads \"" + std::string(kExampleUserId) +
           "\". The new user id becomes the primary.",
       "A request: the vault's approvers decide it. RPC: AddOpenPGPUID."});
  add("vault openpgp revoke-uid",
      {"A key keeps at least one live user id. A request: the vault's approvers decide it.",
       "RPC: RevokeOpenPGPUID."});
  add("vault openpgp set-primary-uid",
      {"A request: the vault's approvers decide it. RPC: SetOpenPGPPrimaryUID."});
  add("vault openpgp set-expiry",
      {"The primary key, or with --subkey one encryption subkey. --expires never removes the",
       "expiry. A request: the vault's approvers decide it. RPC: SetOpenPGPExpiry."});
  add("vault openpgp export",
      {"Prints the armored public key, for gpg --import. With --output json, also its fingerprints, user",
       "ids and subkeys. Reads the record: no request. RPC: GetRecord."});
  add("vault openpgp sign",
      {"Prints a detached, armored signature, or writes it to --out. The approvers see the whole",
       "file. A request: the vault's approvers decide it. RPC: SignOpenPGP."});
  add("vault openpgp decrypt",
      {"Only the message's session key packet goes to the server. qo decrypts the message here and",
       "prints it, or writes it to --out. A request: the vault's approvers decide it.",
       "RPC: DecryptOpenPGP."});
  add("vault openpgp encrypt",
      {"Prints the armored message, or writes it to --out. Uses the public key only: no request.",
       "RPC: GetRecord."});
  add("vault openpgp verify",
      {"Checks a detached signature, armored or binary, with the key's public key: no request.",
       "Fails when the signature is not good. RPC: GetRecord."});
  add("vault ssh ca create",
      {"A CA signs any certificate a request asks for (qo vault ssh mint). A request: the",
       "vault's approvers decide it. RPC: CreateSSHCA."});
  add("vault ssh authority create",
      {"An authority signs only through its principals. A request: the vault's approvers decide",
       "it. RPC: CreateSSHAuthority."});
  add("vault ssh principal create",
      {"--user and --key-id take {email} and {user-id}: the requester's, filled in at each",
       "certificate. A request: the vault's approvers decide it. RPC: CreateSSHPrincipal."});
  add("vault ssh mint",
      {"The window starts 5 minutes before the request, for clocks that run behind. A request:",
       "the vault's approvers decide it. RPC: MintSSHCert."});
  add("vault ssh export",
      {"With no flag, the bare key lines, for TrustedUserCAKeys. Reads the record: no request.",
       "RPC: GetRecord."});
  add("vault wallet create",
      {"A request: the vault's approvers decide it. RPCs: CreateBitcoinWallet,",
       "CreateEthereumWallet, CreateSolanaWallet."});
  add("vault wallet sign",
      {"--tx takes a file: a btc PSBT, an eth unsigned EIP-1559 envelope, or a sol transaction",
       "message, as raw bytes, base64 or 0x hex. qo prints a signed PSBT or sol transaction in",
       "base64, eth in 0x hex, and a sol signature in base58. A request: the vault's approvers",
       "decide it. RPCs: SignBitcoin, SignEthereum, SignSolana."});
  add("vault crx create",
      {"A request: the vault's approvers decide it. RPC: CreateChromeExtensionSigner."});
  add("vault crx sign",
      {"Reads the name and the version from manifest.json: the approvers see them. Writes the",
       ".crx next to the ZIP, or to --out. RPC: SignChromeExtension."});
  add("vault eif create",
      {"A request: the vault's approvers decide it. RPC: CreateNitroEIFSigner."});
  add("vault eif sign",
      {"The approvers see the image's PCR0. Writes <name>.signed.eif, or --out.",
       "RPC: SignNitroEIF."});
  add("vault saml idp create",
      {"A SAML connected app signs in with an IdP. Create the app from the catalog in the web app,",
       "then sign in with qo vault app sign-in. The vendor needs the IdP's metadata or its",
       "certificate: download them from the IdP's page in the web app. A request: the vault's",
       "approvers decide it. RPC: CreateSAML2IDP."});
  add("vault wif create",
      {"The issuer publishes seven keys (ES256, ES384, EdDSA, ML-DSA-44, -65, -87, RS256). A",
       "request: the vault's approvers decide it. RPC: CreateWIFAuthority."});
  add("vault app create",
      {"qo doesn't create connected apps. Create them from the catalog in the web app."});
  add("vault app sign-in",
      {"Prints an OIDC app's token, or a SAML app's response as XML. A request: the vault's",
       "approvers decide it. RPC: SignInConnectedApp."});
  add("run",
      {"Requests every secret at once, waits for the approvals, then runs the command with the",
       "secrets. qo stays its parent: it passes signals on, deletes the files when the command",
       "ends, and exits with the command's code. Secrets go to the command only, never to stdout.",
       "",
       "A secret's value is a JSON object. qo hands over the key that its kind requires (password,",
       "note or credential), or the only key of a key-value secret. --field picks another key.",
       "",
       "--env here names a variable. To choose the environment, set server.env with qo config set.",
       "RPC: ReleaseSecret, once for each secret."});
  add("ssh",
      {"Runs the system ssh with the qo agent, a certificate for the target that it gets first",
       "(the ticket shows while it waits), and host trust from the vault's SSH CA. Other",
       "arguments pass through to ssh. [later; design open]"});
  add("ssh-agent setup",
      {"Writes qo's ssh settings as files in qo's ssh_config.d folder, and includes that folder",
       "at the top of ~/.ssh/config. Sets IdentityAgent, and SecurityKeyProvider with",
       "--sk-provider (not implemented yet). Records $SSH_AUTH_SOCK as ssh_agent.upstream, so",
       "that the qo agent forwards to your current agent. ssh uses the qo agent only while the",
       "daemon serves it. Backs up ~/.ssh/config before each change."});
  add("ssh-agent probe",
      {"The Windows ssh_config guard that qo ssh-agent setup writes. It prints nothing."});
  add("ssh-agent cert",
      {"Asks the principal for a certificate of this account's SSH key, which qo makes in the",
       "hardware at the first certificate. The agent serves the certificate until it expires,",
       "and never asks for one itself: run this again before then. A request: the vault's",
       "approvers decide it. RPC: MintSSHPrincipalCert."});
  add("sshd host-cert",
      {"RPC: MintSSHPrincipalCert (host principal). Renewal: ruling 11."});
  add("gpg",
      {"[if R4a]"});
  add("scdaemon",
      {"[if R4b] [srv: enclave modes]"});
  paragraphs.emplace("apple codesign", JoinLines(AppleSignLines("binary")));
  paragraphs.emplace("apple productsign", JoinLines(AppleSignLines("pkg")));
  add("aws configure",
      {"Saves the profile: the AWS connected app, the account that signs in, and the STS",
       "region. Backs up ~/.aws/config before each change. RPC: GetRecord."});
  add("aws login",
      {"RPC: SignInConnectedApp, then sts:AssumeRoleWithSAML or sts:AssumeRoleWithWebIdentity.",
       "With a terminal and no --reason, a form asks for the reason and the duration."});
  add("aws credential-process",
      {"Serves the cache only. On a miss it fails, and the error names `qo aws login`."});
  add("azure",
      {"The preloaded credential is the app's JWT, a federated token. Each tool trades it with",
       "Entra ID for the access tokens it needs, one resource at a time, until the JWT expires.",
       "",
       "The tools read the JWT from a file, so it is on disk in the clear. It works for an hour",
       "at most, and only the identity's own account and administrators can read the file. The",
       "daemon deletes the file when the JWT expires. When no daemon runs, as with --standalone,",
       "with a service account or after you log out of the computer, the file stays until the",
       "daemon starts again or a qo command opens the state. Removing qo keeps the file, with",
       "qo uninstall, brew, the Windows installer, apt, dnf and NixOS: run qo azure logout or",
       "qo auth logout --all first.",
       "",
       "Only the Azure public cloud works, not Azure Government or Azure China."});
  add("azure configure",
      {"The connected app's record holds the Entra tenant id and client id. RPC: GetRecord."});
  add("azure login",
      {"RPC: SignInConnectedApp. The daemon writes the JWT to the profile's token file. Then this",
       "command runs az login --service-principal, and gives az the JWT on stdin. When az is not",
       "installed, it skips that step and says so. When az fails, the token file stays, and qo",
       "exits with code 1. With a terminal and no --reason, a form asks for the reason and the",
       "duration.",
       "",
       "az login makes the app's subscription or tenant az's default: to set yours back, run",
       "az account set --subscription <id>.",
       "",
       "After --no-wait, az is not signed in. Once the request is approved, run login again: it",
       "signs in az with the cached JWT, if it has a minute left."});
  add("azure env",
      {"AZURE_CLIENT_ID, AZURE_TENANT_ID and AZURE_FEDERATED_TOKEN_FILE for the Azure SDKs",
       "(WorkloadIdentityCredential). ARM_USE_OIDC, ARM_CLIENT_ID, ARM_TENANT_ID and",
       "ARM_OIDC_TOKEN_FILE_PATH for Terraform. The azurerm provider also needs",
       "ARM_SUBSCRIPTION_ID, which the app's record does not hold. Serves the cache only."});
  add("azure token",
      {"Trades the cached JWT with Entra ID at each call. Serves the cache only."});
  add("azure logout",
      {"az keeps its own copy of the JWT, so logout also runs az logout for the app's client id.",
       "An access token that a tool already has works until it expires.",
       "",
       "If the app's subscription or tenant was az's default, az has no default after logout:",
       "run az account set --subscription <id>, or az login if az no longer lists your",
       "subscription.",
       "",
       "Windows does not let qo delete a file that another program has open. qo then erases the",
       "JWT in the file if it can, says which file is left and exits with code 1. The daemon",
       "keeps trying to delete it. With --standalone, run logout again."});
  add("gcp",
      {"The preloaded credential is the app's JWT. A workload identity config file points the",
       "Google tools at it. Each tool trades it with Google STS, then impersonates the app's",
       "service account. [srv: today a Google Cloud app's JWT lives 10 minutes; it must live the window]"});
  add("gcp configure",
      {"The connected app's record holds the workload identity provider and the service account."});
  add("gcp login",
      {"RPC: MintJWT or SignInConnectedApp. The daemon writes the JWT to the profile's token",
       "file (mode 0600), and a workload identity config that reads that file",
       "(credential_source.file). Then it runs gcloud auth login --cred-file. When gcloud is not",
       "installed, it skips that step and says so."});
  add("gcp env",
      {"GOOGLE_APPLICATION_CREDENTIALS, the path of the workload identity config. Serves the cache only."});
  add("gcp token",
      {"Trades the cached JWT with Google STS, then impersonates the service account. Serves the cache only."});
  add("token",
      {"A request: once it is approved, qo prints the token on stdout. The aws, azure and gcp",
       "groups cover the cloud exchanges. RPC: SignInConnectedApp."});
  add("mcp tools",
      {"[if R6]"});
  add("mcp install",
      {"Hosts: Claude Code, Cursor, VS Code."});
  add("browser",
      {"The config decides whether the daemon serves it."});
  // clang-format on
  return paragraphs;
}

const Paragraphs& All() {
  static const Paragraphs* const paragraphs = new Paragraphs(Build());
  return *paragraphs;
}

}  // namespace

std::string HelpText(std::string_view path) {
  const Paragraphs& paragraphs = All();
  auto it = paragraphs.find(path);
  return it == paragraphs.end() ? std::string() : it->second;
}

std::vector<std::string> HelpPaths() {
  std::vector<std::string> paths;
  for (const auto& [path, text] : All()) paths.push_back(path);
  return paths;
}

void AttachHelp(frame::Node& node, std::string_view parent) {
  std::string path =
      parent.empty() ? node.Name() : std::string(parent) + " " + node.Name();
  node.long_help = HelpText(path);
  for (frame::Node& child : node.sub) AttachHelp(child, path);
}

std::string AppleSignHelp(std::string_view thing) {
  return JoinLines(AppleSignLines(thing));
}

std::string AppleCertUsage(std::string_view cert) {
  return fmt::format(
      "PEM file: the key's {} certificate, then its issuers up to the root",
      cert);
}

}  // namespace qo::commands
