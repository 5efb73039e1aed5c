#include "internal/config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "internal/config/load.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::config {

namespace {

template <typename R>
struct TextField {
  const char* key;
  std::string R::*member;
};

constexpr TextField<Keybinds> kKeybindFields[] = {
    {"leader", &Keybinds::leader},
    {"app_exit", &Keybinds::app_exit},
    {"editor_open", &Keybinds::editor_open},
    {"theme_list", &Keybinds::theme_list},
    {"sidebar_toggle", &Keybinds::sidebar_toggle},
    {"status_view", &Keybinds::status_view},
    {"session_export", &Keybinds::session_export},
    {"session_new", &Keybinds::session_new},
    {"session_list", &Keybinds::session_list},
    {"session_timeline", &Keybinds::session_timeline},
    {"session_fork", &Keybinds::session_fork},
    {"session_rename", &Keybinds::session_rename},
    {"session_delete", &Keybinds::session_delete},
    {"session_interrupt", &Keybinds::session_interrupt},
    {"session_compact", &Keybinds::session_compact},
    {"session_share", &Keybinds::session_share},
    {"model_list", &Keybinds::model_list},
    {"model_provider_list", &Keybinds::model_provider_list},
    {"model_favorite_toggle", &Keybinds::model_favorite_toggle},
    {"model_cycle_recent", &Keybinds::model_cycle_recent},
    {"model_cycle_recent_reverse", &Keybinds::model_cycle_recent_reverse},
    {"command_list", &Keybinds::command_list},
    {"agent_list", &Keybinds::agent_list},
    {"agent_cycle", &Keybinds::agent_cycle},
    {"agent_cycle_reverse", &Keybinds::agent_cycle_reverse},
    {"variant_cycle", &Keybinds::variant_cycle},
    {"input_clear", &Keybinds::input_clear},
    {"input_paste", &Keybinds::input_paste},
    {"input_submit", &Keybinds::input_submit},
    {"input_newline", &Keybinds::input_newline},
    {"messages_page_up", &Keybinds::messages_page_up},
    {"messages_page_down", &Keybinds::messages_page_down},
    {"messages_first", &Keybinds::messages_first},
    {"messages_last", &Keybinds::messages_last},
    {"messages_copy", &Keybinds::messages_copy},
    {"messages_undo", &Keybinds::messages_undo},
    {"messages_redo", &Keybinds::messages_redo},
    {"messages_toggle_conceal", &Keybinds::messages_toggle_conceal},
    {"tool_details", &Keybinds::tool_details},
    {"history_previous", &Keybinds::history_previous},
    {"history_next", &Keybinds::history_next},
    {"terminal_suspend", &Keybinds::terminal_suspend},
};
static_assert(std::size(kKeybindFields) == 42);

// PermissionConfig's text fields after `bash`, `edit` and `write`.
constexpr TextField<PermissionConfig> kPermissionTextFields[] = {
    {"read", &PermissionConfig::read},
    {"glob", &PermissionConfig::glob},
    {"grep", &PermissionConfig::grep},
    {"list", &PermissionConfig::list},
    {"task", &PermissionConfig::task},
    {"webfetch", &PermissionConfig::webfetch},
    {"websearch", &PermissionConfig::websearch},
    {"codesearch", &PermissionConfig::codesearch},
    {"lsp", &PermissionConfig::lsp},
    {"question", &PermissionConfig::question},
    {"skill", &PermissionConfig::skill},
    {"todowrite", &PermissionConfig::todowrite},
    {"todoread", &PermissionConfig::todoread},
    {"doom_loop", &PermissionConfig::doom_loop},
    {"external_directory", &PermissionConfig::external_directory},
};

// ---- encoding -------------------------------------------------------------

void PutStr(OrderedJson& o, const char* key, const std::string& v, bool always = false) {
  if (always || !v.empty()) o[key] = v;
}
void PutInt(OrderedJson& o, const char* key, int v, bool always = false) {
  if (always || v != 0) o[key] = v;
}
void PutReal(OrderedJson& o, const char* key, double v, bool always = false) {
  if (always || v != 0) o[key] = v;
}
void PutBool(OrderedJson& o, const char* key, bool v, bool always = false) {
  if (always || v) o[key] = v;
}
void PutOptBool(OrderedJson& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}
void PutList(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
void PutStrMap(OrderedJson& o, const char* key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  OrderedJson obj = OrderedJson::object();
  for (const auto& [k, v] : m) obj[k] = v;
  o[key] = std::move(obj);
}
void PutAnyMap(OrderedJson& o, const char* key, const std::map<std::string, Json>& m) {
  if (m.empty()) return;
  OrderedJson obj = OrderedJson::object();
  for (const auto& [k, v] : m) obj[k] = OrderedJson(v);
  o[key] = std::move(obj);
}
template <typename T>
void PutRecordMap(OrderedJson& o, const char* key, const std::map<std::string, T>& m) {
  if (m.empty()) return;
  OrderedJson obj = OrderedJson::object();
  for (const auto& [k, v] : m) obj[k] = ToJSON(v);
  o[key] = std::move(obj);
}
template <typename T>
void PutOptRecord(OrderedJson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = ToJSON(*v);
}

// ---- loose decoding -------------------------------------------------------

std::string SubPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

Error KeyError(const std::string& path, std::string_view what) {
  return Errorf("key \"{}\": {}", path.empty() ? std::string("(root)") : path, what);
}

Error KindError(const std::string& path, std::string_view want, const Json& got) {
  return KeyError(path, fmt::format("expected {}, got {}", want, platform::JsonKind(got)));
}

Error ConvertError(const std::string& path, std::string_view text, std::string_view want) {
  return KeyError(path, fmt::format("cannot convert \"{}\" to {}", text, want));
}

Status Decode(const Json& v, const std::string& path, std::string& out);
Status Decode(const Json& v, const std::string& path, bool& out);
Status Decode(const Json& v, const std::string& path, int& out);
Status Decode(const Json& v, const std::string& path, double& out);
Status Decode(const Json& v, const std::string& path, std::vector<std::string>& out);
Status Decode(const Json& v, const std::string& path, Json& out);
Status Decode(const Json& v, const std::string& path, AgentConfig& out);
Status Decode(const Json& v, const std::string& path, ProviderOptions& out);
Status Decode(const Json& v, const std::string& path, ProviderOverride& out);
Status Decode(const Json& v, const std::string& path, PermissionConfig& out);
Status Decode(const Json& v, const std::string& path, ServerConfig& out);
Status Decode(const Json& v, const std::string& path, MCPConfig& out);
Status Decode(const Json& v, const std::string& path, Keybinds& out);
Status Decode(const Json& v, const std::string& path, SkillsConfig& out);
Status Decode(const Json& v, const std::string& path, CommandConfig& out);
Status Decode(const Json& v, const std::string& path, ScrollAccelerationConfig& out);
Status Decode(const Json& v, const std::string& path, TUIConfig& out);
Status Decode(const Json& v, const std::string& path, WatcherConfig& out);
Status Decode(const Json& v, const std::string& path, CompactionConfig& out);
Status Decode(const Json& v, const std::string& path, FormatterConfig& out);
Status Decode(const Json& v, const std::string& path, LSPConfig& out);
Status Decode(const Json& v, const std::string& path, ExperimentalConfig& out);

template <typename T>
Status Decode(const Json& v, const std::string& path, std::optional<T>& out) {
  T value = out.value_or(T{});
  if (auto st = Decode(v, path, value); !st) return st;
  out = std::move(value);
  return Ok();
}

template <typename T>
Status Decode(const Json& v, const std::string& path, std::map<std::string, T>& out) {
  if (!v.is_object()) return Fail(KindError(path, "an object", v));
  for (const auto& [k, e] : v.items()) {
    T value{};
    if (!e.is_null()) {
      if (auto st = Decode(e, SubPath(path, k), value); !st) return st;
    }
    out[k] = std::move(value);
  }
  return Ok();
}

// Decodes the members of one record; the first failure sticks.
class Fields {
 public:
  Fields(const Json& v, const std::string& path) : obj_(v), path_(path) {
    if (!v.is_object()) st_ = Fail(KindError(path, "a record", v));
  }

  template <typename T>
  Fields& operator()(std::string_view key, T& out) {
    if (!st_) return *this;
    const Json* e = platform::FindKey(obj_, key);
    if (e == nullptr || e->is_null()) return *this;
    st_ = Decode(*e, SubPath(path_, key), out);
    return *this;
  }

  Status status() const { return st_; }

 private:
  const Json& obj_;
  const std::string& path_;
  Status st_;
};

std::string FormatNumber(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  std::string s;
  platform::AppendFloat(s, v.get<double>());
  return s;
}

std::optional<double> ParseReal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

Status Decode(const Json& v, const std::string& path, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? "true" : "false";
  } else if (v.is_number()) {
    out = FormatNumber(v);
  } else {
    return Fail(KindError(path, "text", v));
  }
  return Ok();
}

Status Decode(const Json& v, const std::string& path, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
      out = true;
    } else if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
      out = false;
    } else {
      return Fail(ConvertError(path, s, "true or false"));
    }
  } else {
    return Fail(KindError(path, "true or false", v));
  }
  return Ok();
}

Status Decode(const Json& v, const std::string& path, int& out) {
  constexpr double kMin = std::numeric_limits<int>::min();
  constexpr double kMax = std::numeric_limits<int>::max();
  double d = 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(kMax))
        return Fail(KeyError(path, v.dump() + " is out of range"));
      out = static_cast<int>(u);
      return Ok();
    }
    int64_t i = v.get<int64_t>();
    if (i < kMin || i > kMax) return Fail(KeyError(path, v.dump() + " is out of range"));
    out = static_cast<int>(i);
    return Ok();
  } else if (v.is_number_float()) {
    d = v.get<double>();
    if (!std::isfinite(d)) return Fail(KeyError(path, "number is not finite"));
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return Ok();
  } else if (v.is_string()) {
    std::string_view s = platform::TrimSpace(v.get_ref<const std::string&>());
    if (s.empty()) {
      out = 0;
      return Ok();
    }
    auto r = ParseReal(s);
    if (!r) return Fail(ConvertError(path, v.get_ref<const std::string&>(), "a whole number"));
    d = *r;
  } else {
    return Fail(KindError(path, "a whole number", v));
  }
  d = std::trunc(d);
  if (d < kMin || d > kMax) return Fail(KeyError(path, FormatNumber(Json(d)) + " is out of range"));
  out = static_cast<int>(d);
  return Ok();
}

Status Decode(const Json& v, const std::string& path, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
  } else if (v.is_string()) {
    std::string_view s = platform::TrimSpace(v.get_ref<const std::string&>());
    if (s.empty()) {
      out = 0;
      return Ok();
    }
    auto r = ParseReal(s);
    if (!r) return Fail(ConvertError(path, v.get_ref<const std::string&>(), "a number"));
    out = *r;
  } else {
    return Fail(KindError(path, "a number", v));
  }
  return Ok();
}

Status Decode(const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    out = s.empty() ? std::vector<std::string>{} : platform::Split(s, ",");
    return Ok();
  }
  if (!v.is_array()) return Fail(KindError(path, "a list", v));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string item;
    if (!v[i].is_null()) {
      if (auto st = Decode(v[i], fmt::format("{}[{}]", path, i), item); !st) return st;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

Status Decode(const Json& v, const std::string&, Json& out) {
  out = v;
  return Ok();
}

Status Decode(const Json& v, const std::string& path, AgentConfig& out) {
  return Fields(v, path)("model", out.model)("variant", out.variant)("prompt", out.prompt)(
             "description", out.description)("mode", out.mode)("steps", out.steps)(
             "temperature", out.temperature)("top_p", out.top_p)("permission", out.permission)(
             "tools", out.tools)("disable", out.disable)("hidden", out.hidden)("color", out.color)(
             "options", out.options)
      .status();
}

Status Decode(const Json& v, const std::string& path, ProviderOptions& out) {
  return Fields(v, path)("api_key", out.api_key)("base_url", out.base_url)(
             "enterprise_url", out.enterprise_url)("timeout", out.timeout)
      .status();
}

Status Decode(const Json& v, const std::string& path, ProviderOverride& out) {
  return Fields(v, path)("base_url", out.base_url)("api_key", out.api_key)("name", out.name)(
             "models", out.models)("whitelist", out.whitelist)("blacklist", out.blacklist)(
             "options", out.options)
      .status();
}

Status Decode(const Json& v, const std::string& path, PermissionConfig& out) {
  Fields f(v, path);
  f("bash", out.bash)("edit", out.edit)("write", out.write);
  for (const auto& field : kPermissionTextFields) f(field.key, out.*field.member);
  return f.status();
}

Status Decode(const Json& v, const std::string& path, ServerConfig& out) {
  return Fields(v, path)("port", out.port)("hostname", out.hostname)("enabled", out.enabled)(
             "mdns", out.mdns)("mdns_domain", out.mdns_domain)("cors", out.cors)
      .status();
}

Status Decode(const Json& v, const std::string& path, MCPConfig& out) {
  return Fields(v, path)("type", out.type)("command", out.command)("url", out.url)("env", out.env)(
             "headers", out.headers)("enabled", out.enabled)("timeout", out.timeout)
      .status();
}

Status Decode(const Json& v, const std::string& path, Keybinds& out) {
  Fields f(v, path);
  for (const auto& field : kKeybindFields) f(field.key, out.*field.member);
  return f.status();
}

Status Decode(const Json& v, const std::string& path, SkillsConfig& out) {
  return Fields(v, path)("paths", out.paths)("urls", out.urls).status();
}

Status Decode(const Json& v, const std::string& path, CommandConfig& out) {
  return Fields(v, path)("template", out.template_)("description", out.description)(
             "agent", out.agent)("model", out.model)("subtask", out.subtask)
      .status();
}

Status Decode(const Json& v, const std::string& path, ScrollAccelerationConfig& out) {
  return Fields(v, path)("enabled", out.enabled).status();
}

Status Decode(const Json& v, const std::string& path, TUIConfig& out) {
  return Fields(v, path)("scroll_speed", out.scroll_speed)(
             "scroll_acceleration", out.scroll_acceleration)("diff_style", out.diff_style)
      .status();
}

Status Decode(const Json& v, const std::string& path, WatcherConfig& out) {
  return Fields(v, path)("ignore", out.ignore).status();
}

Status Decode(const Json& v, const std::string& path, CompactionConfig& out) {
  return Fields(v, path)("auto", out.auto_)("prune", out.prune).status();
}

Status Decode(const Json& v, const std::string& path, FormatterConfig& out) {
  return Fields(v, path)("disabled", out.disabled)("command", out.command)("env", out.env)(
             "extensions", out.extensions)
      .status();
}

Status Decode(const Json& v, const std::string& path, LSPConfig& out) {
  return Fields(v, path)("disabled", out.disabled)("command", out.command)(
             "extensions", out.extensions)("env", out.env)("initialization", out.initialization)
      .status();
}

Status Decode(const Json& v, const std::string& path, ExperimentalConfig& out) {
  return Fields(v, path)("disable_paste_summary", out.disable_paste_summary)(
             "batch_tool", out.batch_tool)("open_telemetry", out.open_telemetry)("primary_tools",
                                                                                 out.primary_tools)(
             "continue_loop_on_deny", out.continue_loop_on_deny)("mcp_timeout", out.mcp_timeout)
      .status();
}

}  // namespace

// ---- JSON form --------------------------------------------------------------

OrderedJson ToJSON(const AgentConfig& a) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "model", a.model);
  PutStr(o, "variant", a.variant);
  PutStr(o, "prompt", a.prompt);
  PutStr(o, "description", a.description);
  PutStr(o, "mode", a.mode);
  PutInt(o, "steps", a.steps);
  PutReal(o, "temperature", a.temperature);
  PutReal(o, "top_p", a.top_p);
  PutStrMap(o, "permission", a.permission);
  PutList(o, "tools", a.tools);
  PutBool(o, "disable", a.disable);
  PutBool(o, "hidden", a.hidden);
  PutStr(o, "color", a.color);
  PutAnyMap(o, "options", a.options);
  return o;
}

OrderedJson ToJSON(const ProviderOptions& p) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "api_key", p.api_key);
  PutStr(o, "base_url", p.base_url);
  PutStr(o, "enterprise_url", p.enterprise_url);
  PutInt(o, "timeout", p.timeout);
  return o;
}

OrderedJson ToJSON(const ProviderOverride& p) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "base_url", p.base_url);
  PutStr(o, "api_key", p.api_key);
  PutStr(o, "name", p.name);
  PutStrMap(o, "models", p.models);
  PutList(o, "whitelist", p.whitelist);
  PutList(o, "blacklist", p.blacklist);
  PutOptRecord(o, "options", p.options);
  return o;
}

OrderedJson ToJSON(const PermissionConfig& p) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "bash", p.bash);
  PutStrMap(o, "edit", p.edit);
  PutStrMap(o, "write", p.write);
  for (const auto& field : kPermissionTextFields) PutStr(o, field.key, p.*field.member);
  return o;
}

OrderedJson ToJSON(const ServerConfig& s) {
  OrderedJson o = OrderedJson::object();
  PutInt(o, "port", s.port);
  PutStr(o, "hostname", s.hostname);
  PutBool(o, "enabled", s.enabled);
  PutBool(o, "mdns", s.mdns);
  PutStr(o, "mdns_domain", s.mdns_domain);
  PutList(o, "cors", s.cors);
  return o;
}

OrderedJson ToJSON(const MCPConfig& m) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "type", m.type, true);
  PutList(o, "command", m.command);
  PutStr(o, "url", m.url);
  PutStrMap(o, "env", m.env);
  PutStrMap(o, "headers", m.headers);
  PutOptBool(o, "enabled", m.enabled);
  PutInt(o, "timeout", m.timeout);
  return o;
}

OrderedJson ToJSON(const Keybinds& k) {
  OrderedJson o = OrderedJson::object();
  for (const auto& field : kKeybindFields) PutStr(o, field.key, k.*field.member);
  return o;
}

OrderedJson ToJSON(const SkillsConfig& s) {
  OrderedJson o = OrderedJson::object();
  PutList(o, "paths", s.paths);
  PutList(o, "urls", s.urls);
  return o;
}

OrderedJson ToJSON(const CommandConfig& c) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "template", c.template_, true);
  PutStr(o, "description", c.description);
  PutStr(o, "agent", c.agent);
  PutStr(o, "model", c.model);
  PutBool(o, "subtask", c.subtask);
  return o;
}

OrderedJson ToJSON(const ScrollAccelerationConfig& s) {
  OrderedJson o = OrderedJson::object();
  PutBool(o, "enabled", s.enabled, true);
  return o;
}

OrderedJson ToJSON(const TUIConfig& t) {
  OrderedJson o = OrderedJson::object();
  PutReal(o, "scroll_speed", t.scroll_speed);
  PutOptRecord(o, "scroll_acceleration", t.scroll_acceleration);
  PutStr(o, "diff_style", t.diff_style);
  return o;
}

OrderedJson ToJSON(const WatcherConfig& w) {
  OrderedJson o = OrderedJson::object();
  PutList(o, "ignore", w.ignore);
  return o;
}

OrderedJson ToJSON(const CompactionConfig& c) {
  OrderedJson o = OrderedJson::object();
  PutOptBool(o, "auto", c.auto_);
  PutOptBool(o, "prune", c.prune);
  return o;
}

OrderedJson ToJSON(const FormatterConfig& f) {
  OrderedJson o = OrderedJson::object();
  PutBool(o, "disabled", f.disabled);
  PutList(o, "command", f.command);
  PutStrMap(o, "env", f.env);
  PutList(o, "extensions", f.extensions);
  return o;
}

OrderedJson ToJSON(const LSPConfig& l) {
  OrderedJson o = OrderedJson::object();
  PutBool(o, "disabled", l.disabled);
  PutList(o, "command", l.command);
  PutList(o, "extensions", l.extensions);
  PutStrMap(o, "env", l.env);
  PutAnyMap(o, "initialization", l.initialization);
  return o;
}

OrderedJson ToJSON(const ExperimentalConfig& e) {
  OrderedJson o = OrderedJson::object();
  PutBool(o, "disable_paste_summary", e.disable_paste_summary);
  PutBool(o, "batch_tool", e.batch_tool);
  PutBool(o, "open_telemetry", e.open_telemetry);
  PutList(o, "primary_tools", e.primary_tools);
  PutBool(o, "continue_loop_on_deny", e.continue_loop_on_deny);
  PutInt(o, "mcp_timeout", e.mcp_timeout);
  return o;
}

OrderedJson ToJSON(const Config& c) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "provider", c.provider, true);
  PutStr(o, "model", c.model, true);
  PutStr(o, "small_model", c.small_model);
  PutInt(o, "max_tokens", c.max_tokens, true);
  PutReal(o, "temperature", c.temperature, true);
  PutStr(o, "anthropic_api_key", c.anthropic_api_key);
  PutStr(o, "openai_api_key", c.openai_api_key);
  PutStr(o, "github_token", c.github_token);
  PutStr(o, "google_api_key", c.google_api_key);
  PutStr(o, "groq_api_key", c.groq_api_key);
  PutStr(o, "openrouter_api_key", c.openrouter_api_key);
  PutStr(o, "default_agent", c.default_agent);
  PutRecordMap(o, "agent", c.agent);
  PutRecordMap(o, "provider_config", c.provider_config);
  o["permission"] = ToJSON(c.permission);
  PutBool(o, "streaming", c.streaming, true);
  PutBool(o, "verbose", c.verbose, true);
  PutBool(o, "auto_title", c.auto_title, true);
  PutBool(o, "snapshot", c.snapshot, true);
  PutBool(o, "compaction", c.compaction, true);
  o["server"] = ToJSON(c.server);
  PutStr(o, "theme", c.theme);
  PutStr(o, "username", c.username);
  PutStr(o, "session_dir", c.session_dir);
  PutList(o, "instructions", c.instructions);
  PutRecordMap(o, "mcp", c.mcp);
  PutOptRecord(o, "keybinds", c.keybinds);
  PutOptRecord(o, "skills", c.skills);
  PutRecordMap(o, "command", c.command);
  PutOptRecord(o, "tui", c.tui);
  PutList(o, "disabled_providers", c.disabled_providers);
  PutList(o, "enabled_providers", c.enabled_providers);
  PutOptRecord(o, "watcher", c.watcher);
  PutStr(o, "share", c.share);
  PutOptRecord(o, "compaction_config", c.compaction_config);
  PutRecordMap(o, "formatter", c.formatter);
  PutRecordMap(o, "lsp", c.lsp);
  PutStr(o, "log_level", c.log_level);
  PutOptRecord(o, "experimental", c.experimental);
  PutStr(o, "layout", c.layout);
  return o;
}

const std::vector<std::string>& SettingsKeys() {
  static const std::vector<std::string> keys = {
      "provider",
      "model",
      "small_model",
      "max_tokens",
      "temperature",
      "anthropic_api_key",
      "openai_api_key",
      "github_token",
      "google_api_key",
      "groq_api_key",
      "openrouter_api_key",
      "default_agent",
      "agent",
      "provider_config",
      "permission",
      "streaming",
      "verbose",
      "auto_title",
      "snapshot",
      "compaction",
      "server",
      "theme",
      "username",
      "session_dir",
      "instructions",
      "mcp",
      "keybinds",
      "skills",
      "command",
      "tui",
      "disabled_providers",
      "enabled_providers",
      "watcher",
      "share",
      "compaction_config",
      "formatter",
      "lsp",
      "log_level",
      "experimental",
      "layout",
  };
  return keys;
}

Result<Config> DecodeConfig(const Json& obj) {
  Config c;
  const std::string root;
  Fields f(obj, root);
  f("provider", c.provider)("model", c.model)("small_model", c.small_model)(
      "max_tokens", c.max_tokens)("temperature", c.temperature)(
      "anthropic_api_key", c.anthropic_api_key)("openai_api_key", c.openai_api_key)(
      "github_token", c.github_token)("google_api_key", c.google_api_key)(
      "groq_api_key", c.groq_api_key)("openrouter_api_key", c.openrouter_api_key)(
      "default_agent", c.default_agent)("agent", c.agent)("provider_config", c.provider_config)(
      "permission", c.permission)("streaming", c.streaming)("verbose", c.verbose)(
      "auto_title", c.auto_title)("snapshot", c.snapshot)("compaction", c.compaction)(
      "server", c.server)("theme", c.theme)("username", c.username)("session_dir", c.session_dir)(
      "instructions", c.instructions)("mcp", c.mcp)("keybinds", c.keybinds)("skills", c.skills)(
      "command", c.command)("tui", c.tui)("disabled_providers", c.disabled_providers)(
      "enabled_providers", c.enabled_providers)("watcher", c.watcher)("share", c.share)(
      "compaction_config", c.compaction_config)("formatter", c.formatter)("lsp", c.lsp)(
      "log_level", c.log_level)("experimental", c.experimental)("layout", c.layout);
  if (auto st = f.status(); !st) return Fail(st.error());
  return c;
}

// ---- accessors ----------------------------------------------------------------

const Keybinds& DefaultKeybinds() {
  static const Keybinds k = [] {
    Keybinds d;
    d.leader = "ctrl+x";
    return d;
  }();
  return k;
}

std::string Config::GetAPIKey(const std::string& provider_name) const {
  if (auto it = provider_config.find(provider_name); it != provider_config.end()) {
    if (!it->second.api_key.empty()) return it->second.api_key;
    if (it->second.options && !it->second.options->api_key.empty()) {
      return it->second.options->api_key;
    }
  }
  if (provider_name == "anthropic") return anthropic_api_key;
  if (provider_name == "openai") return openai_api_key;
  if (provider_name == "copilot") return github_token;
  if (provider_name == "google") return google_api_key;
  if (provider_name == "groq") return groq_api_key;
  if (provider_name == "openrouter") return openrouter_api_key;
  return "";
}

std::string Config::GetSmallModel() const {
  return small_model.empty() ? "claude-haiku-3-5" : small_model;
}

bool Config::IsAutoCompactionEnabled() const {
  if (compaction_config && compaction_config->auto_) return *compaction_config->auto_;
  return compaction;
}

bool Config::IsPruningEnabled() const {
  if (compaction_config && compaction_config->prune) return *compaction_config->prune;
  return true;
}

bool Config::IsProviderEnabled(const std::string& provider_name) const {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), provider_name) != list.end();
  };
  if (has(disabled_providers)) return false;
  return enabled_providers.empty() || has(enabled_providers);
}

Keybinds Config::GetKeybinds() const {
  if (!keybinds) return DefaultKeybinds();
  Keybinds k = *keybinds;
  const Keybinds& d = DefaultKeybinds();
  for (const auto& field : kKeybindFields) {
    std::string_view key = field.key;
    // These three stay unbound unless the user binds them.
    if (key == "session_fork" || key == "session_share" || key == "tool_details") continue;
    if ((k.*field.member).empty()) k.*field.member = d.*field.member;
  }
  return k;
}

std::string Config::String() const {
  return fmt::format("Config{{Provider: {}, Model: {}, MaxTokens: {}}}", provider, model,
                     max_tokens);
}

Status Config::SaveConfig(const std::string& path,
                          const std::vector<std::string>& changed_keys) const {
  const auto& known = SettingsKeys();
  for (const auto& key : changed_keys) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Failf("unknown settings key \"{}\"", key);
    }
  }

  OrderedJson file = OrderedJson::object();
  if (auto raw = platform::ReadFile(path); raw) {
    auto parsed = platform::ParseOrderedJSON(stripJSONC(*raw));
    if (!parsed) {
      return FailWrap(fmt::format("cannot update settings file {}", path), parsed.error());
    }
    if (!parsed->is_object()) {
      return Failf("cannot update settings file {}: not a JSON object", path);
    }
    file = std::move(*parsed);
  } else if (!raw.error().Is(ErrorCode::kNotFound)) {
    return Fail(raw.error());
  }

  const OrderedJson encoded = ToJSON(*this);
  for (const auto& key : changed_keys) {
    // Keys are case-insensitive when loaded, so "Provider" in the file is the
    // same setting and must not survive beside the new value.
    for (auto it = file.begin(); it != file.end();) {
      if (it.key() != key && platform::EqualFold(it.key(), key)) {
        it = file.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = encoded.find(key); it != encoded.end()) {
      file[key] = *it;
    } else {
      file.erase(key);
    }
  }

  if (auto st = platform::MkdirAll(platform::path::Dir(path), 0700); !st) return st;
  return platform::WriteFileAtomic(path, platform::MarshalIndent(file), 0600);
}

std::string GetConfigDir() {
  std::string home = EnvHome();
  if (home.empty()) return ".nimbo";
  return platform::path::Join({home, ".config", "nimbo"});
}

std::string GetProjectDir() { return platform::WorkingDir(); }

}  // namespace nimbo::config
