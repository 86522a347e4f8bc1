#include "signin/devicekey/stores.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "signin/hwkey/sep.h"
#include "signin/hwkey/software.h"

namespace qo::devicekey {

Stores::Stores(std::string goos, std::shared_ptr<hwkey::tpm::Platform> tpm)
    : goos_(std::move(goos)),
      tpm_(tpm ? std::move(tpm) : hwkey::tpm::SystemPlatform()) {}

Result<std::shared_ptr<hwkey::Adapter>> Stores::Hardware(
    std::string_view prefix) const {
  if (goos_ == "darwin") return Fail(hwkey::sep::NoEnclave());
  if (goos_ == "linux") {
    return Fail(hwkey::Unavailable("qo has no TPM key store on Linux"));
  }
  if (goos_ == "windows") {
    QO_TRY(hwkey::tpm::Probe(*tpm_));
    return std::make_shared<hwkey::tpm::Adapter>(std::string(prefix), tpm_);
  }
  return Fail(hwkey::Unavailable(
      fmt::format("qo knows no hardware key store on {}", goos_)));
}

Result<std::shared_ptr<hwkey::Adapter>> Stores::Named(
    std::string_view name, std::string_view prefix) const {
  if (name == hwkey::software::kName) return std::make_shared<hwkey::software::Adapter>();
  if (name == hwkey::sep::kName) return std::make_shared<hwkey::sep::Adapter>();
  if (name == hwkey::tpm::kName) {
    return std::make_shared<hwkey::tpm::Adapter>(std::string(prefix), tpm_);
  }
  return Fail(hwkey::Unavailable(
      fmt::format("qo knows no key store named {}", Quote(name))));
}

}  // namespace qo::devicekey
