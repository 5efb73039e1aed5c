#include "internal/platform/term/loop.h"

#include <thread>

#include "internal/platform/term/guard.h"

namespace nimbo::term::internal {

void MsgQueue::Push(Msg m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    q_.push_back(std::move(m));
  }
  cv_.notify_one();
}

std::optional<Msg> MsgQueue::Pop(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !q_.empty() || closed_; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    cv_.wait(lock, ready);
  }
  if (q_.empty()) return std::nullopt;
  Msg m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void MsgQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
  }
  cv_.notify_all();
}

Loop::Loop(Model& model, Writer write) : model_(model), write_(std::move(write)) {}

Loop::~Loop() { queue_->Close(); }

void Loop::Start(Cmd cmd) {
  if (!cmd) return;
  // Detached: a command may outlive the loop; it reaches only the queue,
  // which it keeps alive, never the model or the terminal.
  std::thread([q = queue_, cmd = std::move(cmd)] {
    Msg m;
    try {
      m = cmd();
    } catch (...) {
      return;
    }
    if (m) q->Push(std::move(m));
  }).detach();
}

void Loop::StartSequence(std::vector<Cmd> cmds) {
  if (cmds.empty()) return;
  Cmd first = std::move(cmds.front());
  cmds.erase(cmds.begin());
  Start([first = std::move(first), rest = std::move(cmds)]() -> Msg {
    Msg m = first ? first() : Msg();
    return SequenceStepMsg{std::move(m), rest};
  });
}

void Loop::Init() { Start(model_.Init()); }

void Loop::Dispatch(const Msg& msg) {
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
    if (!quit_) StartSequence(step->rest);
    return;
  }
  Start(model_.Update(msg));
}

void Loop::Render() {
  std::string bytes = screen_.Render(GuardFrame(model_.View()));
  if (!bytes.empty()) write_(bytes);
}

void Loop::Resize(int width, int height) { screen_.Resize(width, height); }

}  // namespace nimbo::term::internal
