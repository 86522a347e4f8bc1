// A watch stream passed through, keeping the function of the ticket it
// names so the result is printed by that function's printer. A stream cut on
// the way (the daemon killed while the ticket waited) ends with the hint a
// daemon that stops gracefully gives.
//
// Given the one function a command can use, the namer checks the first
// ticket the stream names: a live ticket of another function ends the watch
// at once with "request %s is not %s" (nothing is waited for, kept or
// held); a ticket that already ended without a result passes, so the wait
// reports its end state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "frame/scope.h"
#include "rpc/client.h"
#include "rpc/error.h"

namespace qo::commands {

class TicketNamer {
 public:
  TicketNamer(const frame::Invocation& inv,
              rpc::Stream<::dadovizorevorire::qodaemon::v1::WatchTicketResponse>& stream,
              std::string_view want_function = {}, std::string_view what = {})
      : inv_(inv), stream_(stream), want_(want_function), what_(what) {}

  bool Receive() {
    if (refused_) return false;
    if (!stream_.Receive()) return false;
    const auto& event = stream_.Msg().event();
    if (event.has_ticket()) {
      function_ = event.ticket().function();
      id_ = event.ticket().id();
      if (!want_.empty() && !checked_) {
        checked_ = true;
        const std::string& state = event.ticket().state();
        bool ended = state == "denied" || state == "cancelled" || state == "expired" ||
                     state == "release_expired" || state == "failed";
        if (function_ != want_ && !ended) {
          refused_ = Errorf("request {} is not {}", id_, what_);
          stream_.Close();
          return false;
        }
      }
    }
    return true;
  }
  const ::dadovizorevorire::qodaemon::v1::WatchTicketResponse& Msg() const {
    return stream_.Msg();
  }
  std::optional<Error> Err() const {
    if (refused_) return refused_;
    std::optional<Error> failure = stream_.Err();
    if (!failure || id_.empty() || rpc::FromServer(*failure) || inv_.ctx.Err()) {
      return failure;
    }
    return Error::Rpc(
        Code::kUnavailable,
        Error::WithCause(
            fmt::format("the daemon stopped while the request waited: {} follows it again",
                        scope::TicketCommand(inv_.machine, "vault ticket watch {ticket}", id_)),
            *failure));
  }
  void Close() { stream_.Close(); }
  const std::string& function() const { return function_; }

 private:
  const frame::Invocation& inv_;
  rpc::Stream<::dadovizorevorire::qodaemon::v1::WatchTicketResponse>& stream_;
  std::string want_;
  std::string what_;
  std::string function_;
  std::string id_;
  bool checked_ = false;
  std::optional<Error> refused_;
};

}  // namespace qo::commands
