/*
 * Keeps one session's to-do list, plan flag and pending question, each behind its own
 * reader-writer lock. Readers copy the value out under the lock, and writers replace it whole.
 */
#include "internal/tool/state.h"

#include <utility>
#include <vector>

#include "internal/platform/no_destructor.h"

namespace nimbo::tool {
namespace {

const TodoList& EmptyList() {
  // Built once and never destroyed, so every state starts from the same shared empty vector.
  static const platform::NoDestructor<const TodoList> empty(
      std::make_shared<const std::vector<TodoItem>>());
  return *empty;
}

}  // namespace

SessionState::SessionState() {
  platform::WriterLock lock(todoMu_);
  todos_ = EmptyList();
}
SessionState::~SessionState() = default;

TodoList SessionState::Todos() const {
  platform::ReaderLock lock(todoMu_);
  return todos_;
}

void SessionState::SetTodos(TodoList list) {
  if (!list) list = EmptyList();
  platform::WriterLock lock(todoMu_);
  todos_ = std::move(list);
}

bool SessionState::PlanMode() const {
  platform::ReaderLock lock(planMu_);
  return plan_;
}

void SessionState::SetPlanMode(bool on) {
  platform::WriterLock lock(planMu_);
  plan_ = on;
}

std::shared_ptr<QuestionEntry> SessionState::Question() const {
  platform::ReaderLock lock(questionMu_);
  return question_;
}

void SessionState::SetQuestion(std::shared_ptr<QuestionEntry> q) {
  platform::WriterLock lock(questionMu_);
  question_ = std::move(q);
}

void SessionState::ClearQuestion(const QuestionEntry* q) {
  platform::WriterLock lock(questionMu_);
  // Compares by address, so an older call that clears after a newer question was set leaves the
  // newer one in place.
  if (question_.get() == q) question_.reset();
}

}  // namespace nimbo::tool
