// The grep tool: lines matching a regular expression, at most 200 listed.
// The search is rg's (100 matches per file, files over 1 MiB skipped); when
// rg is missing or fails, the outside grep takes over. Result lines are the
// programs' own "path:line:text".
//
// A searcher that exits with an error status but printed matches (rg and
// grep both do when one file was unreadable) keeps those matches; when both
// searchers fail outright the answer is an error naming why, never a
// pretended "No matches found".
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef GrepTool();

// The answer made with the outside grep, used when rg fails.
ToolResult grepFallback(const Context& ctx, const std::string& root, const std::string& pattern,
                        const Json& input);

}  // namespace nimbo::tool
