#include "internal/platform/context.h"

#include <map>
#include <thread>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/signals.h"

namespace nimbo {

Error CanceledError() { return Error("context canceled", ErrorCode::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
}

struct Context::State {
  platform::Mutex mu;
  platform::CondVar cv;  // signals `done` and the end of a running callback
  bool done GUARDED_BY(mu) = false;
  ErrorCode reason GUARDED_BY(mu) = ErrorCode::kUnknown;
  std::optional<Clock::time_point> deadline GUARDED_BY(mu);
  std::map<CallbackId, std::function<void()>> callbacks GUARDED_BY(mu);
  CallbackId next_id GUARDED_BY(mu) = 1;
  // The callback that Finish is running, so that RemoveCallback can wait for
  // it: after RemoveCallback returns, the callback's captures may be freed.
  CallbackId running GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);
  // Link to the parent so that this state is unregistered when it goes away;
  // both set once, under the parent's lock, before this state is shared.
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;
  // Our entry in the deadline timer, dropped once it can no longer matter.
  uint64_t timer_id GUARDED_BY(mu) = 0;
  Clock::time_point timer_when GUARDED_BY(mu);

  ~State();
  void Finish(ErrorCode why);

  // Deadline check without the lock held by the caller.
  bool CheckDeadline() {
    std::optional<Clock::time_point> d;
    {
      platform::MutexLock lock(mu);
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
    static platform::NoDestructor<DeadlineTimer> t;
    return *t;
  }
  uint64_t Add(std::weak_ptr<Context::State> s, Context::Clock::time_point when) {
    platform::MutexLock lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(when, Entry{id, std::move(s)});
    cv_.SignalAll();
    return id;
  }
  // Without this, every cancelled context with a far deadline would stay
  // allocated (through the weak reference) until that deadline.
  void Remove(uint64_t id, Context::Clock::time_point when) {
    platform::MutexLock lock(mu_);
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  friend class platform::NoDestructor<DeadlineTimer>;
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    // The thread lives for the process and may start before any signal
    // watcher; it must never take a signal in a watcher's place.
    platform::BlockWatchedSignals();
    platform::MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Remove may erase the entry while we wait.
      const Context::Clock::time_point when = it->first;
      if (Context::Clock::now() < when) {
        cv_.WaitUntil(lock, when);
        continue;
      }
      auto weak = std::move(it->second.state);
      queue_.erase(it);
      lock.Unlock();
      if (auto s = weak.lock()) s->CheckDeadline();
      lock.Lock();
    }
  }
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::multimap<Context::Clock::time_point, Entry> queue_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace

Context::State::~State() {
  if (parent && parent_cb != 0) {
    // The parent's entry holds only a weak reference to us, so dropping it
    // under the parent's lock runs no destructor that could lock it again.
    platform::MutexLock lock(parent->mu);
    parent->callbacks.erase(parent_cb);
  }
  // The last reference is going: nobody else can hold the lock.
  if (timer_id != 0) DeadlineTimer::Get().Remove(timer_id, timer_when);
}

void Context::State::Finish(ErrorCode why) {
  platform::MutexLock lock(mu);
  if (done) return;
  done = true;
  reason = why;
  cv.SignalAll();
  uint64_t timer = timer_id;
  timer_id = 0;
  // One at a time, taken out under the lock: a callback removed meanwhile
  // does not run, and each one is run and destroyed without the lock held
  // (its captures may own contexts whose teardown locks this one).
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running = node.key();
    running_thread = std::this_thread::get_id();
    lock.Unlock();
    node.mapped()();
    node = {};
    lock.Lock();
    running = 0;
    cv.SignalAll();
  }
  Clock::time_point when = timer_when;
  lock.Unlock();
  if (timer != 0) DeadlineTimer::Get().Remove(timer, when);
}

Context::Context() : state_(nullptr) {}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  if (parent.state_) {
    {
      // Not shared yet; the lock is for the analysis and costs nothing here.
      auto deadline = parent.Deadline();
      platform::MutexLock lock(st->mu);
      st->deadline = deadline;
    }
    std::weak_ptr<State> weak = st;
    st->parent = parent.state_;
    bool parent_done = false;
    ErrorCode why = ErrorCode::kUnknown;
    {
      platform::MutexLock lock(parent.state_->mu);
      if (parent.state_->done) {
        parent_done = true;
        why = parent.state_->reason;
      } else {
        st->parent_cb = parent.state_->next_id++;
        parent.state_->callbacks[st->parent_cb] = [weak] {
          if (auto s = weak.lock()) {
            ErrorCode r;
            {
              platform::MutexLock l(s->parent->mu);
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
  platform::MutexLock lock(st.mu);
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
  platform::MutexLock lock(state_->mu);
  if (state_->reason == ErrorCode::kDeadlineExceeded) return DeadlineExceededError();
  return CanceledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  platform::MutexLock lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = Clock::now() + timeout;
  platform::MutexLock lock(state_->mu);
  while (!state_->done) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (state_->cv.WaitUntil(lock, limit) == std::cv_status::timeout) {
      if (Clock::now() >= until) break;
      lock.Unlock();
      state_->CheckDeadline();
      lock.Lock();
    }
  }
  lock.Unlock();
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
    platform::MutexLock lock(state_->mu);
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
  platform::MutexLock lock(state_->mu);
  if (auto it = state_->callbacks.find(id); it != state_->callbacks.end()) {
    dropped = std::move(it->second);
    state_->callbacks.erase(it);
    return;
  }
  if (state_->running == id && state_->running_thread != std::this_thread::get_id()) {
    while (state_->running == id) state_->cv.Wait(lock);
  }
}

}  // namespace nimbo
