// The system prompt of a turn.
//
//   std::string system = agent::GetSystemPrompt(session.agent, &cfg);
//
// The agent's own prompt (else a built-in one chosen by name) followed by an
// environment block (working directory, git repository or not, platform,
// date), the git branch and status, and the project instruction files from
// the working directory up to the root. The repository's facts (where it is,
// its configuration) are the process's, kept while its files stand
// (git/repo.h); each call runs `git` for the branch and the status, read-only
// with every program the repository names off (git::ReadOnly), and `date`,
// every one with a bounded wait, and reads the instruction files anew;
// outside a repository no git runs but the one that finds none.
//
// Thread safety: no state of its own; turns may compose prompts at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"

namespace nimbo::agent {

// The main prompt, for every agent that has no prompt of its own and is
// neither "general" nor "planner".
extern const std::string_view DefaultSystemPrompt;
extern const std::string_view GeneralSystemPrompt;
extern const std::string_view PlannerSystemPrompt;

// The instruction files looked for in each directory, in this order.
inline constexpr std::string_view kInstructionFiles[] = {
    ".nimbo/instructions.md", ".nimbo/AGENTS.md", "AGENTS.md", "CLAUDE.md", ".github/AGENTS.md"};

// The whole system prompt for the agent of that name; `settings` may be null.
// Never fails. `refused`, when given, receives the instruction files that
// were there but not read (InstructionFiles::refused).
std::string GetSystemPrompt(const std::string& name, const config::Config* settings,
                            std::vector<std::string>* refused = nullptr);

// `prompt` followed by the environment block, the git lines and the project
// instructions of the working directory.
std::string buildPromptWithContext(std::string_view prompt,
                                   std::vector<std::string>* refused = nullptr);

// Today's date as the environment block shows it: "[Mon Dec 14 2026]", or
// "[unknown]" when `date` fails.
std::string currentDate();

// The instruction files from `directory` up to the root: `text` holds
// "Instructions from: <path>\n<content>" for every readable, non-blank one,
// nearest directory first, joined by blank lines (empty when there is
// none). The home directory's files are the user's own and may be links to
// anywhere the user owns; every other directory's must lie, links followed,
// inside that directory. Above the working directory (the home directory
// too) no other user may own or write the file (platform::Reach). A file
// refused so, or one that is there but cannot be read (a link that leads
// nowhere), is one line of `refused`: "<path> was not read: <why>".
struct InstructionFiles {
  std::string text;
  std::vector<std::string> refused;
};
InstructionFiles LoadInstructionFiles(const std::string& directory);
// LoadInstructionFiles(directory).text.
std::string loadCustomInstructions(const std::string& directory);

// The operating system and processor the executable was built for, in the
// words "linux/amd64", "linux/arm64", ...
std::string_view PlatformName();

}  // namespace nimbo::agent
