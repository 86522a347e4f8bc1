// qo vault crx: Chrome extension signers. The archive stays on the device;
// only the digest of the signed data goes to the service, with the name and
// the version the approvers see.

#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/read_whole.h"
#include "commands/file_output.h"
#include "commands/record_keys.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crx3/crx3.h"
#include "crx3/manifest.h"
#include "crypto/pem.h"
#include "frame/fsutil.h"
#include "quellora/vaultuse/v1/typed_create_chrome_extension_signer.pb.h"
#include "quellora/vaultuse/v1/typed_sign_chrome_extension.pb.h"
#include "vault/vault.h"
#include "vaultuse/outputs.h"

namespace qo::commands {
namespace {

using Args = std::span<const std::string>;
namespace vu = ::quellora::vaultuse::v1;

constexpr std::string_view kKind = "chrome-extension-signer";

// The SubjectPublicKeyInfo DER of the record's only key, which must have a
// PEM form.
Result<std::string> SoleKeySPKI(frame::Invocation& inv, const vault::Browser& browser,
                                const vault::Target& target) {
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  QO_ASSIGN_OR_RETURN(std::vector<PublicKey> keys,
                      PublicKeys(record.has_attested() ? &record.attested() : nullptr));
  if (keys.size() == 1 && !keys[0].pem.empty()) {
    std::vector<std::string> der = crypto::PEMBlocks(keys[0].pem, "PUBLIC KEY");
    if (der.size() == 1 && !der[0].empty()) return der[0];
  }
  return Failf("{} holds no single key that qo can encode", target.Display());
}

}  // namespace

Status RunCRXCreate(frame::Invocation& inv, Args args) {
  // The algorithm word is checked before the vault is contacted.
  QO_ASSIGN_OR_RETURN(auto algorithm, ParseAlgorithm(inv.FlagValue("alg")));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  vu::CreateChromeExtensionSignerRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  *base->mutable_common() = common;
  base->set_algorithm(algorithm);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/CreateChromeExtensionSigner",
             request, "quellora.crx3/create-signer", args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunCRXSign(frame::Invocation& inv, Args args) {
  // Everything about the archive is settled before the vault is contacted.
  auto archive = ReadWholeFile(args[1], "reading the extension", "reading the extension");
  if (!archive) return Fail(archive.error());
  QO_ASSIGN_OR_RETURN(crx3::Manifest manifest, crx3::ExtensionManifest(*archive));

  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kKind));
  QO_ASSIGN_OR_RETURN(std::string spki, SoleKeySPKI(inv, browser, target));
  // Hashed where it lies: an archive held in memory cannot fail to read.
  crx3::Digest digest = crx3::DigestSignedData(spki, std::string_view(*archive));

  vu::SignChromeExtensionRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_key_id(target.NodeID());
  base->set_signed_data_digest(std::string(reinterpret_cast<const char*>(digest.data()),
                                           digest.size()));
  base->set_declared_name(manifest.name);
  base->set_declared_version(manifest.version);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignChromeExtension", request,
             "quellora.crx3/sign", target.Display()));
  // No output at all is no signature; an empty one meets the checks.
  if (!result.has_output()) return Fail(Error::New(std::string(vaultuse::kNoSignature)));
  QO_ASSIGN_OR_RETURN(vaultuse::CRXResult crx,
                      vaultuse::ReadCRXResult(result.output(), spki, digest,
                                              target.Display()));

  std::string path = OutPath(inv, args[1], ".crx");
  std::string_view pieces[] = {crx.prefix, *archive};
  QO_TRY(fsutil::WritePrivatePieces(path, pieces));
  Json doc = Json::object();
  doc["extension_id"] = crx.extension_id;
  doc["file"] = path;
  return Changed(inv, doc, "Wrote " + path + ", extension " + crx.extension_id + ".");
}

}  // namespace qo::commands
