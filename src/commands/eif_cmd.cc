// qo vault eif create and qo vault eif sign: enclave image signers. The image
// stays on the device; it is read once, and the bytes that were measured are
// the bytes that are signed and written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/json.h"
#include "base/read_whole.h"
#include "base/view_reader.h"
#include "commands/file_output.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crypto/nist.h"
#include "crypto/pem.h"
#include "eif/attach.h"
#include "eif/eif.h"
#include "eif/signing.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"
#include "quellora/enclaveservices/rawsign/v1/create_key.pb.h"
#include "quellora/vaultuse/v1/typed_create_nitro_eif_signer.pb.h"
#include "quellora/vaultuse/v1/typed_sign_nitro_eif.pb.h"
#include "vault/vault.h"
#include "vaultuse/outputs.h"

namespace qo::commands {
namespace {

using Args = std::span<const std::string>;
namespace vu = ::quellora::vaultuse::v1;

constexpr std::string_view kKind = "nitro-eif-signer";

// The whole image, read once from one open file.
Result<std::string> ReadImage(std::string_view path) {
  return ReadWholeFile(path, "opening the enclave image", "reading the enclave image");
}

// A reader over the pieces of an output, one after another.
class PiecesReader : public Reader {
 public:
  explicit PiecesReader(std::vector<std::string_view> pieces)
      : pieces_(std::move(pieces)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size() || buffer.empty()) return size_t{0};
    std::string_view& piece = pieces_[next_];
    size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.data(), n, buffer.data());
    piece.remove_prefix(n);
    return n;
  }

 private:
  std::vector<std::string_view> pieces_;
  size_t next_ = 0;
};

struct SignerCert {
  std::string der;
  std::string pem;
};

// The signer's certificate from the record's creation params, DER and as
// one "CERTIFICATE" PEM block.
Result<SignerCert> SignerCertificate(frame::Invocation& inv,
                                     const vault::Browser& browser,
                                     const vault::Target& target) {
  ::quellora::enclaveservices::rawsign::v1::SigningKeyParams params;
  QO_TRY(RecordParams(inv, browser, target, params));
  if (params.signing_certificate_der().empty()) {
    return Failf("{} holds no signing certificate", target.Display());
  }
  SignerCert cert;
  cert.der = params.signing_certificate_der();
  cert.pem = crypto::PEMBlock("CERTIFICATE", cert.der);
  return cert;
}

}  // namespace

Status RunEIFCreate(frame::Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  vu::CreateNitroEIFSignerRequest request;
  request.mutable_base()->set_vault_id(parent.vault_id);
  *request.mutable_base()->mutable_common() = common;
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/CreateNitroEIFSigner",
             request, "quellora.rawsign/create-nitro-eif-signer", args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunEIFSign(frame::Invocation& inv, Args args) {
  // Everything about the image is settled before the vault is contacted.
  QO_ASSIGN_OR_RETURN(std::string image, ReadImage(args[1]));
  ViewReader reader(image);
  auto info = eif::Parse(reader);
  if (!info) return Fail(Wrap(info.error(), "reading the enclave image"));
  const std::string& pcr0_hex = info->measurements["PCR0"];
  std::optional<std::string> pcr0 = HexDecode(pcr0_hex);
  if (!pcr0 || pcr0->empty()) {
    return Failf("the enclave image has no PCR0 measurement");
  }
  if (auto room = eif::CheckAttachable(image); !room) {
    return Fail(Wrap(room.error(), "attaching the signature"));
  }
  QO_ASSIGN_OR_RETURN(std::string tbs, eif::SigningPreHash(*pcr0));

  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kKind));
  QO_ASSIGN_OR_RETURN(SignerCert cert, SignerCertificate(inv, browser, target));

  QO_TRY(termtext::Fprintf(inv.Err(), "PCR0 {}\n", pcr0_hex));
  vu::SignNitroEIFRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_key_id(target.NodeID());
  base->set_tbs(tbs);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignNitroEIF", request,
             "quellora.rawsign/sign-nitro-eif", target.Display()));
  // An empty output is a result like any other and meets the checks; no
  // output at all is no signature.
  if (!result.has_output()) return Fail(Error::New(std::string(vaultuse::kNoSignature)));
  QO_ASSIGN_OR_RETURN(std::string rs,
                      vaultuse::ReadEIFSignature(result.output(), cert.der, tbs,
                                                 target.Display()));

  auto section = eif::BuildSignatureSection(rs, cert.pem, *pcr0);
  if (!section) {
    return Fail(Wrap(section.error(), "building the signature section"));
  }
  auto pieces = eif::PlanAttachment(image, *section);
  if (!pieces) return Fail(Wrap(pieces.error(), "attaching the signature"));

  // The signed copy must measure as the image that was signed, and name the
  // signer's certificate.
  PiecesReader signed_reader(pieces->All());
  auto signed_info = eif::Parse(signed_reader);
  auto der_digest = crypto::Sha384Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(cert.der.data()), cert.der.size()));
  auto pcr8 = eif::TPMExtend(der_digest);
  std::string pcr8_hex = HexEncode(
      std::string_view(reinterpret_cast<const char*>(pcr8.data()), pcr8.size()));
  if (!signed_info || !signed_info->crc_valid || !signed_info->is_signed ||
      signed_info->measurements["PCR0"] != pcr0_hex ||
      signed_info->measurements["PCR8"] != pcr8_hex) {
    return Failf("attaching the signature: the signed image measures another PCR0");
  }

  std::string path = OutPath(inv, args[1], ".signed.eif");
  std::vector<std::string_view> all = pieces->All();
  QO_TRY(fsutil::WritePrivatePieces(path, all));
  Json doc = Json::object();
  doc["file"] = path;
  doc["pcr0"] = pcr0_hex;
  return Changed(inv, doc, "Wrote " + path + ".");
}

}  // namespace qo::commands
