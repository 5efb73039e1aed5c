// The message handling shared by Run and Headless: one queue that workers
// post into, the long-lived workers that run commands, the loop's timers,
// the unpacking of batches, sequences and quit, and the redraw. Not part of
// the layer's interface.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/mutex.h"
#include "internal/platform/term/model.h"
#include "internal/platform/term/msg.h"
#include "internal/platform/term/screen.h"

namespace nimbo::term::internal {

// Outlives the loop when a command does: workers hold it by shared_ptr and
// their late messages are dropped once it is closed.
//
// Two ways in: Push wakes the waiting loop at once (input, signals), Post
// lets a loop that holds still after a frame sleep on to the end of its
// quiet time and take what came then in one go. A reply streamed in
// pieces would otherwise wake the loop, and draw, once per piece: on a
// virtual machine the wake-ups alone cost more than the drawing.
class MsgQueue {
 public:
  using Clock = std::chrono::steady_clock;
  void Push(Msg m);
  void Post(Msg m);
  // Waits up to `timeout` (forever when nullopt) for a message.
  std::optional<Msg> Pop(std::optional<std::chrono::milliseconds> timeout);
  // Waits until `deadline` (forever when nullopt) for a message. Until
  // `quiet` has passed, posted messages wait with those already queued; a
  // pushed one brings all of them at once, in order.
  std::optional<Msg> PopUntil(std::optional<Clock::time_point> deadline,
                              std::optional<Clock::time_point> quiet = std::nullopt);
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<Msg> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool flush_ GUARDED_BY(mu_) = false;      // a pushed message waits: no quiet time
  bool quietWait_ GUARDED_BY(mu_) = false;  // the consumer sleeps out a quiet time
};

class Workers;

// A sequence's step: the message of one command and the commands after it.
struct SequenceStepMsg {
  Msg msg;
  std::vector<Cmd> rest;
};

// When Run draws: once the messages already waiting are handled (a burst
// of stream events draws once), but never later than a frame's time after
// the burst's first message; a timer's message (a spinner's step) waits a
// little for the next message, so that steady streaming draws both in one
// frame. Posted messages that come within the quiet time after a frame are
// taken at its end (MsgQueue), so a stream draws at most about 30 frames a
// second while keys draw at once.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFrame = std::chrono::milliseconds(16);
  static constexpr Clock::duration kTimerSlack = std::chrono::milliseconds(30);

  // After a frame, posted messages are taken this long after it, together.
  static constexpr Clock::duration kQuiet = std::chrono::milliseconds(33);

  // A message was handled at `now`; `pending`: more are waiting. True to
  // draw now.
  bool Handled(Clock::time_point now, bool fromTimer, bool pending);
  // When the frame owed is due, if one is.
  std::optional<Clock::time_point> DrawBy() const { return draw_by_; }
  // Until when posted messages need not wake the loop.
  Clock::time_point QuietUntil() const { return drawn_ + kQuiet; }
  void Drawn(Clock::time_point now);

 private:
  std::optional<Clock::time_point> draw_by_;
  std::optional<Clock::time_point> burst_;  // the first message since the frame
  Clock::time_point drawn_{};
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;
  Loop(Model& model, Writer write);
  ~Loop();

  const std::shared_ptr<MsgQueue>& Queue() const { return queue_; }
  // Runs `cmd`: a tick as a timer, a batch's or sequence's commands as
  // they say, an await started here, anything else on a worker.
  void Start(Cmd cmd);
  // Init and its command. May throw what the model throws.
  void Init();
  // Delivers one message (UI thread). May throw what the model throws.
  void Dispatch(const Msg& msg);
  // The next message: one that a command or the terminal posted, or that
  // of a timer come due (then `fromTimer` is set, when given). Waits until
  // `deadline` (forever when nullopt); nullopt once it has passed or the
  // queue is closed.
  // Until `quiet`, messages that commands posted do not wake it (see
  // MsgQueue).
  std::optional<Msg> Next(std::optional<Clock::time_point> deadline, bool* fromTimer = nullptr,
                          std::optional<Clock::time_point> quiet = std::nullopt);
  // A message is waiting or a timer is due: Next would not wait.
  bool Pending() const;
  bool Closed() const { return queue_->Closed(); }
  // View and the cursor, clipped and diffed; writes when something changed.
  void Render();
  void Resize(int width, int height);
  bool Quitting() const { return quit_; }
  Screen& screen() { return screen_; }
  // Where the model put the cursor at the last Render.
  const std::optional<CursorPos>& LastCursor() const { return cursor_; }

 private:
  struct Timer {
    Clock::time_point due;
    uint64_t order;  // timers due at once fire in the order they were set
    std::function<Msg(Clock::time_point)> fire;
  };
  static bool Later(const Timer& a, const Timer& b);
  void StartSequence(std::vector<Cmd> cmds);
  void AddTimer(Clock::duration delay, std::function<Msg(Clock::time_point)> fire);
  Model& model_;
  Writer write_;
  Screen screen_;
  std::shared_ptr<MsgQueue> queue_ = std::make_shared<MsgQueue>();
  std::shared_ptr<Workers> workers_;
  std::vector<Timer> timers_;  // a heap, the earliest first
  uint64_t timerOrder_ = 0;
  std::optional<CursorPos> cursor_;
  bool quit_ = false;
};

}  // namespace nimbo::term::internal
