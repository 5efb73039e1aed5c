#include "internal/tool/skill.h"

#include <set>

#include <fmt/format.h>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

std::vector<std::string> SkillDirs(std::string_view work_dir) {
  std::vector<std::string> dirs = {ResolvePath(work_dir, ".nimbo/skills"),
                                   ResolvePath(work_dir, ".agents/skills")};
  const std::string home = platform::HomeDir();
  if (!home.empty()) dirs.push_back(platform::path::Join({home, ".config/nimbo/skills"}));
  return dirs;
}

bool NamesAFile(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<ToolResult> ExecuteSkill(const Context& /*ctx*/, const ToolContext& tctx,
                                const Json& input) {
  const std::string name = InputString(input, "name").value_or("");
  if (name.empty()) return ErrorResult("Error: skill name is required");

  if (NamesAFile(name)) {
    for (const std::string& dir : SkillDirs(tctx.WorkDir)) {
      for (const std::string& file : {name + ".md", name}) {
        if (auto content = platform::ReadFile(platform::path::Join({dir, file}))) {
          return TextResult(fmt::format("Loaded skill '{}':\n\n{}", name, *content));
        }
      }
    }
  }

  auto available = listAvailableSkills(tctx.WorkDir);
  if (available.empty()) {
    return ErrorResult(fmt::format(
        "Skill '{}' not found. No skills are currently available. Create skills in "
        ".nimbo/skills/ as markdown files.",
        name));
  }
  return ErrorResult(fmt::format("Skill '{}' not found. Available skills: {}", name,
                                 platform::JoinStrings(available, ", ")));
}

}  // namespace

std::vector<std::string> listAvailableSkills(std::string_view work_dir) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::string& dir : SkillDirs(work_dir)) {
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir) continue;
      std::string name = e.name;
      if (name.size() >= 3 && platform::EndsWith(name, ".md")) name.resize(name.size() - 3);
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  return names;
}

ToolDef SkillTool() {
  Json props = Json::object();
  props["name"] = SchemaProperty("string", "The name of the skill to load");
  return ToolDef{
      .Name = "skill",
      .Description =
          "Load a specialized skill that provides domain-specific instructions and workflows. "
          "Skills are loaded from .nimbo/skills/ directory as markdown files with frontmatter.",
      .Parameters = ObjectSchema(std::move(props), {"name"}),
      .Execute = ExecuteSkill,
  };
}

}  // namespace nimbo::tool
