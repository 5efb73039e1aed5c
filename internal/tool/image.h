// The Image tool: reports about image files by their file facts only. No
// pixels are looked at and nothing is sent to a model: describe, ocr,
// question and compare answer fixed Markdown notes (with the file's size for
// describe and compare), encode answers the MIME type, sizes and the first
// 200 bytes of the data URI, info the size, modification time, extension and
// a format name from the extension. Starts no program.
#pragma once

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef ImageTool();

}  // namespace nimbo::tool
