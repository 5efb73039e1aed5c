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
// Unreadable or malformed files are skipped in silence.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/json.h"

namespace nimbo::config {

// $HOME when set and non-empty, else empty ("home directory unknown").
std::string EnvHome();

// Replaces each {env:NAME} by the variable's value (empty when unset),
// inserted without JSON escaping.
std::string substituteEnvVars(std::string_view text);
// Replaces each {file:PATH} by the trimmed content of the file (empty when
// unreadable). "~/" is the home directory; other relative paths are taken
// relative to `config_dir`. Inserted contents are not searched again.
std::string substituteFileRefs(std::string_view text, std::string_view config_dir);
// Removes block comments, whole-line "//" comments and trailing commas, all
// only outside string literals. A "//" after a value is kept (and so spoils
// the file).
std::string stripJSONC(std::string_view text);
// Reads one JSONC settings file: substitutions, comment stripping, parse.
// nullopt when the file is missing, unreadable or not a JSON object.
std::optional<Json> loadJSONC(const std::string& path);

// Parses YAML text into JSON with YAML 1.2 core scalar typing ("yes" stays
// text, quoted scalars are text). nullopt on a parse error or a non-mapping.
std::optional<Json> parseYAMLLayer(std::string_view text);

// Lower-cases every object key at every depth, but the names inside an
// "env" table (environment variables keep their case).
Json lowerKeys(const Json& v);

// Overlays `src` on `dst`: non-empty texts replace, edit/write entries are
// set one by one.
void mergePermissions(PermissionConfig& dst, const PermissionConfig& src);
// "true" in any case, or "1".
bool isTruthy(std::string_view value);
// Replaces entries that begin with "./" or "/" by the file's content (dropped
// when unreadable); other entries are literal text.
void loadInstructions(Config& cfg);
// Adds a command for every *.md under commands/ and command/ of each of
// cfg.config_dirs, later ones replacing earlier ones of the same name.
void loadCommandsFromDirs(Config& cfg);
// The key: value lines of a command's front matter.
std::map<std::string, std::string> parseSimpleYAML(std::string_view text);

}  // namespace nimbo::config
