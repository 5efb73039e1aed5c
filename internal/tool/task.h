// The task tool: acknowledges a request for a sub-agent. It starts nothing;
// the answer only tells the model that the request was noted.
#pragma once

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef TaskTool();

}  // namespace nimbo::tool
