// The merged settings record and its loader.
//
//   Result<Config> cfg = config::Load();
//   if (!cfg) return FailWrap("failed to load config", cfg.error());
//   std::string model = cfg->GetDefaultModel(cfg->provider);
//
// Load() reads every layer anew (defaults, the YAML file, NIMBO_ variables and
// the provider key variables, the JSON/JSONC files, the managed directory) and
// returns a fresh record; see load.h for the layering.
//
// Field names are the settings keys, which are also the JSON keys (`auto` and
// `template` are C++ keywords, hence `auto_` and `template_`). fields.h lists
// every key once (JSON name, always written or not, installed by Load,
// secret, bound variables); the members' initializers here are the defaults.
//
// Adding a setting: a member with its default in the record, a row in its
// table in fields.h (mark it `installed` when Load should give it as a
// default, `always` when it is written even when empty); a new member type
// also needs its reading and writing in config.cc.
//
// Thread safety: a Config carries no lock. A process that shares one record
// among threads (the HTTP server, the terminal interface) guards every change
// and read with a lock of its own. The accessors below only read the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace nimbo::config {

using platform::Json;
using platform::OrderedJson;

// How a settings key holds secrets (see SecretOf).
enum class Secret : uint8_t { kNone, kText, kEntries };

struct AgentConfig {
  std::string model;
  std::string variant;
  std::string prompt;
  std::string description;
  std::string mode;
  int steps = 0;
  double temperature = 0;
  double top_p = 0;
  std::map<std::string, std::string> permission;  // permission name -> action
  std::vector<std::string> tools;
  bool disable = false;
  bool hidden = false;
  std::string color;
  std::map<std::string, Json> options;

  bool operator==(const AgentConfig&) const = default;
};

struct ProviderOptions {
  std::string api_key;
  std::string base_url;
  std::string enterprise_url;
  int timeout = 0;

  bool operator==(const ProviderOptions&) const = default;
};

struct ProviderOverride {
  std::string base_url;
  std::string api_key;
  std::string name;
  std::map<std::string, std::string> models;
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
  std::optional<ProviderOptions> options;

  bool operator==(const ProviderOverride&) const = default;
};

struct PermissionConfig {
  std::string bash;
  std::map<std::string, std::string> edit;   // pattern -> action
  std::map<std::string, std::string> write;  // pattern -> action
  std::string read;
  std::string glob;
  std::string grep;
  std::string list;
  std::string task;
  std::string webfetch;
  std::string websearch;
  std::string codesearch;
  std::string lsp;
  std::string question;
  std::string skill;
  std::string todowrite;
  std::string todoread;
  std::string doom_loop;
  std::string external_directory;

  bool operator==(const PermissionConfig&) const = default;
};

struct ServerConfig {
  int port = 0;
  std::string hostname;
  bool enabled = false;
  bool mdns = false;
  std::string mdns_domain;
  std::vector<std::string> cors;

  bool operator==(const ServerConfig&) const = default;
};

struct MCPConfig {
  std::string type;                  // always written
  std::vector<std::string> command;  // program and arguments
  std::string url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  std::optional<bool> enabled;  // absent counts as enabled
  int timeout = 0;

  bool operator==(const MCPConfig&) const = default;
};

struct Keybinds {
  std::string leader;
  std::string app_exit;
  std::string editor_open;
  std::string theme_list;
  std::string sidebar_toggle;
  std::string status_view;
  std::string session_export;
  std::string session_new;
  std::string session_list;
  std::string session_timeline;
  std::string session_fork;
  std::string session_rename;
  std::string session_delete;
  std::string session_interrupt;
  std::string session_compact;
  std::string session_share;
  std::string model_list;
  std::string model_provider_list;
  std::string model_favorite_toggle;
  std::string model_cycle_recent;
  std::string model_cycle_recent_reverse;
  std::string command_list;
  std::string agent_list;
  std::string agent_cycle;
  std::string agent_cycle_reverse;
  std::string variant_cycle;
  std::string input_clear;
  std::string input_paste;
  std::string input_submit;
  std::string input_newline;
  std::string messages_page_up;
  std::string messages_page_down;
  std::string messages_first;
  std::string messages_last;
  std::string messages_copy;
  std::string messages_undo;
  std::string messages_redo;
  std::string messages_toggle_conceal;
  std::string tool_details;
  std::string history_previous;
  std::string history_next;
  std::string terminal_suspend;

  bool operator==(const Keybinds&) const = default;
};

// The built-in key bindings that GetKeybinds fills empty fields from.
const Keybinds& DefaultKeybinds();

struct SkillsConfig {
  std::vector<std::string> paths;
  std::vector<std::string> urls;

  bool operator==(const SkillsConfig&) const = default;
};

struct CommandConfig {
  std::string template_;  // JSON key "template", always written
  std::string description;
  std::string agent;
  std::string model;
  bool subtask = false;

  bool operator==(const CommandConfig&) const = default;
};

struct ScrollAccelerationConfig {
  bool enabled = false;  // always written

  bool operator==(const ScrollAccelerationConfig&) const = default;
};

struct TUIConfig {
  double scroll_speed = 0;
  std::optional<ScrollAccelerationConfig> scroll_acceleration;
  std::string diff_style;

  bool operator==(const TUIConfig&) const = default;
};

struct WatcherConfig {
  std::vector<std::string> ignore;

  bool operator==(const WatcherConfig&) const = default;
};

struct CompactionConfig {
  std::optional<bool> auto_;  // JSON key "auto"
  std::optional<bool> prune;

  bool operator==(const CompactionConfig&) const = default;
};

struct FormatterConfig {
  bool disabled = false;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::vector<std::string> extensions;

  bool operator==(const FormatterConfig&) const = default;
};

struct LSPConfig {
  bool disabled = false;
  std::vector<std::string> command;
  std::vector<std::string> extensions;
  std::map<std::string, std::string> env;
  std::map<std::string, Json> initialization;

  bool operator==(const LSPConfig&) const = default;
};

struct ExperimentalConfig {
  bool disable_paste_summary = false;
  bool batch_tool = false;
  bool open_telemetry = false;
  std::vector<std::string> primary_tools;
  bool continue_loop_on_deny = false;
  int mcp_timeout = 0;

  bool operator==(const ExperimentalConfig&) const = default;
};

// The two kinds of settings layer. The user's own (~/.config/nimbo,
// ~/.nimbo, NIMBO_CONFIG, NIMBO_CONFIG_CONTENT, NIMBO_CONFIG_DIR, the managed
// directory, the environment) say what the user grants. A project's (every
// .nimbo directory and settings file found from the working directory
// upward) arrive with a checkout that anyone may have published: they may
// tighten what the user grants, never loosen it, and they never reach the
// user's secrets or files outside their own tree.
enum class LayerKind : uint8_t { kDefault, kUser, kProject };

// The layer a value came from.
struct ValueOrigin {
  LayerKind kind = LayerKind::kDefault;
  std::string source;  // the file, or "environment", "NIMBO_CONFIG_CONTENT", ...
  std::string tree;    // a project layer's own tree (the directory above its .nimbo)

  bool operator==(const ValueOrigin&) const = default;
};

// What the two kinds of layer say, each on its own, about the agents and
// their permissions; kept beside the merged record whenever a project layer
// spoke about them, so that GetAgent (agent.h) holds every agent to the
// stricter of the two.
struct LayeredRules {
  // The user's layers alone (NIMBO_PERMISSION overlaid).
  PermissionConfig user_permission;
  std::map<std::string, AgentConfig> user_agent;
  std::string user_default_agent;
  // The project's layers alone.
  PermissionConfig project_permission;
  std::map<std::string, AgentConfig> project_agent;
  // The default agent when the project chose it; empty when the user's
  // layers (or --agent) did.
  std::string project_default_agent;

  bool operator==(const LayeredRules&) const = default;
};

// A default-constructed Config holds the defaults that Load installs, so it
// equals what Load gives with no settings file and no variable set (less
// what Load fills after decoding: username, session_dir, config_dirs).
// fields.h lists the keys; a key's default is its initializer here.
struct Config {
  std::string provider = "anthropic";  // always written
  std::string model;                   // always written; empty: the provider's default
  std::string small_model;
  int max_tokens = 16384;  // always written
  double temperature = 0;  // always written
  std::string anthropic_api_key;
  std::string openai_api_key;
  std::string github_token;
  std::string google_api_key;
  std::string groq_api_key;
  std::string openrouter_api_key;
  std::string default_agent = "coder";
  std::map<std::string, AgentConfig> agent;
  std::map<std::string, ProviderOverride> provider_config;
  PermissionConfig permission;  // always written
  bool streaming = true;        // always written
  bool verbose = false;         // always written
  bool auto_title = true;       // always written
  bool snapshot = true;         // always written
  bool compaction = true;       // always written
  ServerConfig server{.port = 4096, .hostname = "localhost"};  // always written
  std::string theme = "dark";
  std::string username;
  std::string session_dir;
  std::vector<std::string> instructions;
  std::map<std::string, MCPConfig> mcp;
  std::optional<Keybinds> keybinds;
  std::optional<SkillsConfig> skills;
  std::map<std::string, CommandConfig> command;
  std::optional<TUIConfig> tui;
  std::vector<std::string> disabled_providers;
  std::vector<std::string> enabled_providers;
  std::optional<WatcherConfig> watcher;
  std::string share;
  std::optional<CompactionConfig> compaction_config;
  std::map<std::string, FormatterConfig> formatter;
  std::map<std::string, LSPConfig> lsp;
  std::string log_level;
  std::optional<ExperimentalConfig> experimental;
  std::string layout;

  // The configuration directories Load found, in its order. No settings key:
  // never written to or read from JSON.
  std::vector<std::string> config_dirs;

  const std::vector<std::string>& Directories() const { return config_dirs; }

  // Filled by Load, never settings keys. Which layer gave each value set
  // above the defaults, by its dotted key ("agent.coder.permission.bash";
  // a list is one value); see OriginOf.
  std::map<std::string, ValueOrigin> origins;
  // Present when a project layer gave `permission`, `agent` or
  // `default_agent`.
  std::optional<LayeredRules> layered;
  // What Load refused or skipped, one line each, for the front ends to show
  // (stderr, the interface's status): a project file that could not be read,
  // a reference left empty, a key only the user's layers may set, an
  // ancestor's .nimbo someone else controls.
  std::vector<std::string> warnings;

  // The origin of `key` or of the nearest key above it that has one
  // ("agent.coder.prompt" falls back to "agent.coder", then "agent");
  // the defaults' when none has.
  ValueOrigin OriginOf(std::string_view key) const;

  // `model` when non-empty (whatever the provider), else the provider's row
  // of DefaultModels, else kFallbackModel.
  std::string GetDefaultModel(const std::string& provider_name) const;
  // The provider's row of DefaultModels whatever `model` says; a provider
  // without a row gets GetDefaultModel's model with the fallback sizes.
  ModelInfo GetModelInfo(const std::string& provider_name) const;
  // The key the settings hold for a provider: provider_config's api_key,
  // then its options.api_key, then the top-level key field of the six
  // providers that have one; empty when none.
  std::string GetAPIKey(const std::string& provider_name) const;
  // The address the user gave a provider: its provider_config entry's
  // base_url, else that entry's options.base_url; empty when neither is
  // set. Project layers cannot set either (load.h).
  std::string GetBaseURL(const std::string& provider_name) const;

  // Writes the settings keys named in `changed_keys` (top-level keys such as
  // "provider" or "mcp") into the JSON settings file at `path`, keeping every
  // other key of that file exactly as written there. The file is read raw:
  // its {env:...} and {file:...} references stay as they are and nothing
  // merged from other layers reaches it. A key whose value is empty in the
  // record (and is not always written) is removed from the file. The file is
  // replaced atomically with mode 0600; a missing directory is created 0700.
  // Fails without writing when the existing file cannot be read or is not a
  // JSON object, or when a key is no settings key.
  Status SaveConfig(const std::string& path, const std::vector<std::string>& changed_keys) const;

  // Present for completeness; nothing in the system calls these.
  std::string GetSmallModel() const;
  bool IsAutoCompactionEnabled() const;
  bool IsPruningEnabled() const;
  bool IsProviderEnabled(const std::string& provider_name) const;
  Keybinds GetKeybinds() const;
  std::string String() const;

  bool operator==(const Config&) const = default;
};

// What Load does with one of the user's own settings files (or
// NIMBO_CONFIG_CONTENT, NIMBO_PERMISSION) that exists but cannot be read or
// parsed. The commands that act on the settings stop (kFail): going on would
// drop the user's own rules in silence. The commands that only show them
// skip it with a warning (kWarn). A project's file is skipped with a warning
// either way.
enum class BrokenUserLayer : uint8_t { kFail, kWarn };

// Builds a fresh record from every settings layer (load.h). Fails when the
// merged values cannot be decoded (the error names the key and the file) or,
// with kFail, when a user's layer is broken ("<file>:<line>:<column>: what
// was expected").
Result<Config> Load(BrokenUserLayer broken = BrokenUserLayer::kFail);

// The stricter of two permission actions: "deny" over "ask" over "allow"
// (and over any other word); `a` when they rank alike.
std::string_view StricterAction(std::string_view a, std::string_view b);
// 2 for "deny", 1 for "ask", 0 for anything else.
int ActionStrictness(std::string_view action);

// A record with every settings key empty (text empty, zero, false, no entry,
// no optional record): the record that the JSON form stands for, since that
// form leaves out empty keys. DecodeConfig reads onto it, so a saved empty
// `theme` reads back empty rather than as the default "dark".
Config EmptyConfig();

// $HOME when set and non-empty, else empty ("home directory unknown"); the
// settings name no other home (no password-file fallback).
std::string EnvHome();
// ~/.config/nimbo ($HOME), or the relative ".nimbo" when HOME is unset or empty.
std::string GetConfigDir();
// The process's working directory, or empty when it cannot be read.
std::string GetProjectDir();

// The JSON form: keys in declared order, always-written keys even when
// empty, optional records when present, other keys only when non-empty.
// config_dirs is never written.
OrderedJson ToJSON(const Config& c);
OrderedJson ToJSON(const AgentConfig& a);
OrderedJson ToJSON(const ProviderOverride& p);
OrderedJson ToJSON(const PermissionConfig& p);
OrderedJson ToJSON(const ServerConfig& s);
OrderedJson ToJSON(const MCPConfig& m);
OrderedJson ToJSON(const Keybinds& k);
OrderedJson ToJSON(const CommandConfig& c);
OrderedJson ToJSON(const ProviderOptions& o);
OrderedJson ToJSON(const SkillsConfig& s);
OrderedJson ToJSON(const ScrollAccelerationConfig& s);
OrderedJson ToJSON(const TUIConfig& t);
OrderedJson ToJSON(const WatcherConfig& w);
OrderedJson ToJSON(const CompactionConfig& c);
OrderedJson ToJSON(const FormatterConfig& f);
OrderedJson ToJSON(const LSPConfig& l);
OrderedJson ToJSON(const ExperimentalConfig& e);

// Loose decoding onto EmptyConfig(): texts to switches and numbers, numbers
// to text, reals to whole numbers by dropping the fraction, a text given for
// a list split at commas, null and unknown keys ignored, keys matched exactly
// and then without regard to case. A value that cannot be converted fails with an
// error naming its key path ("max_tokens", "agent.coder.steps").
Result<Config> DecodeConfig(const Json& obj);

// The settings keys of Config in declared order (the JSON keys).
const std::vector<std::string>& SettingsKeys();

// The top-level settings field of a JSON key ("groq_api_key"); null for an
// empty or unknown key.
std::string Config::*ConfigKeyField(std::string_view key);

// What a key of the settings records holds as a secret, wherever the key
// stands (top level, a provider_config entry, an MCP server...), matched
// without regard to case: its text ("anthropic_api_key", "api_key"), or every
// text of its table ("env", "headers"); kNone for every other key.
Secret SecretOf(std::string_view key);

// Whether a variable's name says that its value is a secret, word by word:
// split at "_" and compared in upper case, one of its words is KEY, TOKEN,
// SECRET, PASSWORD, PASSWD, PASS, CREDENTIAL(S), AUTH or COOKIE, or ends in
// TOKEN, PASSWORD, PASSWD or SECRET, or the name ends in APIKEY. So
// GH_TOKEN, DB_PASSWORD, PGPASSWORD and OPENAI_APIKEY are secrets, and
// GIT_AUTHOR_NAME, KEYBOARD_LAYOUT and TOKENIZERS_PARALLELISM are not. A
// project's settings may not read such variables; what `debug` masks is a
// wider rule of its own (cmd/nimbo/mask.h).
bool IsSecretName(std::string_view name);

}  // namespace nimbo::config
