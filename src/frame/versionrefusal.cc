// The refusal of a client that is too old, as the service sends it: a
// failed_precondition remote-call error with an update-required
// CheckVersionResult detail. Apart from the rest of the version gate because
// it needs the schema.
#include <any>
#include <climits>
#include <exception>
#include <utility>

#include "frame/versiongate.h"
#include "quellora/appversion/v1/check_version_result.pb.h"
// Only the plain record types of the remote-call errors: the frame builds and
// reads their payload without linking the runtime.
#include "rpc/error.h"

namespace qo::frame {
namespace {

namespace av = ::quellora::appversion::v1;

std::string_view TypeName(std::string_view type) {
  size_t slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

// The first detail that decodes as an update-required CheckVersionResult.
bool HoldsRefusal(const rpc::ErrorInfo& info) {
  const std::string& want = av::CheckVersionResult::descriptor()->full_name();
  for (const rpc::Detail& detail : info.details) {
    if (TypeName(detail.type) != want) continue;
    if (detail.value.size() > static_cast<size_t>(INT_MAX)) continue;
    av::CheckVersionResult result;
    bool parsed = false;
    try {
      parsed = result.ParseFromString(detail.value);
    } catch (const std::exception&) {
      parsed = false;
    }
    if (parsed && result.status() == av::VERSION_STATUS_UPDATE_REQUIRED) {
      return true;
    }
  }
  return false;
}

// The first remote-call error of the tree, depth first, whose details hold
// the refusal.
const Error* FindRefusal(const Error& error) {
  if (error.OwnCode()) {
    const auto* info = std::any_cast<rpc::ErrorInfo>(&error.Payload());
    if (info != nullptr && HoldsRefusal(*info)) return &error;
  }
  for (const Error& cause : error.Causes()) {
    if (const Error* found = FindRefusal(cause)) return found;
  }
  return nullptr;
}

Error RefusalError(const System& sys, const versioncheck::Answer& answer) {
  rpc::ErrorInfo info;
  av::CheckVersionResult result;
  result.set_status(av::VERSION_STATUS_UPDATE_REQUIRED);
  result.set_min_version(answer.min);
  result.set_latest_version(answer.latest);
  rpc::Detail detail;
  detail.type = av::CheckVersionResult::descriptor()->full_name();
  bool encoded = false;
  try {
    encoded = result.SerializeToString(&detail.value);
  } catch (const std::exception&) {
    encoded = false;
  }
  if (encoded) info.details.push_back(std::move(detail));
  return Error::Rpc(Code::kFailedPrecondition, TooOldText(sys, answer))
      .WithPayload(std::move(info));
}

}  // namespace

std::optional<AdmitFunc> VersionGate(const System& sys,
                                     const scope::Paths& paths) {
  if (!ChecksVersion(sys)) return std::nullopt;
  // The check outlives this call: it keeps copies of what it reads.
  return AdmitFunc([sys, file = AnswersPath(paths)](
                       std::string_view env) -> Status {
    versioncheck::Answers answers = versioncheck::Load(file);
    auto it = answers.find(std::string(env));
    if (it == answers.end()) return {};
    if (!versioncheck::Older(sys.version, it->second.min)) return {};
    return Fail(RefusalError(sys, it->second));
  });
}

Status VersionRefusal(Status result) {
  if (result) return result;
  if (const Error* refusal = FindRefusal(result.error())) {
    return Fail(Error(*refusal));
  }
  return result;
}

}  // namespace qo::frame
