/*
 * Caps the bytes that concurrent readers hold together: Acquire waits on freed_ until enough is
 * free or the deadline passes, Release wakes every waiter, and a lease takes only its growth.
 */
#include "internal/server/budget.h"

namespace nimbo::server {

bool BodyBudget::Acquire(size_t n, std::chrono::steady_clock::time_point deadline) {
  if (n > capacity_) return false;
  platform::MutexLock lock(mu_);
  if (!freed_.WaitUntil(lock, deadline, [&] {
        mu_.AssertHeld();
        return capacity_ - used_ >= n;
      })) {
    return false;
  }
  used_ += n;
  return true;
}

void BodyBudget::Release(size_t n) {
  if (n == 0) return;
  {
    platform::MutexLock lock(mu_);
    used_ -= n;
  }
  freed_.SignalAll();
}

size_t BodyBudget::InUse() const {
  platform::MutexLock lock(mu_);
  return used_;
}

bool BodyLease::GrowTo(size_t total, std::chrono::steady_clock::time_point deadline) {
  if (total <= held_) return true;
  // Holding 100 and growing to 250 asks for 150; on failure held_ stays 100.
  if (!budget_.Acquire(total - held_, deadline)) return false;
  held_ = total;
  return true;
}

}  // namespace nimbo::server
