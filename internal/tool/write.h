// The write tool: creates or replaces one whole file, creating missing
// parent directories. An existing file keeps its permission bits.
#pragma once

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef WriteTool();

}  // namespace nimbo::tool
