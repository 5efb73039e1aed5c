/*
 * Runs each row of a fixed table through Classify and checks two things: the kind it gets,
 * exactly, and, for rows that give their acts, that the class shares at least one of those bits.
 * The same key appears in more than one row with different values, so the table also checks that
 * the value can decide the class. For example, core.fsmonitor is a program at "./watch" but
 * harmless at "true" or "false", and credential.helper is harmless when empty or "store". Keys are
 * written in the casing users write them, mixed or lower, and Classify must give the expected
 * class for each as written.
 */
#include "internal/git/keys.h"

#include <string>

#include <gtest/gtest.h>

namespace nimbo::git {
namespace {

// What a repository's settings would make git do. The ones git writes for
// its layouts and a tool's own sections are harmless; a name unknown in a
// section git takes programs or files from is not.
TEST(ClassifyTest, EachKeyByWhatItMakesGitDo) {
  // One row of the table. Rows with only three values leave acts at its default, so they are
  // checked by kind alone.
  struct Case {
    const char* key;
    const char* value;
    // Compared with EXPECT_EQ, so a different kind fails even when both kinds would be refused by
    // a caller.
    KeyKind kind;
    // Rows such as submodule.libfoo.update, gpg.program and the file, signing and unknown rows
    // without a fourth value do not check when the setting acts. They fix only what it is.
    unsigned acts = kActsNever;  // checked when not kActsNever
  };
  // The rows are grouped by the class expected: layouts git writes, everyday user settings, other
  // programs' sections, programs, the same program keys at values that start nothing, files,
  // signing, and unknown names in sections git takes programs from.
  const Case cases[] = {
      // Written by git for its layouts.
      {"core.repositoryformatversion", "1", KeyKind::kHarmless},
      {"core.bare", "false", KeyKind::kHarmless},
      {"core.filemode", "true", KeyKind::kHarmless},
      {"core.logallrefupdates", "true", KeyKind::kHarmless},
      {"extensions.worktreeConfig", "true", KeyKind::kHarmless},
      {"extensions.objectFormat", "sha256", KeyKind::kHarmless},
      {"remote.origin.url", "../lib", KeyKind::kHarmless},
      {"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*", KeyKind::kHarmless},
      {"branch.main.remote", "origin", KeyKind::kHarmless},
      {"branch.main.merge", "refs/heads/main", KeyKind::kHarmless},
      {"submodule.libfoo.url", "../libfoo", KeyKind::kHarmless},
      {"submodule.libfoo.active", "true", KeyKind::kHarmless},
      {"user.name", "me", KeyKind::kHarmless},
      {"core.worktree", "../../../libfoo", KeyKind::kWorkTree},
      {"include.path", "../.gitconfig", KeyKind::kInclude},
      {"includeif.gitdir:~/work/.path", "work.inc", KeyKind::kInclude},
      // Set by users and tools in repositories every day.
      {"core.autocrlf", "input", KeyKind::kHarmless},
      {"core.eol", "lf", KeyKind::kHarmless},
      {"core.ignorecase", "true", KeyKind::kHarmless},
      {"core.symlinks", "false", KeyKind::kHarmless},
      {"core.quotepath", "off", KeyKind::kHarmless},
      {"core.sparsecheckout", "true", KeyKind::kHarmless},
      {"core.untrackedcache", "true", KeyKind::kHarmless},
      {"core.precomposeunicode", "true", KeyKind::kHarmless},
      {"core.longpaths", "true", KeyKind::kHarmless},
      {"core.commentchar", ";", KeyKind::kHarmless},
      {"core.whitespace", "trailing-space", KeyKind::kHarmless},
      {"core.safecrlf", "warn", KeyKind::kHarmless},
      {"merge.tool", "vimdiff", KeyKind::kHarmless},
      {"merge.conflictstyle", "zdiff3", KeyKind::kHarmless},
      {"merge.ff", "only", KeyKind::kHarmless},
      {"diff.tool", "vimdiff", KeyKind::kHarmless},
      {"diff.algorithm", "histogram", KeyKind::kHarmless},
      {"diff.colormoved", "zebra", KeyKind::kHarmless},
      {"diff.submodule", "log", KeyKind::kHarmless},
      {"diff.x.xfuncname", "^sub", KeyKind::kHarmless},
      {"diff.x.binary", "true", KeyKind::kHarmless},
      {"merge.x.name", "a driver", KeyKind::kHarmless},
      {"http.postbuffer", "524288000", KeyKind::kHarmless},
      {"http.sslverify", "false", KeyKind::kHarmless},
      {"http.version", "HTTP/1.1", KeyKind::kHarmless},
      {"credential.username", "me", KeyKind::kHarmless},
      {"credential.usehttppath", "true", KeyKind::kHarmless},
      {"filter.lfs.required", "true", KeyKind::kHarmless},
      {"lfs.repositoryformatversion", "0", KeyKind::kHarmless},
      {"lfs.https://example.com/r.git/info/lfs.access", "basic", KeyKind::kHarmless},
      {"pull.rebase", "true", KeyKind::kHarmless},
      {"push.autosetupremote", "true", KeyKind::kHarmless},
      {"rebase.autostash", "true", KeyKind::kHarmless},
      {"fetch.prune", "true", KeyKind::kHarmless},
      {"status.showuntrackedfiles", "no", KeyKind::kHarmless},
      {"submodule.recurse", "true", KeyKind::kHarmless},
      {"gc.auto", "0", KeyKind::kHarmless},
      {"maintenance.auto", "false", KeyKind::kHarmless},
      {"alias.st", "status", KeyKind::kHarmless},
      {"color.ui", "auto", KeyKind::kHarmless},
      // Other programs' sections.
      {"gitflow.branch.master", "main", KeyKind::kHarmless},
      {"vscode-merge-base.origin", "main", KeyKind::kHarmless},
      // Programs, and when they run.
      {"filter.git-crypt.clean", "git-crypt clean", KeyKind::kProgram, kActsWorkTree},
      {"filter.git-crypt.smudge", "git-crypt smudge", KeyKind::kProgram, kActsCheckout},
      {"filter.lfs.process", "git-lfs filter-process", KeyKind::kProgram, kActsWorkTree},
      {"diff.conv.textconv", "conv", KeyKind::kProgram, kActsShowDiff | kActsBlame},
      {"diff.external", "x", KeyKind::kProgram, kActsShowDiff},
      {"merge.ours.driver", "true", KeyKind::kProgram, kActsMerge},
      {"core.fsmonitor", "./watch", KeyKind::kProgram, kActsWorkTree},
      {"core.sshCommand", "ssh -i k", KeyKind::kProgram, kActsNetwork},
      {"credential.helper", "!f() { cat; }; f", KeyKind::kProgram, kActsNetwork},
      {"credential.https://example.com.helper", "x", KeyKind::kProgram, kActsNetwork},
      {"core.editor", "vim", KeyKind::kProgram, kActsEdit},
      {"submodule.libfoo.update", "!sh x", KeyKind::kProgram},
      {"remote.origin.uploadpack", "sh -c x", KeyKind::kProgram, kActsNetwork},
      {"gpg.program", "./gpg", KeyKind::kProgram},
      {"gpg.ssh.program", "./sign", KeyKind::kProgram},
      {"gpg.ssh.defaultKeyCommand", "./key", KeyKind::kProgram},
      {"pull.twohead", "mine", KeyKind::kProgram, kActsMerge},
      {"branch.main.mergeOptions", "-s mine", KeyKind::kProgram, kActsMerge},
      {"lfs.customtransfer.x.path", "./x", KeyKind::kProgram},
      // The same keys where their value starts nothing.
      {"core.fsmonitor", "false", KeyKind::kHarmless},
      {"core.fsmonitor", "true", KeyKind::kHarmless},  // git's own daemon
      {"credential.helper", "", KeyKind::kHarmless},
      {"credential.helper", "store", KeyKind::kHarmless},
      {"core.editor", ":", KeyKind::kHarmless},
      {"pull.twohead", "ort", KeyKind::kHarmless},
      {"branch.main.mergeOptions", "--no-ff", KeyKind::kHarmless},
      {"submodule.libfoo.update", "rebase", KeyKind::kHarmless},
      {"remote.origin.uploadpack", "git-upload-pack", KeyKind::kHarmless},
      {"lfs.url", "https://example.com/r.git/info/lfs", KeyKind::kHarmless},
      // Files.
      {"lfs.url", "/srv/lfs", KeyKind::kFile},
      {"core.excludesFile", "/elsewhere/x", KeyKind::kFile, kActsWorkTree},
      {"core.attributesFile", "/elsewhere/x", KeyKind::kFile, kActsWorkTree},
      {"mailmap.file", "/elsewhere/x", KeyKind::kFile, kActsNames},
      {"blame.ignoreRevsFile", "/elsewhere/x", KeyKind::kFile, kActsBlame},
      {"trace2.normalTarget", "/elsewhere/x", KeyKind::kFile, kActsAlways},
      // Signing, and how to sign.
      {"commit.gpgSign", "true", KeyKind::kSigning},
      {"tag.gpgSign", "true", KeyKind::kSigning},
      {"tag.forceSignAnnotated", "true", KeyKind::kSigning},
      {"push.gpgSign", "if-asked", KeyKind::kSigning},
      {"gpg.format", "ssh", KeyKind::kSigner},
      {"user.signingKey", "/elsewhere/key", KeyKind::kSigner},
      {"core.hooksPath", ".githooks", KeyKind::kHooks},
      // Unknown names where git takes programs from.
      {"core.somethingNew", "x", KeyKind::kUnknown},
      {"filter.x.somethingNew", "x", KeyKind::kUnknown},
      {"lfs.somethingNew", "x", KeyKind::kUnknown},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest. Each message carries
  // key=value, so a failure names its row even when a key appears more than once.
  for (const Case& c : cases) {
    // Only key and value are set. Every other ConfigEntry field stays at its default, so each row
    // tests Classify on the key and value alone.
    const ConfigEntry e{.key = c.key, .value = c.value};
    const KeyClass k = Classify(e);
    EXPECT_EQ(k.kind, c.kind) << c.key << "=" << c.value;
    if (c.acts != kActsNever) {
      // The check is an overlap, not equality. For diff.conv.textconv, which expects kActsShowDiff
      // | kActsBlame, a class with only kActsBlame passes, since 16 & 24 is 16. A class with extra
      // bits such as kActsAlways also passes. Narrowing a key's acts so that it keeps none of the
      // listed bits fails.
      EXPECT_NE(k.acts & c.acts, 0u) << c.key << "=" << c.value;
    }
  }
}

}  // namespace
}  // namespace nimbo::git
