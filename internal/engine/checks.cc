#include "internal/engine/checks.h"

#include <fmt/core.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/git/policy.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::engine {

namespace path = platform::path;
using platform::Json;

namespace {

// Numbers of every kind become reals; nlohmann's objects already keep their
// keys sorted.
Json Canonical(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) out[k] = Canonical(e);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(Canonical(e));
      return out;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(v.get<double>());
    default:
      return v;
  }
}

}  // namespace

std::string canonicalJSON(const Json& input) { return platform::Marshal(Canonical(input)); }

bool isDoomLoop(const std::vector<ToolCallRecord>& history, std::string_view name,
                const Json& input) {
  if (history.size() < 2) return false;
  const std::string want = canonicalJSON(input);
  int count = 0;
  for (auto it = history.rbegin(); it != history.rend() && count < 2; ++it) {
    if (it->Name != name || canonicalJSON(it->Input) != want) break;
    ++count;
  }
  return count == 2;
}

std::string PermissionVerdict::Why() const {
  return fmt::format("rule {} {} {}, on {}", Rule.Permission, Rule.Pattern, Rule.Action, Pattern);
}

std::string permissionDeniedText(const PermissionVerdict& v) {
  return fmt::format("Permission denied: this tool is not allowed for the current agent ({})",
                     v.Why());
}

std::string permissionPattern(const tool::ToolDef* def, const Json& input) {
  if (def == nullptr || def->Target.kind == tool::ToolTarget::Kind::kNone) return "*";
  return tool::InputString(input, def->Target.key).value_or("*");
}

namespace {

using Rules = std::vector<agent::PermissionRule>;

PermissionVerdict Ask(std::string_view permission, std::string pattern, const Rules& rules) {
  agent::PermissionRule r = agent::EvaluatePermission(permission, pattern, rules);
  std::string action = r.Action;
  return {.Action = std::move(action), .Rule = std::move(r), .Pattern = std::move(pattern)};
}

// Whether a path lies in a ".git" directory (or is one, or the ".git" file
// that names a repository elsewhere): git reads its configuration and hooks
// from there, and both can name programs for git to run (diff.external,
// core.fsmonitor, core.sshCommand, hooks). Compared without case, as git
// itself does on file systems that ignore it.
bool InGitDir(std::string_view p) {
  for (const std::string& part : platform::Split(p, "/")) {
    if (platform::EqualFold(part, ".git")) return true;
  }
  return false;
}

// The same, and every other file git reads as the repository's
// configuration or programs: a git directory under another name, a file
// the repository's configuration includes (git/policy.h).
bool GitControl(std::string_view p, const std::string& workDir) {
  if (InGitDir(p)) return true;
  return git::GitControlPath(Context::Background(), workDir, std::string(p));
}

// A path as the rules see it, and whether it reaches outside the working
// directory.
struct JudgedPath {
  std::string pattern;
  bool outside = false;
  bool gitDir = false;
};

JudgedPath JudgePath(std::string_view given, bool opened, const std::string& workDir) {
  JudgedPath j{.pattern = std::string(given)};
  const std::string work = workDir.empty() ? std::string() : path::Clean(workDir);
  if (opened) {
    // What the tool opened, links followed: only its real place counts.
    std::optional<std::string> realWork;
    if (!work.empty()) {
      if (auto r = platform::RealPath(work)) realWork = std::move(*r);
    }
    j.gitDir = InGitDir(given);
    if (!realWork || !path::Within(*realWork, given)) {
      j.outside = true;
      return j;
    }
    j.pattern =
        given == *realWork ? std::string(".") : path::Rel(*realWork, given).value_or(j.pattern);
    return j;
  }
  if (work.empty()) {
    j.outside = true;
    j.gitDir = InGitDir(given);
    return j;
  }
  const std::string abs =
      path::IsAbs(given) ? path::Clean(given) : path::Join({work, std::string(given)});
  // Links are followed before the containment test: a cloned repository
  // may ship `lnk -> /elsewhere`, and the tools write through it. What
  // cannot be resolved counts as outside.
  auto realWork = platform::RealPath(work);
  auto realTarget = platform::RealPath(abs);
  j.outside =
      !path::Within(work, abs) || !realWork || !realTarget || !path::Within(*realWork, *realTarget);
  j.gitDir = InGitDir(abs) || (realTarget && InGitDir(*realTarget));
  // Rules see the cleaned path relative to the work directory, so
  // "plans/../../x" is judged as "x" and an absolute path inside as its
  // relative form.
  if (path::Within(work, abs)) {
    j.pattern = abs == work ? std::string(".") : path::Rel(work, abs).value_or(abs);
  } else {
    j.pattern = abs;
  }
  return j;
}

// Steps 1 to 3 of judgeToolCall for one path.
PermissionVerdict JudgePathSteps(const Rules& rules, const std::string& permission,
                                 std::string_view given, bool opened, const std::string& workDir) {
  // An empty path names nothing outside (the tools take the working
  // directory for it).
  JudgedPath j = given.empty() ? JudgedPath{} : JudgePath(given, opened, workDir);
  if (j.outside) {
    if (PermissionVerdict v = Ask("external_directory", j.pattern, rules); v.Denied()) return v;
  }
  PermissionVerdict own = Ask(permission, j.pattern, rules);
  if (own.Denied()) return own;
  if (permission == "edit") {
    // Asked of git only when bash is denied: with bash allowed the write is
    // the model's to make either way.
    if (PermissionVerdict v = Ask("bash", j.pattern, rules);
        v.Denied() && (j.gitDir || GitControl(given, workDir))) {
      return v;
    }
  }
  return own;
}

bool CommandOutside(std::string_view command, const std::string& workDir) {
  const std::string work = workDir.empty() ? std::string() : path::Clean(workDir);
  return platform::StartsWith(command, "/") &&
         (work.empty() || !platform::StartsWith(command, work == "/" ? "/" : work + "/"));
}

PermissionVerdict JudgeCommand(const Rules& rules, const std::string& permission,
                               std::string command, const std::string& workDir) {
  if (command != "*" && !command.empty() && CommandOutside(command, workDir)) {
    if (PermissionVerdict v = Ask("external_directory", command, rules); v.Denied()) return v;
  }
  return Ask(permission, std::move(command), rules);
}

}  // namespace

PermissionVerdict judgeToolPath(const Rules& rules, std::string_view toolName, std::string_view p,
                                bool opened, const std::string& workDir) {
  if (rules.empty()) return {};
  return JudgePathSteps(rules, agent::PermissionNameForTool(toolName), p, opened, workDir);
}

PermissionVerdict judgeToolCall(const Rules& rules, std::string_view toolName,
                                const tool::ToolDef* def, const Json& input,
                                const std::string& workDir) {
  if (rules.empty()) return {};
  const std::string permission = agent::PermissionNameForTool(toolName);
  const std::string pattern = permissionPattern(def, input);
  const auto kind =
      def != nullptr && pattern != "*" ? def->Target.kind : tool::ToolTarget::Kind::kNone;
  PermissionVerdict v;
  switch (kind) {
    case tool::ToolTarget::Kind::kPath:
      v = JudgePathSteps(rules, permission, pattern, /*opened=*/false, workDir);
      break;
    case tool::ToolTarget::Kind::kCommand:
      v = JudgeCommand(rules, permission, pattern, workDir);
      break;
    case tool::ToolTarget::Kind::kNone:
      v = Ask(permission, pattern, rules);
      break;
  }
  if (v.Denied() || def == nullptr || !def->RunsProgram) return v;
  if (std::optional<tool::ProgramUse> use = def->RunsProgram(input, workDir)) {
    // What it names outside is refused for that first, whatever bash may do.
    for (const std::string& p : use->paths) {
      if (p.empty()) continue;
      const JudgedPath j = JudgePath(p, /*opened=*/false, workDir);
      if (!j.outside) continue;
      if (PermissionVerdict e = Ask("external_directory", j.pattern, rules); e.Denied()) {
        return e;
      }
    }
    // No command: the call starts no program of the caller's choosing, and
    // only its paths are judged.
    if (use->command.empty()) return v;
    if (PermissionVerdict b = JudgeCommand(rules, "bash", std::move(use->command), workDir);
        b.Denied()) {
      return b;
    }
  }
  return v;
}

std::string checkPermissionRules(const Rules& rules, std::string_view toolName, const Json& input,
                                 const std::string& workDir) {
  std::shared_ptr<const tool::ToolDef> def = tool::GetRegistry().Get(toolName);
  return judgeToolCall(rules, toolName, def.get(), input, workDir).Action;
}

std::string checkPermissionRules(const Rules& rules, std::string_view toolName, const Json& input) {
  return checkPermissionRules(rules, toolName, input, config::GetProjectDir());
}

tool::PermissionCheck permissionCheck(Rules rules, const tool::Registry& registry,
                                      std::string workDir) {
  return [rules = std::move(rules), &registry,
          workDir = std::move(workDir)](const tool::PermissionAsk& ask) -> nimbo::Status {
    PermissionVerdict v;
    if (ask.Input != nullptr) {
      std::shared_ptr<const tool::ToolDef> def = registry.Get(ask.Tool);
      v = judgeToolCall(rules, ask.Tool, def.get(), *ask.Input, workDir);
    } else {
      v = judgeToolPath(rules, ask.Tool, ask.Path, ask.Opened, workDir);
    }
    if (!v.Denied()) return Ok();
    return Fail(Error(fmt::format("this tool is not allowed for the current agent ({})", v.Why()),
                      ErrorCode::kPermissionDenied));
  };
}

config::TokenCounts countsOf(const provider::Usage& usage) {
  return {.input = usage.InputTokens,
          .output = usage.OutputTokens,
          .reasoning = usage.ReasoningTokens,
          .cache_read = usage.CacheReadTokens,
          .cache_write = usage.CacheCreateTokens};
}

double calculateCost(const provider::Usage& usage, std::string_view provider,
                     std::string_view model) {
  return config::CostOf(provider, model, countsOf(usage));
}

}  // namespace nimbo::engine
