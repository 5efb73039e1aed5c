// What a process keeps of a session beside its record, for as long as the
// session is in its store: the tools' state (to-do list, pending question,
// plan flag; tool/state.h) and the unreadable files the session has been
// told of. None of it is written to a file. The store makes it on first
// use (Store::Live) and drops it when the session is deleted, so nothing
// of a deleted session stays behind in a long-lived process.
//
// The tools' state is held without being known here (Kept): the store owns
// it and lets it go, the modules that use it (the engine, the interface)
// make it, so the session library does not link the tools.
//
//   std::shared_ptr<tool::SessionState> tools = store.Live(id)->tools.Get();
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/mutex.h"

namespace nimbo::tool {
class SessionState;  // tool/state.h
}  // namespace nimbo::tool

namespace nimbo::session {

// One T kept for the session, made by the first Get. Get is instantiated
// where it is called, so only its callers need T whole; the holder (and
// the store that drops it) may know T by name alone.
template <typename T>
class Kept {
 public:
  std::shared_ptr<T> Get() {
    platform::MutexLock lock(mu_);
    if (!value_) value_ = std::make_shared<T>();
    return value_;
  }

 private:
  platform::Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

// What the session has been told once: the files a snapshot cannot read, the
// instruction files its prompt leaves out. A file that stays so is named
// once, not at every step or turn.
class SkipReports {
 public:
  // Those of `paths` not yet reported, now taken as reported.
  std::vector<std::string> Fresh(const std::vector<std::string>& paths);
  size_t Size() const;

 private:
  mutable platform::Mutex mu_;
  std::set<std::string> seen_ GUARDED_BY(mu_);
};

struct LiveState {
  Kept<tool::SessionState> tools;
  SkipReports skipped;
  SkipReports refused;  // instruction files not read (agent::InstructionFiles)
};

}  // namespace nimbo::session
