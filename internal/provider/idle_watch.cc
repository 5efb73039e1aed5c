/*
 * Limits silence, not total length. The constructor derives a cancellable context from the parent,
 * and when the limit is positive a thread cancels it once the limit passes without a Touch.
 * Explain reports a timeout only if the watch fired while the parent is not done, so the caller's
 * own cancellation stays a cancellation.
 */
#include "internal/provider/idle_watch.h"

#include <fmt/core.h>

namespace nimbo::provider {

IdleWatch::IdleWatch(const Context& parent, std::chrono::milliseconds limit) : limit_(limit) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  last_ = std::chrono::steady_clock::now();
  // A limit of zero or less starts no thread, so the watch never fires.
  if (limit_.count() > 0) thread_ = std::thread([this] { Run(); });
}

IdleWatch::~IdleWatch() {
  {
    platform::MutexLock l(mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
  cancel_();
}

void IdleWatch::Touch() {
  platform::MutexLock l(mu_);
  last_ = std::chrono::steady_clock::now();
}

bool IdleWatch::Fired() const {
  platform::MutexLock l(mu_);
  return fired_;
}

nimbo::Error IdleWatch::TimeoutError() const {
  // For example, 120000 ms prints "120s" and 1200 ms prints "1.2s".
  return nimbo::Error(
      fmt::format("timeout: no data from the service for {:g}s", limit_.count() / 1000.0),
      ErrorCode::kTimeout);
}

nimbo::Error IdleWatch::Explain(const nimbo::Error& err, const Context& parent) const {
  if (Fired() && !parent.Done()) return TimeoutError();
  return err;
}

void IdleWatch::Run() {
  platform::MutexLock l(mu_);
  while (!stop_) {
    // The deadline is recomputed on every wake, so a Touch during the wait pushes it back.
    const auto deadline = last_ + limit_;
    if (std::chrono::steady_clock::now() >= deadline) {
      fired_ = true;
      // mu_ is released before cancelling, so Touch and Fired do not wait on the cancellation.
      l.Unlock();
      cancel_();
      return;
    }
    cv_.WaitUntil(l, deadline);
  }
}

}  // namespace nimbo::provider
