#include "internal/platform/term/msg.h"

#include <thread>

namespace nimbo::term {

namespace {

std::vector<Cmd> NonEmpty(std::vector<Cmd> cmds) {
  std::vector<Cmd> out;
  for (auto& c : cmds) {
    if (c) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  auto kept = NonEmpty(std::move(cmds));
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept.front();
  return [kept = std::move(kept)] { return Msg(BatchMsg{kept}); };
}

Cmd Sequence(std::vector<Cmd> cmds) {
  auto kept = NonEmpty(std::move(cmds));
  if (kept.empty()) return nullptr;
  return [kept = std::move(kept)] { return Msg(SequenceMsg{kept}); };
}

Cmd Tick(std::chrono::milliseconds d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return [d, fn = std::move(fn)] {
    std::this_thread::sleep_for(d);
    return fn(std::chrono::steady_clock::now());
  };
}

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

}  // namespace nimbo::term
