// Run status of sessions, in memory only.
//
// A StatusManager says, per session, whether a turn is running on it and
// whether that turn is waiting to retry a model call. The store's turn table
// (turns.h) is its one writer, through the turns it hands out; front ends
// may read it or listen to changes. Nothing of it is written to a file: a
// new store starts with an empty table, so a session whose process died
// during a turn is idle in every later store.
//
// Thread-safety: all operations may be called from any thread. A listener
// runs on the thread that changed the status while the manager's write lock
// is held, so it sees changes one at a time and in order; it must not call
// the manager and must not block for long.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/time.h"
#include "internal/session/kinds.h"

namespace nimbo::session {

struct RunStatus {
  platform::Kind<StatusType> Type{};
  int Attempt = 0;          // the retry being waited for
  std::string Message{};    // why the retry happens
  platform::Time NextAt{};  // when the retry is due; zero when unset
};

// {"type", "attempt" (left out when 0), "message" (left out when empty),
// "next_at" (always, zero time when unset)}.
platform::OrderedJson ToJSON(const RunStatus& s);

class StatusManager {
 public:
  using Listener = std::function<void(const std::string& sessionID, const RunStatus& status)>;

  // `clock` dates the retries; it must outlive the manager.
  explicit StatusManager(const platform::Clock& clock = platform::SystemClock()) : clock_(clock) {}
  StatusManager(const StatusManager&) = delete;
  StatusManager& operator=(const StatusManager&) = delete;

  // An "idle" record removes the session's entry; any other replaces it.
  // The listener, if any, is called with the record, also for "idle".
  void Set(const std::string& sessionID, const RunStatus& status);
  void SetBusy(const std::string& sessionID);
  void SetIdle(const std::string& sessionID);
  // NextAt becomes the clock's now + delay.
  void SetRetry(const std::string& sessionID, int attempt, std::string message,
                std::chrono::nanoseconds delay);

  // The stored record, or an "idle" one (not stored) when there is none.
  RunStatus Get(const std::string& sessionID) const;
  // True for "busy" and "retry".
  bool IsBusy(const std::string& sessionID) const;
  // A snapshot of the table; only sessions that are not idle appear.
  std::map<std::string, RunStatus> List() const;

  // Replaces any earlier listener.
  void OnChange(Listener listener);

 private:
  const platform::Clock& clock_;
  mutable platform::SharedMutex mu_;
  std::map<std::string, RunStatus> statuses_ GUARDED_BY(mu_);
  Listener onChange_ GUARDED_BY(mu_);
};

// Used by NewStore.
std::unique_ptr<StatusManager> NewStatusManager(const platform::Clock& clock);

}  // namespace nimbo::session
