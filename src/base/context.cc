#include "base/context.h"

#include <condition_variable>
#include <map>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/timer_queue.h"

namespace qo {
namespace internal {

struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback that End runs now (0 for none), and on which thread, so
  // that dropping its subscription elsewhere can wait for it.
  uint64_t running = 0;
  std::thread::id running_on;
  // Cancellation flows from the parent through this subscription.
  Context::Subscription from_parent;
  std::optional<TimerQueue::Id> timer;

  ~CancelState() {
    if (timer) TimerQueue::Global().Cancel(*timer);
  }

  void End(Error why, std::optional<Error> given_cause) {
    std::optional<TimerQueue::Id> pending_timer;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      cause = given_cause ? std::move(given_cause) : std::optional<Error>(why);
      err = std::move(why);
      pending_timer = std::exchange(timer, std::nullopt);
    }
    cv.notify_all();
    // The deadline has no more to do; a far one would otherwise stay queued.
    if (pending_timer) TimerQueue::Global().Cancel(*pending_timer);
    // One callback at a time, each taken out under the lock, so that a
    // subscription dropped before its turn never runs.
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      running_on = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      node = {};  // what the callback holds is released outside the lock
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

}  // namespace internal

using internal::CancelState;

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Error> Context::Cause() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

void Context::Wait() const {
  if (!cancel_) {
    // Never ends: block forever, as waiting on the background context does.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

bool Context::WaitUntil(SteadyTime until) const {
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_until(lock, until, [&] { return cancel_->done; });
}

bool Context::WaitFor(Duration duration) const {
  return WaitUntil(SaturatingAdd(std::chrono::steady_clock::now(), duration));
}

Context::Subscription& Context::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Subscription::Reset() {
  if (state_) {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // It has run, or runs now: wait for it unless it is this very thread
      // (a callback that drops its own subscription).
      state_->cv.wait(lock, [&] {
        return state_->running != id_ ||
               state_->running_on == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  if (!cancel_) return sub;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->done) {
      sub.state_ = cancel_;
      sub.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

const std::shared_ptr<const void>* Context::FindValue(const void* key) const {
  for (const internal::ValueNode* node = values_.get(); node != nullptr;
       node = node->parent.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

Context Context::AddValue(const void* key,
                          std::shared_ptr<const void> value) const {
  Context child = *this;
  child.values_ = std::make_shared<const internal::ValueNode>(
      internal::ValueNode{key, std::move(value), values_});
  return child;
}

void CancelFunc::operator()() const {
  if (state_) state_->End(Error::From(kErrCanceled), std::nullopt);
}

void CancelFunc::Cancel(Error cause) const {
  if (state_) state_->End(Error::From(kErrCanceled), std::move(cause));
}

namespace {

// Makes the cancellable child state and links it to the parent's.
std::shared_ptr<CancelState> NewChildState(const Context& parent,
                                           const std::shared_ptr<CancelState>&
                                               parent_state) {
  auto state = std::make_shared<CancelState>();
  if (parent_state) {
    state->deadline = parent_state->deadline;
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_parent = parent_state;
    auto sub = parent.OnDone([weak, weak_parent] {
      auto child = weak.lock();
      auto from = weak_parent.lock();
      if (!child || !from) return;
      std::optional<Error> err, cause;
      {
        std::lock_guard lock(from->mu);
        err = from->err;
        cause = from->cause;
      }
      child->End(*err, cause);
    });
    state->from_parent = std::move(sub);
  }
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context child = parent;
  child.cancel_ = NewChildState(parent, parent.cancel_);
  CancelFunc cancel;
  cancel.state_ = child.cancel_;
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    return WithCancel(parent);
  }
  Context child = parent;
  child.cancel_ = NewChildState(parent, parent.cancel_);
  child.cancel_->deadline = deadline;
  CancelFunc cancel;
  cancel.state_ = child.cancel_;
  if (deadline <= std::chrono::steady_clock::now()) {
    child.cancel_->End(Error::From(kErrDeadlineExceeded), std::nullopt);
  } else {
    std::weak_ptr<CancelState> weak = child.cancel_;
    auto id = TimerQueue::Global().At(deadline, [weak] {
      if (auto state = weak.lock()) {
        state->End(Error::From(kErrDeadlineExceeded), std::nullopt);
      }
    });
    // The parent may have ended the child meanwhile; then End found no
    // timer to stop, and it is stopped here.
    bool ended;
    {
      std::lock_guard lock(child.cancel_->mu);
      ended = child.cancel_->done;
      if (!ended) child.cancel_->timer = id;
    }
    if (ended) TimerQueue::Global().Cancel(id);
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Duration timeout) {
  return WithDeadline(parent,
                      SaturatingAdd(std::chrono::steady_clock::now(), timeout));
}

Context WithoutCancel(const Context& parent) {
  Context child;
  child.values_ = parent.values_;
  return child;
}

}  // namespace qo
