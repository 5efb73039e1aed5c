// The ls tool: a directory drawn as a tree with file sizes, to a depth
// (default 3), skipping the usual heavy directories (.git, node_modules, ...)
// and stopping at 100 entries. Entries are sorted bytewise by name; symbolic
// links are shown, never followed.
#pragma once

#include <cstdint>
#include <string>

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef LsTool();

// "%dB" below 1 KiB, then "%.1fKB", "%.1fMB", and "%.1fGB" from 1 GiB on.
std::string formatSize(int64_t bytes);

}  // namespace nimbo::tool
