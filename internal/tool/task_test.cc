/*
 * Table-driven test of the task tool: each case runs the handler with an empty tool context and
 * checks the error flag and the exact text. The cases cover the default agent, an agent outside
 * the schema's enum, and three ways a prompt can be missing or unusable.
 */
#include "internal/tool/task.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nimbo::tool {
namespace {

TEST(TaskTest, AcknowledgesWithoutRunning) {
  struct Case {
    const char* name;
    Json input;
    bool is_error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"default agent", Json{{"prompt", "find the parser"}}, false,
       "[Task spawned] Agent: explorer\nPrompt: find the parser\n\nNote: Subtask execution "
       "will run when the session engine processes this."},
      {"agent as given", Json{{"prompt", "p"}, {"agent", "auditor"}}, false,
       "[Task spawned] Agent: auditor\nPrompt: p\n\nNote: Subtask execution will run when the "
       "session engine processes this."},
      {"empty agent", Json{{"prompt", "p"}, {"agent", ""}}, false,
       "[Task spawned] Agent: explorer\nPrompt: p\n\nNote: Subtask execution will run when the "
       "session engine processes this."},
      {"no input", Json(), true, "Error: prompt is required"},
      {"empty prompt", Json{{"prompt", ""}}, true, "Error: prompt is required"},
      {"prompt not text", Json{{"prompt", 3}}, true, "Error: prompt is required"},
  };
  ToolDef def = TaskTool();
  for (const auto& c : cases) {
    auto r = def.Execute(Context(), {}, c.input);
    // ASSERT ends the test here, since a failed call leaves no result to dereference below.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->IsError, c.is_error) << c.name;
    EXPECT_EQ(r->Output, c.output) << c.name;
  }
  // Only prompt is required by the schema; agent stays optional.
  EXPECT_EQ(def.Parameters["required"], Json::array({"prompt"}));
}

}  // namespace
}  // namespace nimbo::tool
