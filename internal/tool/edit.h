// The edit and multiedit tools: replace text in an existing file through the
// fuzzy replacement chain (fuzzymatch.h). Both read the whole file, work on
// it in memory and write it back whole, once, only after every replacement
// is done, so a failed call leaves the file as it was. An existing file keeps
// its permission bits. No lock is taken: two calls on one file at the same
// time each write their own result, and the later write wins.
#pragma once

#include "internal/tool/tool.h"

namespace nimbo::tool {

// "edit": one replacement, or every occurrence of one match with replace_all.
ToolDef EditTool();

// "multiedit": a list of replacements applied in order (each on the result of
// the ones before it, never replace-all); the file is written once with those
// that applied, and a call is an error only when none applied.
ToolDef MultiEditTool();

}  // namespace nimbo::tool
