// Ends an HTTP exchange that has been silent for too long.
//
// The HTTP client's own time-out bounds the whole exchange, which would cut
// off a long answer that is still arriving; this limit restarts with every
// byte, so only a dead peer trips it. One watcher thread per exchange, joined
// when the watch goes away; callbacks stay on the caller's thread.
//
//   IdleWatch watch(ctx, 120s);
//   sink.on_data = [&](auto chunk) { watch.Touch(); ... };
//   auto res = client.Do(watch.ctx(), req, sink);
//   if (!res) return Fail(watch.Explain(res.error(), ctx));
#pragma once

#include <chrono>
#include <thread>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"

namespace nimbo::provider {

class IdleWatch {
 public:
  // A zero limit watches nothing (no thread).
  IdleWatch(const Context& parent, std::chrono::milliseconds limit);
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // The context to run the exchange under: ends with the parent or the watch.
  const Context& ctx() const { return ctx_; }
  // Records that bytes arrived.
  void Touch();
  // True once the watch ended the exchange.
  bool Fired() const;
  // "timeout: no data from the service for 120s" (kTimeout).
  nimbo::Error TimeoutError() const;
  // The error to report for a failed exchange: the time-out when this watch
  // ended it and the caller did not cancel as well, else `err` unchanged.
  nimbo::Error Explain(const nimbo::Error& err, const Context& parent) const;

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  Context ctx_;
  Context::CancelFunc cancel_;
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool fired_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace nimbo::provider
