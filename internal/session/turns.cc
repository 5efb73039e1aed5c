#include "internal/session/turns.h"

#include <algorithm>
#include <utility>

namespace nimbo::session {

Turn::Turn(Turn&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)) {}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    End();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

void Turn::MarkBusy() {
  if (table_ != nullptr) table_->markBusy(id_);
}

void Turn::Retrying(int attempt, std::string why, std::chrono::nanoseconds delay) {
  if (table_ != nullptr) table_->statuses_.SetRetry(id_, attempt, std::move(why), delay);
}

void Turn::Resumed() {
  if (table_ != nullptr) table_->statuses_.SetBusy(id_);
}

void Turn::End() {
  if (TurnTable* t = std::exchange(table_, nullptr)) t->end(id_);
}

Result<Turn> TurnTable::Begin(const Context& ctx, const std::string& sessionID) {
  struct Waiter {
    bool granted = false;
    bool cancelled = false;
  } me;
  {
    platform::MutexLock lock(mu_);
    // Only a held session has waiters, so a free one is taken at once.
    Session& s = table_[sessionID];
    if (!s.held) {
      s.held = true;
      return Turn(this, sessionID);
    }
    s.waiting.push_back(&me.granted);
  }
  // Registered without the table's lock: it runs at once when `ctx` has
  // already ended, and takes that lock.
  const Context::CallbackId cb = ctx.OnCancel([this, &me] {
    platform::MutexLock lock(mu_);
    me.cancelled = true;
    cv_.SignalAll();
  });
  bool granted = false;
  {
    platform::MutexLock lock(mu_);
    cv_.Wait(lock, [&] { return me.granted || me.cancelled; });
    granted = me.granted;
    if (!granted) std::erase(table_.at(sessionID).waiting, &me.granted);
  }
  ctx.RemoveCallback(cb);
  if (!granted) return Fail(ctx.Err().value_or(CanceledError()));
  return Turn(this, sessionID);
}

int TurnTable::Pending(const std::string& sessionID) const {
  platform::MutexLock lock(mu_);
  auto it = table_.find(sessionID);
  if (it == table_.end()) return 0;
  return (it->second.held ? 1 : 0) + static_cast<int>(it->second.waiting.size());
}

void TurnTable::markBusy(const std::string& sessionID) {
  {
    platform::MutexLock lock(mu_);
    Session& s = table_.at(sessionID);
    if (s.busy) return;
    s.busy = true;
  }
  mark_(sessionID, true);
  statuses_.SetBusy(sessionID);
}

void TurnTable::end(const std::string& sessionID) {
  platform::MutexLock lock(mu_);
  // A reference into the table stays valid while the lock is let go: only
  // the holder of a session's turn removes its entry.
  Session& s = table_.at(sessionID);
  if (s.waiting.empty() && s.busy) {
    lock.Unlock();
    mark_(sessionID, false);
    statuses_.SetIdle(sessionID);
    lock.Lock();
    s.busy = false;
  }
  if (s.waiting.empty()) {
    table_.erase(sessionID);
    return;
  }
  *s.waiting.front() = true;
  s.waiting.pop_front();
  cv_.SignalAll();
}

}  // namespace nimbo::session
