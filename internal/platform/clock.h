// The clock that behaviour reads: the dates a session stores and a list
// shows, the time that signs a request, the expiries and deadlines of the
// interface and of a login. Code that reads time for what it decides or
// records takes a Clock, so that a test can pin and step it; waits inside
// the machinery (a poll's time-out, a deadline of a Context) use the steady
// clock directly.
//
//   const platform::Clock& clock = options.clock ? *options.clock : platform::SystemClock();
//   msg.CreatedAt = clock.Now();
//
// A test holds a testing::FakeClock (internal/platform/testing/fake_clock.h)
// and passes it where a Clock is taken.
#pragma once

#include <chrono>

#include "internal/platform/time.h"

namespace nimbo::platform {

// Thread-safety: both readings may be taken from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in the process's local zone, as Time::Now gives it: what is
  // stored, shown or sent.
  virtual Time Now() const = 0;
  // Monotonic time, for how long something lasts: it never steps when the
  // wall clock is set.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The system's clocks; lives as long as the process.
const Clock& SystemClock();

}  // namespace nimbo::platform
