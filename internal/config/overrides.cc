#include "internal/config/overrides.h"

namespace nimbo::config {

void ApplyOverrides(const Overrides& o, Config& cfg) {
  if (!o.provider.empty()) cfg.provider = o.provider;
  if (!o.model.empty()) {
    if (auto slash = o.model.find('/'); slash != std::string::npos) {
      cfg.provider = o.model.substr(0, slash);
      cfg.model = o.model.substr(slash + 1);
    } else {
      cfg.model = o.model;
    }
  }
  if (!o.agent.empty()) cfg.default_agent = o.agent;
  if (o.verbose) cfg.verbose = true;
}

}  // namespace nimbo::config
