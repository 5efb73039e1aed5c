#include "internal/platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/signals.h"

namespace nimbo {

Error CanceledError() { return Error("context canceled", ErrorCode::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;  // signals `done` and the end of a running callback
  bool done = false;
  ErrorCode reason = ErrorCode::kUnknown;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;
  // The callback that Finish is running, so that RemoveCallback can wait for
  // it: after RemoveCallback returns, the callback's captures may be freed.
  CallbackId running = 0;
  std::thread::id running_thread;
  // Link to the parent so that this state is unregistered when it goes away.
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;
  // Our entry in the deadline timer, dropped once it can no longer matter.
  uint64_t timer_id = 0;
  Clock::time_point timer_when;

  ~State();
  void Finish(ErrorCode why);

  // Deadline check without the lock held by the caller.
  bool CheckDeadline() {
    std::optional<Clock::time_point> d;
    {
      std::lock_guard lock(mu);
      if (done) return true;
      d = deadline;
    }
    if (d && Clock::now() >= *d) {
      Finish(ErrorCode::kDeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// Deadlines are enforced by one shared timer thread so that OnCancel
// callbacks (which abort transfers and kill children) fire on time even
// when nobody polls the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed
    return *t;
  }
  uint64_t Add(std::weak_ptr<Context::State> s, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(when, Entry{id, std::move(s)});
    cv_.notify_all();
    return id;
  }
  // Without this, every cancelled context with a far deadline would stay
  // allocated (through the weak reference) until that deadline.
  void Remove(uint64_t id, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    // The thread lives for the process and may start before any signal
    // watcher; it must never take a signal in a watcher's place.
    platform::BlockWatchedSignals();
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Remove may erase the entry while we wait.
      const Context::Clock::time_point when = it->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = std::move(it->second.state);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->CheckDeadline();
      lock.lock();
    }
  }
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_;
  uint64_t next_id_ = 1;
};

}  // namespace

Context::State::~State() {
  if (parent && parent_cb != 0) {
    // The parent's entry holds only a weak reference to us, so dropping it
    // under the parent's lock runs no destructor that could lock it again.
    std::lock_guard lock(parent->mu);
    parent->callbacks.erase(parent_cb);
  }
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id, timer_when);
}

void Context::State::Finish(ErrorCode why) {
  std::unique_lock lock(mu);
  if (done) return;
  done = true;
  reason = why;
  cv.notify_all();
  uint64_t timer = timer_id;
  timer_id = 0;
  // One at a time, taken out under the lock: a callback removed meanwhile
  // does not run, and each one is run and destroyed without the lock held
  // (its captures may own contexts whose teardown locks this one).
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running = node.key();
    running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node = {};
    lock.lock();
    running = 0;
    cv.notify_all();
  }
  Clock::time_point when = timer_when;
  lock.unlock();
  if (timer != 0) DeadlineTimer::Get().Remove(timer, when);
}

Context::Context() : state_(nullptr) {}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  if (parent.state_) {
    st->deadline = parent.Deadline();
    std::weak_ptr<State> weak = st;
    st->parent = parent.state_;
    bool parent_done = false;
    ErrorCode why = ErrorCode::kUnknown;
    {
      std::lock_guard lock(parent.state_->mu);
      if (parent.state_->done) {
        parent_done = true;
        why = parent.state_->reason;
      } else {
        st->parent_cb = parent.state_->next_id++;
        parent.state_->callbacks[st->parent_cb] = [weak] {
          if (auto s = weak.lock()) {
            ErrorCode r;
            {
              std::lock_guard l(s->parent->mu);
              r = s->parent->reason;
            }
            s->Finish(r);
          }
        };
      }
    }
    if (parent_done) st->Finish(why);
  }
  std::weak_ptr<State> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Finish(ErrorCode::kCanceled);
  };
  return {Context(st), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  State& st = *ctx.state_;
  std::lock_guard lock(st.mu);
  if (!st.deadline || deadline < *st.deadline) st.deadline = deadline;
  // A parent's earlier deadline is enforced by the parent's own entry.
  if (!st.done && *st.deadline == deadline) {
    st.timer_when = deadline;
    st.timer_id = DeadlineTimer::Get().Add(ctx.state_, deadline);
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (!state_) return false;
  return state_->CheckDeadline();
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->reason == ErrorCode::kDeadlineExceeded) return DeadlineExceededError();
  return CanceledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  while (!state_->done) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (state_->cv.wait_until(lock, limit) == std::cv_status::timeout) {
      if (Clock::now() >= until) break;
      lock.unlock();
      state_->CheckDeadline();
      lock.lock();
    }
  }
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  if (Done()) {
    fn();
    return 0;
  }
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      CallbackId id = state_->next_id++;
      state_->callbacks[id] = std::move(fn);
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lock(state_->mu);
  if (auto it = state_->callbacks.find(id); it != state_->callbacks.end()) {
    dropped = std::move(it->second);
    state_->callbacks.erase(it);
    return;
  }
  if (state_->running == id && state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running != id; });
  }
}

}  // namespace nimbo
