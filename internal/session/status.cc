/*
 * Keeps an in-memory table of sessions that are not idle, behind a reader/writer lock, and gives
 * RunStatus its JSON form. Every setter funnels into Set, which edits the table and calls the
 * listener, both under the write lock. Readers take the read lock and treat a missing entry as
 * idle.
 */
#include "internal/session/status.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace nimbo::session {

platform::OrderedJson ToJSON(const RunStatus& s) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["type"] = s.Type.Text();
  // A zero attempt and an empty message are omitted, while next_at is always written, zero time
  // included.
  if (s.Attempt != 0) j["attempt"] = s.Attempt;
  if (!s.Message.empty()) j["message"] = s.Message;
  j["next_at"] = s.NextAt.FormatRFC3339Nano();
  return j;
}

void StatusManager::Set(const std::string& sessionID, const RunStatus& status) {
  platform::WriterLock lock(mu_);
  // Because idle erases, the table only ever holds busy and retry entries.
  if (status.Type == StatusType::kIdle) {
    statuses_.erase(sessionID);
  } else {
    statuses_[sessionID] = status;
  }
  // Called for idle as well, even when there was no entry to erase.
  if (onChange_) onChange_(sessionID, status);
}

void StatusManager::SetBusy(const std::string& sessionID) {
  Set(sessionID, RunStatus{.Type = StatusType::kBusy});
}

void StatusManager::SetIdle(const std::string& sessionID) {
  Set(sessionID, RunStatus{.Type = StatusType::kIdle});
}

void StatusManager::SetRetry(const std::string& sessionID, int attempt, std::string message,
                             std::chrono::nanoseconds delay) {
  // NextAt comes from the injected clock: with a delay of 8s it is the clock's now plus 8 seconds.
  Set(sessionID, RunStatus{.Type = StatusType::kRetry,
                           .Attempt = attempt,
                           .Message = std::move(message),
                           .NextAt = clock_.Now().Add(delay)});
}

// Outside the lock, so a write may come between Get's read and the checks that follow it.
RunStatus StatusManager::Get(const std::string& sessionID) const {
  platform::ReaderLock lock(mu_);
  auto it = statuses_.find(sessionID);
  if (it == statuses_.end()) return RunStatus{.Type = StatusType::kIdle};
  return it->second;
}

bool StatusManager::IsBusy(const std::string& sessionID) const {
  RunStatus s = Get(sessionID);
  // A retry counts as busy because the turn is still running while it waits.
  return s.Type == StatusType::kBusy || s.Type == StatusType::kRetry;
}

std::map<std::string, RunStatus> StatusManager::List() const {
  platform::ReaderLock lock(mu_);
  // Returns a copy taken under the read lock, so the caller may change it freely.
  return statuses_;
}

void StatusManager::OnChange(Listener listener) {
  platform::WriterLock lock(mu_);
  onChange_ = std::move(listener);
}

std::unique_ptr<StatusManager> NewStatusManager(const platform::Clock& clock) {
  return std::make_unique<StatusManager>(clock);
}

}  // namespace nimbo::session
