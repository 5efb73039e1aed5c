// A spinner: frames shown one after another on ticks.
//
// Ticks carry the spinner's id and a tag; a tick for another spinner, or a
// stale one (from a chain that a newer Tick replaced), is ignored, so a
// spinner never runs two tick chains at once. It ticks only while the
// application keeps asking: call Tick() to start, and pass ticks to Update,
// which returns the next tick; stop forwarding to stop.
//
//   Spinner s({"⣾ ", "⣽ "}, 100ms);
//   Cmd c = s.Tick();
//   Cmd next = s.Update(msg);     // advances on its own tick
//   row += Style(s.View());
//
// A value; called on the UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

struct SpinnerTickMsg {
  uint64_t id = 0;
  uint64_t tag = 0;
};

class Spinner {
 public:
  // Braille dots at 10 frames a second.
  Spinner();
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);

  // The command of the next tick; ticks of earlier chains become stale.
  Cmd Tick();
  // On this spinner's current tick: the next frame, and the next tick.
  // Anything else: no change, no command.
  Cmd Update(const Msg& msg);
  // The current frame, unstyled.
  std::string View() const;

  uint64_t ID() const { return id_; }
  const std::vector<std::string>& Frames() const { return frames_; }
  std::chrono::milliseconds Interval() const { return interval_; }

 private:
  Cmd TickCmd() const;
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  size_t frame_ = 0;
  uint64_t id_;
  uint64_t tag_ = 0;
};

}  // namespace nimbo::term
