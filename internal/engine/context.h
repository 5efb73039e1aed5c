// What a turn's context leaves out: the instruction files and skills of the
// work directory that are there but refused (whose word they are, where
// their links lead; platform::Reach). Each is said once, where the user
// looks: the front ends add them to the settings' warnings when they load
// the settings (run, serve and the show commands print those on standard
// error, the interface in its status line), and a turn tells, as an "error"
// event, only of an instruction file refused since, once per session.
//
//   config::Config cfg = ...;  // config::Load
//   engine::AddContextWarnings(cfg, config::GetProjectDir());
//   for (const auto& w : cfg.warnings) err << "Warning: " << w << '\n';
#pragma once

#include <string>
#include <vector>

#include "internal/config/config.h"

namespace nimbo::engine {

// The refused instruction files (agent::LoadInstructionFiles) and skills
// (tool::SkillRefusals) of `work_dir`, in that order.
std::vector<std::string> ContextRefusals(const std::string& work_dir);

// Appends to cfg.warnings those of ContextRefusals(work_dir) it does not
// hold yet.
void AddContextWarnings(config::Config& cfg, const std::string& work_dir);

}  // namespace nimbo::engine
