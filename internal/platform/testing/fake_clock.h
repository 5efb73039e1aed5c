// A clock for tests that moves only when told: wall and steady time start
// at fixed points and step together.
//
//   testing::FakeClock clock;                  // 2026-01-01T00:00:00Z
//   m.SetClock(clock);
//   clock.Advance(std::chrono::seconds(5));
#pragma once

#include <chrono>

#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"

namespace nimbo::testing {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(platform::Time start = platform::Time::FromUnix(1767225600, 0))
      : now_(start) {}

  platform::Time Now() const override {
    platform::MutexLock lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    platform::MutexLock lock(mu_);
    return steady_;
  }

  // Moves both clocks by `d`.
  void Advance(std::chrono::nanoseconds d) {
    platform::MutexLock lock(mu_);
    now_ = now_.Add(d);
    steady_ += d;
  }
  // Sets the wall clock alone, as an administrator setting the time would.
  void Set(platform::Time t) {
    platform::MutexLock lock(mu_);
    now_ = t;
  }

 private:
  mutable platform::Mutex mu_;
  platform::Time now_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point steady_ GUARDED_BY(mu_){std::chrono::hours(1000)};
};

}  // namespace nimbo::testing
