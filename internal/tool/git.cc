#include "internal/tool/git.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/capped.h"

namespace nimbo::tool {
namespace {

using Args = std::vector<std::string>;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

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

void AppendFiles(Args& out, const Args& files) {
  out.emplace_back("--");
  out.insert(out.end(), files.begin(), files.end());
}

Result<ToolResult> ExecuteGit(const Context& ctx, const ToolContext& tctx, const Json& input) {
  auto args = BuildGitArgs(input);
  if (!args) return ErrorResult(args.error().What());
  const int64_t seconds = InputPositiveInt(input, "timeout").value_or(kGitTimeoutSeconds);

  platform::Command cmd;
  cmd.argv = Concat({"git"}, *args);
  cmd.dir = tctx.WorkDir;
  // Nothing may wait on a terminal: no credential prompt, no ssh password
  // or host-key question, and no controlling terminal to ask on anyway. A
  // silent remote is then ended by the time-out.
  std::string ssh = platform::TrimSpace(Getenv("GIT_SSH_COMMAND")).empty()
                        ? std::string("ssh")
                        : Getenv("GIT_SSH_COMMAND");
  cmd.env = {"GIT_TERMINAL_PROMPT=0", "GIT_SSH_COMMAND=" + ssh + " -o BatchMode=yes"};
  cmd.new_session = true;
  cmd.timeout = std::chrono::seconds(std::min(seconds, kMaxToolTimeoutSeconds));
  cmd.combine_output = true;
  cmd.max_output = kCaptureCap;
  auto run = platform::RunProcess(ctx, cmd);
  if (!run) return ErrorResult(fmt::format("Git error: {}\nOutput: ", run.error().What()));
  std::string out = CapOutput(std::move(run->out), run->truncated);
  if (run->timed_out) {
    return ErrorResult(
        fmt::format("Git error: timed out after {} seconds\nOutput: {}", seconds, out));
  }
  if (run->exit_error) {
    return ErrorResult(fmt::format("Git error: {}\nOutput: {}", run->exit_error->What(), out));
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

Result<std::vector<std::string>> BuildGitArgs(const Json& input) {
  std::optional<std::string> op = InputString(input, "operation");
  if (!op) return Fail("operation parameter is required");
  const std::optional<Args> args = InputList(input, "args");
  const std::optional<Args> files = InputList(input, "files");

  // A given args list replaces the defaults whole.
  const auto sub = [&](std::string name, std::initializer_list<std::string> defaults) {
    Args out{std::move(name)};
    if (args) {
      out.insert(out.end(), args->begin(), args->end());
    } else {
      out.insert(out.end(), defaults.begin(), defaults.end());
    }
    return out;
  };

  if (*op == "status") return sub("status", {"--short", "--branch"});
  if (*op == "diff") {
    Args out = sub("diff", {});
    if (files) AppendFiles(out, *files);
    return out;
  }
  if (*op == "log") return sub("log", {"--oneline", "--decorate", "-20"});
  if (*op == "branch") return sub("branch", {"-a"});
  if (*op == "add") {
    if (!files) return Fail("files parameter is required for add operation");
    Args out{"add"};
    AppendFiles(out, *files);
    return out;
  }
  if (*op == "commit") {
    std::string message = InputString(input, "message").value_or("");
    if (message.empty()) return Fail("message parameter is required for commit operation");
    return Concat({"commit", "-m", message}, args.value_or(Args{}));
  }
  if (*op == "push") return sub("push", {});
  if (*op == "pull") return sub("pull", {});
  if (*op == "checkout") {
    if (!args) return Fail("args parameter is required for checkout operation (branch or file)");
    return sub("checkout", {});
  }
  if (*op == "reset") return sub("reset", {});
  if (*op == "stash") return sub("stash", {});
  if (*op == "remote") return sub("remote", {"-v"});
  if (*op == "tag") return sub("tag", {});
  if (*op == "show") return sub("show", {});
  if (*op == "blame") {
    if (!files || files->empty()) return Fail("files parameter is required for blame operation");
    Args out = sub("blame", {});
    AppendFiles(out, *files);
    return out;
  }
  if (*op == "custom") {
    if (!args) return Fail("args parameter is required for custom operation");
    return *args;
  }
  return Fail("unknown git operation: " + *op);
}

namespace {

// Long options, any unambiguous start of which git accepts, that name a
// program, let configuration run one, set configuration, name a file or
// directory for git to read or write beside the work tree and its index, or
// name another repository.
constexpr std::string_view kProgramOptions[] = {
    // programs
    "exec", "exec-path", "upload-pack", "receive-pack", "extcmd", "tool",
    // configuration that runs programs
    "ext-diff", "textconv",
    // settings
    "config", "config-env",
    // files and directories elsewhere
    "output", "no-index", "file", "template", "git-dir", "work-tree", "separate-git-dir",
    "reference",
    // another repository
    "repo",
};

// Short options of the same kinds (-c name=value and -C dir before a
// sub-command, -F and -t files for commit and tag, -O an order file for
// the diff family, -x a command for rebase), looked for anywhere in a
// cluster ("-pO/x").
constexpr std::string_view kProgramShortOptions = "cCFOtx";

bool NamesProgram(std::string_view arg) {
  if (platform::StartsWith(arg, "--")) {
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    if (name.empty()) return false;
    for (std::string_view option : kProgramOptions) {
      if (platform::StartsWith(option, name)) return true;
    }
    return false;
  }
  if (arg.size() < 2 || arg[0] != '-') return false;
  return arg.substr(1).find_first_of(kProgramShortOptions) != std::string_view::npos;
}

// A repository written out as a path or URL rather than a configured
// remote's name: pushing into a local repository runs its hooks.
bool NamesRepository(std::string_view arg) {
  return arg.find_first_of("/:\\") != std::string_view::npos || platform::StartsWith(arg, ".") ||
         platform::StartsWith(arg, "~");
}

}  // namespace

// Git runs programs that its configuration and some of its options name,
// reads and writes files those options name, and works on whatever
// repository its global options point it to. So a call is judged as the
// command line it amounts to, by the bash rules as well as Git's, when
//   - it is "custom": its first argument may be a global option (-c
//     alias.x=!cmd, --exec-path, -C /, --git-dir) and its sub-command
//     anything (config, submodule foreach, bisect run, rebase --exec);
//   - an argument before "--" is an option of the kinds above
//     (kProgramOptions, kProgramShortOptions);
//   - a push or pull names its repository as a path or URL.
std::optional<std::string> GitRunsProgram(const Json& input) {
  const std::optional<std::string> op = InputString(input, "operation");
  auto argv = BuildGitArgs(input);
  if (!op || !argv) return std::nullopt;  // refused before anything runs
  const std::string command = "git " + platform::JoinStrings(*argv, " ");
  if (*op == "custom") return command;
  bool positional_seen = false;
  for (size_t i = 1; i < argv->size(); ++i) {
    const std::string& arg = (*argv)[i];
    if (arg == "--") break;
    if (*op == "commit" && i <= 2) continue;  // "-m" and the message itself
    if (NamesProgram(arg)) return command;
    if ((*op == "push" || *op == "pull") && !positional_seen && !platform::StartsWith(arg, "-")) {
      positional_seen = true;
      if (NamesRepository(arg)) return command;
    }
  }
  return std::nullopt;
}

ToolDef GitTool() {
  Json string_items = Json{{"type", "string"}};
  Json props = Json::object();
  props["operation"] = SchemaProperty("string", "Git operation to perform");
  props["operation"]["enum"] = {"status", "diff",   "log",    "branch", "add",  "commit",
                                "push",   "pull",   "checkout", "reset", "stash", "remote",
                                "tag",    "show",   "blame",  "custom"};
  props["args"] = SchemaProperty("array", "Additional arguments for the git command");
  props["args"]["items"] = string_items;
  props["message"] = SchemaProperty("string", "Commit message (for commit operation)");
  props["files"] = SchemaProperty("array", "Files to operate on");
  props["files"]["items"] = string_items;
  props["timeout"] = SchemaProperty(
      "number", fmt::format("Seconds before the command is stopped (default {})",
                            kGitTimeoutSeconds));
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
