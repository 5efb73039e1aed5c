#include "internal/tool/state.h"

#include <mutex>
#include <utility>
#include <vector>

namespace nimbo::tool {
namespace {

const TodoList& EmptyList() {
  static const TodoList* empty = new TodoList(std::make_shared<const std::vector<TodoItem>>());
  return *empty;
}

}  // namespace

SessionState::SessionState() : todos_(EmptyList()) {}
SessionState::~SessionState() = default;

TodoList SessionState::Todos() const {
  std::shared_lock lock(todoMu_);
  return todos_;
}

void SessionState::SetTodos(TodoList list) {
  if (!list) list = EmptyList();
  std::unique_lock lock(todoMu_);
  todos_ = std::move(list);
}

bool SessionState::PlanMode() const {
  std::shared_lock lock(planMu_);
  return plan_;
}

void SessionState::SetPlanMode(bool on) {
  std::unique_lock lock(planMu_);
  plan_ = on;
}

std::shared_ptr<QuestionEntry> SessionState::Question() const {
  std::shared_lock lock(questionMu_);
  return question_;
}

void SessionState::SetQuestion(std::shared_ptr<QuestionEntry> q) {
  std::unique_lock lock(questionMu_);
  question_ = std::move(q);
}

void SessionState::ClearQuestion(const QuestionEntry* q) {
  std::unique_lock lock(questionMu_);
  if (question_.get() == q) question_.reset();
}

}  // namespace nimbo::tool
