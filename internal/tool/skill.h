// The skill tool: returns the whole text of a skill file. A skill named N is
// the first readable of, in order: .nimbo/skills/N.md and .nimbo/skills/N
// under the call's work directory, .agents/skills/N.md and .agents/skills/N
// there, then ~/.config/nimbo/skills/N.md and ~/.config/nimbo/skills/N (left
// out when the home directory is unknown). A name holding "/" or equal to
// "." or ".." names no file, so a lookup never leaves these directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tool/tool.h"

namespace nimbo::tool {

// The names of the available skills: each directory above in order, its
// entries in name order, directories skipped, a ".md" ending dropped; the
// first occurrence of a name is kept.
std::vector<std::string> listAvailableSkills(std::string_view work_dir);

ToolDef SkillTool();

}  // namespace nimbo::tool
