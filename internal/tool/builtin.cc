// The built-in tools, registered in this order (add a tool's include and its
// line here, in its place, once its constructor exists):
//   read, write, edit, multiedit, patch, apply_patch, bash, glob, grep, ls,
//   codesearch, webfetch, WebSearch, todo_read, todo_write, task, question,
//   skill, batch, plan_enter, plan_exit, Git, LSP, MCP, Docker, Image.
// The order only matters for registration; no two tools share a name.
#include "internal/tool/apply_patch.h"
#include "internal/tool/bash.h"
#include "internal/tool/batch.h"
#include "internal/tool/codesearch.h"
#include "internal/tool/docker.h"
#include "internal/tool/edit.h"
#include "internal/tool/git.h"
#include "internal/tool/glob.h"
#include "internal/tool/grep.h"
#include "internal/tool/image.h"
#include "internal/tool/ls.h"
#include "internal/tool/lsp.h"
#include "internal/tool/mcp.h"
#include "internal/tool/patch.h"
#include "internal/tool/plan.h"
#include "internal/tool/question.h"
#include "internal/tool/read.h"
#include "internal/tool/skill.h"
#include "internal/tool/task.h"
#include "internal/tool/todo.h"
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
  reg.Register(TodoReadTool());
  reg.Register(TodoWriteTool());
  reg.Register(TaskTool());
  reg.Register(QuestionTool());
  reg.Register(SkillTool());
  reg.Register(BatchTool());
  reg.Register(PlanEnterTool());
  reg.Register(PlanExitTool());
  reg.Register(GitTool());
  reg.Register(LSPTool());
  reg.Register(MCPTool());
  reg.Register(DockerTool());
  reg.Register(ImageTool());
}

}  // namespace nimbo::tool
