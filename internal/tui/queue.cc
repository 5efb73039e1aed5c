#include "internal/tui/queue.h"

#include <atomic>
#include <utility>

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
  std::function<void(std::optional<term::Msg>)> taker;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || token.Done() || items_.size() < capacity_; });
    if (!closed_ && !token.Done()) {
      // A waiting receive takes the message straight away; it waits only
      // on an empty queue, so nothing older is passed over.
      if (taker_) {
        taker = std::exchange(taker_, nullptr);
      } else {
        items_.push_back(std::move(msg));
      }
      put = true;
    }
  }
  token.RemoveCallback(cb);
  if (taker) {
    taker(std::move(msg));
  } else if (put) {
    cv_.notify_all();
  }
  return put;
}

void EventQueue::Close() {
  std::function<void(std::optional<term::Msg>)> taker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taker = std::exchange(taker_, nullptr);
  }
  cv_.notify_all();
  if (taker) taker(std::nullopt);
}

void EventQueue::TakeAsync(std::function<void(std::optional<term::Msg>)> taken) {
  std::optional<term::Msg> m;
  {
    std::lock_guard lock(mu_);
    if (items_.empty() && !closed_) {
      taker_ = std::move(taken);
      return;
    }
    if (!items_.empty()) {
      m = std::move(items_.front());
      items_.pop_front();
    }
  }
  cv_.notify_all();
  taken(std::move(m));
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
