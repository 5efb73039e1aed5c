#include "internal/tool/todo.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/tool/state.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each session's state, as a store keeps one per session. Every test uses
// session identifiers of its own.
std::shared_ptr<SessionState> StateOf(const std::string& session) {
  // Function-local statics shared by every test. The map is allocated and never freed, and the
  // mutex lets the race test's threads look up or create states at the same time.
  static std::mutex mu;
  static auto* states = new std::map<std::string, std::shared_ptr<SessionState>>();
  std::lock_guard lock(mu);
  // operator[] inserts an empty pointer for an unseen session, and the next line fills it, so
  // repeated calls with one name always return the same SessionState.
  std::shared_ptr<SessionState>& s = (*states)[session];
  if (!s) s = std::make_shared<SessionState>();
  return s;
}

TodoList TodosOf(const std::string& session) { return GetSessionTodos(StateOf(session).get()); }

// The ToolContext carries both the session id and that session's state. An error value is recorded
// as a test failure and replaced by an empty ToolResult, so the test can go on.
ToolResult Call(const ToolDef& def, const std::string& session, const Json& input) {
  auto r = def.Execute(Context(), {.SessionID = session, .State = StateOf(session)}, input);
  EXPECT_TRUE(r) << def.Name << " returned an error value";
  return r ? *r : ToolResult{};
}

Json Item(std::string id, std::string title, std::string status) {
  return Json{{"id", id}, {"title", title}, {"status", status}};
}

TEST(TodoTest, WriteThenReadShowsSymbolsAndTotals) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  EXPECT_EQ(Call(read, "todo-never-written", Json()).Output, "No todos for this session.");

  ToolResult w = Call(
      write, "todo-s1",
      Json{{"todos", Json::array({Item("1", "Plan", "completed"), Item("2", "Build", "in-progress"),
                                  Item("3", "Ship", "blocked")})}});
  EXPECT_FALSE(w.IsError);
  // "blocked" falls in none of the three totals: there are 3 items, but only 1 + 1 + 0 = 2 are
  // counted.
  EXPECT_EQ(w.Output, "Updated todo list: 3 items (1 completed, 1 in-progress, 0 not-started)");

  ToolResult r = Call(read, "todo-s1", Json());
  EXPECT_FALSE(r.IsError);
  // Completed shows ●, in-progress shows ◐, and blocked shows ○, the same symbol a not-started
  // item gets.
  EXPECT_EQ(r.Output,
            "Todo List:\n"
            "  ● [1] Plan\n"
            "  ◐ [2] Build\n"
            "  ○ [3] Ship\n"
            "\n3 total | 1 completed | 1 in-progress | 0 not-started");

  auto stats = countTodoStats(*TodosOf("todo-s1"));
  EXPECT_EQ(stats["blocked"], 1);
  EXPECT_EQ(stats["not-started"], 0);
}

TEST(TodoTest, OtherSpellingsOfTheStatesCountAsThoseStates) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  ToolResult w =
      Call(write, "todo-spellings",
           Json{{"todos", Json::array({Item("1", "a", "in_progress"), Item("2", "b", "In Progress"),
                                       Item("3", "c", "Completed"), Item("4", "d", "not_started"),
                                       Item("5", "e", "pending")})}});
  // in_progress and "In Progress" make 2 in-progress, and "Completed" makes 1 completed. The
  // totals add up to 4 of 5, so one of the last two items is in no total, though both are drawn
  // with ○.
  EXPECT_EQ(w.Output, "Updated todo list: 5 items (1 completed, 2 in-progress, 1 not-started)");
  // Shown as sent, with the symbol of the state it names.
  const std::string r = Call(read, "todo-spellings", Json()).Output;
  EXPECT_THAT(r, HasSubstr("  ◐ [1] a\n  ◐ [2] b\n  ● [3] c\n  ○ [4] d\n  ○ [5] e"));
  // The stored status keeps the model's spelling; only counting and display map it to a state.
  EXPECT_EQ(TodosOf("todo-spellings")->at(0).Status, "in_progress");
}

TEST(TodoTest, SessionsKeepTheirOwnLists) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  Call(write, "todo-a", Json{{"todos", Json::array({Item("a1", "only a", "not-started")})}});
  Call(write, "todo-b",
       Json{{"todos", Json::array({Item("b1", "only b", "completed"), Item("b2", "", "")})}});
  EXPECT_THAT(Call(read, "todo-a", Json()).Output, HasSubstr("[a1] only a"));
  EXPECT_THAT(Call(read, "todo-a", Json()).Output, Not(HasSubstr("only b")));
  ASSERT_EQ(TodosOf("todo-b")->size(), 2u);
  EXPECT_EQ((*TodosOf("todo-b"))[0].Title, "only b");
  // A session never written yields an empty list rather than a null one, so it can be
  // dereferenced.
  EXPECT_TRUE(TodosOf("todo-never")->empty());
}

TEST(TodoTest, BadInputLeavesTheStoredListAlone) {
  ToolDef write = TodoWriteTool();
  Call(write, "todo-bad", Json{{"todos", Json::array({Item("1", "keep me", "completed")})}});
  TodoList before = TodosOf("todo-bad");

  struct Case {
    const char* name;
    Json input;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"no input", Json(), "Error: todos array is required"},
      {"key missing", Json{{"other", 1}}, "Error: todos array is required"},
      {"text", Json{{"todos", "a list"}}, "Error parsing todos: json: cannot unmarshal string"},
      {"numeric id", Json{{"todos", Json::array({Json{{"id", 7}, {"title", "x"}}})}},
       "Error parsing todos: json: cannot unmarshal number into field TodoItem.id"},
      {"element not an object", Json{{"todos", Json::array({"x"})}},
       "Error parsing todos: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    ToolResult r = Call(write, "todo-bad", c.input);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_THAT(r.Output, StartsWith(c.prefix)) << c.name;
  }
  // No failing write replaced the stored list: the handle still equals the one taken before.
  EXPECT_EQ(TodosOf("todo-bad"), before);
}

TEST(TodoTest, EmptyOrNullListClearsAndHandedOutListStays) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  Call(write, "todo-clear", Json{{"todos", Json::array({Item("1", "x", "completed")})}});
  // Held across the writes that follow, to show that a write installs a new list instead of
  // editing this one.
  TodoList held = TodosOf("todo-clear");

  ToolResult w = Call(write, "todo-clear", Json{{"todos", Json::array()}});
  EXPECT_EQ(w.Output, "Updated todo list: 0 items (0 completed, 0 in-progress, 0 not-started)");
  EXPECT_EQ(Call(read, "todo-clear", Json()).Output, "No todos for this session.");
  ASSERT_EQ(held->size(), 1u);  // the earlier list was not changed in place
  EXPECT_EQ((*held)[0].Title, "x");

  Call(write, "todo-clear", Json{{"todos", Json::array({Item("2", "y", "completed")})}});
  w = Call(write, "todo-clear", Json{{"todos", nullptr}});
  EXPECT_FALSE(w.IsError);
  EXPECT_THAT(w.Output, StartsWith("Updated todo list: 0 items"));
}

// Writers store whole lists while readers look; every read must see one
// writer's list whole, never a mixture or a torn entry.
TEST(TodoTest, ConcurrentWritersAndReaders) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  // Writer w stores w+1 items, so the size of any list tells which writer it must come from. For w
  // = 2 that is three items, each with id "2" and title "writer 2".
  constexpr int kWriters = 4, kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        Json items = Json::array();
        for (int k = 0; k <= w; ++k) {
          items.push_back(Item(std::to_string(w), "writer " + std::to_string(w), "completed"));
        }
        Call(write, "todo-race", Json{{"todos", items}});
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      TodoList list = TodosOf("todo-race");
      // Until the first write lands, the list is empty and there is nothing to check.
      if (list->empty()) continue;
      const std::string id = (*list)[0].ID;
      // Writer w stores w+1 items all carrying its id.
      if (list->size() != std::stoul(id) + 1) ++bad;
      for (const auto& t : *list) {
        if (t.ID != id || t.Title != "writer " + id) ++bad;
      }
      Call(read, "todo-race", Json());
    }
  });
  for (auto& t : threads) t.join();
  // Set only after every writer has finished, so the reader checks for the whole run.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(TodosOf("todo-race")->empty());
}

// Without a session to keep it in, nothing is stored and the call says so.
TEST(TodoTest, NoSessionStateKeepsNothing) {
  ToolDef write = TodoWriteTool(), read = TodoReadTool();
  auto w = write.Execute(Context(), {.SessionID = "todo-stateless"},
                         Json{{"todos", Json::array({Item("1", "x", "completed")})}});
  ASSERT_TRUE(w);
  // The missing state is reported as an error result, not as an error value.
  EXPECT_TRUE(w->IsError);
  auto r = read.Execute(Context(), {.SessionID = "todo-stateless"}, Json());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "No todos for this session.");
  EXPECT_TRUE(GetSessionTodos(nullptr)->empty());
}

TEST(TodoTest, Definitions) {
  ToolDef read = TodoReadTool(), write = TodoWriteTool();
  EXPECT_EQ(read.Name, "todo_read");
  EXPECT_EQ(read.Parameters, Json({{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(write.Name, "todo_write");
  EXPECT_EQ(write.Parameters["required"], Json::array({"todos"}));
  const Json& items = write.Parameters["properties"]["todos"]["items"];
  EXPECT_EQ(items["required"], Json::array({"id", "title", "status"}));
  // The schema offers only the three hyphenated spellings, although the spellings test shows that
  // others are accepted too.
  EXPECT_EQ(items["properties"]["status"]["enum"],
            Json::array({"not-started", "in-progress", "completed"}));
}

}  // namespace
}  // namespace nimbo::tool
