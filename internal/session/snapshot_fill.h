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
// (filters, line endings and keyword expansion change blob content), nested
// repositories, special files, files that change while read, very large
// files, another object format or unusual settings.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::session {

// Writes `indexFile` (which must not exist; the caller holds its lock) and
// the objects it names. true: written. false: left to `git add .`, with
// nothing of the index written (packs already complete may stay; they only
// hold objects). An error only when `ctx` ended.
Result<bool> FillIndex(const Context& ctx, const std::string& gitDir, const std::string& workDir,
                       const std::string& indexFile);

}  // namespace nimbo::session
