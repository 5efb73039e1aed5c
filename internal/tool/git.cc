/*
 * Turns a model's JSON input into one git argument vector and runs git in the call's working
 * directory, without a shell. BuildGitArgs maps each operation to its sub-command, using either
 * the defaults or the given args and putting file lists after "--". ExecuteGit builds that vector
 * and asks the bash permission; when bash is allowed, git runs as the user's shell would run it,
 * and otherwise git/policy.h's judged run decides. The process then starts with prompts off, a
 * capped time-out and capped combined output. GitRunsProgram reports ahead of time, through
 * git::Survey, the paths a call names and whether it can start a program.
 */
#include "internal/tool/git.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/git/policy.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/capped.h"

namespace nimbo::tool {
namespace {

using Args = std::vector<std::string>;

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Renders one value recursively. Arrays are written as space-separated items in brackets and
// objects as "map[key:value]", so [1, "x"] gives "[1 x]" and {"k":1} gives "map[k:1]". Any other
// JSON type adds nothing.
void AppendText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::null:
      out += "<nil>";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // AppendFloat writes the shortest form, so 20.0 becomes "20" and 2.5 stays "2.5".
    case Json::value_t::number_float:
      // Every model number is a double, whatever the decoder made of it.
      platform::AppendFloat(out, v.get<double>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, e);
      }
      out += ']';
      break;
    }
    default:
      break;
  }
}

// Returns nullopt when the key is not an array. A string such as "args": "-s" therefore counts as
// absent, and the operation's defaults apply.
std::optional<Args> InputList(const Json& input, std::string_view key) {
  const Json* v = InputArray(input, key);
  if (v == nullptr) return std::nullopt;
  return interfaceSliceToStringSlice(*v);
}

Args Concat(std::initializer_list<std::string> head, const Args& tail) {
  Args out(head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// "--" is written even for an empty list, so {"add", files: []} gives {"add", "--"}.
void AppendFiles(Args& out, const Args& files) {
  out.emplace_back("--");
  out.insert(out.end(), files.begin(), files.end());
}

// "rule bash * deny, on git push" out of the text of a denial.
std::string RuleOf(const std::string& denial) {
  // Keeps the text from "rule " on and drops one trailing ")". For example, "denied (rule bash *
  // deny)" gives "rule bash * deny". A denial without "(rule " is returned whole.
  const size_t at = denial.find("(rule ");
  if (at == std::string::npos) return denial;
  std::string rule = denial.substr(at + 1);
  if (!rule.empty() && rule.back() == ')') rule.pop_back();
  return rule;
}

// Errors in building the arguments come back as an error answer to the model, not as a failed
// Result.
Result<ToolResult> ExecuteGit(const Context& ctx, const ToolContext& tctx, const Json& input) {
  auto args = BuildGitArgs(input);
  if (!args) return ErrorResult(args.error().What());
  const git::Call call{.op = InputString(input, "operation").value_or(""), .argv = *args};
  // The requested time-out is clamped to kMaxToolTimeoutSeconds when the command is set up.
  const int64_t seconds = InputPositiveInt(input, "timeout").value_or(kGitTimeoutSeconds);

  platform::Command cmd;
  cmd.dir = tctx.WorkDir;
  // Nothing may wait on a terminal: no credential prompt, no ssh password
  // or host-key question, and no controlling terminal to ask on anyway. A
  // silent remote is then ended by the time-out.
  std::string ssh = platform::TrimSpace(Getenv("GIT_SSH_COMMAND")).empty()
                        ? std::string("ssh")
                        : Getenv("GIT_SSH_COMMAND");
  // A whitespace-only GIT_SSH_COMMAND counts as unset. A set one is kept with its own options, and
  // "-o BatchMode=yes" is appended after them.
  cmd.env = {"GIT_TERMINAL_PROMPT=0", "GIT_SSH_COMMAND=" + ssh + " -o BatchMode=yes"};
  cmd.new_session = true;
  cmd.timeout = std::chrono::seconds(std::min(seconds, kMaxToolTimeoutSeconds));
  // stdout and stderr share one pipe, so the answer keeps the order in which git wrote them.
  cmd.combine_output = true;
  cmd.max_output = kCaptureCap;

  // With bash allowed the model could run all of git itself, so git runs
  // as the user's shell would run it (hooks, helpers, filters). With bash
  // denied the call is judged first (git/policy.h).
  Result<git::Run> run;
  // The command the bash rules see is "git" followed by the arguments joined by single spaces,
  // with no quoting.
  const std::string command = "git " + platform::JoinStrings(*args, " ");
  if (Status bash = tctx.Permit("bash", Json{{"command", command}}); bash) {
    run = git::UsersRun(call);
  } else {
    // permitPath judges paths under the "Git" tool's name. The bash denial text and the rule taken
    // from it are passed on so the judged run can name them.
    const git::Judge judge{
        .permitPath = [&](const std::string& p) { return tctx.PermitPath("Git", p); },
        .bashRule = RuleOf(bash.error().What()),
        .bashRefusal = bash.error().What(),
    };
    run = git::JudgedRun(ctx, call, tctx.WorkDir, judge);
    if (!run) {
      // A policy refusal reads "Permission denied: <message>". Any other judged-run failure has an
      // empty Output section.
      if (run.error().Code() == ErrorCode::kPermissionDenied) {
        return ErrorResult("Permission denied: " + run.error().Message());
      }
      return ErrorResult(fmt::format("Git error: {}\nOutput: ", run.error().What()));
    }
  }
  // The process runs the run's own args, not *args, so whatever the judged run changed is what
  // starts.
  cmd.argv = Concat({"git"}, run->args);
  // The run's env entries are appended after the two fixed ones.
  cmd.env.insert(cmd.env.end(), run->env.begin(), run->env.end());
  auto ran = platform::RunProcess(ctx, cmd);
  // Whatever the run holds is dropped once the process has ended, before the answer is built.
  run->hold = {};
  if (!ran) return ErrorResult(fmt::format("Git error: {}\nOutput: ", ran.error().What()));
  std::string out = CapOutput(std::move(ran->out), ran->truncated);
  // Each note gets its own line, after a newline is added if the output does not already end in
  // one.
  for (const std::string& note : run->notes) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "Note: " + note + "\n";
  }
  // A time-out is reported before the exit error, and the message uses the requested seconds.
  if (ran->timed_out) {
    return ErrorResult(
        fmt::format("Git error: timed out after {} seconds\nOutput: {}", seconds, out));
  }
  // The exit error's text is for example "exit status 1", followed by git's capped output.
  if (ran->exit_error) {
    return ErrorResult(fmt::format("Git error: {}\nOutput: {}", ran->exit_error->What(), out));
  }
  return TextResult(std::move(out));
}

}  // namespace

std::vector<std::string> interfaceSliceToStringSlice(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const Json& e : array) {
    std::string text;
    AppendText(text, e);
    out.push_back(std::move(text));
  }
  return out;
}

// Operation names are case-sensitive, so "Status" is unknown. A non-string operation counts as
// missing.
Result<std::vector<std::string>> BuildGitArgs(const Json& input) {
  std::optional<std::string> op = InputString(input, "operation");
  if (!op) return Fail("operation parameter is required");
  const std::optional<Args> args = InputList(input, "args");
  const std::optional<Args> files = InputList(input, "files");

  // A given args list replaces the defaults whole.
  const auto sub = [&](std::string name, std::initializer_list<std::string> defaults) {
    Args out{std::move(name)};
    // An empty args list also replaces the defaults, so "status" with args [] gives just
    // {"status"}.
    if (args) {
      out.insert(out.end(), args->begin(), args->end());
    } else {
      out.insert(out.end(), defaults.begin(), defaults.end());
    }
    return out;
  };

  if (*op == "status") return sub("status", {"--short", "--branch"});
  if (*op == "diff") {
    // For diff, args come first and files follow "--".
    Args out = sub("diff", {});
    if (files) AppendFiles(out, *files);
    return out;
  }
  if (*op == "log") return sub("log", {"--oneline", "--decorate", "-20"});
  if (*op == "branch") return sub("branch", {"-a"});
  // add ignores args entirely: args ["-f"] with files ["-n","b"] gives {"add","--","-n","b"}.
  if (*op == "add") {
    if (!files) return Fail("files parameter is required for add operation");
    Args out{"add"};
    AppendFiles(out, *files);
    return out;
  }
  if (*op == "commit") {
    // The message goes right after "-m", ahead of any args. A files list is ignored for commit.
    std::string message = InputString(input, "message").value_or("");
    if (message.empty()) return Fail("message parameter is required for commit operation");
    return Concat({"commit", "-m", message}, args.value_or(Args{}));
  }
  if (*op == "push") return sub("push", {});
  if (*op == "pull") return sub("pull", {});
  if (*op == "checkout") {
    // The args list must be present but may be empty, which gives {"checkout"}.
    if (!args) return Fail("args parameter is required for checkout operation (branch or file)");
    return sub("checkout", {});
  }
  if (*op == "reset") return sub("reset", {});
  if (*op == "stash") return sub("stash", {});
  if (*op == "remote") return sub("remote", {"-v"});
  if (*op == "tag") return sub("tag", {});
  if (*op == "show") return sub("show", {});
  if (*op == "blame") {
    // blame, unlike add, refuses an empty files list.
    if (!files || files->empty()) return Fail("files parameter is required for blame operation");
    Args out = sub("blame", {});
    AppendFiles(out, *files);
    return out;
  }
  if (*op == "custom") {
    // custom args are used verbatim with no sub-command prepended. An empty list yields an empty
    // vector, so git runs with no arguments.
    if (!args) return Fail("args parameter is required for custom operation");
    return *args;
  }
  return Fail("unknown git operation: " + *op);
}

// An input that BuildGitArgs refuses gives nullopt.
std::optional<ProgramUse> GitRunsProgram(const Json& input, const std::string& workDir) {
  const std::optional<std::string> op = InputString(input, "operation");
  auto argv = BuildGitArgs(input);
  if (!op || !argv) return std::nullopt;  // refused before anything runs
  const git::Call call{.op = *op, .argv = *argv};
  // The repository's facts only where they tell: the remotes a call talks
  // to, the top of the work tree a pathspec starts from.
  const bool remotes = *op == "push" || *op == "pull" || *op == "remote";
  const bool fromTop = std::any_of(argv->begin(), argv->end(),
                                   [](const std::string& a) { return a.starts_with(":"); });
  std::shared_ptr<const git::Repository> repo;
  // The lookup uses a background context, so it is not tied to any turn's cancellation.
  if (remotes || fromTop) repo = git::FindRepository(Context::Background(), workDir);
  git::Reach reach = git::Survey(call, workDir, repo.get());
  if (!reach.program && reach.paths.empty()) return std::nullopt;
  // Paths are always passed on, and the command only when Survey found a program.
  return ProgramUse{.command = reach.program ? std::move(reach.command) : std::string(),
                    .paths = std::move(reach.paths)};
}

ToolDef GitTool() {
  Json string_items = Json{{"type", "string"}};
  Json props = Json::object();
  props["operation"] = SchemaProperty("string", "Git operation to perform");
  props["operation"]["enum"] = {"status", "diff", "log",      "branch", "add",   "commit",
                                "push",   "pull", "checkout", "reset",  "stash", "remote",
                                "tag",    "show", "blame",    "custom"};
  props["args"] = SchemaProperty("array", "Additional arguments for the git command");
  props["args"]["items"] = string_items;
  props["message"] = SchemaProperty("string", "Commit message (for commit operation)");
  props["files"] = SchemaProperty("array", "Files to operate on");
  props["files"]["items"] = string_items;
  // The schema says "number", but ExecuteGit reads the value with InputPositiveInt and falls back
  // to the default otherwise.
  props["timeout"] = SchemaProperty(
      "number",
      fmt::format("Seconds before the command is stopped (default {})", kGitTimeoutSeconds));
  return ToolDef{
      .Name = "Git",
      .Description =
          "Execute Git version control commands to manage repository state, view history, "
          "create commits, manage branches, and more. Supports all standard Git operations.",
      .Parameters = ObjectSchema(std::move(props), {"operation"}),
      .Execute = ExecuteGit,
      .RunsProgram = GitRunsProgram,
  };
}

}  // namespace nimbo::tool
