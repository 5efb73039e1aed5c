// Cancellation contexts.
//
// One Context is handed to everything that blocks: HTTP transfers, child
// processes, retry waits, a tool's run. Cancelling a context cancels every
// context derived from it. Copies share one state; a default-constructed
// Context is never cancelled (the background context).
//
//   auto [ctx, cancel] = Context::WithCancel(parent);
//   std::thread t([&] { Run(ctx, ...); });
//   cancel();   // Run sees ctx.Done() and returns ctx.Err()
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/error.h"

namespace nimbo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The background context: never cancelled, no deadline.
  Context();

  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded"
  // (kDeadlineExceeded) once Done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until Done or until `timeout` has passed; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until Done.
  void Wait() const;

  // Registers `fn` to run once when the context ends (on the cancelling
  // thread, or at once on this thread if already done). Returns an id for
  // RemoveCallback. Callbacks must not block for long.
  using CallbackId = uint64_t;
  CallbackId OnCancel(std::function<void()> fn) const;
  // After RemoveCallback returns, `fn` will not run and is not running (it
  // waits for a run in progress on another thread), so its captures may be
  // freed. Do not hold a lock that `fn` takes while calling it.
  void RemoveCallback(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The error a cancelled operation reports: "context canceled".
Error CanceledError();
Error DeadlineExceededError();

}  // namespace nimbo
