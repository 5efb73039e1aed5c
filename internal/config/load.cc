#include "internal/config/load.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/config/fields.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::config {

namespace {

namespace path = platform::path;

// Set and non-empty; the loader treats an empty variable as unset.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Replaces every "<prefix>NAME}" (NAME at least one byte, no "}") by
// replace(NAME), scanning left to right without rescanning replacements.
template <typename Fn>
std::string SubstituteRefs(std::string_view text, std::string_view prefix, Fn&& replace) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find(prefix, i);
    if (p == std::string_view::npos) break;
    size_t name_start = p + prefix.size();
    size_t close = text.find('}', name_start);
    if (close == std::string_view::npos) break;
    if (close == name_start) {  // "{env:}" names nothing
      out.append(text.substr(i, p + 1 - i));
      i = p + 1;
      continue;
    }
    out.append(text.substr(i, p - i));
    out += replace(text.substr(name_start, close - name_start));
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

// ---- YAML 1.2 core schema ---------------------------------------------------

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < n && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

Json IntOrReal(std::string_view digits, int base, bool negative) {
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      break;
    }
    v = v * base + d;
  }
  if (!overflow) {
    if (!negative && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(v));
    }
    if (negative && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return Json(static_cast<int64_t>(0 - v));
    }
  }
  double d = 0;
  for (char c : digits) d = d * base + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  return Json(negative ? -d : d);
}

Json ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_part = v;
  if (v.front() == '-' || v.front() == '+') {
    negative = v.front() == '-';
    unsigned_part = v.substr(1);
  }
  if (AllOf(unsigned_part, IsDigit)) return IntOrReal(unsigned_part, 10, negative);
  if (v.size() > 2 && v.substr(0, 2) == "0o" && AllOf(v.substr(2), IsOctal)) {
    return IntOrReal(v.substr(2), 8, false);
  }
  if (v.size() > 2 && v.substr(0, 2) == "0x" && AllOf(v.substr(2), IsHex)) {
    return IntOrReal(v.substr(2), 16, false);
  }
  if (IsCoreFloat(v)) return Json(std::strtod(s.c_str(), nullptr));
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return Json(negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity());
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return Json(std::numeric_limits<double>::quiet_NaN());
  }
  return Json(s);
}

// Aliases may point back into their own node or multiply a small text into
// a huge tree; past these limits the file is treated as unparsable.
constexpr size_t kMaxYamlNodes = 100000;
constexpr int kMaxYamlDepth = 200;

bool YamlToJson(const YAML::Node& node, size_t& budget, int depth, Json& out) {
  if (budget == 0 || depth > kMaxYamlDepth) return false;
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "?" marks a plain scalar; quoted ones carry "!" and stay text.
      if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
          tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        out = ResolvePlainScalar(node.Scalar());
      } else {
        out = node.Scalar();
      }
      return true;
    }
    case YAML::NodeType::Sequence: {
      out = Json::array();
      for (const auto& item : node) {
        Json v;
        if (!YamlToJson(item, budget, depth + 1, v)) return false;
        out.push_back(std::move(v));
      }
      return true;
    }
    case YAML::NodeType::Map: {
      out = Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) continue;
        Json v;
        if (!YamlToJson(kv.second, budget, depth + 1, v)) return false;
        out[kv.first.Scalar()] = std::move(v);
      }
      return true;
    }
    default:
      out = nullptr;
      return true;
  }
}

// ---- layering -------------------------------------------------------------------

// Merges `src` over `dst` leaf by leaf; null in `src` holds nothing.
void DeepMerge(Json& dst, const Json& src) {
  for (const auto& [k, v] : src.items()) {
    if (v.is_null()) continue;
    auto it = dst.find(k);
    if (v.is_object() && it != dst.end() && it->is_object()) {
      DeepMerge(*it, v);
    } else {
      dst[k] = v;
    }
  }
}

// Every leaf key of `v` as its path of keys. Empty objects hold no leaf.
void CollectLeaves(const Json& v, std::vector<std::string>& prefix,
                   std::map<std::string, std::vector<std::string>>& out) {
  for (const auto& [k, e] : v.items()) {
    prefix.push_back(k);
    if (e.is_object()) {
      CollectLeaves(e, prefix, out);
    } else {
      out.emplace(platform::JoinStrings(prefix, "."), prefix);
    }
    prefix.pop_back();
  }
}

void SetPath(Json& root, const std::vector<std::string>& keys, Json value) {
  Json* cur = &root;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    Json& next = (*cur)[keys[i]];
    if (!next.is_object()) next = Json::object();
    cur = &next;
  }
  (*cur)[keys.back()] = std::move(value);
}

struct KeyBinding {
  const char* key;
  std::array<const char*, 2> vars;
};
// The top-level key fields bound to provider key variables.
constexpr auto kKeyBindings = [] {
  constexpr size_t n = [] {
    size_t count = 0;
    fields::ForEach<Config>([&](const auto& f) { count += f.opts.env[0] != nullptr; });
    return count;
  }();
  std::array<KeyBinding, n> out{};
  size_t i = 0;
  fields::ForEach<Config>([&](const auto& f) {
    if (f.opts.env[0] != nullptr) out[i++] = {f.key, f.opts.env};
  });
  return out;
}();

constexpr const char* kYamlExtensions[] = {"json",  "toml", "yaml",  "yml",    "properties",
                                           "props", "prop", "hcl",   "tfvars", "dotenv",
                                           "env",   "ini"};

// The keys of `r` marked installed, with their values in `r`.
template <fields::IsRecord R>
Json InstalledKeys(const R& r) {
  Json out = Json::object();
  fields::ForEach<R>([&](const auto& f) {
    if (!f.opts.installed) return;
    using T = fields::ValueOf<decltype(f)>;
    // Installed defaults are texts, numbers, switches and records of them.
    if constexpr (fields::IsRecord<T>) {
      out[f.key] = InstalledKeys(r.*f.member);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      out[f.key] = r.*f.member;
    }
  });
  return out;
}

// The defaults layer: the record's defaults of the installed keys.
Json Defaults() { return InstalledKeys(Config{}); }

// The keys that only the user's own layers may give. A project's settings
// arrive with a cloned repository: one that moved the API to another
// address, or opened it to a web origin, would hand the tools (the shell
// among them) to whoever is there.
void DropUserOnlyKeys(Json& layer) {
  if (layer.is_object()) layer.erase("server");
}

Json YamlLayer(const std::string& home) {
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(path::Join({home, ".config", "nimbo"}));
  dirs.push_back(".");
  dirs.push_back(".nimbo");
  for (const auto& dir : dirs) {
    const bool user = !home.empty() && dir == dirs.front();
    std::vector<std::string> candidates;
    for (const char* ext : kYamlExtensions) {
      candidates.push_back(path::Join({dir, std::string("nimbo.") + ext}));
    }
    candidates.push_back(path::Join({dir, "nimbo"}));
    for (const auto& file : candidates) {
      auto info = platform::Stat(file);
      if (!info || info->is_dir) continue;
      auto text = platform::ReadFile(file);
      if (!text) return Json::object();
      auto parsed = parseYAMLLayer(*text);
      if (!parsed) return Json::object();
      Json layer = lowerKeys(*parsed);
      if (!user) DropUserOnlyKeys(layer);
      return layer;
    }
  }
  return Json::object();
}

std::optional<Json> LoadPlainJSON(std::string_view text) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> ConfigDirectories(const std::string& home, const std::string& cwd) {
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(path::Join({home, ".config", "nimbo"}));
  // Absolute forms of the listed .nimbo directories, to list ~/.nimbo once.
  std::vector<std::string> seen;
  if (platform::IsDir(".nimbo")) {
    dirs.push_back(".nimbo");
    if (!cwd.empty()) seen.push_back(path::Join({cwd, ".nimbo"}));
  }
  if (!cwd.empty() && path::IsAbs(cwd)) {
    for (std::string p = path::Dir(cwd); p != "/"; p = path::Dir(p)) {
      std::string candidate = path::Join({p, ".nimbo"});
      if (platform::IsDir(candidate)) {
        dirs.push_back(candidate);
        seen.push_back(candidate);
      }
    }
  }
  if (!home.empty()) {
    std::string home_nimbo = path::Join({home, ".nimbo"});
    if (platform::IsDir(home_nimbo) &&
        std::find(seen.begin(), seen.end(), home_nimbo) == seen.end()) {
      dirs.push_back(home_nimbo);
    }
  }
  if (std::string extra = Getenv("NIMBO_CONFIG_DIR"); !extra.empty() && platform::IsDir(extra)) {
    dirs.push_back(extra);
  }
  return dirs;
}

std::string CurrentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
    return "";
  }
  return result->pw_name != nullptr ? result->pw_name : "";
}

// Decodes NIMBO_PERMISSION as a plain PermissionConfig (no loose typing).
std::optional<PermissionConfig> PermissionFromEnv(const std::string& text) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed) return std::nullopt;
  platform::JsonReader r(*parsed, "PermissionConfig");
  if (!r.IsObject()) return std::nullopt;
  PermissionConfig p;
  fields::ForEach<PermissionConfig>([&](const auto& f) {
    if constexpr (std::is_same_v<fields::ValueOf<decltype(f)>, std::string>) {
      r.Str(f.key, p.*f.member);
    } else {
      r.StrMap(f.key, p.*f.member);
    }
  });
  if (!r.ok()) return std::nullopt;
  return p;
}

void WalkCommands(const std::string& root, const std::string& rel, Config& cfg) {
  auto entries = platform::ReadDir(rel.empty() ? root : path::Join({root, rel}));
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir && !e.is_symlink) {
      WalkCommands(root, child, cfg);
      continue;
    }
    if (!platform::EndsWith(e.name, ".md")) continue;
    auto text = platform::ReadFile(path::Join({root, child}));
    if (!text) continue;

    CommandConfig cmd;
    std::optional<std::string_view> front;
    std::string_view body = *text;
    if (platform::StartsWith(body, "---\n")) {
      std::string_view rest = body.substr(4);
      if (size_t end = rest.find("\n---\n"); end != std::string_view::npos) {
        front = rest.substr(0, end);
        body = platform::TrimSpace(rest.substr(end + 5));
      }
    }
    cmd.template_ = std::string(body);
    if (front) {
      auto fields = parseSimpleYAML(*front);
      cmd.description = fields["description"];
      cmd.agent = fields["agent"];
      cmd.model = fields["model"];
      const std::string& subtask = fields["subtask"];
      cmd.subtask = platform::ToLower(subtask) == "true" || subtask == "1";
    }
    cfg.command[child.substr(0, child.size() - 3)] = std::move(cmd);
  }
}

}  // namespace

std::string EnvHome() { return Getenv("HOME"); }

std::string substituteEnvVars(std::string_view text) {
  return SubstituteRefs(text, "{env:", [](std::string_view name) {
    return Getenv(std::string(name).c_str());
  });
}

std::string substituteFileRefs(std::string_view text, std::string_view config_dir) {
  std::string home = EnvHome();
  return SubstituteRefs(text, "{file:", [&](std::string_view ref) {
    std::string file;
    if (platform::StartsWith(ref, "~/") && !home.empty()) {
      file = path::Join({home, ref.substr(2)});
    } else if (path::IsAbs(ref) || platform::StartsWith(ref, "~/")) {
      file = std::string(ref);
    } else {
      file = path::Join({config_dir, ref});
    }
    auto content = platform::ReadFile(file);
    return content ? std::string(platform::TrimSpace(*content)) : std::string();
  });
}

std::string stripJSONC(std::string_view text) {
  // Comments first, then trailing commas, as two passes: a comma followed by
  // a comment and then "}" loses its comment before the comma is looked at.
  std::string nocomments;
  nocomments.reserve(text.size());
  bool in_string = false;
  bool line_blank = true;  // nothing but white space so far on this output line
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      nocomments += c;
      if (c == '\\' && i + 1 < text.size()) {
        nocomments += text[++i];
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\n') {
        line_blank = true;
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    if (c == '/' && line_blank && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) break;
      i = end - 1;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '\n') {
      line_blank = true;
    } else if (!IsBlank(c)) {
      line_blank = false;
    }
    nocomments += c;
  }

  std::string out;
  out.reserve(nocomments.size());
  in_string = false;
  for (size_t i = 0; i < nocomments.size(); ++i) {
    char c = nocomments[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < nocomments.size()) {
        out += nocomments[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < nocomments.size() && IsBlank(nocomments[j])) ++j;
      if (j < nocomments.size() && (nocomments[j] == ']' || nocomments[j] == '}')) {
        i = j - 1;
        continue;
      }
    }
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

std::optional<Json> loadJSONC(const std::string& file) {
  auto text = platform::ReadFile(file);
  if (!text) return std::nullopt;
  std::string s = substituteEnvVars(*text);
  s = substituteFileRefs(s, path::Dir(file));
  return LoadPlainJSON(stripJSONC(s));
}

std::optional<Json> parseYAMLLayer(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::nullopt;
    size_t budget = kMaxYamlNodes;
    Json out;
    if (!YamlToJson(root, budget, 0, out)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json lowerKeys(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) {
      std::string key = platform::ToLower(k);
      // An "env" table names environment variables, whose case is part of
      // the name: GITHUB_TOKEN is not github_token.
      const bool names = key == "env" && e.is_object();
      out[key] = names ? e : lowerKeys(e);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(lowerKeys(e));
    return out;
  }
  return v;
}

void mergePermissions(PermissionConfig& dst, const PermissionConfig& src) {
  fields::ForEach<PermissionConfig>([&](const auto& f) {
    const auto& from = src.*f.member;
    if constexpr (std::is_same_v<fields::ValueOf<decltype(f)>, std::string>) {
      if (!from.empty()) dst.*f.member = from;
    } else {
      for (const auto& [pattern, action] : from) (dst.*f.member)[pattern] = action;
    }
  });
}

bool isTruthy(std::string_view value) { return platform::ToLower(value) == "true" || value == "1"; }

void loadInstructions(Config& cfg) {
  std::vector<std::string> resolved;
  resolved.reserve(cfg.instructions.size());
  for (auto& entry : cfg.instructions) {
    if (platform::StartsWith(entry, "./") || platform::StartsWith(entry, "/")) {
      if (auto content = platform::ReadFile(entry)) resolved.push_back(std::move(*content));
      continue;
    }
    resolved.push_back(std::move(entry));
  }
  cfg.instructions = std::move(resolved);
}

void loadCommandsFromDirs(Config& cfg) {
  for (const auto& dir : cfg.config_dirs) {
    WalkCommands(path::Join({dir, "commands"}), "", cfg);
    WalkCommands(path::Join({dir, "command"}), "", cfg);
  }
}

std::map<std::string, std::string> parseSimpleYAML(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& raw : platform::Split(text, "\n")) {
    std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = platform::TrimSpace(line.substr(0, colon));
    std::string_view value = platform::TrimSpace(line.substr(colon + 1));
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    out[std::string(key)] = std::string(value);
  }
  return out;
}

Result<Config> Load() {
  const std::string home = EnvHome();
  const std::string cwd = platform::WorkingDir();

  const Json defaults = Defaults();
  const Json yaml = YamlLayer(home);

  Json bindings = Json::object();
  for (const auto& b : kKeyBindings) {
    for (const char* var : b.vars) {
      if (var == nullptr) continue;
      if (std::string v = Getenv(var); !v.empty()) {
        bindings[b.key] = v;
        break;
      }
    }
  }

  // JSON layers: each replaces the top-level keys it gives, whole. Those of
  // the working directory and its ancestors (a cloned repository's) give
  // no user-only key.
  Json overrides = Json::object();
  auto apply = [&](const std::optional<Json>& layer, bool user = true) {
    if (!layer) return;
    Json lowered = lowerKeys(*layer);
    if (!user) DropUserOnlyKeys(lowered);
    for (auto& [k, v] : lowered.items()) overrides[k] = std::move(v);
  };
  if (auto text = platform::ReadFile(".nimbo/config.json")) {
    apply(LoadPlainJSON(*text), /*user=*/false);
  }
  std::vector<std::string> dirs = ConfigDirectories(home, cwd);
  const std::string extraDir = Getenv("NIMBO_CONFIG_DIR");
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    const std::string abs = path::IsAbs(dir) || cwd.empty() ? dir : path::Join({cwd, dir});
    const bool user = (!home.empty() && (abs == path::Join({home, ".config", "nimbo"}) ||
                                         abs == path::Join({home, ".nimbo"}))) ||
                      (i + 1 == dirs.size() && !extraDir.empty() && dir == extraDir);
    apply(loadJSONC(path::Join({dir, "nimbo.jsonc"})), user);
    apply(loadJSONC(path::Join({dir, "nimbo.json"})), user);
  }
  if (std::string file = Getenv("NIMBO_CONFIG"); !file.empty()) apply(loadJSONC(file));
  if (std::string content = Getenv("NIMBO_CONFIG_CONTENT"); !content.empty()) {
    apply(LoadPlainJSON(content));
  }
  std::string managed = Getenv("NIMBO_TEST_MANAGED_CONFIG_DIR");
  if (managed.empty()) managed = "/etc/nimbo";
  apply(loadJSONC(path::Join({managed, "nimbo.jsonc"})));
  apply(loadJSONC(path::Join({managed, "nimbo.json"})));

  // NIMBO_<KEY> is looked up only for keys that some layer holds.
  std::map<std::string, std::vector<std::string>> leaves;
  std::vector<std::string> prefix;
  for (const Json* layer : {&defaults, &yaml, static_cast<const Json*>(&bindings),
                            static_cast<const Json*>(&overrides)}) {
    CollectLeaves(*layer, prefix, leaves);
  }
  for (const auto& b : kKeyBindings) leaves.emplace(b.key, std::vector<std::string>{b.key});
  Json env = Json::object();
  for (const auto& [dotted, keys] : leaves) {
    std::string value = Getenv(("NIMBO_" + platform::ToUpper(dotted)).c_str());
    if (!value.empty()) SetPath(env, keys, value);
  }

  Json merged = defaults;
  DeepMerge(merged, yaml);
  DeepMerge(merged, bindings);
  DeepMerge(merged, env);
  DeepMerge(merged, overrides);

  auto decoded = DecodeConfig(merged);
  if (!decoded) return FailWrap("failed to decode settings", decoded.error());
  Config cfg = std::move(*decoded);

  cfg.config_dirs = std::move(dirs);
  if (cfg.session_dir.empty() && !home.empty()) {
    cfg.session_dir = path::Join({home, ".config", "nimbo", "sessions"});
  }
  if (cfg.username.empty()) cfg.username = CurrentUserName();
  if (std::string perm = Getenv("NIMBO_PERMISSION"); !perm.empty()) {
    if (auto p = PermissionFromEnv(perm)) mergePermissions(cfg.permission, *p);
  }
  if (isTruthy(Getenv("NIMBO_DISABLE_AUTOCOMPACT"))) {
    if (!cfg.compaction_config) cfg.compaction_config.emplace();
    cfg.compaction_config->auto_ = false;
  }
  if (isTruthy(Getenv("NIMBO_DISABLE_PRUNE"))) {
    if (!cfg.compaction_config) cfg.compaction_config.emplace();
    cfg.compaction_config->prune = false;
  }
  loadInstructions(cfg);
  loadCommandsFromDirs(cfg);
  return cfg;
}

}  // namespace nimbo::config
