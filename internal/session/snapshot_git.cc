/*
 * Runs git as a child process for the snapshot code and turns its outcome into a GitRun. Run puts
 * the git-dir and work-tree options (and, when asked, literal pathspecs) in front of the caller's
 * arguments and hands them to RunBare. RunBare builds the command with GIT_INDEX_FILE added to the
 * caller's environment and maps the process result to an exit code and failure. GitRun's helpers
 * then turn that record into an error or a list of NUL-separated names.
 */
#include "internal/session/snapshot_git.h"

#include <utility>

#include <fmt/format.h>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::session {

Error GitRun::Failure(std::string_view what) const {
  // Standard error is preferred; when it is empty (as it always is for a combined run), standard
  // output supplies the message. A run with no recorded failure still gets "git failed" as the
  // cause.
  const std::string_view said = platform::TrimSpace(err.empty() ? out : err);
  return Wrap(fmt::format("{}: {}", what, said), failure.value_or(Error("git failed")));
}

std::vector<std::string> GitRun::Names() const {
  std::vector<std::string> names;
  // The separator is a one-byte view holding NUL, since a view built from the bare "\0" literal
  // would be empty. The terminator after the last name leaves an empty piece, which is dropped.
  for (std::string& name : platform::Split(out, std::string_view("\0", 1))) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

GitRunner::GitRunner(std::string gitDir, std::string workDir, std::string indexFile)
    : gitDir_(std::move(gitDir)), workDir_(std::move(workDir)), indexFile_(std::move(indexFile)) {}

GitRun GitRunner::Run(const Context& ctx, std::vector<std::string> args, GitOptions options) const {
  std::vector<std::string> all = {"--git-dir", gitDir_, "--work-tree", workDir_};
  // Put first so that it stands among git's global options, ahead of the subcommand.
  if (options.literal) all.insert(all.begin(), "--literal-pathspecs");
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return RunBare(ctx, std::move(all), std::move(options));
}

GitRun GitRunner::RunBare(const Context& ctx, std::vector<std::string> args,
                          GitOptions options) const {
  platform::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back("git");
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = workDir_;
  cmd.env = std::move(options.env);
  // Run and RunBare alike point git at this runner's index file.
  cmd.env.push_back("GIT_INDEX_FILE=" + indexFile_);
  cmd.stdin_data = std::move(options.input);
  cmd.combine_output = options.combine;
  auto r = platform::RunProcess(ctx, cmd);
  // The process never ran: code keeps its default of -1 and failure carries the start error.
  if (!r) return {.failure = r.error()};
  // A run cut short tells nothing, whatever its status.
  const bool cut = r->canceled || r->timed_out;
  // Examples of the code mapping: a canceled or timed-out run gives -1 and at least "signal:
  // killed"; a clean exit gives 0; a failed exit with status 128 gives 128; a failure without a
  // positive status gives -1.
  if (cut && !r->exit_error) r->exit_error = Error("signal: killed");
  return {.out = std::move(r->out),
          .err = std::move(r->err),
          .code = cut || !r->exit_error ? (cut ? -1 : 0) : (r->exit_code > 0 ? r->exit_code : -1),
          .failure = std::move(r->exit_error)};
}

}  // namespace nimbo::session
