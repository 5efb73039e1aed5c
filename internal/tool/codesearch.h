// The codesearch tool: code found by name or regular expression through rg,
// in one of four ways: "definition" (per-language definition patterns tried
// in order until one finds something, then a plain search), "reference"
// (whole words), "symbol" (the query between word boundaries) or "pattern"
// (the default). `language` narrows the search to one rg file type. The
// answer lists at most 200 lines; a definition answer is not cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef CodeSearchTool();

// The rg file type for a language name ("python" -> "py"); a name not in
// the table comes back unchanged. Case-sensitive.
std::string mapLanguageToRgType(std::string_view language);

// The definition patterns for `language` with `name` put in unescaped, in the
// order they are tried; a language without patterns of its own gets one
// general pattern.
std::vector<std::string> getDefinitionPatterns(std::string_view name, std::string_view language);

// rg's combined output for one pattern, run in `work_dir` (narrowed to the
// language's file type when it is not empty). nullopt only when rg failed and
// printed nothing; after a failure that printed something, that text.
std::optional<std::string> runRipgrep(const Context& ctx, const std::string& pattern,
                                      const std::string& path, const std::string& language,
                                      const std::string& work_dir);

}  // namespace nimbo::tool
