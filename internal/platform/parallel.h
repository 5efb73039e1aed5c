// Work spread over a few threads: the one parallel loop of the system.
//
//   const Parallelism p{.perThread = 1000};
//   std::vector<State> states(ParallelWorkers(items.size(), p));
//   ParallelFor(items.size(), p, [&](size_t i, size_t worker) { Look(items[i], states[worker]); });
//
// Items are handed out in chunks from one counter, so a slow item holds up
// only its own thread. Small counts stay on the caller's thread. Where no
// thread can be had, the caller's thread does the rest: the loop never
// fails and never leaves an item undone. Returns once every item is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace nimbo::platform {

struct Parallelism {
  size_t perThread = 64;  // items that make another thread worth starting
  size_t chunk = 16;  // items taken from the counter at a time
  unsigned maxThreads = 8;
};

// How many workers ParallelFor uses for `n` items (at least 1); worker
// numbers passed to the work are below it.
inline size_t ParallelWorkers(size_t n, const Parallelism& p) {
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t per = std::max<size_t>(p.perThread, 1);
  const size_t wanted = (n + per - 1) / per;
  return std::clamp<size_t>(wanted, 1, std::min<size_t>(std::max(1u, p.maxThreads), hardware));
}

// Calls work(i, worker) for every i in [0, n), each exactly once.
template <typename Work>
void ParallelFor(size_t n, const Parallelism& p, Work&& work) {
  const size_t workers = ParallelWorkers(n, p);
  const size_t chunk = std::max<size_t>(p.chunk, 1);
  std::atomic<size_t> next{0};
  auto run = [&](size_t worker) {
    for (size_t at; (at = next.fetch_add(chunk)) < n;) {
      for (size_t i = at; i < std::min(n, at + chunk); ++i) work(i, worker);
    }
  };
  if (workers <= 1) {
    run(0);
    return;
  }
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  try {
    for (size_t w = 1; w < workers; ++w) pool.emplace_back(run, w);
  } catch (const std::system_error&) {
    // Fewer threads: the rest is done here.
  }
  run(0);
}

}  // namespace nimbo::platform
