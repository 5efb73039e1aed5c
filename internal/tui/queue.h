// The bounded queue that carries one prompt's events to the UI thread.
//
// The worker's listener puts every event; the UI takes one message per
// receive command. A put waits for room, except once the prompt's token is
// cancelled: then it gives up at once (also when it is already waiting), so
// a cancelled turn never blocks on a UI that no longer reads its queue.
//
//   auto q = std::make_shared<EventQueue>(256);
//   q->Put(msg, token);     // worker
//   q->Close();             // worker, when the turn is over
//   auto m = q->Take();     // command thread; nullopt once closed and empty
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/platform/context.h"
#include "internal/platform/term/msg.h"

namespace nimbo::tui {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // A number no other queue of the process has; messages are tagged with it.
  uint64_t ID() const { return id_; }

  // Appends `msg`, waiting while the queue is full. False (and `msg`
  // dropped) once `token` is cancelled or the queue is closed.
  bool Put(term::Msg msg, const Context& token);
  // No more puts; takers drain what is left, then get nullopt.
  void Close();
  // The oldest message, waiting for one; nullopt when closed and empty.
  std::optional<term::Msg> Take();
  size_t Size() const;

 private:
  const uint64_t id_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<term::Msg> items_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

}  // namespace nimbo::tui
