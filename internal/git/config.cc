#include "internal/git/config.h"

#include <fmt/core.h>

#include <cstdlib>
#include <utility>

#include "internal/git/exec.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::git {

namespace {

using platform::StartsWith;

constexpr std::string_view kNul("\0", 1);

// scope NUL origin NUL key [LF value] NUL, as `--show-scope --show-origin
// -z` writes each entry.
std::vector<ConfigEntry> ParseList(const std::string& out) {
  std::vector<ConfigEntry> entries;
  std::vector<std::string> fields = platform::Split(out, kNul);
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    ConfigEntry e{.scope = std::move(fields[i]), .origin = std::move(fields[i + 1])};
    const std::string& kv = fields[i + 2];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    if (nl != std::string::npos) {
      e.value = kv.substr(nl + 1);
    } else {
      e.bare = true;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::string> ListOutput(Result<platform::ProcessResult> r) {
  if (!r) return Fail(r.error());
  // With no setting at all the list is empty, and git says so with status 1.
  if (r->exit_error && !(r->exit_code == 1 && r->out.empty())) {
    return Fail(Error(
        fmt::format("git config: {}: {}", r->exit_error->What(), platform::TrimSpace(r->err))));
  }
  return std::move(r->out);
}

}  // namespace

std::string ConfigEntry::File() const {
  return StartsWith(origin, "file:") ? origin.substr(5) : std::string();
}

std::vector<std::string> Config::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const ConfigEntry& e : entries) {
    if (e.key == key) out.push_back(e.value);
  }
  return out;
}

const ConfigEntry* Config::Last(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::optional<bool> ConfigEntry::Bool() const {
  if (bare) return true;
  return ParseBool(value);
}

Result<Config> ReadConfig(const Context& ctx, const std::string& dir, const std::string& gitDir) {
  std::vector<std::string> args = {"config", "-z", "--show-scope", "--show-origin", "--list"};
  if (!gitDir.empty()) args.insert(args.begin(), "--git-dir=" + gitDir);
  auto out = ListOutput(Ask(ctx, dir, std::move(args)));
  if (!out) return Fail(out.error());
  Config cfg;
  cfg.entries = ParseList(*out);
  for (ConfigEntry& e : cfg.entries) {
    // The command line carries nothing of ours here, so what it says is the
    // user's environment (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT).
    e.users = e.scope == "system" || e.scope == "global" || e.scope == "command";
  }
  return cfg;
}

Result<Config> ReadConfigFiles(const Context& ctx, const std::vector<std::string>& files) {
  Config cfg;
  if (files.empty()) return cfg;
  // One list on standard input that includes each file: git reads them in
  // order, follows their own includes, and names the file of every entry.
  std::string list = "[include]\n";
  for (const std::string& f : files) {
    // Quoted, so that no character of a path ends the value early.
    std::string quoted;
    for (char c : f) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    list += "\tpath = \"" + quoted + "\"\n";
  }
  auto out = ListOutput(
      Ask(ctx, "/",
          {"config", "-z", "--show-scope", "--show-origin", "--includes", "--file", "-", "--list"},
          std::move(list)));
  if (!out) return Fail(out.error());
  for (ConfigEntry& e : ParseList(*out)) {
    if (e.origin == "standard input:") continue;  // the list itself
    cfg.entries.push_back(std::move(e));
  }
  return cfg;
}

KeyParts SplitKey(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos) return {std::string(key), "", ""};
  if (first == last) {
    return {std::string(key.substr(0, first)), "", std::string(key.substr(last + 1))};
  }
  return {std::string(key.substr(0, first)), std::string(key.substr(first + 1, last - first - 1)),
          std::string(key.substr(last + 1))};
}

std::optional<bool> ParseBool(std::string_view value) {
  const std::string v = platform::ToLower(platform::TrimSpace(value));
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty()) return false;
  // Other whole numbers count as git reads them: anything but 0 is true.
  if (!v.empty() && v.find_first_not_of("0123456789-") == std::string::npos) return v != "-0";
  return std::nullopt;
}

GlobalFiles GlobalConfigFiles() {
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  GlobalFiles f{.system = env("GIT_CONFIG_SYSTEM"),
                .systemAttributes = "/etc/gitattributes",
                .user = {},
                .userDir = {}};
  if (f.system.empty()) f.system = "/etc/gitconfig";
  const std::string home = platform::HomeDir();
  if (const std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    f.userDir = platform::path::Join({xdg, "git"});
  } else if (!home.empty()) {
    f.userDir = platform::path::Join({home, ".config", "git"});
  }
  if (const std::string global = env("GIT_CONFIG_GLOBAL"); !global.empty()) {
    f.user.push_back(global);
    return f;
  }
  if (!f.userDir.empty()) f.user.push_back(platform::path::Join({f.userDir, "config"}));
  if (!home.empty()) f.user.push_back(platform::path::Join({home, ".gitconfig"}));
  return f;
}

}  // namespace nimbo::git
