// The to-do list tools: todo_write replaces a session's whole list, todo_read
// shows it. Lists live in memory only, in the session's SessionState
// (state.h), and go with the session.
//
// A stored list is never changed in place: todo_write stores a new one, so a
// list handed out by GetSessionTodos stays as it was, and a reader on another
// thread (the terminal interface) sees the old list or the new one, never a
// mixture.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace nimbo::tool {

// One entry; the JSON keys id/title/status are those the model sends.
struct TodoItem {
  std::string ID{};
  std::string Title{};
  // "not-started", "in-progress" or "completed" by the schema; any other
  // text is stored as it is (and shown as it was sent).
  std::string Status{};
};

using TodoList = std::shared_ptr<const std::vector<TodoItem>>;

class SessionState;

// The stored list of the session whose state this is, or an empty list
// (also for no state); never null. Thread-safe.
TodoList GetSessionTodos(const SessionState* state);

// Status -> count, starting with "completed", "in-progress" and "not-started"
// at 0. A status that spells one of these in capitals or with "_" or a blank
// for "-" ("in_progress", "Not Started") counts as that one; other statuses
// get entries of their own.
std::map<std::string, int> countTodoStats(const std::vector<TodoItem>& todos);

ToolDef TodoReadTool();
ToolDef TodoWriteTool();

}  // namespace nimbo::tool
