// The first record of a work tree in the private snapshot directory, done
// without `git add .`.
//
// The first add of a large project writes every file of it into the store:
// git hashes and compresses them one after another and makes one loose file
// per object. FillIndex does the same work on several threads, each writing
// its objects into a pack of its own, and writes the index git would have
// written (the same entries with the same file status data, so that the
// next `add .` finds every file clean and rehashes nothing). The tree
// `write-tree` makes from it is the one `git add . && git write-tree` makes.
//
// The files are the ones git itself names as untracked and not ignored.
// Whatever this does not reproduce exactly is left to git: attributes
// (filters, line endings and keyword expansion change blob content; an
// attributes file counts wherever git would read it, ignored or not, and
// the user's and the repository's own), names git may refuse to record
// (".GIT", a link named ".gitmodules"), nested repositories, special
// files, files that change while read, very large files, another object
// format or unusual settings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/snapshot/runner.h"

namespace nimbo::snapshot {

// Writes the runner's index file (which must not exist; the caller holds
// its lock) and the objects it names. true: written. false: left to `git
// add .`, with nothing of the index written (packs already complete may
// stay; they only hold objects). An error only when `ctx` ended.
Result<bool> FillIndex(const Context& ctx, const GitRunner& git);

// A git object name (SHA-1).
using ObjectId = std::array<unsigned char, 20>;

// The name git gives a blob of these bytes.
ObjectId BlobName(std::string_view content);
// The SHA-1 of the bytes, as git's index and pack files end in.
ObjectId Sha1Of(std::string_view data);

// One path of a tree to be made: its mode and object.
struct TreeLeaf {
  std::string_view name;  // relative, '/' between components
  uint32_t mode;
  ObjectId object;
};

// Makes the trees of `leaves` (sorted as git sorts index entries: by bytes,
// unsigned) as `write-tree` makes them, handing each to `store` after the
// trees below it. The root tree's name; nullopt when `store` refused one.
std::optional<ObjectId> MakeTrees(
    const std::vector<TreeLeaf>& leaves,
    const std::function<bool(const ObjectId&, std::string_view)>& store);
// The same of an index's entries (watch.h), in their order.
struct IndexEntry;
std::optional<ObjectId> MakeTrees(
    const std::vector<IndexEntry>& entries,
    const std::function<bool(const ObjectId&, std::string_view)>& store);

// Stores an object as one loose file (compressed as the directory's setting
// asks), unless that file exists. false on any failure.
bool WriteLooseObject(const std::string& gitDir, const ObjectId& id, std::string_view type,
                      std::string_view content);

// What the snapshot code reads of git's settings, from one `config --list`
// (kept for the next reader while the configuration files stand still).
// Settings given in the environment (GIT_CONFIG_GLOBAL, GIT_CONFIG_COUNT,
// ...) are read as git reads them; they stand for the process.
struct GitSettings {
  bool read = false;  // false: git could not be asked; nothing below holds
  // Every file the settings came from and every file an include names
  // (present or not), absolute: where a change changes the settings.
  std::vector<std::string> files;
  // The settings store files as their bytes (see StoredAsWritten).
  bool storedAsWritten = false;
  // core.excludesFile, expanded as `config --path` expands it; as given
  // otherwise (a relative one is relative to the work tree).
  std::optional<std::string> excludesFile;
};
GitSettings ReadGitSettings(const Context& ctx, const GitRunner& git);

// Whether git's settings for this directory and work tree store every file
// as its bytes and with the mode written here: no attribute files outside
// the work tree, no line-ending or case folding, SHA-1 objects, index
// version 4. At most one `git config` run (ReadGitSettings).
bool StoredAsWritten(const Context& ctx, const GitRunner& git);

}  // namespace nimbo::snapshot
