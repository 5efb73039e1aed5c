#include "internal/config/load.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "internal/config/fields.h"
#include "internal/config/jsonc.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/trust.h"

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
// With `from`, each byte written is matched by the position of the byte of
// `text` it came from (a replacement's bytes by its reference's "{"), so a
// fault found later in the result can be shown where it stands in the file.
template <typename Fn>
std::string SubstituteRefs(std::string_view text, std::string_view prefix, Fn&& replace,
                           std::vector<size_t>* from = nullptr) {
  std::string out;
  out.reserve(text.size());
  auto copy = [&](size_t start, size_t n) {
    out.append(text.substr(start, n));
    if (from != nullptr) {
      for (size_t k = 0; k < n; ++k) from->push_back(start + k);
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find(prefix, i);
    if (p == std::string_view::npos) break;
    size_t name_start = p + prefix.size();
    size_t close = text.find('}', name_start);
    if (close == std::string_view::npos) break;
    if (close == name_start) {  // "{env:}" names nothing
      copy(i, p + 1 - i);
      i = p + 1;
      continue;
    }
    copy(i, p - i);
    const std::string value = replace(text.substr(name_start, close - name_start));
    out += value;
    if (from != nullptr) from->insert(from->end(), value.size(), p);
    i = close + 1;
  }
  copy(i, text.size() - i);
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
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

// Whether `root` holds a value (not null) at the path `keys`.
bool HasPath(const Json& root, const std::vector<std::string>& keys) {
  const Json* cur = &root;
  for (const std::string& k : keys) {
    if (!cur->is_object()) return false;
    auto it = cur->find(k);
    if (it == cur->end() || it->is_null()) return false;
    cur = &*it;
  }
  return true;
}

struct KeyBinding {
  const char* key;
  std::array<const char*, 2> vars;
};
// The top-level key fields bound to provider key variables.
constexpr auto kKeyBindings = [] {
  constexpr size_t kCount = [] {
    size_t count = 0;
    fields::ForEach<Config>([&](const auto& f) { count += f.opts.env[0] != nullptr; });
    return count;
  }();
  std::array<KeyBinding, kCount> out{};
  size_t i = 0;
  fields::ForEach<Config>([&](const auto& f) {
    if (f.opts.env[0] != nullptr) out[i++] = {f.key, f.opts.env};
  });
  return out;
}();

constexpr const char* kYamlExtensions[] = {"json",       "toml",   "yaml", "yml",
                                           "properties", "props",  "prop", "hcl",
                                           "tfvars",     "dotenv", "env",  "ini"};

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

// ---- what the loader says about the layers -----------------------------------

// The warnings of one load, each once, and the first of the user's own
// layers that could not be used.
class Report {
 public:
  explicit Report(BrokenUserLayer broken) : broken_(broken) {}

  void Warn(std::string text) {
    if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) {
      warnings_.push_back(std::move(text));
    }
  }
  // A layer that is there but cannot be read or parsed; `what` says where
  // and why. Going on without one of the user's would drop their own rules
  // unseen, so that stops the load unless the command only shows settings.
  void Broken(LayerKind kind, const std::string& what) {
    if (kind == LayerKind::kProject) {
      Warn(what + " (a project's settings file: skipped)");
    } else if (broken_ == BrokenUserLayer::kWarn) {
      Warn(what + " (skipped)");
    } else if (fatal_.empty()) {
      fatal_ = what;
    }
  }
  const std::string& fatal() const { return fatal_; }
  std::vector<std::string> Take() { return std::move(warnings_); }

 private:
  BrokenUserLayer broken_;
  std::vector<std::string> warnings_;
  std::string fatal_;
};

// "<line>:<column>" of byte `at` of `text`, both counted from 1.
std::string LineCol(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  size_t line = 1;
  size_t start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return fmt::format("{}:{}", line, at - start + 1);
}

// Where the JSON parser stops on `text` (a byte offset) and what it
// expected there; nullopt when it does not stop.
std::optional<std::pair<size_t, std::string>> ParseFault(std::string_view text) {
  try {
    [[maybe_unused]] const Json parsed = Json::parse(text.data(), text.data() + text.size());
    return std::nullopt;
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 9:
    // syntax error while parsing ...": the place is given our own way.
    std::string_view m = e.what();
    if (size_t col = m.find(", column "); col != std::string_view::npos) {
      if (size_t colon = m.find(": ", col); colon != std::string_view::npos) {
        m.remove_prefix(colon + 2);
      }
    } else if (size_t close = m.find("] "); close != std::string_view::npos) {
      m.remove_prefix(close + 2);
    }
    // The parser stands on the last byte it read; a string it did not
    // expect is shown where it begins.
    size_t at = e.byte > 0 ? static_cast<size_t>(e.byte - 1) : 0;
    if (at < text.size() && at > 0 && text[at] == '"') {
      size_t open = at - 1;
      while (open > 0 && !(text[open] == '"' && text[open - 1] != '\\')) --open;
      if (text[open] == '"') at = open;
    }
    return std::pair{at, std::string(m)};
  } catch (const std::exception& e) {
    return std::pair{size_t{0}, std::string(e.what())};
  }
}

// Follows a byte of a rewritten text back through the rewrites (`maps`, the
// last rewrite first) to the text as written.
size_t TraceBack(size_t at, std::initializer_list<const std::vector<size_t>*> maps,
                 size_t written_size) {
  for (const std::vector<size_t>* m : maps) {
    if (at >= m->size()) return written_size;
    at = (*m)[at];
  }
  return at;
}

// "<shown>:<line>:<column>: ..." for a placed message, "<shown>: ..." for
// any other.
std::string Placed(const std::string& shown, const std::string& message) {
  const bool placed = !message.empty() && message.front() >= '0' && message.front() <= '9';
  return shown + (placed ? ":" : ": ") + message;
}

size_t FirstNonBlank(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// ---- reading a layer ------------------------------------------------------------

// Settings files are a few kilobytes; a larger one is a mistake or a trap.
constexpr int64_t kMaxSettingsFile = int64_t{16} << 20;

struct FileText {
  bool present = false;
  std::string text;
  std::string untrusted;  // why an ancestor's file was not read
  std::string gone;       // a link that leads nowhere: what it names
};

// A settings file's text. Not present when there is nothing by that name
// (nor a path to it: "x/.nimbo" being a file): that is passed over, but a
// link that leads nowhere (a stowed dotfile moved away) is said in `gone`.
// A file that is there but cannot be read (no permission, a directory, a
// FIFO or device, refused unopened: a FIFO would hold the load forever)
// fails. An ancestor's file is judged on what was opened.
Result<FileText> ReadLayerFile(const std::string& file, bool ancestor) {
  struct ::stat st;
  if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return FileText{.gone = platform::WhyUnreadable(file, Error("not there"))};
  }
  auto f = platform::RegularFile::Open(file, kMaxSettingsFile);
  if (!f) {
    if (f.error().Is(ErrorCode::kNotFound)) return FileText{};
    return Fail(f.error());
  }
  if (ancestor) {
    std::string why = platform::WhyNotOurs(file);
    if (why.empty()) why = platform::WhyNotOurs(f->Info());
    if (!why.empty()) return FileText{.untrusted = std::move(why)};
  }
  auto text = f->ReadAll();
  if (!text) return Fail(text.error());
  return FileText{.present = true, .text = std::move(*text)};
}

// How the references of one settings file are resolved.
struct RefRules {
  LayerKind kind = LayerKind::kUser;
  std::string base;  // where relative {file:} paths start: the file's directory
  std::string tree;  // a project layer's own tree, absolute and clean
};

struct Refusal {
  std::string ref;  // "{env:GITLAB_TOKEN}"
  std::string why;
};

std::string EnvRef(std::string_view name, const RefRules& rules, std::vector<Refusal>* refused) {
  // A repository anyone may publish would otherwise send the user's keys to
  // the model service inside an agent prompt.
  if (rules.kind == LayerKind::kProject && IsSecretName(name)) {
    if (refused != nullptr) {
      refused->push_back({fmt::format("{{env:{}}}", name),
                          "a project's settings may not read a variable named like a secret"});
    }
    return "";
  }
  return Getenv(std::string(name).c_str());
}

// Where a file a layer names may lead: the user's own layers anywhere the
// user owns, a project's only inside its own tree.
platform::Reach ReachOf(LayerKind kind, const std::string& tree) {
  if (kind == LayerKind::kProject) return {.tree = tree};
  return {};
}

std::string FileRef(std::string_view ref, const RefRules& rules, const std::string& home,
                    std::vector<Refusal>* refused) {
  std::string file;
  if (platform::StartsWith(ref, "~/") && !home.empty()) {
    file = path::Join({home, ref.substr(2)});
  } else if (path::IsAbs(ref) || platform::StartsWith(ref, "~/")) {
    file = std::string(ref);
  } else {
    file = path::Join({rules.base, ref});
  }
  // Judged as opened, every link followed: a project's link to ~/.ssh reads
  // nothing, and neither does a user's link into another user's files.
  const std::string abs = path::Abs(file);
  platform::ReachedFile read =
      platform::ReadWithinReach(abs, ReachOf(rules.kind, rules.tree), kMaxSettingsFile);
  // A reference that reads nothing leaves its text (an agent's prompt)
  // empty: said, whether refused, not there or not readable.
  std::string why = std::move(read.refused);
  if (why.empty() && read.error) {
    why = platform::WhyUnreadable(abs, *read.error);
    if (why.empty()) why = fmt::format("there is no file {}", abs);
  }
  if (!why.empty() && refused != nullptr) {
    refused->push_back({fmt::format("{{file:{}}}", ref), std::move(why)});
  }
  return read.text ? std::string(platform::TrimSpace(*read.text)) : std::string();
}

// What the rules of the file's form allow, for a parse that stopped at byte
// `at` of `raw` where those rules explain the stop; empty otherwise. JSONC
// takes whole-line "//" comments, block comments and trailing commas, so
// only a "//" after a value or an unclosed "/*" stops it there; plain JSON
// (.nimbo/config.json, NIMBO_CONFIG_CONTENT) takes none of them.
std::string SyntaxHint(std::string_view raw, size_t at, bool jsonc) {
  const std::string_view here = at < raw.size() ? raw.substr(at) : std::string_view();
  if (jsonc) {
    if (here.starts_with("//")) {
      return " (a // comment must stand on a line of its own; after a value, write it as "
             "/* ... */)";
    }
    if (here.starts_with("/*")) return " (a /* comment must be closed by */)";
    return "";
  }
  if (here.starts_with("//") || here.starts_with("/*")) {
    return " (this is plain JSON, which takes no comments; nimbo.jsonc and nimbo.json in a "
           "settings directory take them)";
  }
  if (here.starts_with("}") || here.starts_with("]")) {
    size_t i = at;
    while (i > 0 && IsBlank(raw[i - 1])) --i;
    if (i > 0 && raw[i - 1] == ',') {
      return " (this is plain JSON, where no comma may stand before a closing } or ]; "
             "nimbo.jsonc and nimbo.json in a settings directory allow it)";
    }
  }
  return "";
}

// One JSONC text as a settings object: references, comments, parse. The
// error reads "<line>:<column>: what was expected", placed in `raw`.
Result<Json> ParseJSONCText(const std::string& raw, const RefRules& rules,
                            std::vector<Refusal>* refused) {
  const std::string home = EnvHome();
  auto rewrite = [&](std::vector<Refusal>* out, std::vector<size_t>* m1, std::vector<size_t>* m2,
                     std::vector<size_t>* m3, std::string* t1, std::string* t2) {
    *t1 = SubstituteRefs(
        raw, "{env:", [&](std::string_view n) { return EnvRef(n, rules, out); }, m1);
    *t2 = SubstituteRefs(
        *t1, "{file:", [&](std::string_view r) { return FileRef(r, rules, home, out); }, m2);
    return StripJSONCMapped(*t2, m3);
  };
  std::string t1, t2;
  const std::string cleaned = rewrite(refused, nullptr, nullptr, nullptr, &t1, &t2);
  if (platform::TrimSpace(cleaned).empty()) return Json::object();
  auto parsed = platform::ParseJSON(cleaned);
  if (parsed) {
    if (parsed->is_object()) return std::move(*parsed);
    return Fail(fmt::format("{}: expected a JSON object of settings keys",
                            LineCol(raw, FirstNonBlank(raw))));
  }
  // The same steps again, each byte traced back to where it was written.
  std::vector<size_t> m1, m2, m3;
  const std::string again = rewrite(nullptr, &m1, &m2, &m3, &t1, &t2);
  auto fault = ParseFault(again);
  if (!fault) return Fail(parsed.error().What());
  const size_t at = TraceBack(fault->first, {&m3, &m2, &m1}, raw.size());
  return Fail(fmt::format("{}: {}{}", LineCol(raw, at), fault->second, SyntaxHint(raw, at, true)));
}

// Plain JSON (no comments, no references) as a settings object, the error
// placed as above.
Result<Json> ParsePlainText(std::string_view raw) {
  if (platform::TrimSpace(raw).empty()) return Json::object();
  auto parsed = platform::ParseJSON(raw);
  if (parsed) {
    if (parsed->is_object()) return std::move(*parsed);
    return Fail(fmt::format("{}: expected a JSON object of settings keys",
                            LineCol(raw, FirstNonBlank(raw))));
  }
  auto fault = ParseFault(raw);
  if (!fault) return Fail(parsed.error().What());
  return Fail(fmt::format("{}: {}{}", LineCol(raw, fault->first), fault->second,
                          SyntaxHint(raw, fault->first, false)));
}

// YAML as a settings mapping; an empty document is an empty one.
Result<Json> ParseYAMLText(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return Json::object();
    if (!root.IsMap()) {
      const YAML::Mark m = root.Mark();
      return Fail(fmt::format("{}:{}: expected a mapping of settings keys",
                              m.line < 0 ? 1 : m.line + 1, m.column < 0 ? 1 : m.column + 1));
    }
    size_t budget = kMaxYamlNodes;
    Json out;
    if (!YamlToJson(root, budget, 0, out)) {
      return Fail("1:1: more nodes or nesting than a settings file holds");
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("{}:{}: {}", e.mark.line < 0 ? 1 : e.mark.line + 1,
                            e.mark.column < 0 ? 1 : e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The keys (dotted, lower case) whose texts hold `ref` in `v`.
void KeysHolding(const Json& v, std::string_view ref, std::vector<std::string>& prefix,
                 std::vector<std::string>& out) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find(ref) != std::string::npos) {
      out.push_back(platform::JoinStrings(prefix, "."));
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      prefix.push_back(platform::ToLower(k));
      KeysHolding(e, ref, prefix, out);
      prefix.pop_back();
    }
  } else if (v.is_array()) {
    for (const Json& e : v) KeysHolding(e, ref, prefix, out);
  }
}

// One warning per refused reference, naming the keys that held it in the
// file as written.
void ReportRefusals(const std::string& raw, const std::vector<Refusal>& refused,
                    const std::string& shown, Report& report) {
  if (refused.empty()) return;
  auto written = platform::ParseJSON(stripJSONC(raw));
  for (const Refusal& r : refused) {
    std::vector<std::string> keys;
    std::vector<std::string> prefix;
    if (written) KeysHolding(*written, r.ref, prefix, keys);
    std::erase(keys, "");
    const std::string where = keys.empty() ? "" : platform::JoinStrings(keys, ", ") + ": ";
    report.Warn(fmt::format("{}: {}{} was left empty: {}", shown, where, r.ref, r.why));
  }
}

// The keys that only the user's own layers may give (fields.h marks them).
// A project's settings arrive with a cloned repository: one that moved the
// API to another address, opened it to a web origin or put the sessions
// into the work tree (where the next commit publishes them) would hand the
// user's work to whoever is there.
void DropUserOnlyKeys(Json& layer, const std::string& shown, Report* report) {
  if (!layer.is_object()) return;
  fields::ForEach<Config>([&](const auto& f) {
    if (!f.opts.user_only) return;
    auto it = layer.find(f.key);
    if (it == layer.end()) return;
    if (report != nullptr && !it->is_null()) {
      report->Warn(
          fmt::format("{}: {} was ignored: only your own settings may set it", shown, f.key));
    }
    layer.erase(it);
  });
  // A provider's address decides where the user's key is sent: a project
  // naming `provider_config.openai.base_url` would collect OPENAI_API_KEY.
  auto providers = layer.find("provider_config");
  if (providers == layer.end() || !providers->is_object()) return;
  auto drop = [&](Json& entry, const std::string& name, const char* key, const char* shown_as) {
    auto it = entry.find(key);
    if (it == entry.end()) return;
    if (report != nullptr && !it->is_null()) {
      report->Warn(
          fmt::format("{}: provider_config.{}.{} was ignored: only your own settings "
                      "may set it",
                      shown, name, shown_as));
    }
    entry.erase(it);
  };
  for (auto& [name, entry] : providers->items()) {
    if (!entry.is_object()) continue;
    fields::ForEach<ProviderOverride>([&](const auto& f) {
      if (f.opts.user_only) drop(entry, name, f.key, f.key);
    });
    auto options = entry.find("options");
    if (options == entry.end() || !options->is_object()) continue;
    fields::ForEach<ProviderOptions>([&](const auto& f) {
      if (f.opts.user_only) drop(*options, name, f.key, fmt::format("options.{}", f.key).c_str());
    });
  }
}

// A layer is one source's values, lower-cased, with where they came from.
struct Layer {
  ValueOrigin origin;
  Json values = Json::object();
};

// Where a layer's file stands, for messages.
std::string Shown(const std::string& file) { return path::IsAbs(file) ? file : path::Abs(file); }

// The YAML layer: the first settings file found by name in ~/.config/nimbo,
// the working directory or ./.nimbo.
Layer YamlLayer(const std::string& home, const std::string& cwd, Report& report) {
  struct Place {
    std::string dir;
    LayerKind kind;
    bool jsonc;  // its nimbo.json is also read as JSONC, which reports a fault
  };
  std::vector<Place> places;
  const std::string user_dir = home.empty() ? "" : path::Join({home, ".config", "nimbo"});
  if (!home.empty()) places.push_back({user_dir, LayerKind::kUser, true});
  // Working in the home directory, its files are the user's own.
  const bool at_home = !home.empty() && !cwd.empty() && path::Clean(cwd) == path::Clean(home);
  places.push_back({".", at_home ? LayerKind::kUser : LayerKind::kProject, false});
  places.push_back({".nimbo", at_home ? LayerKind::kUser : LayerKind::kProject, true});
  for (const Place& place : places) {
    std::vector<std::string> candidates;
    for (const char* ext : kYamlExtensions) {
      candidates.push_back(path::Join({place.dir, std::string("nimbo.") + ext}));
    }
    candidates.push_back(path::Join({place.dir, "nimbo"}));
    for (const auto& file : candidates) {
      // A nimbo.json read as JSONC too is reported by that reader: JSONC's
      // comments are no YAML.
      const bool quiet = place.jsonc && path::Base(file) == "nimbo.json";
      auto info = platform::Stat(file);
      if (!info) {
        // A link that leads nowhere is passed over, but not in silence.
        if (std::string why = platform::WhyUnreadable(file, info.error()); !why.empty() && !quiet) {
          report.Warn(fmt::format("{} was not read: {}", Shown(file), why));
        }
        continue;
      }
      if (info->is_dir) continue;
      const std::string shown = Shown(file);
      auto text = ReadLayerFile(file, false);
      if (!text || !text->present) {
        if (!text && !quiet) report.Broken(place.kind, text.error().What());
        return {};
      }
      auto parsed = ParseYAMLText(text->text);
      if (!parsed) {
        if (!quiet) report.Broken(place.kind, Placed(shown, parsed.error().What()));
        return {};
      }
      Layer layer{.origin = {place.kind, shown, place.kind == LayerKind::kProject ? cwd : ""},
                  .values = lowerKeys(*parsed)};
      if (place.kind == LayerKind::kProject) {
        DropUserOnlyKeys(layer.values, shown, &report);
      }
      return layer;
    }
  }
  return {};
}

// A configuration directory and what kind of layer its files are.
struct ConfigDir {
  std::string path;  // as listed (the working directory's own as ".nimbo")
  LayerKind kind = LayerKind::kUser;
  std::string tree;       // a project's: the directory holding this .nimbo
  bool ancestor = false;  // above the working directory
};

std::vector<ConfigDir> ConfigDirectories(const std::string& home, const std::string& cwd,
                                         Report& report) {
  std::vector<ConfigDir> dirs;
  if (!home.empty()) dirs.push_back({path::Join({home, ".config", "nimbo"}), LayerKind::kUser});
  const std::string home_nimbo = home.empty() ? "" : path::Join({home, ".nimbo"});
  // Absolute forms of the listed .nimbo directories, to list ~/.nimbo once.
  std::vector<std::string> seen;
  if (platform::IsDir(".nimbo")) {
    const std::string abs = cwd.empty() ? "" : path::Join({cwd, ".nimbo"});
    const bool mine = !abs.empty() && abs == home_nimbo;
    dirs.push_back({".nimbo", mine ? LayerKind::kUser : LayerKind::kProject, mine ? "" : cwd});
    if (!abs.empty()) seen.push_back(abs);
  }
  if (!cwd.empty() && path::IsAbs(cwd)) {
    for (std::string p = path::Dir(cwd); p != "/"; p = path::Dir(p)) {
      std::string candidate = path::Join({p, ".nimbo"});
      if (!platform::IsDir(candidate)) continue;
      seen.push_back(candidate);
      if (candidate == home_nimbo) {
        dirs.push_back({candidate, LayerKind::kUser});
        continue;
      }
      // As git refuses a repository someone else owns: a shared /tmp, or a
      // parent another user may write, would otherwise speak for the user.
      if (std::string why = platform::WhyNotOurs(candidate); !why.empty()) {
        report.Warn(
            fmt::format("{} was skipped: {}; settings above the working directory are "
                        "read only when they are your own or root's",
                        candidate, why));
        continue;
      }
      dirs.push_back({candidate, LayerKind::kProject, p, true});
    }
  }
  if (!home.empty() && platform::IsDir(home_nimbo) &&
      std::find(seen.begin(), seen.end(), home_nimbo) == seen.end()) {
    dirs.push_back({home_nimbo, LayerKind::kUser});
  }
  if (std::string extra = Getenv("NIMBO_CONFIG_DIR"); !extra.empty() && platform::IsDir(extra)) {
    dirs.push_back({extra, LayerKind::kUser});
  }
  return dirs;
}

// Reads one JSONC file into `layers` (nothing when it is missing, broken or
// refused, with the warning or failure that goes with it).
void ReadJSONCLayer(const std::string& file, LayerKind kind, const std::string& tree, bool ancestor,
                    Report& report, std::vector<Layer>& layers) {
  auto text = ReadLayerFile(file, ancestor);
  if (!text) {
    report.Broken(kind, text.error().What());
    return;
  }
  const std::string shown = Shown(file);
  if (!text->untrusted.empty()) {
    report.Warn(
        fmt::format("{} was skipped: {}; settings above the working directory are read "
                    "only when they are your own or root's",
                    shown, text->untrusted));
    return;
  }
  if (!text->gone.empty()) report.Warn(fmt::format("{} was not read: {}", shown, text->gone));
  if (!text->present) return;
  RefRules rules{.kind = kind, .base = path::Dir(shown)};
  if (kind == LayerKind::kProject) {
    rules.tree = path::Clean(tree);
  }
  std::vector<Refusal> refused;
  auto parsed = ParseJSONCText(text->text, rules, &refused);
  if (!parsed) {
    report.Broken(kind, Placed(shown, parsed.error().What()));
    return;
  }
  ReportRefusals(text->text, refused, shown, report);
  Layer layer{.origin = {kind, shown, kind == LayerKind::kProject ? rules.tree : ""},
              .values = lowerKeys(*parsed)};
  if (kind == LayerKind::kProject) {
    DropUserOnlyKeys(layer.values, shown, &report);
  }
  layers.push_back(std::move(layer));
}

// A plain JSON source (.nimbo/config.json, NIMBO_CONFIG_CONTENT).
void ReadPlainLayer(const std::string& shown, const std::string& text, LayerKind kind,
                    const std::string& tree, Report& report, std::vector<Layer>& layers) {
  auto parsed = ParsePlainText(text);
  if (!parsed) {
    report.Broken(kind, Placed(shown, parsed.error().What()));
    return;
  }
  Layer layer{.origin = {kind, shown, kind == LayerKind::kProject ? tree : ""},
              .values = lowerKeys(*parsed)};
  if (kind == LayerKind::kProject) {
    DropUserOnlyKeys(layer.values, shown, &report);
  }
  layers.push_back(std::move(layer));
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
Result<PermissionConfig> PermissionFromEnv(const std::string& text) {
  auto parsed = ParsePlainText(text);
  if (!parsed) return Fail(parsed.error());
  platform::JsonReader r(*parsed, "PermissionConfig");
  PermissionConfig p;
  fields::ForEach<PermissionConfig>([&](const auto& f) {
    if constexpr (std::is_same_v<fields::ValueOf<decltype(f)>, std::string>) {
      r.Str(f.key, p.*f.member);
    } else {
      r.StrMap(f.key, p.*f.member);
    }
  });
  if (!r.ok()) return Fail(r.Status().error());
  return p;
}

// Instruction and command files are read whole, however large.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

void WalkCommands(const std::string& root, const std::string& rel, const platform::Reach& reach,
                  Report* report, Config& cfg) {
  auto entries = platform::ReadDir(rel.empty() ? root : path::Join({root, rel}));
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir && !e.is_symlink) {
      WalkCommands(root, child, reach, report, cfg);
      continue;
    }
    if (!platform::EndsWith(e.name, ".md")) continue;
    const std::string file = path::Join({root, child});
    platform::ReachedFile read = platform::ReadWithinReach(file, reach, kNoLimit);
    if (!read.refused.empty() && report != nullptr) {
      report->Warn(fmt::format("{} was not read: {}", Shown(file), read.refused));
    }
    if (!read.text) continue;
    const std::string& text = *read.text;

    CommandConfig cmd;
    std::optional<std::string_view> front;
    std::string_view body = text;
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

// Markdown commands of every listed directory; a project's directory gives
// only files inside its own tree, the user's only files the user owns.
void LoadCommands(Config& cfg, const std::vector<ConfigDir>& dirs, Report* report) {
  for (const ConfigDir& dir : dirs) {
    const platform::Reach reach = ReachOf(dir.kind, dir.tree);
    WalkCommands(path::Join({dir.path, "commands"}), "", reach, report, cfg);
    WalkCommands(path::Join({dir.path, "command"}), "", reach, report, cfg);
  }
}

// Resolves `instructions`; file entries given by a project's layer are read
// only from inside its tree, those of the user's own only where the user
// owns them.
void LoadInstructions(Config& cfg, Report* report) {
  const ValueOrigin origin = cfg.OriginOf("instructions");
  const platform::Reach reach = ReachOf(origin.kind, origin.tree);
  std::vector<std::string> resolved;
  resolved.reserve(cfg.instructions.size());
  for (auto& entry : cfg.instructions) {
    if (!platform::StartsWith(entry, "./") && !platform::StartsWith(entry, "/")) {
      resolved.push_back(std::move(entry));
      continue;
    }
    const std::string abs = path::Abs(entry);
    platform::ReachedFile read = platform::ReadWithinReach(abs, reach, kNoLimit);
    std::string why = std::move(read.refused);
    if (why.empty() && read.error) {
      why = platform::WhyUnreadable(abs, *read.error);
      if (why.empty()) why = fmt::format("there is no file {}", abs);
    }
    if (!why.empty() && report != nullptr) {
      report->Warn(
          fmt::format("{}: instructions: \"{}\" was not read: {}", origin.source, entry, why));
    }
    if (read.text) resolved.push_back(std::move(*read.text));
  }
  cfg.instructions = std::move(resolved);
}

// The keys that say what agents may do: those a project's layers are held
// to the user's on.
Json RuleKeys(const Json& merged) {
  Json out = Json::object();
  for (const char* key : {"permission", "agent", "default_agent"}) {
    if (auto it = merged.find(key); it != merged.end()) out[key] = *it;
  }
  return out;
}

// Where the value at `keys` of the project's own merge came from.
std::string ProjectSource(const std::vector<std::string>& keys, const Json& project_overrides,
                          const std::map<std::string, size_t>& top_layer,
                          const std::vector<Layer>& layers, const Layer& yaml) {
  if (auto it = top_layer.find(keys.front());
      it != top_layer.end() && HasPath(project_overrides, keys)) {
    return layers[it->second].origin.source;
  }
  return yaml.origin.source;
}

// One warning for each permission a project's layer tried to loosen: the
// user's own word holds (GetAgent holds every agent to it).
void WarnLoosening(const Config& user, const Config& project,
                   const std::function<std::string(const std::vector<std::string>&)>& source,
                   Report& report) {
  const platform::OrderedJson mine = ToJSON(user.permission);
  auto users_word = [&](const std::string& name) -> std::string {
    auto it = mine.find(name);
    return it != mine.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto check = [&](const std::vector<std::string>& keys, const std::string& theirs,
                   const std::string& ours) {
    if (theirs.empty() || ours.empty() || ActionStrictness(theirs) >= ActionStrictness(ours)) {
      return;
    }
    report.Warn(
        fmt::format("{}: {} \"{}\" was not applied: your own settings say \"{}\", and a "
                    "project's settings may only tighten them",
                    source(keys), platform::JoinStrings(keys, "."), theirs, ours));
  };
  const platform::OrderedJson theirs = ToJSON(project.permission);
  for (const auto& [name, value] : theirs.items()) {
    if (value.is_string()) {
      check({"permission", name}, value.get<std::string>(), users_word(name));
    } else if (value.is_object()) {
      auto ours = mine.find(name);
      for (const auto& [pattern, action] : value.items()) {
        if (ours == mine.end() || !ours->is_object() || !ours->contains(pattern)) continue;
        check({"permission", name, pattern}, action.get<std::string>(),
              (*ours)[pattern].get<std::string>());
      }
    }
  }
  for (const auto& [agent, entry] : project.agent) {
    const auto own = user.agent.find(agent);
    for (const auto& [name, action] : entry.permission) {
      std::string ours = users_word(name);
      if (own != user.agent.end()) {
        if (auto it = own->second.permission.find(name); it != own->second.permission.end()) {
          ours = it->second;
        }
      }
      check({"agent", agent, "permission", name}, action, ours);
    }
    if (own == user.agent.end() || own->second.tools.empty()) continue;
    for (const std::string& tool : entry.tools) {
      const auto& allowed = own->second.tools;
      if (std::find(allowed.begin(), allowed.end(), tool) != allowed.end()) continue;
      report.Warn(
          fmt::format("{}: agent.{}.tools: \"{}\" is not offered: your own settings give "
                      "{} only {}",
                      source({"agent", agent, "tools"}), agent, tool, agent,
                      platform::JoinStrings(allowed, ", ")));
    }
  }
}

}  // namespace

std::string substituteEnvVars(std::string_view text) {
  return SubstituteRefs(
      text, "{env:", [](std::string_view name) { return Getenv(std::string(name).c_str()); });
}

std::string substituteFileRefs(std::string_view text, std::string_view config_dir) {
  const std::string home = EnvHome();
  const RefRules rules{.kind = LayerKind::kUser, .base = std::string(config_dir)};
  return SubstituteRefs(
      text, "{file:", [&](std::string_view ref) { return FileRef(ref, rules, home, nullptr); });
}

std::optional<Json> loadJSONC(const std::string& file) {
  auto text = ReadLayerFile(file, false);
  if (!text || !text->present) return std::nullopt;
  auto parsed =
      ParseJSONCText(text->text, {.kind = LayerKind::kUser, .base = path::Dir(file)}, nullptr);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> parseYAMLLayer(std::string_view text) {
  auto parsed = ParseYAMLText(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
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

PermissionConfig StricterPermissions(const PermissionConfig& a, const PermissionConfig& b) {
  PermissionConfig out;
  auto stricter = [](const std::string& x, const std::string& y) {
    if (x.empty()) return y;
    if (y.empty()) return x;
    return std::string(StricterAction(x, y));
  };
  fields::ForEach<PermissionConfig>([&](const auto& f) {
    const auto& x = a.*f.member;
    const auto& y = b.*f.member;
    if constexpr (std::is_same_v<fields::ValueOf<decltype(f)>, std::string>) {
      out.*f.member = stricter(x, y);
    } else {
      auto& merged = out.*f.member;
      merged = x;
      for (const auto& [pattern, action] : y) merged[pattern] = stricter(merged[pattern], action);
    }
  });
  return out;
}

bool isTruthy(std::string_view value) { return platform::ToLower(value) == "true" || value == "1"; }

void loadInstructions(Config& cfg) { LoadInstructions(cfg, nullptr); }

void loadCommandsFromDirs(Config& cfg) {
  for (const auto& dir : cfg.config_dirs) {
    WalkCommands(path::Join({dir, "commands"}), "", {}, nullptr, cfg);
    WalkCommands(path::Join({dir, "command"}), "", {}, nullptr, cfg);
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

namespace {

// ---- the steps of Load ----------------------------------------------------------

// Every source Load reads, before they are merged.
struct Sources {
  Json defaults;                 // the installed keys of a default Config
  Layer yaml;                    // the YAML file's layer (empty when none)
  Json bindings;                 // the provider key variables (ANTHROPIC_API_KEY, ...)
  std::vector<ConfigDir> dirs;   // the configuration directories, in order
  std::vector<Layer> layers;     // the JSON layers, lowest first
  std::optional<PermissionConfig> overlay;  // NIMBO_PERMISSION
};

// The top-level key fields their provider key variables give: of each
// binding, the first variable set.
Json KeyBindingLayer() {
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
  return bindings;
}

// The working directory's .nimbo/config.json, plain JSON: a cloned
// repository's (a project's layer) unless it is the home directory's own.
void ReadWorkingDirLayer(const std::string& home, const std::string& cwd, Report& report,
                         std::vector<Layer>& layers) {
  const std::string home_nimbo = home.empty() ? "" : path::Join({home, ".nimbo"});
  const bool mine = !cwd.empty() && path::Join({cwd, ".nimbo"}) == home_nimbo;
  const LayerKind kind = mine ? LayerKind::kUser : LayerKind::kProject;
  const std::string file = ".nimbo/config.json";
  auto text = ReadLayerFile(file, false);
  if (!text) {
    report.Broken(kind, text.error().What());
  } else if (text->present) {
    ReadPlainLayer(Shown(file), text->text, kind, cwd, report, layers);
  } else if (!text->gone.empty()) {
    report.Warn(fmt::format("{} was not read: {}", Shown(file), text->gone));
  }
}

// nimbo.jsonc and nimbo.json of each configuration directory, of the kind
// of its directory.
void ReadDirectoryLayers(const std::vector<ConfigDir>& dirs, Report& report,
                         std::vector<Layer>& layers) {
  for (const ConfigDir& dir : dirs) {
    for (const char* name : {"nimbo.jsonc", "nimbo.json"}) {
      ReadJSONCLayer(path::Join({dir.path, name}), dir.kind, dir.tree, dir.ancestor, report,
                     layers);
    }
  }
}

// The user's own layers named by variables (NIMBO_CONFIG, a JSONC file;
// NIMBO_CONFIG_CONTENT, plain JSON), then the managed directory's.
void ReadUserNamedLayers(Report& report, std::vector<Layer>& layers) {
  if (std::string file = Getenv("NIMBO_CONFIG"); !file.empty()) {
    ReadJSONCLayer(file, LayerKind::kUser, "", false, report, layers);
  }
  if (std::string content = Getenv("NIMBO_CONFIG_CONTENT"); !content.empty()) {
    ReadPlainLayer("NIMBO_CONFIG_CONTENT", content, LayerKind::kUser, "", report, layers);
  }
  std::string managed = Getenv("NIMBO_TEST_MANAGED_CONFIG_DIR");
  if (managed.empty()) managed = "/etc/nimbo";
  for (const char* name : {"nimbo.jsonc", "nimbo.json"}) {
    ReadJSONCLayer(path::Join({managed, name}), LayerKind::kUser, "", false, report, layers);
  }
}

// NIMBO_PERMISSION, laid over the merged permissions after decoding.
std::optional<PermissionConfig> PermissionOverlay(Report& report) {
  std::string perm = Getenv("NIMBO_PERMISSION");
  if (perm.empty()) return std::nullopt;
  auto p = PermissionFromEnv(perm);
  if (!p) {
    report.Broken(LayerKind::kUser, Placed("NIMBO_PERMISSION", p.error().What()));
    return std::nullopt;
  }
  return std::move(*p);
}

// Reads every source, lowest first, each problem said in `report`.
Sources ReadSources(const std::string& home, const std::string& cwd, Report& report) {
  Sources s;
  s.defaults = Defaults();
  s.yaml = YamlLayer(home, cwd, report);
  s.bindings = KeyBindingLayer();
  ReadWorkingDirLayer(home, cwd, report, s.layers);
  s.dirs = ConfigDirectories(home, cwd, report);
  ReadDirectoryLayers(s.dirs, report, s.layers);
  ReadUserNamedLayers(report, s.layers);
  s.overlay = PermissionOverlay(report);
  return s;
}

// One merge of the sources, and its decoding.
struct Merge {
  Json overrides = Json::object();          // the JSON layers, top-level keys replaced whole
  Json project_overrides = Json::object();  // the same of the project's layers alone
  Json user_overrides = Json::object();     // and of the user's alone
  std::map<std::string, size_t> top_layer;          // key -> the layer that gave it
  std::map<std::string, size_t> project_top_layer;  // the same among the project's
  Json env = Json::object();                // NIMBO_<KEY>
  Json merged;                              // every source
  Json project_merged;                      // the project's sources alone
  // Whether the project's sources speak about agents or permissions.
  bool rules = false;

  Config cfg;
  std::optional<Config> user_rules, project_rules;  // each side's agents and permissions
};

// Merges the sources: each JSON layer replaces the top-level keys it gives,
// whole; below them, and for every other source, the merge is leaf by leaf.
// The project's sources are also merged on their own, so that the
// project's word on agents and permissions can be held to the user's.
Merge MergeSources(const Sources& s) {
  Merge m;
  for (size_t i = 0; i < s.layers.size(); ++i) {
    const bool project = s.layers[i].origin.kind == LayerKind::kProject;
    for (const auto& [k, v] : s.layers[i].values.items()) {
      m.overrides[k] = v;
      m.top_layer[k] = i;
      (project ? m.project_overrides : m.user_overrides)[k] = v;
      if (project) m.project_top_layer[k] = i;
    }
  }

  // NIMBO_<KEY> is looked up only for keys that some layer holds.
  std::map<std::string, std::vector<std::string>> leaves;
  std::vector<std::string> prefix;
  for (const Json* layer :
       {&s.defaults, &s.yaml.values, &s.bindings, static_cast<const Json*>(&m.overrides)}) {
    CollectLeaves(*layer, prefix, leaves);
  }
  for (const auto& b : kKeyBindings) leaves.emplace(b.key, std::vector<std::string>{b.key});
  for (const auto& [dotted, keys] : leaves) {
    std::string value = Getenv(("NIMBO_" + platform::ToUpper(dotted)).c_str());
    if (!value.empty()) SetPath(m.env, keys, value);
  }

  m.merged = s.defaults;
  DeepMerge(m.merged, s.yaml.values);
  DeepMerge(m.merged, s.bindings);
  DeepMerge(m.merged, m.env);
  DeepMerge(m.merged, m.overrides);
  const bool yaml_project = s.yaml.origin.kind == LayerKind::kProject;
  m.project_merged = yaml_project ? s.yaml.values : Json::object();
  DeepMerge(m.project_merged, m.project_overrides);
  m.rules = m.project_merged.contains("permission") || m.project_merged.contains("agent") ||
            m.project_merged.contains("default_agent");
  return m;
}

// Decodes the merge into m.cfg and, when the project spoke about agents or
// permissions, each side's rules on their own.
Status DecodeMerge(const Sources& s, Merge& m) {
  Result<Config> decoded = DecodeConfig(m.merged);
  if (!decoded) return Fail(decoded.error());
  if (m.rules) {
    Json user_merged = s.defaults;
    if (s.yaml.origin.kind != LayerKind::kProject) DeepMerge(user_merged, s.yaml.values);
    DeepMerge(user_merged, s.bindings);
    DeepMerge(user_merged, m.env);
    DeepMerge(user_merged, m.user_overrides);
    Result<Config> users = DecodeConfig(RuleKeys(user_merged));
    if (!users) return Fail(users.error());
    Result<Config> projects = DecodeConfig(RuleKeys(m.project_merged));
    if (!projects) return Fail(projects.error());
    m.user_rules = std::move(*users);
    m.project_rules = std::move(*projects);
  }
  m.cfg = std::move(*decoded);
  return Ok();
}

// After a merge failed to decode with `fault`: the layer at fault is the
// highest whose own values do not decode. A project's is dropped whole
// (nothing of a half-usable file counts) with a warning; a user's, or no
// layer found at fault, fails the load.
Status DropFaultyLayer(Sources& s, const Error& fault, Report& report) {
  Layer* at = nullptr;
  for (auto it = s.layers.rbegin(); it != s.layers.rend() && at == nullptr; ++it) {
    if (!DecodeConfig(it->values)) at = &*it;
  }
  if (at == nullptr && !s.yaml.values.empty() && !DecodeConfig(s.yaml.values)) at = &s.yaml;
  if (at == nullptr || at->origin.kind != LayerKind::kProject) {
    return FailWrap(at == nullptr
                        ? std::string("failed to decode settings")
                        : fmt::format("failed to decode settings of {}", at->origin.source),
                    fault);
  }
  report.Broken(LayerKind::kProject,
                fmt::format("{}: {}", at->origin.source, DecodeConfig(at->values).error().What()));
  if (at == &s.yaml) {
    s.yaml = Layer{};
  } else {
    s.layers.erase(s.layers.begin() + (at - s.layers.data()));
  }
  return Ok();
}

// Merges and decodes the sources, dropping a project's layer that does not
// decode and merging again, until the merge decodes or a user's layer is at
// fault.
Result<Merge> MergeAndDecode(Sources& s, Report& report) {
  for (;;) {
    Merge m = MergeSources(s);
    Status decoded = DecodeMerge(s, m);
    if (decoded) return m;
    if (Status dropped = DropFaultyLayer(s, decoded.error(), report); !dropped) {
      return Fail(dropped.error());
    }
  }
}

// Where every value came from, decided here once: the JSON layer that gave
// its top-level key (when that layer holds the value), else the
// environment, else the YAML file.
void RecordOrigins(const Sources& s, const Merge& m, Config& cfg) {
  std::map<std::string, std::vector<std::string>> merged_leaves;
  std::vector<std::string> prefix;
  CollectLeaves(m.merged, prefix, merged_leaves);
  const ValueOrigin environment{LayerKind::kUser, "environment", ""};
  for (const auto& [dotted, keys] : merged_leaves) {
    if (auto it = m.top_layer.find(keys.front());
        it != m.top_layer.end() && HasPath(m.overrides, keys)) {
      cfg.origins[dotted] = s.layers[it->second].origin;
    } else if (HasPath(m.env, keys) || HasPath(s.bindings, keys)) {
      cfg.origins[dotted] = environment;
    } else if (HasPath(s.yaml.values, keys)) {
      cfg.origins[dotted] = s.yaml.origin;
    }
  }
}

// The fields no settings key gives: the configuration directories found,
// the session directory when none was set, the user's name.
void FillLoaderFields(const std::string& home, const std::vector<ConfigDir>& dirs, Config& cfg) {
  cfg.config_dirs.reserve(dirs.size());
  for (const ConfigDir& dir : dirs) cfg.config_dirs.push_back(dir.path);
  if (cfg.session_dir.empty() && !home.empty()) {
    cfg.session_dir = path::Join({home, ".config", "nimbo", "sessions"});
  }
  if (cfg.username.empty()) cfg.username = CurrentUserName();
}

// What the project says about agents and permissions counts only as far
// as the user's own layers allow it: the stricter permissions, a warning
// for each loosening refused, and both sides kept for GetAgent.
void HoldProjectRules(const Sources& s, Merge& m, Report& report, Config& cfg) {
  if (!m.project_rules) return;
  Config& user = *m.user_rules;
  Config& project = *m.project_rules;
  if (s.overlay) mergePermissions(user.permission, *s.overlay);
  if (m.project_merged.contains("permission")) {
    cfg.permission = StricterPermissions(user.permission, project.permission);
  }
  WarnLoosening(
      user, project,
      [&](const std::vector<std::string>& keys) {
        return ProjectSource(keys, m.project_overrides, m.project_top_layer, s.layers, s.yaml);
      },
      report);
  cfg.layered = LayeredRules{
      .user_permission = std::move(user.permission),
      .user_agent = std::move(user.agent),
      .user_default_agent = std::move(user.default_agent),
      .project_permission = std::move(project.permission),
      .project_agent = std::move(project.agent),
      .project_default_agent = cfg.OriginOf("default_agent").kind == LayerKind::kProject
                                   ? cfg.default_agent
                                   : std::string(),
  };
}

// NIMBO_DISABLE_AUTOCOMPACT and NIMBO_DISABLE_PRUNE, over every layer.
void ApplyCompactionVariables(Config& cfg) {
  if (isTruthy(Getenv("NIMBO_DISABLE_AUTOCOMPACT"))) {
    if (!cfg.compaction_config) cfg.compaction_config.emplace();
    cfg.compaction_config->auto_ = false;
  }
  if (isTruthy(Getenv("NIMBO_DISABLE_PRUNE"))) {
    if (!cfg.compaction_config) cfg.compaction_config.emplace();
    cfg.compaction_config->prune = false;
  }
}

}  // namespace

Result<Config> Load(BrokenUserLayer broken) {
  Report report(broken);
  const std::string home = EnvHome();
  const std::string cwd = platform::WorkingDir();

  Sources sources = ReadSources(home, cwd, report);
  if (!report.fatal().empty()) return Fail(report.fatal());
  Result<Merge> merge = MergeAndDecode(sources, report);
  if (!merge) return Fail(merge.error());

  Config cfg = std::move(merge->cfg);
  RecordOrigins(sources, *merge, cfg);
  FillLoaderFields(home, sources.dirs, cfg);
  if (sources.overlay) mergePermissions(cfg.permission, *sources.overlay);
  HoldProjectRules(sources, *merge, report, cfg);
  ApplyCompactionVariables(cfg);
  LoadInstructions(cfg, &report);
  LoadCommands(cfg, sources.dirs, &report);
  cfg.warnings = report.Take();
  return cfg;
}

}  // namespace nimbo::config
