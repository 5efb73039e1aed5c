// What the tools keep of one session while the process runs: its to-do
// list, its pending question and its plan flag, each under a lock of its
// own. Whoever owns sessions owns these too (the session store keeps one per
// session and drops it with the session), so nothing the tools keep of a
// session outlives it. A call reaches its session's through
// ToolContext::State.
//
//   auto state = std::make_shared<SessionState>();
//   registry.Execute(ctx, {.SessionID = id, .State = state}, "todo_write", input);
//   state->Todos();  // what the call stored
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>

#include "internal/platform/mutex.h"
#include "internal/tool/todo.h"

namespace nimbo::tool {

// A question being asked and what its call waits for (question.cc).
struct QuestionEntry;

class SessionState {
 public:
  SessionState();
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // The stored list, never null. A list handed out never changes: a new one
  // replaces it whole.
  TodoList Todos() const;
  void SetTodos(TodoList list);

  // Set by plan_enter, cleared by plan_exit; it has no effect.
  bool PlanMode() const;
  void SetPlanMode(bool on);

  // The question being asked, or null. A new question replaces the last.
  std::shared_ptr<QuestionEntry> Question() const;
  void SetQuestion(std::shared_ptr<QuestionEntry> q);
  // Removes the question while it is still `q` (a later one stays).
  void ClearQuestion(const QuestionEntry* q);

 private:
  mutable platform::SharedMutex todoMu_;
  TodoList todos_ GUARDED_BY(todoMu_);
  mutable platform::SharedMutex planMu_;
  bool plan_ GUARDED_BY(planMu_) = false;
  mutable platform::SharedMutex questionMu_;
  std::shared_ptr<QuestionEntry> question_ GUARDED_BY(questionMu_);
};

}  // namespace nimbo::tool
