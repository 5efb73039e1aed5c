#include "internal/tui/queue.h"

#include <utility>

#include "internal/platform/serial.h"

namespace nimbo::tui {

EventQueue::EventQueue(size_t capacity) : id_(platform::NextSerial()), capacity_(capacity) {}

bool EventQueue::Put(term::Msg msg, const Context& token) {
  // The cancel callback only wakes the waiter; it takes the lock so the wake
  // cannot fall between the waiter's test and its sleep.
  const Context::CallbackId cb = token.OnCancel([this] {
    platform::MutexLock lock(mu_);
    cv_.SignalAll();
  });
  bool put = false;
  std::function<void(std::optional<term::Msg>)> taker;
  {
    platform::MutexLock lock(mu_);
    while (!closed_ && !token.Done() && items_.size() >= capacity_) cv_.Wait(lock);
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
    // Moved into the queue only when no taker waited.
    taker(std::move(msg));  // NOLINT(bugprone-use-after-move)
  } else if (put) {
    cv_.SignalAll();
  }
  return put;
}

void EventQueue::Close() {
  std::function<void(std::optional<term::Msg>)> taker;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    taker = std::exchange(taker_, nullptr);
  }
  cv_.SignalAll();
  if (taker) taker(std::nullopt);
}

void EventQueue::TakeAsync(std::function<void(std::optional<term::Msg>)> taken) {
  std::optional<term::Msg> m;
  {
    platform::MutexLock lock(mu_);
    if (items_.empty() && !closed_) {
      taker_ = std::move(taken);
      return;
    }
    if (!items_.empty()) {
      m = std::move(items_.front());
      items_.pop_front();
    }
  }
  cv_.SignalAll();
  taken(std::move(m));
}

std::optional<term::Msg> EventQueue::Take() {
  platform::MutexLock lock(mu_);
  while (!closed_ && items_.empty()) cv_.Wait(lock);
  if (items_.empty()) return std::nullopt;
  term::Msg m = std::move(items_.front());
  items_.pop_front();
  lock.Unlock();
  cv_.SignalAll();
  return m;
}

size_t EventQueue::Size() const {
  platform::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace nimbo::tui
