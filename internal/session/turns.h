// One turn at a time per session.
//
// Whoever runs a turn on a session (the terminal interface, `run`, any
// number of HTTP requests) first takes the session's turn from its store.
// A prompt for a session whose turn is running waits until that turn has
// ended, and prompts that wait take their turns in the order they came, so
// the session's history holds whole turns one after another: a model never
// gets a history of two prompts in a row. The session reads "busy" from the
// first turn's start until the last waiting turn has ended: a turn that ends
// while another waits hands the session over busy, with no "idle" between.
//
// Across processes a session has one turn at a time too: the turn that
// finds its session free in this process takes the session's lock file
// (an open-file-description lock, which the kernel lets go when the
// holder dies, kill -9 included) and keeps it until the session is free
// here again. A turn asked for while another process holds the session is
// refused at once ("session <id> is busy: a turn runs in another process
// (pid <pid>: <command>)", ErrorCode::kBusy) rather than waited for: the
// two processes know nothing of each other's queues.
//
// The turn table is the one writer of the run status: the status text of
// the session's file (through the store) and the status manager's entry,
// "retry" while a turn waits to call its model again included. Nothing else
// writes either, so the two never disagree about who holds a session.
//
//   Result<Turn> turn = store.Turns().Begin(ctx, id);  // waits for the turn
//   if (!turn) return Fail(turn.error());              // cancelled meanwhile
//   store.AddMessage(id, prompt);
//   turn->MarkBusy();
//   turn->Retrying(1, "Rate Limited", 2s);  // ... waits ...
//   turn->Resumed();
//   ...                    // the next turn starts, or the session is idle,
//                          // when `turn` goes
//
// Thread-safety: a TurnTable may be used from any thread; a Turn belongs to
// the thread that runs the turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"
#include "internal/session/status.h"

namespace nimbo::session {

class TurnTable;

// The right to run a turn on one session, held from Begin until it is
// ended or destroyed. Move-only; a default-constructed Turn holds nothing.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { End(); }

  // Marks the session busy (its file and the status manager), unless the
  // turn before handed it over busy.
  void MarkBusy();
  // The turn waits `delay` before it calls its model again (`attempt`, for
  // `why`): the status manager says "retry" until Resumed.
  void Retrying(int attempt, std::string why, std::chrono::nanoseconds delay);
  void Resumed();
  // Ends the turn: the longest-waiting turn of the session starts, still
  // busy; with none waiting, a session marked busy is marked idle first
  // (still under this turn, so no new turn's "busy" is overwritten).
  void End();

 private:
  friend class TurnTable;
  Turn(TurnTable* table, std::string id) : table_(table), id_(std::move(id)) {}

  TurnTable* table_ = nullptr;
  std::string id_;
};

class TurnTable {
 public:
  // Writes a session's status text into its file; called with the
  // session's turn held, no lock of the table.
  using Marker = std::function<void(const std::string& sessionID, bool busy)>;

  // `statuses` must outlive the table. `lockDir`: where the sessions'
  // lock files go (made when first needed); "" for no lock across
  // processes.
  TurnTable(StatusManager& statuses, Marker mark, std::string lockDir = "")
      : statuses_(statuses), mark_(std::move(mark)), lockDir_(std::move(lockDir)) {}
  TurnTable(const TurnTable&) = delete;
  TurnTable& operator=(const TurnTable&) = delete;

  // The session's turn, at once when no turn of it runs or waits, else
  // once every turn that asked before has ended. Errors: the
  // cancellation's, when `ctx` ends while the turn is still waited for
  // (nothing changes then); the busy error above, at once, when another
  // process holds the session.
  Result<Turn> Begin(const Context& ctx, const std::string& sessionID);
  // The busy error a turn of the session would get now; nullopt when no
  // other process holds it. Takes nothing.
  std::optional<Error> HeldElsewhere(const std::string& sessionID) const;
  // Turns running or waiting on the session.
  int Pending(const std::string& sessionID) const;

 private:
  friend class Turn;
  struct Session {
    bool held = false;
    // Marked busy by one of the turns since the session was last free.
    bool busy = false;
    // The waiting turns' "granted" flags, oldest first.
    std::deque<bool*> waiting{};
    // The session's lock file, locked, while the session is held here.
    platform::Fd lock{};
  };

  void markBusy(const std::string& sessionID);
  void end(const std::string& sessionID);
  std::string lockPath(const std::string& sessionID) const;
  // The session's lock file, locked; an invalid descriptor when there is
  // no lock directory or it cannot be used (turns then go on as they would
  // without). Error: the busy error.
  Result<platform::Fd> takeLock(const std::string& sessionID) const;

  StatusManager& statuses_;
  const Marker mark_;
  const std::string lockDir_;
  mutable platform::Mutex mu_;
  platform::CondVar cv_;  // a turn granted, or a wait cancelled
  std::unordered_map<std::string, Session> table_ GUARDED_BY(mu_);  // only sessions held
};

}  // namespace nimbo::session
