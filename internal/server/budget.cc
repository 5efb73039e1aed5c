#include "internal/server/budget.h"

namespace nimbo::server {

bool BodyBudget::Acquire(size_t n, std::chrono::steady_clock::time_point deadline) {
  if (n > capacity_) return false;
  std::unique_lock lock(mu_);
  if (!freed_.wait_until(lock, deadline, [&] { return capacity_ - used_ >= n; })) return false;
  used_ += n;
  return true;
}

void BodyBudget::Release(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  freed_.notify_all();
}

size_t BodyBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool BodyLease::GrowTo(size_t total, std::chrono::steady_clock::time_point deadline) {
  if (total <= held_) return true;
  if (!budget_.Acquire(total - held_, deadline)) return false;
  held_ = total;
  return true;
}

}  // namespace nimbo::server
