// What a process keeps of a session beside its record, for as long as the
// session is in its store: the tools' state (to-do list, pending question,
// plan flag; tool/state.h) and the unreadable files the session has been
// told of. None of it is written to a file. The store makes it on first
// use (Store::Live) and drops it when the session is deleted, so nothing
// of a deleted session stays behind in a long-lived process.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/tool/state.h"

namespace nimbo::session {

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
  tool::SessionState tools;
  SkipReports skipped;
  SkipReports refused;  // instruction files not read (agent::InstructionFiles)
};

}  // namespace nimbo::session
