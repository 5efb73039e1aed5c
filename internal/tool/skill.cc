#include "internal/tool/skill.h"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

// Each skill directory with the tree a skill file found there must lie in
// once every link is followed: the project for its own skills, the user's
// configuration directory for the user's. A cloned repository may ship a
// skill that is a link to a file anywhere, and its text would go to the
// model.
struct SkillDir {
  std::string dir;
  std::string root;
  bool project = true;
};

std::vector<SkillDir> SkillDirs(std::string_view work_dir) {
  const std::string work = work_dir.empty() ? platform::WorkingDir() : std::string(work_dir);
  std::vector<SkillDir> dirs = {{ResolvePath(work_dir, ".nimbo/skills"), work},
                                {ResolvePath(work_dir, ".agents/skills"), work}};
  const std::string home = platform::HomeDir();
  if (!home.empty()) {
    dirs.push_back({platform::path::Join({home, ".config/nimbo/skills"}),
                    platform::path::Join({home, ".config/nimbo"}), false});
  }
  return dirs;
}

bool NamesAFile(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Skill files are instructions, not data: a bound well above any of them
// keeps a huge file from being read whole.
constexpr int64_t kMaxSkillSize = 16 << 20;

// The text of the skill file at `file`, judged as opened; nullopt when
// there is none to read there, or it leads out of its tree.
Result<std::optional<std::string>> ReadSkill(const ToolContext& tctx, const SkillDir& d,
                                             const std::string& file) {
  auto opened = platform::OpenPath(file);
  if (!opened) return std::nullopt;
  auto root = platform::RealPath(d.root);
  if (!root || !platform::path::Within(*root, opened->path)) return std::nullopt;
  if (d.project) {
    if (auto st = tctx.PermitOpened("skill", opened->path); !st) return Fail(st.error());
  }
  auto f = platform::RegularFile::Open(*opened, kMaxSkillSize, file);
  if (!f) return std::nullopt;
  auto content = f->ReadAll();
  if (!content) return std::nullopt;
  return std::optional<std::string>(std::move(*content));
}

Result<ToolResult> ExecuteSkill(const Context& /*ctx*/, const ToolContext& tctx,
                                const Json& input) {
  const std::string name = InputString(input, "name").value_or("");
  if (name.empty()) return ErrorResult("Error: skill name is required");

  if (NamesAFile(name)) {
    for (const SkillDir& d : SkillDirs(tctx.WorkDir)) {
      for (const std::string& file : {name + ".md", name}) {
        auto content = ReadSkill(tctx, d, platform::path::Join({d.dir, file}));
        if (!content) return FileErrorResult("Error reading skill: ", content.error());
        if (*content) return TextResult(fmt::format("Loaded skill '{}':\n\n{}", name, **content));
      }
    }
  }

  auto available = listAvailableSkills(tctx.WorkDir);
  if (available.empty()) {
    return ErrorResult(
        fmt::format("Skill '{}' not found. No skills are currently available. Create skills in "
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
  for (const SkillDir& d : SkillDirs(work_dir)) {
    auto entries = platform::ReadDir(d.dir);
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
