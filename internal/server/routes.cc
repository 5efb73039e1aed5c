// The routes over settings, listings and the project.
#include "internal/server/server.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/config/auth.h"
#include "internal/config/models.h"
#include "internal/server/exchange.h"

namespace nimbo::server {

using platform::Json;
using platform::OrderedJson;

void Server::handleHealth(ResponseWriter& w, const Request&) {
  // A fixed body that reads no settings.
  writeJSON(w, Json{{"status", "ok"}, {"version", "2.0"}});
}

void Server::handleInfo(ResponseWriter& w, const Request&) {
  // All the fields come from a single Read call.
  Json info = config_.Read([](const config::Config& c) {
    // Reports the provider's default model from GetDefaultModel, not the `model` field itself.
    return Json{{"agent", c.default_agent},
                {"model", c.GetDefaultModel(c.provider)},
                {"name", "nimbo"},
                {"provider", c.provider},
                {"version", "2.0.0"}};
  });
  writeJSON(w, info);
}

void Server::handleListProviders(ResponseWriter& w, const Request&) {
  // A copy, so that a slow `gh` lookup does not hold the settings lock.
  const config::Config cfg = config_.Copy();
  Json list = Json::array();
  for (const std::string& name : config::ListAvailableProviders(cfg)) list.push_back(name);
  writeJSON(w, list);
}

void Server::handleListModels(ResponseWriter& w, const Request&) {
  // OrderedJson keeps the entries in the order DefaultModels yields them.
  OrderedJson table = OrderedJson::object();
  for (const auto& [name, info] : config::DefaultModels()) table[name] = config::ToJSON(info);
  writeJSON(w, table);
}

void Server::handleListAgents(ResponseWriter& w, const Request&) {
  Json list = Json::array();
  for (const auto& [name, a] : agent::BuiltinAgents()) {
    // An agent with no tool list reports null rather than an empty array.
    Json tools = a.Tools.empty() ? Json(nullptr) : Json(a.Tools);
    list.push_back(Json{{"description", a.Description},
                        {"mode", a.Mode},
                        {"name", a.Name},
                        {"steps", a.Steps > 0 ? a.Steps : 0},
                        {"tools", std::move(tools)}});
  }
  writeJSON(w, list);
}

void Server::handleListTools(ResponseWriter& w, const Request&) {
  Json list = Json::array();
  // Each entry comes from a definition in the tool registry, whatever the key it is stored under.
  for (const auto& [name, def] : registry_.GetAll()) {
    list.push_back(Json{{"description", def->Description}, {"name", def->Name}});
  }
  writeJSON(w, list);
}

void Server::handleGetConfig(ResponseWriter& w, const Request&) {
  Json out = config_.Read([](const config::Config& c) {
    return Json{{"auto_title", c.auto_title},       {"compaction", c.compaction},
                {"default_agent", c.default_agent}, {"model", c.GetDefaultModel(c.provider)},
                {"provider", c.provider},           {"snapshot", c.snapshot},
                {"streaming", c.streaming},         {"theme", c.theme}};
  });
  writeJSON(w, out);
}

void Server::handleUpdateConfig(ResponseWriter& w, const Request& r) {
  Result<Json> body = parseBody(r.body);
  // A JSON null body is accepted and changes nothing, yet it still gets the "updated" reply.
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  const Json updates = std::move(*body);
  if (updates.is_object()) {
    config_.Update([&](config::Config& c) {
      // Only these four string fields can change. For example, {"theme":"dark","provider":3} sets
      // theme and skips provider because 3 is not a string; unknown keys are ignored.
      const std::pair<const char*, std::string config::Config::*> fields[] = {
          {"provider", &config::Config::provider},
          {"model", &config::Config::model},
          {"default_agent", &config::Config::default_agent},
          {"theme", &config::Config::theme},
      };
      for (const auto& [key, field] : fields) {
        auto it = updates.find(key);
        if (it != updates.end() && it->is_string()) c.*field = it->get<std::string>();
      }
    });
  }
  // The reply is the same whether or not any field changed.
  writeJSON(w, Json{{"status", "updated"}});
}

void Server::handleProjectInfo(ResponseWriter& w, const Request&) {
  // The directory comes from GetProjectDir on each request.
  writeJSON(w, Json{{"directory", config::GetProjectDir()}});
}

}  // namespace nimbo::server
