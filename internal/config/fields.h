// The settings records as tables of fields: for each record (Config and every
// record inside it) the JSON key of each field, the member that holds it and
// how the key is treated, in the order the JSON form writes them. The decoder,
// the encoder, the empty record, the list of settings keys (config.cc), Load's
// defaults layer, the provider key variables and the NIMBO_PERMISSION overlay
// (load.cc) and the secret keys that `debug config` masks all walk these
// tables, so a setting is added here and as a member of its record, and
// nowhere else:
//
//   F("theme", &Config::theme, {.installed = true}),
//
// A key's default is its member's initializer in config.h, so a
// default-constructed Config is what Load gives when nothing is set: a key
// marked `installed` is put, with that default, into Load's lowest layer (so
// NIMBO_THEME is looked up for it and files merge over it leaf by leaf); every
// other key's default must be empty (a test holds the two to each other).
//
// What a member's type means in JSON (text, whole number, list, table,
// optional or nested record) is decided by its C++ type in config.cc; a new
// type needs its writing and reading there.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "internal/config/config.h"
#include "internal/config/providers.h"

namespace nimbo::config::fields {

struct Options {
  bool always = false;     // written even when empty
  bool installed = false;  // Load's lowest layer holds the record's default
  Secret secret = Secret::kNone;
  // The provider key variables bound to the key, first non-empty one wins.
  std::array<const char*, 2> env{};
  // Given only by the user's own layers: a project's layer that names the
  // key is read without it (load.cc). For where the API listens, where
  // sessions are kept and where a provider's requests (and so the user's
  // key) go, which a cloned repository must not choose.
  bool user_only = false;
};

template <typename R, typename T>
struct Field {
  using Value = T;
  const char* key;
  T R::*member;
  Options opts;
};

template <typename R, typename T>
constexpr Field<R, T> F(const char* key, T R::*member, Options opts = {}) {
  return {key, member, opts};
}

// Specialised for each record below; anything else is not a record.
template <typename R>
struct Record {};

template <typename T>
concept IsRecord = requires { Record<T>::kFields; };

// The two containers a field's value may be, for code that walks values by
// their type (the encoder, the tests' filler).
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Calls fn(field) for each field of R, in table order.
template <typename R, typename Fn>
constexpr void ForEach(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Record<R>::kFields);
}

template <typename F>
using ValueOf = typename std::remove_cvref_t<F>::Value;

// The record a member of type T holds (T itself, the record of an optional,
// a table's entries), or void.
template <typename T>
struct RecordIn {
  using type = std::conditional_t<IsRecord<T>, T, void>;
};
template <typename T>
struct RecordIn<std::optional<T>> : RecordIn<T> {};
template <typename T>
struct RecordIn<std::map<std::string, T>> : RecordIn<T> {};

template <>
struct Record<AgentConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("model", &AgentConfig::model), F("variant", &AgentConfig::variant),
      F("prompt", &AgentConfig::prompt), F("description", &AgentConfig::description),
      F("mode", &AgentConfig::mode), F("steps", &AgentConfig::steps),
      F("temperature", &AgentConfig::temperature), F("top_p", &AgentConfig::top_p),
      F("permission", &AgentConfig::permission), F("tools", &AgentConfig::tools),
      F("disable", &AgentConfig::disable), F("hidden", &AgentConfig::hidden),
      F("color", &AgentConfig::color), F("options", &AgentConfig::options));
};

template <>
struct Record<ProviderOptions> {
  static constexpr auto kFields =
      std::make_tuple(F("api_key", &ProviderOptions::api_key, {.secret = Secret::kText}),
                      F("base_url", &ProviderOptions::base_url, {.user_only = true}),
                      F("enterprise_url", &ProviderOptions::enterprise_url, {.user_only = true}),
                      F("timeout", &ProviderOptions::timeout));
};

template <>
struct Record<ProviderOverride> {
  static constexpr auto kFields = std::make_tuple(
      F("base_url", &ProviderOverride::base_url, {.user_only = true}),
      F("api_key", &ProviderOverride::api_key, {.secret = Secret::kText}),
      F("name", &ProviderOverride::name), F("models", &ProviderOverride::models),
      F("whitelist", &ProviderOverride::whitelist), F("blacklist", &ProviderOverride::blacklist),
      F("options", &ProviderOverride::options));
};

template <>
struct Record<PermissionConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("bash", &PermissionConfig::bash), F("edit", &PermissionConfig::edit),
      F("write", &PermissionConfig::write), F("read", &PermissionConfig::read),
      F("glob", &PermissionConfig::glob), F("grep", &PermissionConfig::grep),
      F("list", &PermissionConfig::list), F("task", &PermissionConfig::task),
      F("webfetch", &PermissionConfig::webfetch), F("websearch", &PermissionConfig::websearch),
      F("codesearch", &PermissionConfig::codesearch), F("lsp", &PermissionConfig::lsp),
      F("question", &PermissionConfig::question), F("skill", &PermissionConfig::skill),
      F("todowrite", &PermissionConfig::todowrite), F("todoread", &PermissionConfig::todoread),
      F("doom_loop", &PermissionConfig::doom_loop),
      F("external_directory", &PermissionConfig::external_directory));
};

template <>
struct Record<ServerConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("port", &ServerConfig::port, {.installed = true}),
      F("hostname", &ServerConfig::hostname, {.installed = true}),
      F("enabled", &ServerConfig::enabled, {.installed = true}), F("mdns", &ServerConfig::mdns),
      F("mdns_domain", &ServerConfig::mdns_domain), F("cors", &ServerConfig::cors));
};

template <>
struct Record<MCPConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("type", &MCPConfig::type, {.always = true}), F("command", &MCPConfig::command),
      F("url", &MCPConfig::url), F("env", &MCPConfig::env, {.secret = Secret::kEntries}),
      F("headers", &MCPConfig::headers, {.secret = Secret::kEntries}),
      F("enabled", &MCPConfig::enabled), F("timeout", &MCPConfig::timeout));
};

template <>
struct Record<Keybinds> {
  static constexpr auto kFields = std::make_tuple(
      F("leader", &Keybinds::leader), F("app_exit", &Keybinds::app_exit),
      F("editor_open", &Keybinds::editor_open), F("theme_list", &Keybinds::theme_list),
      F("sidebar_toggle", &Keybinds::sidebar_toggle), F("status_view", &Keybinds::status_view),
      F("session_export", &Keybinds::session_export), F("session_new", &Keybinds::session_new),
      F("session_list", &Keybinds::session_list),
      F("session_timeline", &Keybinds::session_timeline),
      F("session_fork", &Keybinds::session_fork), F("session_rename", &Keybinds::session_rename),
      F("session_delete", &Keybinds::session_delete),
      F("session_interrupt", &Keybinds::session_interrupt),
      F("session_compact", &Keybinds::session_compact),
      F("session_share", &Keybinds::session_share), F("model_list", &Keybinds::model_list),
      F("model_provider_list", &Keybinds::model_provider_list),
      F("model_favorite_toggle", &Keybinds::model_favorite_toggle),
      F("model_cycle_recent", &Keybinds::model_cycle_recent),
      F("model_cycle_recent_reverse", &Keybinds::model_cycle_recent_reverse),
      F("command_list", &Keybinds::command_list), F("agent_list", &Keybinds::agent_list),
      F("agent_cycle", &Keybinds::agent_cycle),
      F("agent_cycle_reverse", &Keybinds::agent_cycle_reverse),
      F("variant_cycle", &Keybinds::variant_cycle), F("input_clear", &Keybinds::input_clear),
      F("input_paste", &Keybinds::input_paste), F("input_submit", &Keybinds::input_submit),
      F("input_newline", &Keybinds::input_newline),
      F("messages_page_up", &Keybinds::messages_page_up),
      F("messages_page_down", &Keybinds::messages_page_down),
      F("messages_first", &Keybinds::messages_first), F("messages_last", &Keybinds::messages_last),
      F("messages_copy", &Keybinds::messages_copy), F("messages_undo", &Keybinds::messages_undo),
      F("messages_redo", &Keybinds::messages_redo),
      F("messages_toggle_conceal", &Keybinds::messages_toggle_conceal),
      F("tool_details", &Keybinds::tool_details),
      F("history_previous", &Keybinds::history_previous),
      F("history_next", &Keybinds::history_next),
      F("terminal_suspend", &Keybinds::terminal_suspend));
};
static_assert(std::tuple_size_v<decltype(Record<Keybinds>::kFields)> == 42);

template <>
struct Record<SkillsConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("paths", &SkillsConfig::paths), F("urls", &SkillsConfig::urls));
};

template <>
struct Record<CommandConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("template", &CommandConfig::template_, {.always = true}),
      F("description", &CommandConfig::description), F("agent", &CommandConfig::agent),
      F("model", &CommandConfig::model), F("subtask", &CommandConfig::subtask));
};

template <>
struct Record<ScrollAccelerationConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("enabled", &ScrollAccelerationConfig::enabled, {.always = true}));
};

template <>
struct Record<TUIConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("scroll_speed", &TUIConfig::scroll_speed),
                      F("scroll_acceleration", &TUIConfig::scroll_acceleration),
                      F("diff_style", &TUIConfig::diff_style));
};

template <>
struct Record<WatcherConfig> {
  static constexpr auto kFields = std::make_tuple(F("ignore", &WatcherConfig::ignore));
};

template <>
struct Record<CompactionConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("auto", &CompactionConfig::auto_), F("prune", &CompactionConfig::prune));
};

template <>
struct Record<FormatterConfig> {
  static constexpr auto kFields = std::make_tuple(
      F("disabled", &FormatterConfig::disabled), F("command", &FormatterConfig::command),
      F("env", &FormatterConfig::env, {.secret = Secret::kEntries}),
      F("extensions", &FormatterConfig::extensions));
};

template <>
struct Record<LSPConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("disabled", &LSPConfig::disabled), F("command", &LSPConfig::command),
                      F("extensions", &LSPConfig::extensions),
                      F("env", &LSPConfig::env, {.secret = Secret::kEntries}),
                      F("initialization", &LSPConfig::initialization));
};

template <>
struct Record<ExperimentalConfig> {
  static constexpr auto kFields =
      std::make_tuple(F("disable_paste_summary", &ExperimentalConfig::disable_paste_summary),
                      F("batch_tool", &ExperimentalConfig::batch_tool),
                      F("open_telemetry", &ExperimentalConfig::open_telemetry),
                      F("primary_tools", &ExperimentalConfig::primary_tools),
                      F("continue_loop_on_deny", &ExperimentalConfig::continue_loop_on_deny),
                      F("mcp_timeout", &ExperimentalConfig::mcp_timeout));
};

template <>
struct Record<Config> {
  static constexpr auto kFields = std::make_tuple(
      F("provider", &Config::provider, {.always = true, .installed = true}),
      F("model", &Config::model, {.always = true, .installed = true}),
      F("small_model", &Config::small_model, {.installed = true}),
      F("max_tokens", &Config::max_tokens, {.always = true, .installed = true}),
      F("temperature", &Config::temperature, {.always = true, .installed = true}),
      F("anthropic_api_key", &Config::anthropic_api_key,
        {.secret = Secret::kText, .env = key_vars::kAnthropic}),
      F("openai_api_key", &Config::openai_api_key,
        {.secret = Secret::kText, .env = key_vars::kOpenAI}),
      F("github_token", &Config::github_token,
        {.secret = Secret::kText, .env = key_vars::kCopilot}),
      F("google_api_key", &Config::google_api_key,
        {.secret = Secret::kText, .env = key_vars::kGoogle}),
      F("groq_api_key", &Config::groq_api_key, {.secret = Secret::kText, .env = key_vars::kGroq}),
      F("openrouter_api_key", &Config::openrouter_api_key,
        {.secret = Secret::kText, .env = key_vars::kOpenRouter}),
      F("default_agent", &Config::default_agent, {.installed = true}), F("agent", &Config::agent),
      F("provider_config", &Config::provider_config),
      F("permission", &Config::permission, {.always = true}),
      F("streaming", &Config::streaming, {.always = true, .installed = true}),
      F("verbose", &Config::verbose, {.always = true, .installed = true}),
      F("auto_title", &Config::auto_title, {.always = true, .installed = true}),
      F("snapshot", &Config::snapshot, {.always = true, .installed = true}),
      F("compaction", &Config::compaction, {.always = true, .installed = true}),
      F("server", &Config::server, {.always = true, .installed = true, .user_only = true}),
      F("theme", &Config::theme, {.installed = true}), F("username", &Config::username),
      F("session_dir", &Config::session_dir, {.user_only = true}),
      F("instructions", &Config::instructions), F("mcp", &Config::mcp),
      F("keybinds", &Config::keybinds), F("skills", &Config::skills),
      F("command", &Config::command), F("tui", &Config::tui),
      F("disabled_providers", &Config::disabled_providers),
      F("enabled_providers", &Config::enabled_providers), F("watcher", &Config::watcher),
      F("share", &Config::share), F("compaction_config", &Config::compaction_config),
      F("formatter", &Config::formatter), F("lsp", &Config::lsp),
      F("log_level", &Config::log_level), F("experimental", &Config::experimental),
      F("layout", &Config::layout));
};

}  // namespace nimbo::config::fields
