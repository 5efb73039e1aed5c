// The message handling shared by Run and Headless: one queue that workers
// post into, the unpacking of batches, sequences and quit, and the redraw.
// Not part of the layer's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/term/msg.h"
#include "internal/platform/term/program.h"
#include "internal/platform/term/screen.h"

namespace nimbo::term::internal {

// Outlives the loop when a command does: workers hold it by shared_ptr and
// their late messages are dropped once it is closed.
class MsgQueue {
 public:
  void Push(Msg m);
  // Waits up to `timeout` (forever when nullopt) for a message.
  std::optional<Msg> Pop(std::optional<std::chrono::milliseconds> timeout);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> q_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A sequence's step: the message of one command and the commands after it.
struct SequenceStepMsg {
  Msg msg;
  std::vector<Cmd> rest;
};

class Loop {
 public:
  using Writer = std::function<void(std::string_view)>;
  Loop(Model& model, Writer write);
  ~Loop();

  const std::shared_ptr<MsgQueue>& Queue() const { return queue_; }
  // Runs `cmd` on a worker of its own.
  void Start(Cmd cmd);
  // Init and its command. May throw what the model throws.
  void Init();
  // Delivers one message (UI thread). May throw what the model throws.
  void Dispatch(const Msg& msg);
  // View, clipped and diffed; writes when something changed.
  void Render();
  void Resize(int width, int height);
  bool Quitting() const { return quit_; }
  Screen& screen() { return screen_; }

 private:
  void StartSequence(std::vector<Cmd> cmds);
  Model& model_;
  Writer write_;
  Screen screen_;
  std::shared_ptr<MsgQueue> queue_ = std::make_shared<MsgQueue>();
  bool quit_ = false;
};

}  // namespace nimbo::term::internal
