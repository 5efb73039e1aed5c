// The page the stream benchmark's preloaded counter shares with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace nimbo::bench {

struct StreamCounters {
  std::atomic<uint64_t> created{0};            // threads started
  std::atomic<uint64_t> ended_voluntary{0};    // context switches of ended threads
  std::atomic<uint64_t> ended_involuntary{0};
};

}  // namespace nimbo::bench
