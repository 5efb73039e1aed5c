// The built-in tools, registered in this order (add a tool's include and its
// line here, in its place, once its constructor exists):
//   read, write, edit, multiedit, patch, apply_patch, bash, glob, grep, ls,
//   codesearch, webfetch, WebSearch, todo_read, todo_write, task, question,
//   skill, batch, plan_enter, plan_exit, Git, LSP, MCP, Docker, Image.
// The order only matters for registration; no two tools share a name.
#include "internal/tool/apply_patch.h"
#include "internal/tool/bash.h"
#include "internal/tool/codesearch.h"
#include "internal/tool/docker.h"
#include "internal/tool/edit.h"
#include "internal/tool/git.h"
#include "internal/tool/glob.h"
#include "internal/tool/grep.h"
#include "internal/tool/image.h"
#include "internal/tool/ls.h"
#include "internal/tool/lsp.h"
#include "internal/tool/patch.h"
#include "internal/tool/read.h"
#include "internal/tool/tool.h"
#include "internal/tool/webfetch.h"
#include "internal/tool/websearch.h"
#include "internal/tool/write.h"

namespace nimbo::tool {

void RegisterBuiltinTools(Registry& reg) {
  reg.Register(ReadTool());
  reg.Register(WriteTool());
  reg.Register(EditTool());
  reg.Register(MultiEditTool());
  reg.Register(PatchTool());
  reg.Register(ApplyPatchTool());
  reg.Register(BashTool());
  reg.Register(GlobTool());
  reg.Register(GrepTool());
  reg.Register(LsTool());
  reg.Register(CodeSearchTool());
  reg.Register(WebFetchTool());
  reg.Register(WebSearchTool());
  reg.Register(GitTool());
  reg.Register(LSPTool());
  reg.Register(DockerTool());
  reg.Register(ImageTool());
}

}  // namespace nimbo::tool
