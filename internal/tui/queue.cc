#include "internal/tui/queue.h"

#include <atomic>

namespace nimbo::tui {

namespace {
std::atomic<uint64_t> nextQueueID{1};
}  // namespace

EventQueue::EventQueue(size_t capacity) : id_(nextQueueID++), capacity_(capacity) {}

bool EventQueue::Put(term::Msg msg, const Context& token) {
  // The cancel callback only wakes the waiter; it takes the lock so the wake
  // cannot fall between the waiter's test and its sleep.
  const Context::CallbackId cb = token.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool put = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || token.Done() || items_.size() < capacity_; });
    if (!closed_ && !token.Done()) {
      items_.push_back(std::move(msg));
      put = true;
    }
  }
  token.RemoveCallback(cb);
  if (put) cv_.notify_all();
  return put;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<term::Msg> EventQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  term::Msg m = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return m;
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace nimbo::tui
