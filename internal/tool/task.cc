/*
 * Defines the task tool, whose handler only checks its input and answers with an acknowledgement
 * text. No sub-agent is started, and the context arguments go unused. The schema offers two agent
 * names, but the handler accepts any text.
 */
#include "internal/tool/task.h"

#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace nimbo::tool {
namespace {

Result<ToolResult> ExecuteTask(const Context& /*ctx*/, const ToolContext& /*tctx*/,
                               const Json& input) {
  // A missing key, a value that is not text and an empty string all end up empty here and are
  // refused.
  const std::string prompt = InputString(input, "prompt").value_or("");
  if (prompt.empty()) return ErrorResult("Error: prompt is required");
  std::string agent = InputString(input, "agent").value_or("");
  // An empty agent falls back to explorer, the same as a missing one; any other name, such as
  // auditor, passes through unchecked.
  if (agent.empty()) agent = "explorer";
  return TextResult(fmt::format(
      "[Task spawned] Agent: {}\nPrompt: {}\n\nNote: Subtask execution will run when the "
      "session engine processes this.",
      agent, prompt));
}

}  // namespace

ToolDef TaskTool() {
  Json agent = SchemaProperty(
      "string",
      "Agent type to use: 'explorer' (fast read-only), 'researcher' (general purpose). "
      "Default: explorer");
  agent["enum"] = Json::array({"explorer", "researcher"});
  Json props = Json::object();
  props["prompt"] = SchemaProperty("string", "Detailed instructions for the subtask agent");
  props["agent"] = std::move(agent);
  return ToolDef{
      .Name = "task",
      .Description =
          "Spawn a subtask that runs as a separate agent session. Use this for parallel "
          "research, exploration, or complex multi-step tasks that can run independently. The "
          "subtask agent can use its own tools.",
      .Parameters = ObjectSchema(std::move(props), {"prompt"}),
      .Execute = ExecuteTask,
  };
}

}  // namespace nimbo::tool
