#include "internal/tool/todo.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/no_destructor.h"
#include "internal/platform/strings.h"
#include "internal/tool/state.h"

namespace nimbo::tool {
namespace {

// The state a status names. Models often spell the schema's words their own
// way ("in_progress", "In Progress", "Completed"): those name the same state
// and are counted with it. Any other text stands for itself.
std::string StateOf(std::string_view status) {
  std::string s(status);
  for (char& c : s) {
    // ASCII-only lowercasing; any other byte, including multibyte UTF-8, passes unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_' || c == ' ') c = '-';
  }
  // Only the three canonical states are normalized. "Done" becomes "done" in the loop, but the
  // original "Done" is returned, so it counts under its own spelling.
  if (s == "completed" || s == "in-progress" || s == "not-started") return s;
  return std::string(status);
}

std::string_view Symbol(const std::string& status) {
  const std::string state = StateOf(status);
  if (state == "completed") return "●";
  if (state == "in-progress") return "◐";
  // Any state other than completed or in-progress, unknown text included, shows the empty circle.
  return "○";
}

Result<ToolResult> ExecuteTodoWrite(const Context& /*ctx*/, const ToolContext& tctx,
                                    const Json& input) {
  // A present key goes on whatever its value (null is an empty list); only a
  // missing one is refused.
  if (!input.is_object() || !input.contains("todos")) {
    return ErrorResult("Error: todos array is required");
  }
  auto todos = DecodeRecordList<TodoItem>(InputValue(input, "todos"), "TodoItem",
                                          [](platform::JsonReader& r, TodoItem& t) {
                                            r.Str("id", t.ID);
                                            r.Str("title", t.Title);
                                            r.Str("status", t.Status);
                                          });
  // A decode failure reports the decoder's message and stores nothing, so the previous list stays.
  if (!todos) return ErrorResult(fmt::format("Error parsing todos: {}", todos.error().What()));
  // Checked after decoding, so malformed input is reported even when there is no session.
  if (!tctx.State) return ErrorResult("Error: no session to keep the todo list for");

  auto stats = countTodoStats(*todos);
  const size_t count = todos->size();
  tctx.State->SetTodos(std::make_shared<const std::vector<TodoItem>>(std::move(*todos)));
  return TextResult(
      fmt::format("Updated todo list: {} items ({} completed, {} in-progress, {} not-started)",
                  count, stats["completed"], stats["in-progress"], stats["not-started"]));
}

Result<ToolResult> ExecuteTodoRead(const Context& /*ctx*/, const ToolContext& tctx,
                                   const Json& /*input*/) {
  // The list is immutable once stored, so it is built outside the lock.
  TodoList list = GetSessionTodos(tctx.State.get());
  // Gives this fixed text whether the list was never set, was set to empty, or there is no state
  // at all.
  if (list->empty()) return TextResult("No todos for this session.");

  std::vector<std::string> lines;
  lines.reserve(list->size() + 2);
  lines.emplace_back("Todo List:");
  for (const TodoItem& t : *list) {
    lines.push_back(fmt::format("  {} [{}] {}", Symbol(t.Status), t.ID, t.Title));
  }
  auto stats = countTodoStats(*list);
  // The leading newline plus the join leaves a blank line before the totals.
  lines.push_back(fmt::format("\n{} total | {} completed | {} in-progress | {} not-started",
                              list->size(), stats["completed"], stats["in-progress"],
                              stats["not-started"]));
  return TextResult(platform::JoinStrings(lines, "\n"));
}

}  // namespace

TodoList GetSessionTodos(const SessionState* state) {
  if (state == nullptr) {
    // Without a state, a shared static empty list keeps the result non-null.
    static const platform::NoDestructor<const TodoList> none(
        std::make_shared<const std::vector<TodoItem>>());
    return *none;
  }
  return state->Todos();
}

std::map<std::string, int> countTodoStats(const std::vector<TodoItem>& todos) {
  std::map<std::string, int> stats{{"completed", 0}, {"in-progress", 0}, {"not-started", 0}};
  // operator[] inserts a zero entry for an unseen status before incrementing it.
  for (const TodoItem& t : todos) ++stats[StateOf(t.Status)];
  return stats;
}

ToolDef TodoReadTool() {
  return ToolDef{
      .Name = "todo_read",
      .Description =
          "Read the current task todo list for this session. Returns all todo "
          "items with their status.",
      .Parameters = ObjectSchema(Json::object()),
      .Execute = ExecuteTodoRead,
  };
}

ToolDef TodoWriteTool() {
  Json status = SchemaProperty("string", "Status: not-started, in-progress, or completed");
  status["enum"] = Json::array({"not-started", "in-progress", "completed"});
  Json item_props = Json::object();
  item_props["id"] = SchemaProperty("string", "Unique identifier for the todo");
  item_props["title"] = SchemaProperty("string", "Description of the task");
  item_props["status"] = std::move(status);
  Json todos = SchemaProperty("array", "Complete list of all todo items");
  todos["items"] = ObjectSchema(std::move(item_props), {"id", "title", "status"});

  Json props = Json::object();
  props["todos"] = std::move(todos);
  return ToolDef{
      .Name = "todo_write",
      .Description =
          "Update the task todo list for this session. Provide the complete list of "
          "todos with their statuses. Use this to track progress on multi-step tasks.",
      .Parameters = ObjectSchema(std::move(props), {"todos"}),
      .Execute = ExecuteTodoWrite,
  };
}

}  // namespace nimbo::tool
