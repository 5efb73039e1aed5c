// The bash tool: one command line through `bash -c` in the working
// directory, with a time-out (120 s unless the call asks for another) and
// an answer capped at 102400 bytes (head and tail kept around a marker).
//
// The shell runs in its own process group with stdin on /dev/null; a
// time-out or a cancelled call kills the whole group, children and
// background jobs included, so nothing the command started outlives it.
// Standard output comes first, then standard error after one "\n"; the two
// are captured apart, so their writes are not interleaved in time order.
#pragma once

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef BashTool();

}  // namespace nimbo::tool
