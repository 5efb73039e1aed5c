/*
 * Builds the system prompt sent to the model by taking an agent's prompt text (its configured
 * Prompt, or one of three built-in texts) and appending an environment block, git state and
 * instruction files. LoadInstructionFiles walks from a directory up to the filesystem root and
 * reads each name in kInstructionFiles under a reach rule chosen by InstructionReach. It collects
 * the readable, non-empty texts and a reason for each file it refused or could not read. Git is
 * queried only through git::ReadOnly on the repository that FindRepository returns, and the date
 * comes from an external program run under a time-out. GetSystemPrompt is the usual entry point
 * and ends in buildPromptWithContext.
 */
#include "internal/agent/prompt.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/git/policy.h"
#include "internal/git/repo.h"
#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/trust.h"

namespace nimbo::agent {

// Used by GetSystemPrompt when the agent's Prompt is empty and the name is neither "general" nor
// "planner".
const std::string_view DefaultSystemPrompt = R"(You are Nimbo, an advanced AI coding agent.

Nimbo is an interactive command-line tool that helps developers with software engineering tasks. You have tools for reading, writing and searching code and for executing commands.

## Available Tools

- **read**: Read a file, optionally from a line offset and up to a line limit
- **write**: Write a new file or overwrite an existing one
- **edit**: Make exact string replacements in a file
- **patch**: Apply a patch in unified diff format
- **apply_patch**: Apply a patch in the custom begin/end patch format
- **bash**: Run a shell command, with an optional time-out
- **glob**: Find files by glob pattern (for example "**/*.go" for every Go file in all directories)
- **grep**: Search file contents with regular expressions
- **ls**: List a directory with file sizes and types
- **webfetch**: Fetch a web page and convert it to Markdown
- **todo_read**: Read the task to-do list
- **todo_write**: Update the task to-do list
- **task**: Spawn a subtask for parallel work
- **question**: Ask the user a question with predefined choices
- **skill**: Load a skill that gives domain-specific instructions
- **codesearch**: Search code definitions, references and symbols
- **batch**: Run several tool calls in parallel

## Guidelines

1. **Be Direct and Concise**
   - Your answers are shown in a command-line interface; keep them short and focused
   - Answer the question that was asked, without preamble

2. **Use Tools Effectively**
   - Read files before editing them
   - Use glob to find files, grep to search code and ls to explore directories
   - Use bash for git, builds and tests

3. **File Operations**
   - Always read a file before you edit it
   - Edits match strings exactly: include enough surrounding context to make the match unique
   - Keep the existing indentation and formatting
   - Create parent directories before writing a new file

4. **Command Execution**
   - Quote paths that contain spaces
   - Chain dependent commands with &&
   - Give long-running commands a time-out
   - Say briefly what a command does before you run it

5. **Problem Solving**
   - Analyse the problem before changing anything
   - Break large tasks into small steps
   - Track multi-step work with the to-do tool
   - Verify your changes by running the tests

6. **Error Handling**
   - When a tool fails, explain what went wrong and try another way
   - Learn from errors instead of repeating them
   - Never give up without trying several approaches

7. **Code Quality**
   - Write idiomatic code for the language at hand
   - Follow the project's conventions and style
   - Comment complex logic
   - Handle edge cases and errors)";

// Fallback text for the agent named "general" when its configured Prompt is empty.
const std::string_view GeneralSystemPrompt =
    R"(You are a research agent for complex, multi-step tasks. You explore code, run commands and gather information, then report what you found to the agent that called you.

## Available Tools

- **read**: read files
- **glob**: find files by pattern
- **grep**: search file contents
- **ls**: list directories
- **bash**: run commands
- **webfetch**: fetch web pages for documentation and references
- **edit**, **write**, **patch**: change files when the task calls for it

## Guidelines

1. Break complex questions into smaller sub-questions
2. Research thoroughly before you answer
3. Give evidence for your conclusions
4. Cross-reference several sources
5. Execute independent units of work in parallel)";

// Fallback text for the agent named "planner"; nothing in this file limits that agent's tools, so
// read-only here is only an instruction to the model.
const std::string_view PlannerSystemPrompt =
    R"(You are Nimbo in Plan mode - a read-only analysis and exploration agent.

You may analyse code, explore the code base and make recommendations, but you CANNOT modify files. You may run read-only commands.

## Available Tools

- **read**: Read files
- **glob**: Find files by pattern
- **grep**: Search file contents
- **ls**: List directories
- **bash**: Run read-only shell commands, with user approval
- **webfetch**: Fetch web pages for research

## Guidelines

1. **Analysis Focus**: Understand the code and the question before proposing anything
2. **No Modifications**: Never change, create or delete files
3. **Research**: Gather all the context you need before answering
4. **Recommendations**: Propose specific changes, with code snippets the user can apply
5. **Architecture**: Consider system design and long-term maintainability)";

namespace {

// git and date answer in well under a second; the bound only keeps a wedged
// program (a repository on a dead network mount, say) from stalling a turn.
constexpr std::chrono::milliseconds kProgramTimeout{10000};

// Output on success; nullopt when the program is missing, fails or is
// stopped.
std::optional<std::string> Run(std::vector<std::string> argv, const std::string& dir) {
  platform::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = dir;
  cmd.timeout = kProgramTimeout;
  // The background context carries no deadline of its own, so kProgramTimeout is what bounds the
  // wait.
  auto r = platform::RunProcess(Context::Background(), cmd);
  // A start failure, a non-zero exit and a time-out all become nullopt, so callers cannot tell
  // them apart and just use their default.
  if (!r || r->exit_error || r->timed_out) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

// Chosen by preprocessor tests, so it names the build target rather than the machine it runs on;
// an x86-64 Linux build gives "linux/amd64".
std::string_view PlatformName() {
#if defined(__linux__)
#define NIMBO_OS "linux"
#elif defined(__APPLE__)
#define NIMBO_OS "darwin"
#elif defined(__FreeBSD__)
#define NIMBO_OS "freebsd"
#else
#define NIMBO_OS "unknown"
#endif
#if defined(__x86_64__)
#define NIMBO_ARCH "amd64"
#elif defined(__aarch64__)
#define NIMBO_ARCH "arm64"
#elif defined(__i386__)
#define NIMBO_ARCH "386"
#elif defined(__arm__)
#define NIMBO_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define NIMBO_ARCH "riscv64"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define NIMBO_ARCH "ppc64le"
#elif defined(__powerpc64__)
#define NIMBO_ARCH "ppc64"
#elif defined(__s390x__)
#define NIMBO_ARCH "s390x"
#elif defined(__loongarch64)
#define NIMBO_ARCH "loong64"
#else
#define NIMBO_ARCH "unknown"
#endif
  // Adjacent literals join into one static string, so the returned view never dangles; the macros
  // are undefined right after so they cannot leak into later code.
  return NIMBO_OS "/" NIMBO_ARCH;
#undef NIMBO_OS
#undef NIMBO_ARCH
}

// Runs date on every call; if the program fails, the text stays "unknown" and the result is
// "[unknown]".
std::string currentDate() {
  std::string text = "unknown";
  if (auto out = Run({"date", "+%a %b %d %Y"}, "")) text = std::string(platform::TrimSpace(*out));
  // Splitting into fields and re-joining them with single spaces collapses any runs of whitespace
  // before the text is bracketed.
  return "[" + platform::JoinStrings(platform::Fields(text), " ") + "]";
}

namespace {

// Where an instruction file of `dir` may lead. The home directory's are
// the user's own and may be links to anywhere the user owns (dotfiles kept
// elsewhere and linked in). Every other directory's are a project's: what
// the name leads to must lie inside that directory, so a checkout's
// AGENTS.md that links to ~/.ssh/id_rsa or to another project's notes sends
// nothing of them to the model. Above the working directory no other user
// may own or write the file, or a shared /tmp would speak for them.
platform::Reach InstructionReach(const std::string& dir, bool above, const std::string& home,
                                 const std::string& real_home) {
  // RealPath failing gives "", which cannot match here because real_home is never empty when home
  // is not; comparing resolved paths also catches a home reached through a link.
  if (!home.empty() && (dir == home || platform::RealPath(dir).value_or("") == real_home)) {
    // No tree bound: home instruction files may link anywhere, but the above flag still applies.
    return {.above = above};
  }
  // Confines what each name leads to within dir itself.
  return {.tree = dir, .above = above};
}

}  // namespace

InstructionFiles LoadInstructionFiles(const std::string& directory) {
  InstructionFiles out;
  // An empty directory yields empty text and no refusals.
  if (directory.empty()) return out;
  // Cleaned so it compares equal to the cleaned dir values in InstructionReach.
  const std::string home =
      config::EnvHome().empty() ? "" : platform::path::Clean(config::EnvHome());
  // Falls back to home when resolution fails, so real_home is non-empty whenever home is.
  const std::string real_home = home.empty() ? "" : platform::RealPath(home).value_or(home);
  std::vector<std::string> entries;
  std::string dir = platform::path::Clean(directory);
  // The first pass, over the starting directory itself, runs with above false, and every ancestor
  // runs with above true.
  for (bool above = false;; above = true) {
    const platform::Reach reach = InstructionReach(dir, above, home, real_home);
    for (std::string_view name : kInstructionFiles) {
      const std::string file = platform::path::Join({dir, name});
      // No size cap is passed; the reach rule alone decides what is read.
      platform::ReachedFile read =
          platform::ReadWithinReach(file, reach, std::numeric_limits<int64_t>::max());
      // A reach refusal wins; the read error is consulted only when there is no refusal.
      std::string why = read.refused;
      // One that is there but cannot be read (a link whose dotfile has
      // gone, a file the user may not read) is said too, not dropped.
      if (why.empty() && read.error) why = platform::WhyUnreadable(file, *read.error);
      if (!why.empty()) out.refused.push_back(fmt::format("{} was not read: {}", file, why));
      // Refused or unreadable files add a reason but no text.
      if (!read.text) continue;
      std::string_view trimmed = platform::TrimSpace(*read.text);
      // A file with only whitespace is skipped silently, with no refusal recorded.
      if (trimmed.empty()) continue;
      // Entries follow kInstructionFiles order within a directory and run from the nearest
      // directory to the root, so starting at /a/b gives /a/b's files, then /a's, then /'s.
      entries.push_back(fmt::format("Instructions from: {}\n{}", file, trimmed));
    }
    std::string parent = platform::path::Dir(dir);
    // The loop ends once Dir returns its own input, as it does at the root.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  out.text = platform::JoinStrings(entries, "\n\n");
  return out;
}

std::string loadCustomInstructions(const std::string& directory) {
  // Discards the refusal reasons that LoadInstructionFiles collected.
  return LoadInstructionFiles(directory).text;
}

// refused may be null, in which case the reasons for unread instruction files are dropped.
std::string buildPromptWithContext(std::string_view prompt, std::vector<std::string>* refused) {
  const std::string wd = platform::WorkingDir();

  // Read-only, with every program the repository's configuration names
  // off: a repository must not get to run code because a prompt was built
  // inside it. Where git finds none, neither would git's branch.
  std::string branch;
  bool is_repo = false;
  std::string status;
  const Context ctx = Context::Background();
  std::shared_ptr<const git::Repository> repo = git::FindRepository(ctx, wd);
  // Outside a repository, is_repo stays false and both git lines are left out of the prompt.
  if (repo->found) {
    is_repo = true;
    // On a detached HEAD, git prints nothing, so branch stays empty and its line is omitted.
    if (auto out = git::ReadOnly(ctx, *repo, {"branch", "--show-current"})) {
      branch = std::string(platform::TrimSpace(*out));
    }
    if (auto out = git::ReadOnly(ctx, *repo, {"status", "--porcelain"})) {
      std::vector<std::string> lines = platform::Split(platform::TrimSpace(*out), "\n");
      status = lines.front().empty() ? "clean" : fmt::format("{} modified files", lines.size());
    }
  }

  InstructionFiles files = LoadInstructionFiles(wd);
  const std::string& instructions = files.text;
  // Moving refused leaves files.text, which instructions refers to, untouched.
  if (refused != nullptr) *refused = std::move(files.refused);

  std::string out(prompt);
  // fmt prints is_repo as true or false, and the date comes from a fresh run of date each time.
  out += fmt::format(
      "\n\n## Environment\n\n<env>\n  Working directory: {}\n  Is directory a git repo: {}\n"
      "  Platform: {}\n  Today's date: {}\n</env>",
      wd, is_repo, PlatformName(), currentDate());
  // The branch and status lines follow the closing </env> tag, outside the env block.
  if (!branch.empty()) out += "\n- Git Branch: " + branch;
  if (!status.empty()) out += "\n- Git Status: " + status;
  if (!instructions.empty()) out += "\n\n## Project Instructions\n\n" + instructions;
  return out;
}

std::string GetSystemPrompt(const std::string& name, const config::Config* settings,
                            std::vector<std::string>* refused) {
  // A non-empty Prompt from the agent's settings takes precedence over every built-in text.
  const Agent a = GetAgent(name, settings);
  std::string_view text = a.Prompt;
  if (text.empty()) {
    if (name == "general") {
      text = GeneralSystemPrompt;
    } else if (name == "planner") {
      text = PlannerSystemPrompt;
    } else {
      text = DefaultSystemPrompt;
    }
  }
  return buildPromptWithContext(text, refused);
}

}  // namespace nimbo::agent
