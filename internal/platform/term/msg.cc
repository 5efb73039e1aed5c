/*
 * Builds the commands the loop unpacks (batch, sequence, tick, await, quit) and gives tick and
 * await their behaviour when called directly. Batch and Sequence first drop empty entries through
 * NonEmpty. A direct tick sleeps on the calling thread, and a direct await blocks until its
 * deliver callback fills a shared slot. KeyMsg::IsText decides typed text from the name's UTF-8
 * length.
 */
#include "internal/platform/term/msg.h"

#include <optional>
#include <thread>

#include "internal/platform/mutex.h"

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

bool KeyMsg::IsText() const {
  if (text) return !alt;
  if (alt || name.empty()) return false;
  auto lead = static_cast<unsigned char>(name[0]);
  // Byte count from the UTF-8 lead byte: "é" starts with 0xC3, so 2, matching its size 2; a
  // continuation byte gives 0, which never equals a nonempty size.
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len != name.size()) return false;
  // A one-byte name counts only if printable, so control bytes and DEL are refused.
  return len > 1 || (lead >= 0x20 && lead != 0x7f);
}

Cmd Batch(std::vector<Cmd> cmds) {
  auto kept = NonEmpty(std::move(cmds));
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept.front();
  return BatchCmd{std::move(kept)};
}

Cmd Sequence(std::vector<Cmd> cmds) {
  auto kept = NonEmpty(std::move(cmds));
  if (kept.empty()) return nullptr;
  return SequenceCmd{std::move(kept)};
}

Msg TickCmd::operator()() const {
  std::this_thread::sleep_for(delay);
  return fn(std::chrono::steady_clock::now());
}

Cmd Tick(std::chrono::milliseconds d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return TickCmd{d, std::move(fn)};
}

Msg AwaitCmd::operator()() const {
  struct Slot {
    platform::Mutex mu;
    platform::CondVar cv;
    std::optional<Msg> msg GUARDED_BY(mu);
  };
  // Shared so the slot lives as long as any copy of deliver, even past this call.
  auto slot = std::make_shared<Slot>();
  start([slot](Msg m) {
    {
      platform::MutexLock lock(slot->mu);
      slot->msg = std::move(m);
    }
    slot->cv.SignalAll();
  });
  platform::MutexLock lock(slot->mu);
  while (!slot->msg.has_value()) slot->cv.Wait(lock);
  return std::move(*slot->msg);
}

Cmd Await(std::function<void(std::function<void(Msg)>)> start) {
  if (!start) return nullptr;
  return AwaitCmd{std::move(start)};
}

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

}  // namespace nimbo::term
