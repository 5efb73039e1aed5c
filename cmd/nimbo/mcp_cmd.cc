#include "cmd/nimbo/mcp_cmd.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/config_cmd.h"
#include "cmd/nimbo/mask.h"
#include "internal/config/config.h"
#include "internal/config/jsonc.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace nimbo::cli {

namespace {

using MCPTable = std::map<std::string, config::MCPConfig>;

constexpr size_t kTargetLimit = 38;

// The limit's length in all, "..." included, cut on a character boundary.
std::string Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(platform::CutUTF8(s, limit - 3)) + "...";
}

// The "mcp" table as the user's settings file itself writes it, read raw
// (no {env:...} or {file:...} substitution), so rewriting it adds nothing
// that came from elsewhere.
Result<MCPTable> UserMCPTable(const std::string& path) {
  auto raw = platform::ReadFile(path);
  if (!raw) {
    if (raw.error().Is(ErrorCode::kNotFound)) return MCPTable{};
    return Fail(raw.error());
  }
  const std::string what = fmt::format("cannot update settings file {}", path);
  auto parsed = platform::ParseJSON(config::stripJSONC(*raw));
  if (!parsed) return FailWrap(what, parsed.error());
  if (!parsed->is_object()) return Failf("{}: not a JSON object", what);
  const platform::Json* mcp = platform::FindKey(*parsed, "mcp");
  if (mcp == nullptr) return MCPTable{};
  auto decoded = config::DecodeConfig(platform::Json{{"mcp", *mcp}});
  if (!decoded) return FailWrap(what, decoded.error());
  return std::move(decoded->mcp);
}

void EraseFold(MCPTable& table, std::string_view name) {
  std::erase_if(table, [&](const auto& entry) { return platform::EqualFold(entry.first, name); });
}

Status SaveUserMCPTable(config::Config cfg, MCPTable table) {
  cfg.mcp = std::move(table);
  return cfg.SaveConfig(UserSettingsPath(), {"mcp"});
}

}  // namespace

Status MCPList(std::ostream& out, std::ostream& err) {
  auto cfg = loadSettings(err);
  if (!cfg) return Fail(cfg.error());
  if (cfg->mcp.empty()) {
    out << "No MCP servers configured.\n\nAdd one with: nimbo mcp add\n";
    return {};
  }
  out << fmt::format("{:<20} {:<10} {:<40} {:<8}\n", "Name", "Type", "Target", "Enabled");
  out << std::string(80, '-') << '\n';
  for (const auto& [name, entry] : cfg->mcp) {
    // Keys passed on a command line or in an address are shown masked, as
    // `debug config` shows them.
    std::string target = entry.type == "local"
                             ? platform::JoinStrings(MaskCommandWords(entry.command), " ")
                             : MaskURLs(entry.url);
    const bool enabled = !entry.enabled.has_value() || *entry.enabled;
    out << fmt::format("{:<20} {:<10} {:<40} {:<8}\n", name, entry.type, Cut(target, kTargetLimit),
                       enabled ? "yes" : "no");
  }
  return {};
}

Status MCPAdd(const MCPAddOptions& opts, std::ostream& out) {
  if (opts.name.empty()) return Fail("--name is required");
  config::MCPConfig entry{.type = opts.type};
  if (opts.type == "local") {
    if (opts.command.empty()) return Fail("--command is required for local MCP servers");
    entry.command = platform::Fields(opts.command);
    if (entry.command.empty()) return Fail("--command is required for local MCP servers");
  } else {
    if (opts.url.empty()) return Fail("--url is required for remote MCP servers");
    entry.url = opts.url;
  }

  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto table = UserMCPTable(UserSettingsPath());
  if (!table) return Fail(table.error());
  EraseFold(*table, opts.name);
  (*table)[opts.name] = std::move(entry);
  if (auto st = SaveUserMCPTable(std::move(*cfg), std::move(*table)); !st) return st;

  out << fmt::format("MCP server '{}' added ({})\n", opts.name, opts.type);
  return {};
}

Status MCPRemove(const std::string& name, std::ostream& out) {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  const bool known = std::any_of(cfg->mcp.begin(), cfg->mcp.end(), [&](const auto& entry) {
    return platform::EqualFold(entry.first, name);
  });
  if (!known) return Failf("MCP server '{}' not found", name);

  auto table = UserMCPTable(UserSettingsPath());
  if (!table) return Fail(table.error());
  EraseFold(*table, name);
  if (auto st = SaveUserMCPTable(std::move(*cfg), std::move(*table)); !st) return st;

  out << fmt::format("MCP server '{}' removed\n", name);
  return {};
}

}  // namespace nimbo::cli
