// The read tool: one file as numbered lines (a window of at most 2000 lines
// and 51200 bytes), or an image or PDF as one attachment carrying the whole
// file. Other binary files, directories and non-regular files are refused;
// a missing file is answered with similar names from its directory.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef ReadTool();

// The MIME type of a lower-case extension with its dot (".png");
// "application/octet-stream" for one not in the table.
std::string getMIMEType(std::string_view extension);
bool isImageMIME(std::string_view mime);
// True for a known binary extension, or content whose first 4096 bytes hold
// a zero byte or more than 30% control bytes.
bool isBinaryFile(std::string_view extension, std::string_view content);

}  // namespace nimbo::tool
