// qo vault crx: Chrome extension signers. The archive stays on the device;
// only the digest of the signed data goes to the service, with the name and
// the version the approvers see.

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/view_reader.h"
#include "commands/crx.h"
#include "commands/file_output.h"
#include "commands/record_keys.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crx3/crx3.h"
#include "crx3/zip.h"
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

// Reads the first JSON value without building it: only the top level's
// "name" and "version" are kept, and the parser's own stack bounds nesting.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(nullptr); }
  bool number_integer(number_integer_t) override { return Value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return Value(nullptr);
  }
  bool string(string_t& value) override { return Value(&value); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ > 0 && !Value(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Value(nullptr)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Manifest& manifest() { return manifest_; }

 private:
  // A value at the top level, or of a member; `text` when it is a string.
  bool Value(const std::string* text) {
    if (depth_ == 0) {
      error_ = "the manifest is not a JSON object";
      return false;
    }
    if (depth_ == 1 && (key_ == "name" || key_ == "version")) {
      if (text == nullptr) {
        error_ = "the manifest's \"" + key_ + "\" is not text";
        return false;
      }
      (key_ == "name" ? manifest_.name : manifest_.version) = *text;
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string error_;
  Manifest manifest_;
};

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
  auto archive = ReadFile(args[1]);
  if (!archive) return Fail(Wrap(archive.error(), "reading the extension"));
  QO_ASSIGN_OR_RETURN(Manifest manifest, ExtensionManifest(*archive));

  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kKind));
  QO_ASSIGN_OR_RETURN(std::string spki, SoleKeySPKI(inv, browser, target));
  ViewReader reader(*archive);
  auto digest = crx3::DigestSignedData(spki, reader);
  if (!digest) return Fail(Wrap(digest.error(), "hashing the extension"));

  vu::SignChromeExtensionRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_key_id(target.NodeID());
  base->set_signed_data_digest(std::string(reinterpret_cast<const char*>(digest->data()),
                                           digest->size()));
  base->set_declared_name(manifest.name);
  base->set_declared_version(manifest.version);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignChromeExtension", request,
             "quellora.crx3/sign", target.Display()));
  // No output at all is no signature; an empty one meets the checks.
  if (!result.has_output()) return Fail(Error::New(std::string(vaultuse::kNoSignature)));
  QO_ASSIGN_OR_RETURN(vaultuse::CRXResult crx,
                      vaultuse::ReadCRXResult(result.output(), spki, *digest,
                                              target.Display()));

  std::string path = OutPath(inv, args[1], ".crx");
  std::string_view pieces[] = {crx.prefix, *archive};
  QO_TRY(fsutil::WritePrivatePieces(path, pieces));
  Json doc = Json::object();
  doc["extension_id"] = crx.extension_id;
  doc["file"] = path;
  return Changed(inv, doc, "Wrote " + path + ", extension " + crx.extension_id + ".");
}

Result<Manifest> ExtensionManifest(std::string_view archive) {
  auto zip = zip::Archive::Open(archive);
  if (!zip) return Fail(Wrap(zip.error(), "reading the ZIP"));
  auto found = zip->FindAll("manifest.json");
  if (found.empty()) return Failf("the ZIP has no manifest.json at its root");
  if (found.size() > 1) {
    return Failf("reading the ZIP: the archive holds manifest.json twice at its root");
  }
  auto data = zip->Extract(*found[0], kMaxManifestSize);
  if (!data) return Fail(Wrap(data.error(), "reading manifest.json"));
  ManifestReader reader;
  bool ok = nlohmann::json::sax_parse(*data, &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  if (!ok || !reader.error().empty()) {
    return Fail(Wrap(Error::New(reader.error().empty() ? "the manifest does not parse"
                                                       : reader.error()),
                     "reading manifest.json"));
  }
  return std::move(reader.manifest());
}

}  // namespace qo::commands
