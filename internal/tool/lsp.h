// The LSP tool: code intelligence from the gopls command line, one gopls run
// per call; no language server stays running and no language-server protocol
// is spoken. A file's extension picks one of nine server programs; only
// gopls is driven, every other installed server answers "not yet
// implemented". "server_info" reports which of the nine are installed, with
// their versions (each probe bounded to five seconds) and install hints.
#pragma once

#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef LSPTool();

// The server program for a file by its extension (letter case ignored), or
// empty when none is listed or the listed one is not on the search path.
std::string detectLanguageServer(std::string_view path);

// The "server_info" report.
std::string getServerInfo();

}  // namespace nimbo::tool
