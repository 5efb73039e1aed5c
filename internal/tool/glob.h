// The glob tool: files by name pattern, at most 100, newest first. The list
// comes from `rg --files --glob`; when rg is missing, fails or lists nothing,
// a walk of our own takes over (lexical order, symbolic links not followed,
// the usual heavy directories skipped).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef GlobTool();

// The directory the glob and grep tools search: `path` when it is non-empty
// text (relative ones joined onto WorkDir), else WorkDir, else ".".
std::string SearchRoot(const ToolContext& tctx, const Json& input);

// The paths rg lists (root in front), or a failure when rg cannot start or
// ends with any status but 0 (1 when it lists nothing).
Result<std::vector<std::string>> globWithRipgrep(const Context& ctx, const std::string& root,
                                                 const std::string& pattern);

// The fallback walk: every non-directory entry under `root` whose base name
// matches `pattern`, or whose path relative to root matchGlob accepts; the
// paths are root joined with the relative path, in lexical walk order.
// Unreadable entries are skipped; a malformed pattern matches nothing.
Result<std::vector<std::string>> globNative(const std::string& root, const std::string& pattern);

// The walk's second rule. A pattern with exactly one "**" matches by what
// follows it (less one leading "/") against the base name, and matches
// everything when nothing follows; any other pattern must match the whole
// relative path, "*" never crossing "/".
bool matchGlob(std::string_view pattern, std::string_view rel_path);

}  // namespace nimbo::tool
