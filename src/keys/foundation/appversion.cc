#include "keys/foundation/appversion.h"

#include <climits>
#include <exception>

#include "base/strings.h"
#include "qo_proto/schema_files.h"

namespace qo::appversion {
namespace {

std::string_view TypeName(std::string_view type) {
  size_t slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

}  // namespace

std::string GetVersionRequirementsUrl(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  std::string url(base_url);
  url += kGetVersionRequirementsPath;
  return url;
}

const google::protobuf::MethodDescriptor* GetVersionRequirementsMethod() {
  // The service's file declares no message, so nothing else names its
  // generated code; taking its name from its descriptor table keeps that code
  // (and its registration) in a program that links the schema from an
  // archive.
  const google::protobuf::FileDescriptor* file = ::qo::proto::File(
      descriptor_table_quellora_2fappversion_2fv1_2fapp_5fversion_5fservice_2eproto.filename);
  if (file == nullptr) return nullptr;
  const auto* service = file->FindServiceByName("AppVersionService");
  if (service == nullptr) return nullptr;
  return service->FindMethodByName("GetVersionRequirements");
}

Requirements RequirementsOf(const GetVersionRequirementsResponse* response) {
  if (response == nullptr) return {};
  return Requirements{std::string(TrimSpace(response->min_version())),
                      std::string(TrimSpace(response->latest_version()))};
}

std::optional<Detail> RefusalDetail(std::string_view min_version,
                                    std::string_view latest_version) {
  CheckVersionResult result;
  result.set_status(quellora::appversion::v1::VERSION_STATUS_UPDATE_REQUIRED);
  result.set_min_version(std::string(min_version));
  result.set_latest_version(std::string(latest_version));
  Detail detail;
  detail.type = CheckVersionResult::descriptor()->full_name();
  try {
    if (!result.SerializeToString(&detail.value)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return detail;
}

std::optional<CheckVersionResult> FindRefusal(std::span<const Detail> details) {
  const std::string& want = CheckVersionResult::descriptor()->full_name();
  for (const Detail& detail : details) {
    if (TypeName(detail.type) != want) continue;
    if (detail.value.size() > static_cast<size_t>(INT_MAX)) continue;
    CheckVersionResult result;
    bool parsed = false;
    try {
      parsed = result.ParseFromString(detail.value);
    } catch (const std::exception&) {
      parsed = false;
    }
    if (!parsed) continue;
    if (result.status() ==
        quellora::appversion::v1::VERSION_STATUS_UPDATE_REQUIRED) {
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace qo::appversion
