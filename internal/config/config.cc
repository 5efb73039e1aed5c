/*
 * Converts the settings records to and from JSON and answers questions about a loaded Config.
 * Encoding and decoding both walk each record's field descriptors through fields::ForEach, so a
 * field's key, type and options (always, secret) drive the work. Encoding drops empty fields
 * unless they are marked always. Decoding accepts loosely typed values, coercing text, numbers and
 * switches, and reports failures with a dotted key path. Config's accessors pick values with fixed
 * precedence, such as provider_config before the flat settings fields. SaveConfig encodes the
 * whole Config but merges only the named keys into the existing settings file.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/fields.h"
#include "internal/config/jsonc.h"
#include "internal/config/models.h"
#include "internal/config/providers.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::config {

namespace {

// ---- encoding -------------------------------------------------------------

template <fields::IsRecord R>
OrderedJson EncodeRecord(const R& r);

// Empty as the JSON form means it: empty text, zero, false, an absent
// optional, an empty list or table, a record whose fields are all empty.
template <typename T>
bool IsEmpty(const T& v) {
  // An optional that holds a value is never empty, even when that value is false or zero, so a set
  // optional is always written.
  if constexpr (fields::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (fields::IsRecord<T>) {
    bool empty = true;
    // A record is empty only if every field is, so a nested record whose fields are all empty is
    // dropped from the output entirely.
    fields::ForEach<T>([&](const auto& f) { empty = empty && IsEmpty(v.*f.member); });
    return empty;
  } else {
    return v.empty();
  }
}

template <typename T>
OrderedJson EncodeValue(const T& v) {
  if constexpr (fields::IsRecord<T>) {
    return EncodeRecord(v);
  } else if constexpr (fields::IsOptional<T>::value) {
    return EncodeValue(*v);
  } else if constexpr (fields::IsMap<T>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = EncodeValue(e);
    return o;
  } else {
    return OrderedJson(v);  // text, number, switch, list of text, free JSON
  }
}

template <fields::IsRecord R>
OrderedJson EncodeRecord(const R& r) {
  OrderedJson o = OrderedJson::object();
  fields::ForEach<R>([&](const auto& f) {
    const auto& v = r.*f.member;
    // Fields are visited in descriptor order. An empty field is skipped unless its options say
    // always, so clearing a setting removes its key from the output.
    if (f.opts.always || !IsEmpty(v)) o[f.key] = EncodeValue(v);
  });
  return o;
}

// ---- loose decoding -------------------------------------------------------

std::string SubPath(const std::string& path, std::string_view key) {
  // Builds the dotted path used in error text: ("", "model") gives "model", and
  // ("provider.openai", "options") gives "provider.openai.options".
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

Error KeyError(const std::string& path, std::string_view what) {
  // An empty path means the value was the top-level object, shown as (root).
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
template <fields::IsRecord R>
Status Decode(const Json& v, const std::string& path, R& out);

template <typename T>
Status Decode(const Json& v, const std::string& path, std::optional<T>& out) {
  // Decoding starts from the value already held, so a record decoded into a set optional
  // overwrites only the keys present and keeps the rest.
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
    // A null entry is kept as a default-valued entry rather than skipped, and it overwrites any
    // entry of that key already in out.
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
    // A non-object fails at once. Every later call then returns without decoding, because it
    // checks st_ first.
    if (!v.is_object()) st_ = Fail(KindError(path, "a record", v));
  }

  template <typename T>
  Fields& operator()(std::string_view key, T& out) {
    if (!st_) return *this;
    const Json* e = platform::FindKey(obj_, key);
    // An absent or null key leaves the member exactly as it was, which is what lets decoding layer
    // over existing values.
    if (e == nullptr || e->is_null()) return *this;
    st_ = Decode(*e, SubPath(path_, key), out);
    return *this;
  }

  Status status() const { return st_; }

 private:
  // Only references are held, so the JSON and path must outlive this object, as they do inside the
  // record Decode below.
  const Json& obj_;
  const std::string& path_;
  Status st_;
};

std::string FormatNumber(const Json& v) {
  // Integers keep their exact digits; anything else goes through AppendFloat.
  if (v.is_number_integer()) return v.dump();
  std::string s;
  platform::AppendFloat(s, v.get<double>());
  return s;
}

std::optional<double> ParseReal(std::string_view s) {
  // A leading '+' is dropped because from_chars does not accept one. The whole text must then
  // parse, and infinities or NaN are refused. For example, "+2.5" gives 2.5, while "2.5x" or "inf"
  // gives nothing.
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
    // Switches and numbers are accepted as text: true becomes "true", and 3 becomes "3".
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
    // Any nonzero number is true, so 0.5 decodes as true.
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    // The empty string counts as false; any text outside both lists, such as "yes", is a
    // conversion error.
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
  // Range checks run before each cast, so a value outside int is reported as an error instead of
  // being converted.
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
    // Text is trimmed before parsing. Blank text gives 0, and "  7.8 " parses to 7.8, which is
    // truncated below to 7.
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
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, before the range check.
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
    // Text is parsed the same way as for whole numbers, without truncation, and blank text gives
    // 0.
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
    // A single string is read as a comma-separated list: "a,b" gives two items, and "" gives an
    // empty list.
    out = s.empty() ? std::vector<std::string>{} : platform::Split(s, ",");
    return Ok();
  }
  if (!v.is_array()) return Fail(KindError(path, "a list", v));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string item;
    // Null items become empty strings. Other items are decoded as text, so a number in the list
    // becomes its digits, with errors naming the index, as in tools[2].
    if (!v[i].is_null()) {
      if (auto st = Decode(v[i], fmt::format("{}[{}]", path, i), item); !st) return st;
    }
    items.push_back(std::move(item));
  }
  // out is replaced only after every item succeeds, so a failed list leaves the old value in
  // place.
  out = std::move(items);
  return Ok();
}

Status Decode(const Json& v, const std::string&, Json& out) {
  // Free-form JSON is taken as it stands, with no checks and no error.
  out = v;
  return Ok();
}

template <fields::IsRecord R>
Status Decode(const Json& v, const std::string& path, R& out) {
  Fields f(v, path);
  // Every field is offered to Fields; after the first failure the rest are skipped, and that
  // failure is what is returned.
  fields::ForEach<R>([&](const auto& field) { f(field.key, out.*field.member); });
  return f.status();
}

// Every key that holds a secret, in any record the settings hold.
template <fields::IsRecord R>
void CollectSecrets(std::vector<std::pair<std::string_view, Secret>>& out) {
  // Recurses into any field whose type holds a nested record, collecting bare keys without their
  // paths, so the same key name can appear more than once.
  fields::ForEach<R>([&](const auto& f) {
    if (f.opts.secret != Secret::kNone) out.emplace_back(f.key, f.opts.secret);
    using Inner = typename fields::RecordIn<fields::ValueOf<decltype(f)>>::type;
    if constexpr (!std::is_void_v<Inner>) CollectSecrets<Inner>(out);
  });
}

}  // namespace

// ---- JSON form --------------------------------------------------------------

OrderedJson ToJSON(const Config& c) { return EncodeRecord(c); }
OrderedJson ToJSON(const AgentConfig& a) { return EncodeRecord(a); }
OrderedJson ToJSON(const ProviderOverride& p) { return EncodeRecord(p); }
OrderedJson ToJSON(const PermissionConfig& p) { return EncodeRecord(p); }
OrderedJson ToJSON(const ServerConfig& s) { return EncodeRecord(s); }
OrderedJson ToJSON(const MCPConfig& m) { return EncodeRecord(m); }
OrderedJson ToJSON(const Keybinds& k) { return EncodeRecord(k); }
OrderedJson ToJSON(const CommandConfig& c) { return EncodeRecord(c); }
OrderedJson ToJSON(const ProviderOptions& o) { return EncodeRecord(o); }
OrderedJson ToJSON(const SkillsConfig& s) { return EncodeRecord(s); }
OrderedJson ToJSON(const ScrollAccelerationConfig& s) { return EncodeRecord(s); }
OrderedJson ToJSON(const TUIConfig& t) { return EncodeRecord(t); }
OrderedJson ToJSON(const WatcherConfig& w) { return EncodeRecord(w); }
OrderedJson ToJSON(const CompactionConfig& c) { return EncodeRecord(c); }
OrderedJson ToJSON(const FormatterConfig& f) { return EncodeRecord(f); }
OrderedJson ToJSON(const LSPConfig& l) { return EncodeRecord(l); }
OrderedJson ToJSON(const ExperimentalConfig& e) { return EncodeRecord(e); }

// Top-level keys in descriptor order, built once on first use; SaveConfig checks its keys against
// this list.
const std::vector<std::string>& SettingsKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    fields::ForEach<Config>([&](const auto& f) { out.emplace_back(f.key); });
    return out;
  }();
  return keys;
}

// Only top-level fields of type std::string can match, and the match is exact and case-sensitive.
// The result is null for an empty key or no match.
std::string Config::*ConfigKeyField(std::string_view key) {
  std::string Config::*out = nullptr;
  if (key.empty()) return out;
  fields::ForEach<Config>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Value;
    if constexpr (std::is_same_v<T, std::string>) {
      if (key == f.key) out = f.member;
    }
  });
  return out;
}

// Matching ignores case, and the first collected entry of a name decides its kind, whatever record
// that name came from.
Secret SecretOf(std::string_view key) {
  static const auto secrets = [] {
    std::vector<std::pair<std::string_view, Secret>> out;
    CollectSecrets<Config>(out);
    return out;
  }();
  for (const auto& [name, kind] : secrets) {
    if (platform::EqualFold(name, key)) return kind;
  }
  return Secret::kNone;
}

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kSecretWords[] = {
      "KEY",  "TOKEN",      "SECRET",      "PASSWORD", "PASSWD",
      "PASS", "CREDENTIAL", "CREDENTIALS", "AUTH",     "COOKIE"};
  // A word these end is a secret's too: PGPASSWORD, NGROK_AUTHTOKEN,
  // CLIENTSECRET. No ordinary word ends so (unlike KEY: MONKEY, HOTKEY).
  static constexpr std::string_view kSecretEndings[] = {"TOKEN", "PASSWORD", "PASSWD", "SECRET"};
  // The input is uppercased first, so the check ignores case. For example, "openai_apikey" ends in
  // APIKEY, "GH_TOKEN" has the word TOKEN, and "PGPASSWORD" ends in PASSWORD, while
  // "MONKEY_BUSINESS" matches none.
  const std::string upper = platform::ToUpper(name);
  if (upper.ends_with("APIKEY")) return true;
  for (const std::string& word : platform::Split(upper, "_")) {
    if (std::find(std::begin(kSecretWords), std::end(kSecretWords), word) !=
        std::end(kSecretWords)) {
      return true;
    }
    for (std::string_view ending : kSecretEndings) {
      if (word.ends_with(ending)) return true;
    }
  }
  return false;
}

int ActionStrictness(std::string_view action) {
  if (action == "deny") return 2;
  if (action == "ask") return 1;
  // Any other action, including unknown text, ranks lowest with allow.
  return 0;
}

std::string_view StricterAction(std::string_view a, std::string_view b) {
  // On a tie the first action is kept; ("ask", "deny") gives "deny".
  return ActionStrictness(b) > ActionStrictness(a) ? b : a;
}

Config EmptyConfig() {
  Config c;
  // Every field is reset to a value-initialized default, so a field the JSON leaves out decodes to
  // that default and not to whatever Config's own construction sets.
  fields::ForEach<Config>([&](const auto& f) { c.*f.member = fields::ValueOf<decltype(f)>{}; });
  return c;
}

Result<Config> DecodeConfig(const Json& obj) {
  Config c = EmptyConfig();
  // Decoding starts at the empty path, so an error on the top-level value reads key "(root)".
  if (auto st = Decode(obj, std::string(), c); !st) return Fail(st.error());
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

// Precedence is provider_config's direct api_key, then its options' api_key, then the flat
// settings field named by the provider row's config_key. A provider that has none of these gets
// "".
std::string Config::GetAPIKey(const std::string& provider_name) const {
  if (auto it = provider_config.find(provider_name); it != provider_config.end()) {
    if (!it->second.api_key.empty()) return it->second.api_key;
    if (it->second.options && !it->second.options->api_key.empty()) {
      return it->second.options->api_key;
    }
  }
  if (const ProviderRow* row = FindProvider(provider_name); row != nullptr) {
    if (std::string Config::*field = ConfigKeyField(row->config_key); field != nullptr) {
      return this->*field;
    }
  }
  return "";
}

std::string Config::GetBaseURL(const std::string& provider_name) const {
  auto it = provider_config.find(provider_name);
  if (it == provider_config.end()) return "";
  // A direct base_url beats the one in options; a provider missing from provider_config gets "".
  if (!it->second.base_url.empty()) return it->second.base_url;
  if (it->second.options) return it->second.options->base_url;
  return "";
}

std::string Config::GetDefaultModel(const std::string& provider_name) const {
  // An explicit model wins for every provider, ahead of the per-provider defaults table.
  if (!model.empty()) return model;
  const auto& table = DefaultModels();
  if (auto it = table.find(provider_name); it != table.end()) return it->second.id;
  return kFallbackModel;
}

ModelInfo Config::GetModelInfo(const std::string& provider_name) const {
  const auto& table = DefaultModels();
  if (auto it = table.find(provider_name); it != table.end()) return it->second;
  // A provider not in the defaults table gets a synthesized entry that uses its own name and the
  // fallback limits.
  return ModelInfo{GetDefaultModel(provider_name), provider_name,      provider_name,
                   kFallbackContextWindow,         kFallbackMaxOutput, true};
}

std::string Config::GetSmallModel() const {
  return small_model.empty() ? "claude-haiku-3-5" : small_model;
}

bool Config::IsAutoCompactionEnabled() const {
  // The nested auto_ setting overrides the flat compaction flag only when it is set.
  if (compaction_config && compaction_config->auto_) return *compaction_config->auto_;
  return compaction;
}

bool Config::IsPruningEnabled() const {
  if (compaction_config && compaction_config->prune) return *compaction_config->prune;
  // Pruning is on unless compaction_config sets prune explicitly.
  return true;
}

bool Config::IsProviderEnabled(const std::string& provider_name) const {
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), provider_name) != list.end();
  };
  // Disabling wins over enabling. An empty enabled list allows every provider that is not
  // disabled.
  if (has(disabled_providers)) return false;
  return enabled_providers.empty() || has(enabled_providers);
}

Keybinds Config::GetKeybinds() const {
  if (!keybinds) return DefaultKeybinds();
  Keybinds k = *keybinds;
  const Keybinds& d = DefaultKeybinds();
  // Each binding the user left empty is filled from DefaultKeybinds, except the three named below.
  fields::ForEach<Keybinds>([&](const auto& field) {
    std::string_view key = field.key;
    // These three stay unbound unless the user binds them.
    if (key == "session_fork" || key == "session_share" || key == "tool_details") return;
    if ((k.*field.member).empty()) k.*field.member = d.*field.member;
  });
  return k;
}

std::string Config::String() const {
  return fmt::format("Config{{Provider: {}, Model: {}, MaxTokens: {}}}", provider, model,
                     max_tokens);
}

Status Config::SaveConfig(const std::string& path,
                          const std::vector<std::string>& changed_keys) const {
  const auto& known = SettingsKeys();
  // Every key is checked before anything is read or written, so one unknown key leaves the file
  // untouched.
  for (const auto& key : changed_keys) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return Failf("unknown settings key \"{}\"", key);
    }
  }

  OrderedJson file = OrderedJson::object();
  // A missing file starts from an empty object; any other read error, an unparsable file or a
  // non-object top level aborts without writing.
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
      // The key in its exact case is kept here, so the assignment below overwrites it in place.
      if (it.key() != key && platform::EqualFold(it.key(), key)) {
        it = file.erase(it);
      } else {
        ++it;
      }
    }
    // A key absent from the encoding was empty and not marked always, so the setting is removed
    // from the file rather than written as empty.
    if (auto it = encoded.find(key); it != encoded.end()) {
      file[key] = *it;
    } else {
      file.erase(key);
    }
  }

  // The directory is created with owner-only access and the file written with mode 0600, through
  // an atomic write.
  if (auto st = platform::MkdirAll(platform::path::Dir(path), 0700); !st) return st;
  return platform::WriteFileAtomic(path, platform::MarshalIndent(file), 0600);
}

ValueOrigin Config::OriginOf(std::string_view key) const {
  std::string k(key);
  while (true) {
    // Walks up the dotted key until a recorded origin is found: "provider.openai.api_key" tries
    // itself, then "provider.openai", then "provider". With no match it returns a default
    // ValueOrigin.
    if (auto it = origins.find(k); it != origins.end()) return it->second;
    const size_t dot = k.rfind('.');
    if (dot == std::string::npos) return {};
    k.resize(dot);
  }
}

std::string EnvHome() {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one both give "".
  return home == nullptr ? std::string() : std::string(home);
}

std::string GetConfigDir() {
  std::string home = EnvHome();
  // Without HOME the directory is the relative path .nimbo, which is resolved against the working
  // directory.
  if (home.empty()) return ".nimbo";
  return platform::path::Join({home, ".config", "nimbo"});
}

std::string GetProjectDir() { return platform::WorkingDir(); }

}  // namespace nimbo::config
