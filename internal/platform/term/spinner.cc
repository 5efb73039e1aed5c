/*
 * Advances a spinner's frame only on ticks carrying its own id and current tag. Each accepted tick
 * and each Tick() bumps the tag, so ticks from an earlier chain no longer match and are dropped.
 */
#include "internal/platform/term/spinner.h"

#include "internal/platform/serial.h"

namespace nimbo::term {

Spinner::Spinner()
    : Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100)) {}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(platform::NextSerial()) {
  // An empty list gets one empty frame, so Update's modulo never divides by zero and View always
  // has a frame to index.
  if (frames_.empty()) frames_.push_back("");
}

Cmd Spinner::TickCmd() const {
  SpinnerTickMsg tick{id_, tag_};
  return term::Tick(interval_, [tick](auto) { return Msg(tick); });
}

Cmd Spinner::Tick() {
  ++tag_;
  return TickCmd();
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = msg.As<SpinnerTickMsg>();
  if (!t || t->id != id_ || t->tag != tag_) return nullptr;
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return TickCmd();
}

std::string Spinner::View() const { return frames_[frame_]; }

}  // namespace nimbo::term
