/*
 * Makes tool-call inputs comparable as text, judges each call against the agent's permission
 * rules, and prices a step from token counts. isDoomLoop compares calls through canonicalJSON.
 * checkPermissionRules takes its pattern from permissionPattern and resolves any path against the
 * work directory. It then consults the "external_directory" rule before the tool's own permission.
 * calculateCost looks the provider up in the static price table and falls back to 3 and 15.
 */
#include "internal/session/checks.h"

#include "internal/config/config.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::session {

namespace path = platform::path;
using platform::Json;

namespace {

// Numbers of every kind become reals; nlohmann's objects already keep their
// keys sorted.
Json Canonical(const Json& v) {
  // Recurses through objects and arrays so that nested integers convert too; strings, booleans,
  // null and reals pass unchanged.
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
      // For example, 1 and 1.0 both become the real 1, so their marshaled texts match.
      return Json(v.get<double>());
    default:
      return v;
  }
}

}  // namespace

std::string canonicalJSON(const Json& input) { return platform::Marshal(Canonical(input)); }

bool isDoomLoop(const std::vector<toolCallRecord>& history, std::string_view name,
                const Json& input) {
  // With fewer than two earlier calls there cannot be three identical ones in a row.
  if (history.size() < 2) return false;
  const std::string want = canonicalJSON(input);
  int count = 0;
  // Walks back from the newest entry, stopping at the first differing call or after two matches; a
  // differing newest entry leaves count at 0.
  for (auto it = history.rbegin(); it != history.rend() && count < 2; ++it) {
    if (it->Name != name || canonicalJSON(it->Input) != want) break;
    ++count;
  }
  return count == 2;
}

std::string permissionPattern(std::string_view toolName, const Json& input) {
  if (input.is_object()) {
    // Key order sets priority, so a string "filePath" wins over "path".
    for (const char* key : {"filePath", "file_path", "path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    if (toolName == "bash") {
      auto it = input.find("command");
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return "*";
}

std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const Json& input,
                                 const std::string& workDir) {
  if (rules.empty()) return "allow";
  const std::string permission = agent::PermissionNameForTool(toolName);
  std::string pattern = permissionPattern(toolName, input);

  // Repeats permissionPattern's key search, so isPath is true exactly when the pattern came from a
  // path key rather than a bash command.
  bool isPath = false;
  if (input.is_object()) {
    for (const char* key : {"filePath", "file_path", "path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) {
        isPath = true;
        break;
      }
    }
  }
  bool outside = false;
  // "*" and an empty path skip containment and are judged as written.
  if (pattern != "*" && !pattern.empty()) {
    const std::string work = workDir.empty() ? std::string() : path::Clean(workDir);
    if (isPath) {
      if (work.empty()) {
        outside = true;
      } else {
        const std::string abs =
            path::IsAbs(pattern) ? path::Clean(pattern) : path::Join({work, pattern});
        // Links are followed before the containment test: a cloned
        // repository may ship `lnk -> /elsewhere`, and the tools write
        // through it. What cannot be resolved counts as outside.
        auto realWork = platform::RealPath(work);
        auto realTarget = platform::RealPath(abs);
        // The lexical and the resolved checks must both pass; with work "/w", "../x" joins to "/x"
        // and is outside before any link is read.
        outside = !path::Within(work, abs) || !realWork || !realTarget ||
                  !path::Within(*realWork, *realTarget);
        // Rules see the cleaned path relative to the work directory, so
        // "plans/../../x" is judged as "x" and an absolute path inside as
        // its relative form.
        if (path::Within(work, abs)) {
          // When Rel fails, the absolute path is used instead.
          pattern = abs == work ? std::string(".") : path::Rel(work, abs).value_or(abs);
        } else {
          pattern = abs;
        }
      }
    } else if (toolName == "bash") {
      // Only a command that starts with "/" is checked, by prefix: with work "/w", "/w/run" is
      // inside and "/wx/run" outside, while a work of "/" contains every such command.
      outside = platform::StartsWith(pattern, "/") &&
                (work.empty() || !platform::StartsWith(pattern, work == "/" ? "/" : work + "/"));
    }
  }
  // The external rule can only add a deny; otherwise the tool's own permission decides.
  if (outside &&
      agent::EvaluatePermission("external_directory", pattern, rules).Action == "deny") {
    return "deny";
  }
  return agent::EvaluatePermission(permission, pattern, rules).Action;
}

std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const Json& input) {
  return checkPermissionRules(rules, toolName, input, config::GetProjectDir());
}

const std::map<std::string, pricing, std::less<>>& providerPrices() {
  // Allocated once and never destroyed, so the returned reference stays valid even during static
  // destruction.
  static const auto* prices = new std::map<std::string, pricing, std::less<>>{
      {"anthropic", {3, 15}}, {"openai", {2, 8}},     {"google", {0.15, 0.60}},
      {"copilot", {0, 0}},    {"groq", {0.59, 0.79}}, {"openrouter", {3, 15}},
      {"deepseek", {0.14, 0.28}}, {"mistral", {2, 6}}, {"xai", {2, 10}},
  };
  return *prices;
}

double calculateCost(int64_t inputTokens, int64_t outputTokens, std::string_view provider) {
  pricing p{3, 15};
  const auto& prices = providerPrices();
  if (auto it = prices.find(provider); it != prices.end()) p = it->second;
  // For example, 2,000,000 input and 500,000 output tokens on "openai" cost 2×2 + 0.5×8 = 8
  // dollars.
  return static_cast<double>(inputTokens) / 1000000 * p.input +
         static_cast<double>(outputTokens) / 1000000 * p.output;
}

}  // namespace nimbo::session
