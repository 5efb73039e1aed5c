#include "internal/engine/context.h"

#include <algorithm>

#include "internal/agent/prompt.h"
#include "internal/tool/skill.h"

namespace nimbo::engine {

std::vector<std::string> ContextRefusals(const std::string& work_dir) {
  std::vector<std::string> out = agent::LoadInstructionFiles(work_dir).refused;
  std::vector<std::string> skills = tool::SkillRefusals(work_dir);
  out.insert(out.end(), std::make_move_iterator(skills.begin()),
             std::make_move_iterator(skills.end()));
  return out;
}

void AddContextWarnings(config::Config& cfg, const std::string& work_dir) {
  for (std::string& w : ContextRefusals(work_dir)) {
    if (std::find(cfg.warnings.begin(), cfg.warnings.end(), w) == cfg.warnings.end()) {
      cfg.warnings.push_back(std::move(w));
    }
  }
}

}  // namespace nimbo::engine
