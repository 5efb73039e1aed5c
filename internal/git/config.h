// Git's configuration as git itself reads it, each setting with the file it
// came from and whose it is.
//
//   Result<Config> cfg = git::ReadConfig(ctx, dir);
//   for (const ConfigEntry& e : cfg->entries) if (!e.users) ...  // the repository's
//
// Two kinds of settings: the user's own (the system and global files, what
// they include, and the `-c` settings of the user's environment), which
// are kept as the user's shell sees them; and what a repository brings (its
// config, its worktree config, what they include, its submodules'), which
// policy.h judges key by key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::git {

struct ConfigEntry {
  std::string scope;   // "system", "global", "local", "worktree", "command"
  std::string origin;  // "file:<path>", "command line:", "standard input:"
  std::string key;     // section and name in lower case, subsection as written
  std::string value;
  bool bare = false;   // written without "=" (true, for a boolean)
  bool users = false;  // the user's own, as against the repository's

  // The file the entry was read from; empty for none.
  std::string File() const;
  // The value read as a boolean, as git reads one; nullopt when it is none.
  std::optional<bool> Bool() const;
};

struct Config {
  std::vector<ConfigEntry> entries;

  // Every value of `key`, in the order git reads them.
  std::vector<std::string> Values(std::string_view key) const;
  // The entry that decides a single-valued key: the last one git reads.
  const ConfigEntry* Last(std::string_view key) const;
};

// The configuration git started in `dir` reads, every scope (`git config
// --list`, which starts no program). Outside any repository only the
// user's scopes. `gitDir`, the absolute git directory git finds there
// (empty for none), makes every file named absolute: git names those it
// found by itself from the directory it moved to.
Result<Config> ReadConfig(const Context& ctx, const std::string& dir,
                          const std::string& gitDir = "");

// The settings of the given files and what they include, all taken as the
// repository's (a submodule's configuration, a remote repository's). One
// git run for all of them; a missing file adds nothing.
Result<Config> ReadConfigFiles(const Context& ctx, const std::vector<std::string>& files);

// A setting's key split as git splits it: "remote.origin.url" is section
// "remote", subsection "origin", name "url".
struct KeyParts {
  std::string section, sub, name;
};
KeyParts SplitKey(std::string_view key);

// Whether an entry is an include ("include.path", "includeIf.<cond>.path"),
// and the file it names as git resolves it: "~" from the home directory, a
// relative path from the including file's directory (empty when that is
// not a file).
bool IsInclude(const ConfigEntry& e);
std::string IncludeTarget(const ConfigEntry& include);

// Where git looks for the files of the system's and the user's own
// settings, as the environment names them now, present or not: the one
// home of these places for every reader that watches them.
struct GlobalFiles {
  std::string system;            // GIT_CONFIG_SYSTEM, else /etc/gitconfig
  std::string systemAttributes;  // /etc/gitattributes
  // GIT_CONFIG_GLOBAL alone, else the XDG file (below) and ~/.gitconfig.
  std::vector<std::string> user;
  // The user's git directory: $XDG_CONFIG_HOME/git, else ~/.config/git
  // (empty without either), where its "config", "ignore" (the default of
  // core.excludesFile) and "attributes" (of core.attributesFile) are.
  std::string userDir;
};
GlobalFiles GlobalConfigFiles();

// git's reading of a boolean value; nullopt when it is none.
std::optional<bool> ParseBool(std::string_view value);

}  // namespace nimbo::git
