#include "internal/tool/skill.h"

#include <sys/stat.h>

#include <optional>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/trust.h"

namespace nimbo::tool {
namespace {

// Each skill directory with where a skill file found there may lead once
// every link is followed (platform::Reach): a project's skills stay inside
// the project, since a cloned repository may ship a skill that is a link
// to a file anywhere and its text would go to the model; the user's own
// may lead anywhere the user owns (a skill, or the whole directory, linked
// in from the user's dotfiles).
struct SkillDir {
  std::string dir;
  platform::Reach reach;
  bool in_work_dir = true;  // the permission rules judge what it opens
};

std::vector<SkillDir> SkillDirs(std::string_view work_dir) {
  const std::string work = work_dir.empty() ? platform::WorkingDir() : std::string(work_dir);
  const std::string home = platform::HomeDir();
  // Working in the home directory, its skills are the user's own.
  const bool at_home = !home.empty() && platform::path::Clean(work) == platform::path::Clean(home);
  const platform::Reach project = at_home ? platform::Reach{} : platform::Reach{.tree = work};
  std::vector<SkillDir> dirs = {{ResolvePath(work_dir, ".nimbo/skills"), project},
                                {ResolvePath(work_dir, ".agents/skills"), project}};
  if (!home.empty()) {
    dirs.push_back({platform::path::Join({home, ".config/nimbo/skills"}), {}, false});
  }
  return dirs;
}

bool NamesAFile(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Skill files are instructions, not data: a bound well above any of them
// keeps a huge file from being read whole.
constexpr int64_t kMaxSkillSize = 16 << 20;

// One skill file looked at: its text, or why it may not be read.
struct SkillFile {
  std::optional<std::string> text;
  std::string refused;
};

// The skill file at `file`, judged as opened; neither text nor refusal
// when there is nothing by that name. One that is there but cannot be read
// (a link that leads nowhere, a directory) says why, as a refused one does:
// the listing names it, so "not found" would contradict it.
Result<SkillFile> ReadSkill(const ToolContext& tctx, const SkillDir& d, const std::string& file) {
  auto opened = platform::OpenPath(file);
  if (!opened) return SkillFile{.refused = platform::WhyUnreadable(file, opened.error())};
  if (std::string why = platform::WhyOutOfReach(file, *opened, d.reach); !why.empty()) {
    return SkillFile{.refused = std::move(why)};
  }
  if (d.in_work_dir) {
    if (auto st = tctx.PermitOpened("skill", opened->path); !st) return Fail(st.error());
  }
  auto f = platform::RegularFile::Open(*opened, kMaxSkillSize, file);
  if (!f) return SkillFile{.refused = platform::WhyUnreadable(file, f.error())};
  auto content = f->ReadAll();
  if (!content) return SkillFile{.refused = platform::WhyUnreadable(file, content.error())};
  return SkillFile{.text = std::move(*content)};
}

// "skill 'lint' was not loaded from <file>: <why>", as the tool answers it
// and the front ends warn of it.
std::string Refusal(std::string_view name, const std::string& file, std::string_view why) {
  return fmt::format("skill '{}' was not loaded from {}: {}", name, file, why);
}

Result<ToolResult> ExecuteSkill(const Context& /*ctx*/, const ToolContext& tctx,
                                const Json& input) {
  const std::string name = InputString(input, "name").value_or("");
  if (name.empty()) return ErrorResult("Error: skill name is required");

  // A refused file is no readable one: a later path may still hold the
  // skill; without one, the refusal is the answer, never "not found".
  std::string refusal;
  if (NamesAFile(name)) {
    for (const SkillDir& d : SkillDirs(tctx.WorkDir)) {
      for (const std::string& base : {name + ".md", name}) {
        const std::string file = platform::path::Join({d.dir, base});
        auto skill = ReadSkill(tctx, d, file);
        if (!skill) return FileErrorResult("Error reading skill: ", skill.error());
        if (skill->text) {
          return TextResult(fmt::format("Loaded skill '{}':\n\n{}", name, *skill->text));
        }
        if (!skill->refused.empty() && refusal.empty()) {
          refusal = Refusal(name, file, skill->refused);
        }
      }
    }
  }
  if (!refusal.empty()) {
    refusal[0] = 'S';
    return ErrorResult(refusal);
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

std::vector<std::string> SkillRefusals(std::string_view work_dir) {
  std::vector<std::string> out;
  for (const SkillDir& d : SkillDirs(work_dir)) {
    auto entries = platform::ReadDir(d.dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir) continue;
      const std::string file = platform::path::Join({d.dir, e.name});
      // A link that leads nowhere, or a file that cannot be read, is no
      // skill either; a directory is passed over, as the listing does.
      std::string why;
      auto opened = platform::OpenPath(file);
      if (!opened) {
        why = platform::WhyUnreadable(file, opened.error());
      } else {
        why = platform::WhyOutOfReach(file, *opened, d.reach);
        if (why.empty() && S_ISREG(opened->info.st_mode)) {
          auto f = platform::RegularFile::Open(*opened, kMaxSkillSize, file);
          if (!f) why = platform::WhyUnreadable(file, f.error());
        }
      }
      if (why.empty()) continue;
      std::string name = e.name;
      if (name.size() >= 3 && platform::EndsWith(name, ".md")) name.resize(name.size() - 3);
      out.push_back(Refusal(name, file, why));
    }
  }
  return out;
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
