/*
 * Runs a terminal UI loop on one thread and uses helper threads for commands. Commands run on
 * worker threads or as await callbacks, and their messages come back through a mutex-guarded
 * queue. Next fires due timers first, taking them from a heap ordered by due time and then by
 * order added. Otherwise it waits on the queue until the nearest deadline, and may hold queued
 * messages until a quiet point unless a Push releases them. Dispatch handles quit, batch and
 * sequence messages itself and passes every other message to the model's Update, then starts the
 * command it returns. FramePacer decides whether a message is drawn now or deferred.
 */
#include "internal/platform/term/loop.h"

#include <algorithm>
#include <thread>

#include "internal/platform/term/guard.h"

namespace nimbo::term::internal {

// Sets flush_, so a PopUntil that is holding for its quiet time hands out the queue at once
// instead of waiting.
void MsgQueue::Push(Msg m) {
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    q_.push_back(std::move(m));
    flush_ = true;
  }
  cv_.Signal();
}

// Does not end a quiet time. A waiter that is only holding is not woken, and it picks the message
// up at the quiet point or deadline.
void MsgQueue::Post(Msg m) {
  bool wake = false;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    q_.push_back(std::move(m));
    wake = !quietWait_;
  }
  if (wake) cv_.Signal();
}

// The timeout becomes a fixed deadline here, so repeated waits inside PopUntil never extend it.
std::optional<Msg> MsgQueue::Pop(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return PopUntil(std::nullopt);
  return PopUntil(std::chrono::steady_clock::now() + *timeout);
}

std::optional<Msg> MsgQueue::PopUntil(std::optional<Clock::time_point> deadline,
                                      std::optional<Clock::time_point> quiet) {
  platform::MutexLock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    // Before the quiet point, and with no Push since the queue last drained, queued messages stay
    // put. Example: quiet is now+10ms and one Posted message waits, so this sleeps until quiet and
    // then returns it.
    const bool holding = quiet && now < *quiet && !flush_;
    if (!q_.empty() && !holding) {
      Msg m = std::move(q_.front());
      q_.pop_front();
      // flush_ lasts only until the queue empties, so one Push releases what is queued with it but
      // not later Posts.
      if (q_.empty()) flush_ = false;
      return m;
    }
    if (closed_ || (deadline && now >= *deadline)) return std::nullopt;
    std::optional<Clock::time_point> until = deadline;
    // A holding waiter must wake at the quiet point even without a deadline, or held messages
    // would wait for the next signal.
    if (holding) until = until ? std::min(*until, *quiet) : *quiet;
    quietWait_ = holding;
    if (until) {
      cv_.WaitUntil(lock, *until);
    } else {
      cv_.Wait(lock);
    }
    quietWait_ = false;
  }
}

void MsgQueue::Close() {
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    // Queued messages are dropped and later Push or Post calls are ignored, so every PopUntil
    // after this returns nothing at once.
    q_.clear();
    flush_ = false;
  }
  cv_.SignalAll();
}

size_t MsgQueue::Size() const {
  platform::MutexLock lock(mu_);
  return q_.size();
}

bool MsgQueue::Closed() const {
  platform::MutexLock lock(mu_);
  return closed_;
}

// Threads that stay and run one command after another. A thread is started
// only when a command finds every one busy, so a stream of commands that
// follow one another (a receive, its message, the next receive) starts
// none. Threads are detached and hold these workers by shared_ptr: a
// command may outlive the loop; once closed, an idle thread ends and a busy
// one ends after its command.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  explicit Workers(std::shared_ptr<MsgQueue> queue) : queue_(std::move(queue)) {}

  void Run(Cmd cmd) {
    bool start = false;
    {
      platform::MutexLock lock(mu_);
      jobs_.push_back(std::move(cmd));
      // idle_ counts threads not running a command, including ones just starting. Example: with
      // one idle thread, a first job gives 1 > 1, false, so that thread is signalled; a second job
      // gives 2 > 1, so a thread starts.
      if (static_cast<int>(jobs_.size()) > idle_) {
        ++idle_;  // the thread about to start
        start = true;
      }
    }
    if (start) {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } else {
      cv_.Signal();
    }
  }

  void Close() {
    {
      platform::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.SignalAll();
  }

 private:
  void Work() {
    platform::MutexLock lock(mu_);
    for (;;) {
      while (!closed_ && jobs_.empty()) cv_.Wait(lock);
      // Reached empty only when closed, so closing still lets queued commands run before threads
      // end.
      if (jobs_.empty()) return;
      Cmd cmd = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.Unlock();
      Msg m;
      try {
        m = cmd();
      } catch (...) {
        m = Msg();
      }
      // Releases the command's captures before mu_ is taken again.
      cmd = nullptr;
      lock.Lock();
      // Idle before the message is posted, so that the command the UI
      // thread answers it with finds this thread rather than starting one.
      ++idle_;
      lock.Unlock();
      // Post rather than Push, so a command's result does not end the loop's quiet time.
      if (m) queue_->Post(std::move(m));
      lock.Lock();
    }
  }

  const std::shared_ptr<MsgQueue> queue_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<Cmd> jobs_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;  // threads not running a command
  bool closed_ GUARDED_BY(mu_) = false;
};

// Returns whether to draw now. Timer messages never draw at once; they set a deadline kTimerSlack
// away unless one exists. Other messages draw unless more are pending within kFrame of the burst's
// start.
bool FramePacer::Handled(Clock::time_point now, bool fromTimer, bool pending) {
  if (fromTimer) {
    if (!draw_by_) draw_by_ = now + kTimerSlack;
    return false;
  }
  // A burst is timed from its first message, not from the last frame: what
  // the quiet time held back comes in at once, well after that frame.
  if (!burst_) burst_ = std::max(now, drawn_);
  // Example: a burst starts at t and a message arrives at t+2ms with more pending. Drawing waits
  // until t+kFrame at most, and a message at or after t+kFrame draws.
  if (pending && now - *burst_ < kFrame) {
    draw_by_ = draw_by_ ? std::min(*draw_by_, *burst_ + kFrame) : *burst_ + kFrame;
    return false;
  }
  return true;
}

// Ends the burst, and drawn_ keeps the next burst from being timed from before this frame.
void FramePacer::Drawn(Clock::time_point now) {
  drawn_ = now;
  draw_by_.reset();
  burst_.reset();
}

// workers_ is built from queue_, so queue_ must already be constructed, which follows member
// declaration order.
Loop::Loop(Model& model, Writer write)
    : model_(model), write_(std::move(write)), workers_(std::make_shared<Workers>(queue_)) {}

// Idle workers end; commands still running post into the closed queue, which ignores them.
Loop::~Loop() {
  workers_->Close();
  queue_->Close();
}

// Heap functions keep the greatest on top, so "later" puts the earliest due timer first, and among
// equal due times the one added first.
bool Loop::Later(const Timer& a, const Timer& b) {
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

void Loop::AddTimer(Clock::duration delay, std::function<Msg(Clock::time_point)> fire) {
  timers_.push_back({Clock::now() + delay, timerOrder_++, std::move(fire)});
  std::push_heap(timers_.begin(), timers_.end(), Later);
}

// Tick, batch, sequence and await commands are handled on this thread by their type; any other
// command runs on a worker.
void Loop::Start(Cmd cmd) {
  if (!cmd) return;
  if (const auto* t = cmd.target<TickCmd>()) {
    AddTimer(t->delay, t->fn);
  } else if (const auto* b = cmd.target<BatchCmd>()) {
    for (const auto& c : b->cmds) Start(c);
  } else if (const auto* s = cmd.target<SequenceCmd>()) {
    StartSequence(s->cmds);
  } else if (const auto* a = cmd.target<AwaitCmd>()) {
    a->start([q = queue_](Msg m) {
      if (m) q->Post(std::move(m));
    });
  } else {
    workers_->Run(std::move(cmd));
  }
}

// Starts the first step and carries the rest in a SequenceStepMsg, so the next step starts only
// after Dispatch has handled this step's message.
void Loop::StartSequence(std::vector<Cmd> cmds) {
  if (cmds.empty()) return;
  Cmd first = std::move(cmds.front());
  cmds.erase(cmds.begin());
  if (const auto* t = first.target<TickCmd>()) {
    AddTimer(t->delay, [fn = t->fn, rest = std::move(cmds)](Clock::time_point at) -> Msg {
      return SequenceStepMsg{fn(at), rest};
    });
    return;
  }
  workers_->Run([first = std::move(first), rest = std::move(cmds)]() -> Msg {
    // A null step still yields a step message, so the rest proceeds.
    Msg m = first ? first() : Msg();
    return SequenceStepMsg{std::move(m), rest};
  });
}

void Loop::Init() { Start(model_.Init()); }

void Loop::Dispatch(const Msg& msg) {
  // After a quit nothing more is dispatched, neither queued messages nor the rest of a sequence.
  if (quit_ || !msg) return;
  if (msg.Is<QuitMsg>()) {
    quit_ = true;
    return;
  }
  if (const auto* b = msg.As<BatchMsg>()) {
    for (const auto& c : b->cmds) Start(c);
    return;
  }
  if (const auto* s = msg.As<SequenceMsg>()) {
    StartSequence(s->cmds);
    return;
  }
  if (const auto* step = msg.As<SequenceStepMsg>()) {
    Dispatch(step->msg);
    // A quit raised by the step's own message stops the rest of the sequence.
    if (!quit_) StartSequence(step->rest);
    return;
  }
  Start(model_.Update(msg));
}

// True when Next would return without waiting on a queued message or a due timer.
bool Loop::Pending() const {
  return queue_->Size() > 0 || (!timers_.empty() && timers_.front().due <= Clock::now());
}

std::optional<Msg> Loop::Next(std::optional<Clock::time_point> deadline, bool* fromTimer,
                              std::optional<Clock::time_point> quiet) {
  if (fromTimer) *fromTimer = false;
  for (;;) {
    const auto now = Clock::now();
    if (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later);
      Timer t = std::move(timers_.back());
      timers_.pop_back();
      Msg m = t.fire(now);
      // A timer that fires an empty message is dropped, and the next due timer is checked.
      if (!m) continue;
      if (fromTimer) *fromTimer = true;
      return m;
    }
    std::optional<Clock::time_point> until = deadline;
    if (!timers_.empty())
      until = until ? std::min(*until, timers_.front().due) : timers_.front().due;
    // Checked only after due timers, so a call past its deadline still fires them.
    if (deadline && *deadline <= now) return std::nullopt;
    if (auto m = queue_->PopUntil(until, quiet)) return m;
    // A timeout from PopUntil loops, so a timer that has come due fires or the deadline ends the
    // wait; only a closed queue ends Next here.
    if (queue_->Closed()) return std::nullopt;
  }
}

void Loop::Render() {
  // cursor_ is read after View, so it belongs to the same frame; nothing is written when the
  // screen returns no bytes.
  std::string frame = GuardFrame(model_.View());
  cursor_ = model_.Cursor();
  std::string bytes = screen_.Render(frame, cursor_);
  if (!bytes.empty()) write_(bytes);
}

void Loop::Resize(int width, int height) { screen_.Resize(width, height); }

}  // namespace nimbo::term::internal
