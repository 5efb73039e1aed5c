// The bounded queue that carries one prompt's events to the UI thread.
//
// The worker's listener puts every event; the UI takes one message per
// receive command. A put waits for room, except once the prompt's token is
// cancelled: then it gives up at once (also when it is already waiting), so
// a cancelled turn never blocks on a UI that no longer reads its queue.
// A receive need not hold a thread: TakeAsync leaves a callback that the
// next put (or the close) calls on its own thread.
//
//   auto q = std::make_shared<EventQueue>(256);
//   q->Put(msg, token);     // worker
//   q->Close();             // worker, when the turn is over
//   auto m = q->Take();     // command thread; nullopt once closed and empty
//   q->TakeAsync([](std::optional<term::Msg> m) { ... });  // now or later
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "internal/platform/context.h"
#include "internal/platform/mutex.h"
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
  // `taken` gets what Take would return: at once when a message is there
  // or the queue is closed, else from the next Put or Close, on its
  // thread. One receive at a time.
  void TakeAsync(std::function<void(std::optional<term::Msg>)> taken);
  size_t Size() const;

 private:
  const uint64_t id_;
  const size_t capacity_;
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<term::Msg> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void(std::optional<term::Msg>)> taker_ GUARDED_BY(mu_);
};

}  // namespace nimbo::tui
