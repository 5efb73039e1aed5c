#include "internal/platform/clock.h"

#include "internal/platform/no_destructor.h"

namespace nimbo::platform {
namespace {

class System final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // A thread may still read it while statics go at exit.
  static const NoDestructor<const System> clock;
  return *clock;
}

}  // namespace nimbo::platform
