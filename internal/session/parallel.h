// Runs independent pieces of work of the session store on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace nimbo::session {

// Runs fn(i) for i in [0, n) on up to `threads` threads, `perThread` items
// or more each; small counts stay on the caller's thread.
template <typename Fn>
void ParallelFor(size_t n, Fn&& fn, size_t perThread = 64, size_t threads = 8) {
  const size_t workers =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), threads,
                        (n + perThread - 1) / perThread});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto run = [&] {
    const size_t step = std::min<size_t>(16, perThread);
    for (size_t i; (i = next.fetch_add(step)) < n;) {
      for (size_t k = i; k < std::min(n, i + step); ++k) fn(k);
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
}

}  // namespace nimbo::session
