// The memory that request bodies being read at one time may hold together
// (private to the server).
//
// Each body is read whole before its handler runs, so without a shared bound
// a few large uploads in parallel would take the server, and every turn it
// runs, past what the machine has. A reader takes bytes from the budget
// before its buffer grows and gives them back once its handler is done.
//
//   BodyBudget budget(256 << 20);
//   BodyLease lease(budget);
//   if (!lease.GrowTo(length, deadline)) ... 503
//
// Thread-safety: a BodyBudget may be used from any thread; a BodyLease
// belongs to one request.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/platform/mutex.h"

namespace nimbo::server {

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes, waiting until `deadline` for others to give theirs
  // back. False, taking nothing, when they are not there in time or `n`
  // exceeds the whole budget.
  bool Acquire(size_t n, std::chrono::steady_clock::time_point deadline);
  void Release(size_t n);
  size_t InUse() const;

 private:
  const size_t capacity_;
  mutable platform::Mutex mu_;
  platform::CondVar freed_;
  size_t used_ GUARDED_BY(mu_) = 0;
};

// What one body holds of the budget; given back on destruction.
class BodyLease {
 public:
  explicit BodyLease(BodyBudget& budget) : budget_(budget) {}
  ~BodyLease() { budget_.Release(held_); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // Holds at least `total` bytes from now on; false when the budget cannot
  // give the difference by `deadline` (what is held stays held).
  bool GrowTo(size_t total, std::chrono::steady_clock::time_point deadline);
  size_t held() const { return held_; }

 private:
  BodyBudget& budget_;
  size_t held_ = 0;
};

}  // namespace nimbo::server
