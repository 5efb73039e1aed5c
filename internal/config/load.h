// The pieces of Load (config.h), exposed for tests and for the settings
// writer.
//
// Layers, lowest first; each leaf key takes the value of the highest layer
// that holds it:
//   1. defaults: the keys fields.h marks installed, at the values of a
//      default-constructed Config ("server.port" 4096, ...);
//   2. the YAML file: the first of nimbo.{json,toml,yaml,yml,...} or nimbo in
//      ~/.config/nimbo, ".", "./.nimbo", parsed as YAML (1.2 core typing);
//   3. ANTHROPIC_API_KEY and the other five bound key variables;
//   4. NIMBO_<KEY> (upper case, nested keys with their dots), consulted only
//      for keys some other layer holds;
//   5. the JSON layers: .nimbo/config.json, nimbo.jsonc and nimbo.json of each
//      configuration directory, NIMBO_CONFIG, NIMBO_CONFIG_CONTENT, the
//      managed directory (NIMBO_TEST_MANAGED_CONFIG_DIR, else /etc/nimbo).
//      A later JSON layer replaces a top-level key of an earlier one whole;
//      below the JSON layers the merge is leaf by leaf.
// Keys of every layer are lower-cased at every depth; values keep their case.
//
// Two kinds of layer (LayerKind): the user's own and a project's (".", the
// working directory's .nimbo and every ancestor's, unless it is the home
// directory's). Load records in Config::origins which one gave each value,
// and holds a project's layers to these rules:
//   - `server`, `session_dir` and each provider's `base_url` (fields.h
//     `user_only`) are dropped from them;
//   - `permission` is the stricter of the user's and the project's, field by
//     field, and Config::layered keeps both sides for GetAgent (agent.h),
//     which holds every agent, the project's own included, to them;
//   - {env:NAME} of a name that reads like a secret (IsSecretName) and
//     {file:PATH} outside the project's tree (links followed) give the
//     empty text; so do `instructions` files and Markdown commands outside it;
//   - an ancestor's .nimbo directory or settings file that another user owns
//     or others may write (platform::WhyNotOurs: a group of the user's own
//     is no "others") is not read.
// The files the user's own layers name ({file:}, `instructions`, commands)
// may be links to anywhere the user owns (platform::Reach).
// Each refusal is one line of Config::warnings. A file that is there but
// cannot be read or parsed ("<file>:<line>:<column>: ...", with what the
// file's form allows where that explains the stop: a "//" comment after a
// value) is a warning for a project's layer and fails Load for a user's
// (unless BrokenUserLayer::kWarn). Missing files are passed over.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/jsonc.h"  // stripJSONC, the comments every JSONC layer may hold
#include "internal/platform/json.h"

namespace nimbo::config {

// Replaces each {env:NAME} by the variable's value (empty when unset),
// inserted without JSON escaping.
std::string substituteEnvVars(std::string_view text);
// Replaces each {file:PATH} by the trimmed content of the file (empty when
// it is no readable regular file), as in a user's own layer. "~/" is the home directory; other
// relative paths are taken relative to `config_dir`. Inserted contents are not searched again.
std::string substituteFileRefs(std::string_view text, std::string_view config_dir);
// Reads one JSONC settings file as a user's layer: substitutions, comment
// stripping, parse. nullopt when the file is missing, unreadable or not a
// JSON object.
std::optional<Json> loadJSONC(const std::string& path);

// Parses YAML text into JSON with YAML 1.2 core scalar typing ("yes" stays
// text, quoted scalars are text). nullopt on a parse error or a non-mapping;
// an empty document is an empty mapping.
std::optional<Json> parseYAMLLayer(std::string_view text);

// Lower-cases every object key at every depth, but the names inside an
// "env" table (environment variables keep their case).
Json lowerKeys(const Json& v);

// Overlays `src` on `dst`: non-empty texts replace, edit/write entries are
// set one by one.
void mergePermissions(PermissionConfig& dst, const PermissionConfig& src);
// Field by field (and pattern by pattern) the stricter action of the two;
// an empty field takes the other's.
PermissionConfig StricterPermissions(const PermissionConfig& a, const PermissionConfig& b);
// "true" in any case, or "1".
bool isTruthy(std::string_view value);
// Replaces entries that begin with "./" or "/" by the file's content (dropped
// when unreadable; a project's `instructions` read only inside its tree);
// other entries are literal text.
void loadInstructions(Config& cfg);
// Adds a command for every *.md under commands/ and command/ of each of
// cfg.config_dirs, later ones replacing earlier ones of the same name (Load
// itself reads a project's directories only inside the project's tree).
void loadCommandsFromDirs(Config& cfg);
// The key: value lines of a command's front matter.
std::map<std::string, std::string> parseSimpleYAML(std::string_view text);

}  // namespace nimbo::config
