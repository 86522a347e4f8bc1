// Every reader of released values over any output bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vaultuse/outputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vu = qo::vaultuse;
  std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)vu::RawSignature(output);
  (void)vu::MultiSignatures(output);
  for (vu::Chain chain : {vu::Chain::kBitcoin, vu::Chain::kEthereum, vu::Chain::kSolana}) {
    (void)vu::ReadWalletSignature(chain, output);
  }
  (void)vu::CertificatePEM(output);
  (void)vu::ReadSessionKey(output);
  (void)vu::ReadSSHCertificate(output);
  (void)vu::ReadSignIn(output);
  if (auto codes = vu::ReadTOTPCodes(output)) {
    (void)vu::CurrentCode(*codes, qo::Time());
  }
  static const std::string spki(91, '\x30');
  (void)vu::ReadCRXResult(output, spki, qo::crx3::Digest{}, "k");
  (void)vu::ReadEIFSignature(output, "", "tbs", "k");
  return 0;
}
