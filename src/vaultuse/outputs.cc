#include "vaultuse/outputs.h"

#include <openssl/crypto.h>

#include <climits>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/ossl.h"
#include "crypto/pem.h"
#include "eif/signing.h"
#include "quellora/enclaveservices/bitcoin/v2/sign.pb.h"
#include "quellora/enclaveservices/crx3/v1/sign.pb.h"
#include "quellora/enclaveservices/ethereum/v2/sign.pb.h"
#include "quellora/enclaveservices/openpgp/v1/decrypt.pb.h"
#include "quellora/enclaveservices/rawsign/v1/sign.pb.h"
#include "quellora/enclaveservices/rawsign/v1/sign_multi.pb.h"
#include "quellora/enclaveservices/solana/v2/sign.pb.h"
#include "quellora/enclaveservices/ssh/v2/mint_certificate.pb.h"
#include "quellora/enclaveservices/x509/v1/sign_certificate.pb.h"
#include "quellora/totp/v1/mint_totp_code_result.pb.h"

namespace qo::vaultuse {
namespace {

namespace es = ::quellora::enclaveservices;

template <typename Message>
Result<Message> Decode(std::string_view output, std::string_view context) {
  Message message;
  if (output.size() > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(output.data(), static_cast<int>(output.size()))) {
    return Fail(Wrap(
        Error::New("the bytes are not an encoded " + message.GetTypeName()),
        context));
  }
  return message;
}

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

Time TimeOf(const google::protobuf::Timestamp& t) {
  return TimeOfUnix(t.seconds(), t.nanos()).value_or(Time{});
}

}  // namespace

Result<std::string> RawSignature(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto result,
                      Decode<es::rawsign::v1::SignResult>(output,
                                                          "decoding the signature"));
  if (result.signature().empty()) return Fail(Error::New(std::string(kNoSignature)));
  return std::move(*result.mutable_signature());
}

Result<std::vector<KeySignature>> MultiSignatures(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto result,
                      Decode<es::rawsign::v1::SignMessageMultiResult>(
                          output, "decoding the signatures"));
  if (result.results().empty()) return Fail(Error::New(std::string(kNoSignature)));
  std::vector<KeySignature> out;
  for (const auto& entry : result.results()) {
    if (entry.signature().empty()) {
      return Fail(Error::New(std::string(kNoSignature)));
    }
    out.push_back({HexEncode(entry.key_id()), Base64Encode(entry.signature())});
  }
  return out;
}

Chain ChainOfFunction(std::string_view function) {
  if (function == "quellora.bitcoin/sign") return Chain::kBitcoin;
  if (function == "quellora.ethereum/sign") return Chain::kEthereum;
  return Chain::kSolana;
}

std::string Base58(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    int carry = static_cast<uint8_t>(bytes[i]);
    for (uint8_t& d : digits) {
      carry += 256 * d;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(kAlphabet[*it]);
  }
  return out;
}

Result<WalletSignature> ReadWalletSignature(Chain chain,
                                            std::string_view output) {
  constexpr std::string_view kContext = "decoding the signature";
  WalletSignature out{.key = "signature"};
  std::string_view raw;  // the bytes behind the text
  switch (chain) {
    case Chain::kBitcoin: {
      QO_ASSIGN_OR_RETURN(auto r, Decode<es::bitcoin::v2::SignResult>(output, kContext));
      if (r.has_signed_psbt()) {
        out.key = "signed_psbt";
        out.text = Base64Encode(r.signed_psbt());
        out.signed_transaction = r.signed_psbt();
      } else if (r.has_message()) {
        out.text = r.message().signature();
      } else {
        out.text = HexEncode(r.raw().signature());
      }
      raw = out.signed_transaction ? *out.signed_transaction : out.text;
      break;
    }
    case Chain::kEthereum: {
      QO_ASSIGN_OR_RETURN(auto r, Decode<es::ethereum::v2::SignResult>(output, kContext));
      std::string bytes;
      if (r.has_signed_envelope()) {
        out.key = "signed_envelope";
        bytes = r.signed_envelope();
        out.signed_transaction = bytes;
      } else {
        bytes = r.has_message() ? r.message().signature() : r.raw().signature();
      }
      if (bytes.empty()) return Fail(Error::New(std::string(kNoSignature)));
      out.text = "0x" + HexEncode(bytes);
      return out;
    }
    case Chain::kSolana: {
      QO_ASSIGN_OR_RETURN(auto r, Decode<es::solana::v2::SignResult>(output, kContext));
      if (r.has_signed_transaction()) {
        out.key = "signed_transaction";
        out.text = Base64Encode(r.signed_transaction());
        out.signed_transaction = r.signed_transaction();
      } else {
        out.text = Base58(r.has_message() ? r.message().signature()
                                          : r.raw().signature());
      }
      raw = out.signed_transaction ? *out.signed_transaction : out.text;
      break;
    }
  }
  if (raw.empty()) return Fail(Error::New(std::string(kNoSignature)));
  return out;
}

Result<std::string> CertificatePEM(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<es::x509::v1::SignCertificateResult>(
                                  output, "decoding the certificate"));
  std::vector<std::string> ders;
  if (!r.certificate_der().empty()) {
    ders.push_back(r.certificate_der());
    for (const std::string& der : r.chain_der()) ders.push_back(der);
  } else {
    ders = crypto::PEMBlocks(r.pem_bundle(), "CERTIFICATE");
  }
  if (ders.empty()) return Failf("the server returned no certificate");
  std::string pem;
  for (const std::string& der : ders) pem += crypto::PEMBlock("CERTIFICATE", der);
  return pem;
}

SessionKey::~SessionKey() {
  Cleanse(key);
  Cleanse(text);
}

Result<SessionKey> ReadSessionKey(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<es::openpgp::v1::DecryptSessionKeyResult>(
                                  output, "decoding the session key"));
  SessionKey out;
  out.key.swap(*r.mutable_session_key());
  if (out.key.empty() || r.sym_algo() >= 256) {
    return Failf("the server released no usable session key");
  }
  out.sym_algo = r.sym_algo();
  out.text = std::to_string(out.sym_algo) + ":" + HexEncode(out.key, true);
  return out;
}

Result<SSHCertificate> ReadSSHCertificate(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<es::ssh::v2::MintCertificateResult>(
                                  output, "decoding the certificate"));
  SSHCertificate out{.certificate = std::string(TrimSpace(r.certificate())),
                     .authority_public_key = r.authority_public_key()};
  if (out.certificate.empty()) {
    return Failf("the server released no certificate");
  }
  return out;
}

Result<es::connectedapp::v1::SignInAppResult> ReadSignIn(
    std::string_view output) {
  return Decode<es::connectedapp::v1::SignInAppResult>(output,
                                                       "decoding the sign-in");
}

Result<std::vector<TOTPCode>> ReadTOTPCodes(std::string_view output) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<::quellora::totp::v1::MintTOTPCodeResult>(
                                  output, "decoding the codes"));
  std::vector<TOTPCode> out;
  out.reserve(r.codes_size());
  for (auto& code : *r.mutable_codes()) {
    out.push_back({std::move(*code.mutable_code()), TimeOf(code.valid_from()),
                   TimeOf(code.valid_until())});
  }
  return out;
}

Result<const TOTPCode*> CurrentCode(const std::vector<TOTPCode>& codes,
                                    Time now) {
  for (const TOTPCode& code : codes) {
    if (code.valid_from <= now && now < code.valid_until) return &code;
  }
  return Failf(
      "none of the minted codes is valid now: the approval came after they "
      "expired");
}

Result<CRXResult> ReadCRXResult(std::string_view output,
                                std::string_view spki_der,
                                const crx3::Digest& signed_data_digest,
                                std::string_view display) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<es::crx3::v1::SignResult>(
                                  output, "decoding the signature"));
  auto refuse = [&](Error cause) {
    return Fail(Wrapf(std::move(cause),
                      "the server's CRX header does not sign this archive with "
                      "the key of {}",
                      display));
  };
  if (auto checked = crx3::CheckPrefix(r.crx_file_prefix(), spki_der,
                                       signed_data_digest);
      !checked) {
    return refuse(checked.error());
  }
  std::string id = crx3::ExtensionID(crx3::IDOf(spki_der));
  if (r.extension_id() != id) {
    return refuse(Errorf("the result names the extension {}, not {}",
                         Quote(r.extension_id()), id));
  }
  return CRXResult{.prefix = std::move(*r.mutable_crx_file_prefix()),
                   .extension_id = std::move(id)};
}

Result<std::string> ReadEIFSignature(std::string_view output,
                                     std::string_view certificate_der,
                                     std::string_view tbs,
                                     std::string_view display) {
  QO_ASSIGN_OR_RETURN(auto r, Decode<es::rawsign::v1::SignResult>(
                                  output, "decoding the signature"));
  QO_ASSIGN_OR_RETURN(std::string rs, eif::RawES384(r.signature()));
  if (auto verified = eif::VerifyES384(certificate_der, tbs, rs); !verified) {
    return Fail(Wrapf(verified.error(),
                      "the server's signature does not verify with the signing "
                      "certificate of {}",
                      display));
  }
  return rs;
}

}  // namespace qo::vaultuse
