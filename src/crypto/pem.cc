#include "crypto/pem.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/ossl.h"

namespace qo::crypto {

std::string PEMBlock(std::string_view type, std::string_view der) {
  std::string body = Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

std::vector<std::string> PEMBlocks(std::string_view bundle,
                                   std::string_view type) {
  std::vector<std::string> out;
  if (bundle.empty() || !FitsInt(bundle.size())) return out;
  BioPtr bio(BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (name != nullptr && type == name) {
      out.emplace_back(reinterpret_cast<const char*>(data),
                       static_cast<size_t>(length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ClearOsslErrors();
  return out;
}

}  // namespace qo::crypto
