// One caller's wait for one ticket: a slot for exactly one value, the
// ticket's handed-out result, an error, or none ("look at the ticket
// again"). Internal to the engine.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/engine.h"

namespace qo::engine {

struct Engine::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool delivered = false;
  std::optional<Error> value;
  std::optional<v1::TicketResult> result;

  // The first value stays; later ones are dropped.
  void Send(std::optional<Error> v) {
    std::lock_guard lock(mu);
    if (delivered) return;
    delivered = true;
    value = std::move(v);
    cv.notify_all();
  }
  void Hand(const v1::TicketResult& r) {
    std::lock_guard lock(mu);
    if (delivered) return;
    delivered = true;
    result = r;
    cv.notify_all();
  }
};

}  // namespace qo::engine
