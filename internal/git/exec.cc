#include "internal/git/exec.h"

#include <chrono>
#include <utility>

namespace nimbo::git {

namespace {

// These answer in milliseconds; the bound only keeps a repository on a
// file system that stopped answering from holding a turn.
constexpr auto kAskTimeLimit = std::chrono::seconds(30);

}  // namespace

Result<platform::ProcessResult> Ask(const Context& ctx, const std::string& dir,
                                    std::vector<std::string> args,
                                    std::optional<std::string> input) {
  platform::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back("git");
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = dir;
  cmd.env = {"GIT_TERMINAL_PROMPT=0"};
  cmd.stdin_data = std::move(input);
  cmd.new_session = true;
  cmd.timeout = kAskTimeLimit;
  return platform::RunProcess(ctx, cmd);
}

}  // namespace nimbo::git
