// What each git setting can make git do, for judging the settings a
// repository brings: an allow-list of the keys that neither run a program
// nor read a file, and for the others what they start or read and at which
// kind of call.
//
//   KeyClass c = git::Classify(entry);
//   if (c.kind == KeyKind::kProgram && (c.acts & kActsWorkTree)) ...
#pragma once

#include <string_view>

#include "internal/git/config.h"

namespace nimbo::git {

enum class KeyKind {
  kHarmless,  // neither runs a program nor reads a file, or never at a call the tool makes
  kProgram,   // runs the program it names
  kFile,      // reads or writes the file it names
  kSigning,   // turns signing on (commit.gpgSign, tag.forceSignAnnotated, ...)
  kSigner,    // says how to sign when signing is on (gpg.format, user.signingKey)
  kWorkTree,  // core.worktree: where the work tree is
  kHooks,     // core.hooksPath: where hooks are
  kInclude,   // include.path, includeIf.<condition>.path
  kUnknown,   // a name git may read programs or files from, unknown to this table
};

// The kinds of work during which a setting acts, as bits.
enum Acts : unsigned {
  kActsNever = 0,
  kActsWorkTree = 1 << 0,  // work-tree files read into objects (add, commit, status, diff, ...)
  kActsCheckout = 1 << 1,  // objects written out as work-tree files (checkout, reset, pull, ...)
  kActsMerge = 1 << 2,     // contents merged (pull, stash apply, checkout -m)
  kActsShowDiff = 1 << 3,  // diffs shown (diff, log -p, show, stash show)
  kActsBlame = 1 << 4,
  kActsNames = 1 << 5,   // authors' names mapped (log, show, blame)
  kActsVerify = 1 << 6,  // signatures shown (log, show)
  kActsNetwork = 1 << 7,  // a remote repository contacted
  kActsEdit = 1 << 8,    // a message or a list edited
  kActsAlways = 1 << 9,  // every run
};

struct KeyClass {
  KeyKind kind = KeyKind::kHarmless;
  unsigned acts = kActsNever;
};

// The class of one entry; the value counts where it decides (a boolean
// core.fsmonitor is git's own, an empty helper list starts nothing, a
// built-in merge strategy is no program).
KeyClass Classify(const ConfigEntry& e);

}  // namespace nimbo::git
