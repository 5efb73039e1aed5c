// The plan tools: plan_enter and plan_exit set the session's plan flag
// (SessionState, state.h) and
// keep one Markdown note per session in the project's .nimbo/plans
// directory ("plan_<first 8 characters of the session id>.md"; a shorter
// identifier is used whole). The flag has no effect: what an agent may do
// is decided by its permission rules alone.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace nimbo::tool {

// The note's path for the call's work directory and session.
std::string PlanNotePath(std::string_view work_dir, std::string_view session_id);

ToolDef PlanEnterTool();
ToolDef PlanExitTool();

}  // namespace nimbo::tool
