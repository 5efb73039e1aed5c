// The skill tool: returns the whole text of a skill file. A skill named N is
// the first readable of, in order: .nimbo/skills/N.md and .nimbo/skills/N
// under the call's work directory, .agents/skills/N.md and .agents/skills/N
// there, then ~/.config/nimbo/skills/N.md and ~/.config/nimbo/skills/N (left
// out when the home directory is unknown). A name holding "/" or equal to
// "." or ".." names no file, so a lookup never leaves these directories.
// What a skill file leads to, links followed, must lie inside the project
// for the project's skills; the user's own may lead anywhere the user owns
// (platform::Reach). A skill refused so, or one that is there but cannot
// be read (a link that leads nowhere), is answered with why, never as
// "not found".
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

// The skill files of those directories that their reach refuses or that
// cannot be read (directories aside), each as "skill 'N' was not loaded
// from <file>: <why>", in the order listed: what the front ends warn of
// before the model asks.
std::vector<std::string> SkillRefusals(std::string_view work_dir);

ToolDef SkillTool();

}  // namespace nimbo::tool
