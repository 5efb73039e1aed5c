#include "internal/platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbo {

Error CanceledError() { return Error("context canceled", ErrorCode::kCanceled); }
Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorCode reason = ErrorCode::kUnknown;
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;
  // Link to the parent so that this state is unregistered when it goes away.
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;
  std::thread::id timer_owner;

  ~State() {
    if (parent && parent_cb != 0) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
  }

  void Finish(ErrorCode why) {
    std::map<CallbackId, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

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
  void Add(std::weak_ptr<Context::State> s, Context::Clock::time_point when) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(s));
    cv_.notify_all();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = it->second;
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->CheckDeadline();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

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
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
    }
  }
  DeadlineTimer::Get().Add(ctx.state_, deadline);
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
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace nimbo
