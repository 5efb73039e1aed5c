#include "internal/platform/clock.h"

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
  // Never destroyed: a thread may still read it while statics go at exit.
  static const System* clock = new System();
  return *clock;
}

}  // namespace nimbo::platform
