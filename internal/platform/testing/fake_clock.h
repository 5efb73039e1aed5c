// A clock for tests that moves only when told: wall and steady time start
// at fixed points and step together.
//
//   testing::FakeClock clock;                  // 2026-01-01T00:00:00Z
//   m.SetClock(clock);
//   clock.Advance(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <mutex>

#include "internal/platform/clock.h"

namespace nimbo::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(platform::Time start = platform::Time::FromUnix(1767225600, 0))
      : now_(start) {}

  platform::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  // Moves both clocks by `d`.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    steady_ += d;
  }
  // Sets the wall clock alone, as an administrator setting the time would.
  void Set(platform::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  platform::Time now_;                                             // guarded by mu_
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};  // guarded by mu_
};

}  // namespace nimbo::testing
