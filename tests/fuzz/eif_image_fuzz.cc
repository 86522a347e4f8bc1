// An outside enclave image: the parse stays within its input, and an image
// that can take a signature gives a signed copy that parses signed, with a
// valid CRC and the same PCR0, PCR1 and PCR2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/view_reader.h"
#include "eif/attach.h"
#include "eif/eif.h"
#include "eif/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  qo::ViewReader reader(image);
  auto info = qo::eif::Parse(reader);
  if (!info || !qo::eif::CheckAttachable(image)) return 0;
  static const std::string section =
      *qo::eif::BuildSignatureSection(std::string(96, 's'), "not a certificate",
                                      std::string(48, 'p'));
  qo::StringWriter out;
  if (!qo::eif::AttachSignature(image, out, section)) std::abort();
  std::string signed_image = out.str();
  qo::ViewReader again(signed_image);
  auto after = qo::eif::Parse(again);
  if (!after || !after->is_signed || !after->crc_valid ||
      after->sig_data != section) {
    std::abort();
  }
  for (const char* pcr : {"PCR0", "PCR1", "PCR2"}) {
    if (after->measurements.at(pcr) != info->measurements.at(pcr)) std::abort();
  }
  return 0;
}
