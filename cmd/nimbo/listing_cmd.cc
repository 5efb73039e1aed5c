#include "cmd/nimbo/listing_cmd.h"

#include <fmt/core.h>

#include <algorithm>

#include "cmd/nimbo/commands.h"
#include "internal/config/config.h"
#include "internal/platform/ansi.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::cli {

std::string PadRight(std::string_view text, size_t width) {
  // By the cells the terminal draws, so wide and emoji text lines up.
  std::string out(text);
  const size_t n = static_cast<size_t>(platform::AnsiWidth(text));
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (limit < 3) return std::string(limit, '.');
  return std::string(platform::CutUTF8(text, limit - 3)) + "...";
}

std::string formatContextSize(int64_t count) {
  if (count >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1000000.0);
  return fmt::format("{}K", count / 1000);
}

void PrintModels(const std::map<std::string, config::ModelInfo>& models,
                 const std::optional<std::string>& provider, std::ostream& out) {
  out << PadRight("Provider", 22) << ' ' << PadRight("Model", 40) << ' ' << PadRight("Context", 10)
      << ' ' << PadRight("Output", 10) << ' ' << PadRight("Tools", 6) << '\n'
      << std::string(95, '-') << '\n';
  for (const auto& [name, info] : models) {
    if (provider && *provider != name) continue;
    out << PadRight(name, 22) << ' ' << PadRight(info.id, 40) << ' '
        << PadRight(formatContextSize(info.context_window), 10) << ' '
        << PadRight(formatContextSize(info.max_output), 10) << ' '
        << PadRight(info.supports_tools ? "yes" : "no", 6) << '\n';
  }
}

Status ListModels(const std::optional<std::string>& provider, std::ostream& out) {
  PrintModels(config::DefaultModels(), provider, out);
  return Ok();
}

void PrintTools(const tool::ToolTable& tools, std::ostream& out) {
  out << PadRight("Name", 18) << ' ' << "Description" << '\n' << std::string(70, '-') << '\n';
  for (const auto& [name, def] : tools) {
    out << PadRight(name, 18) << ' ' << CutText(def ? def->Description : "", 50) << '\n';
  }
}

Status ListTools(std::ostream& out) {
  PrintTools(tool::GetRegistry().GetAll(), out);
  return Ok();
}

void PrintAgents(const std::vector<agent::Agent>& agents, std::ostream& out) {
  out << PadRight("Name", 14) << ' ' << PadRight("Mode", 10) << ' ' << PadRight("Steps", 6) << ' '
      << PadRight("Hidden", 8) << ' ' << "Description" << '\n'
      << std::string(80, '-') << '\n';
  for (const agent::Agent& a : agents) {
    out << PadRight(a.Name, 14) << ' ' << PadRight(a.Mode, 10) << ' '
        << PadRight(std::to_string(a.Steps), 6) << ' ' << PadRight(a.Hidden ? "yes" : "", 8) << ' '
        << a.Description << '\n';
  }
}

Status AgentList(std::ostream& out, std::ostream& err) {
  // What the settings' agents could not read (a refused prompt file) is
  // said here too, where the user looks for them.
  Result<config::Config> cfg = loadSettings(err);
  PrintAgents(agent::ListAgents(cfg ? &*cfg : nullptr), out);
  return Ok();
}

bool ValidAgentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

Status AgentCreate(const AgentCreateOptions& opts, std::ostream& out) {
  if (opts.name.empty()) return Fail("--name is required");
  // The name becomes a file name; a "/" or ".." would place the file
  // anywhere the user can write.
  if (!ValidAgentName(opts.name)) {
    return Failf("invalid agent name '{}': use letters, digits, '-', '_' and '.'", opts.name);
  }
  const std::string dir = platform::path::Join({".nimbo", "agents"});
  if (auto st = platform::MkdirAll(dir, 0755); !st) {
    return FailWrap("failed to create directory", st.error());
  }
  const std::string mode = opts.mode.empty() ? "subagent" : opts.mode;
  const std::string text =
      fmt::format("---\ndescription: {}\nmode: {}\n---\n\nYou are a {} agent. {}\n",
                  opts.description, mode, opts.name, opts.description);
  const std::string file = platform::path::Join({dir, opts.name + ".md"});
  if (auto st = platform::WriteFileAtomic(file, text, 0644); !st) {
    return FailWrap("failed to write agent file", st.error());
  }
  out << fmt::format("Agent '{}' created at {}\n", opts.name, file);
  return Ok();
}

}  // namespace nimbo::cli
