// The launcher's reader of the daemon's status answer: never reads what the
// generated classes refuse or read otherwise, and reads its own writing back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "launcher/status_wire.h"

namespace {

bool Same(const qo::commands::DaemonStatusView& a,
          const qo::commands::DaemonStatusView& b) {
  if (a.version != b.version || a.pid != b.pid || a.machine != b.machine ||
      a.start_seconds != b.start_seconds || a.start_nanos != b.start_nanos ||
      a.config_path != b.config_path ||
      a.unknown_config_keys != b.unknown_config_keys ||
      a.front_ends.size() != b.front_ends.size()) {
    return false;
  }
  for (size_t i = 0; i < a.front_ends.size(); ++i) {
    const auto& x = a.front_ends[i];
    const auto& y = b.front_ends[i];
    if (x.name != y.name || x.on != y.on || x.serving != y.serving ||
        x.socket != y.socket || x.error != y.error ||
        x.upstream != y.upstream || x.upstream_error != y.upstream_error) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto view = qo::launcher::DecodeStatus(bytes);
  if (!view) return 0;
  ::dadovizorevorire::qodaemon::v1::StatusResponse generated;
  if (!generated.ParseFromArray(data, static_cast<int>(size))) std::abort();
  auto back = qo::launcher::DecodeStatus(generated.SerializeAsString());
  if (!back || !Same(*view, *back)) std::abort();
  auto again = qo::launcher::DecodeStatus(qo::launcher::EncodeStatus(*view));
  if (!again || !Same(*view, *again)) std::abort();
  return 0;
}
