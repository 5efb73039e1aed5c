// The settings every command starts from: config::Load with its warnings
// said, and the persistent options laid over them (commands.h).
#include <ostream>
#include <string>

#include "cmd/nimbo/commands.h"
#include "internal/config/overrides.h"
#include "internal/engine/context.h"

namespace nimbo::cli {

void printSettingsWarnings(const config::Config& cfg, std::ostream& err) {
  for (const std::string& w : cfg.warnings) err << "Warning: " << w << '\n';
  err.flush();
}

Result<config::Config> loadSettings(std::ostream& err, config::BrokenUserLayer broken) {
  Result<config::Config> loaded = config::Load(broken);
  if (!loaded) return loaded;
  engine::AddContextWarnings(*loaded, config::GetProjectDir());
  printSettingsWarnings(*loaded, err);
  return loaded;
}

void applyFlags(const Invocation& inv, config::Config& cfg) {
  const GlobalFlags& f = inv.flags;
  config::ApplyOverrides(
      {.provider = f.provider, .model = f.model, .agent = f.agent, .verbose = f.verbose}, cfg);
}

}  // namespace nimbo::cli
