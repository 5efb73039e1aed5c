/*
 * Classifies one configuration entry by its key and value: what kind of effect it has and a mask
 * of the git activities in which it acts. Classify walks kActive first, and the first matching row
 * decides. A program or file row whose value Inert finds harmless yields an empty KeyClass. A key
 * matching no row is harmless when its section is outside kStrict. Inside kStrict it is harmless
 * only if kStrictHarmless lists it; otherwise it is kUnknown acting always. Every comparison goes
 * through SplitKey and Matches, using the pattern forms described on Row.
 */
#include "internal/git/keys.h"

#include <algorithm>
#include <array>
#include <string>

#include "internal/git/call.h"
#include "internal/platform/strings.h"

namespace nimbo::git {

namespace {

using platform::StartsWith;

// One row: "section.name", "section.*.name" (any subsection),
// "section.?.name" (with or without one), "section.sub.name" (that one) or
// "section.sub.*.name" (any subsection below "sub."); a name "*" is any.
struct Row {
  // Written in lower case, because Matches lowercases only the entry's name before comparing.
  std::string_view pattern;
  // The effect Classify returns for a key matching this row, unless Inert clears a program or file
  // row.
  KeyKind kind;
  // Defaults to kActsNever, so rows such as core.worktree or the include rows carry a kind and no
  // activity.
  unsigned acts = kActsNever;
};

// The combined mask given to core.attributesfile.
constexpr unsigned kActsAttributes =
    kActsWorkTree | kActsCheckout | kActsMerge | kActsShowDiff | kActsBlame;

// The settings that run programs, read files or place the repository's
// parts, as git 2.39 documents them; the ones of a program's own section
// (git-lfs, which the user's filter runs and which reads the repository's
// configuration).
constexpr Row kActive[] = {
    {"core.fsmonitor", KeyKind::kProgram, kActsWorkTree},
    {"core.editor", KeyKind::kProgram, kActsEdit},
    {"sequence.editor", KeyKind::kProgram, kActsEdit},
    {"core.askpass", KeyKind::kProgram, kActsNetwork},
    {"core.sshcommand", KeyKind::kProgram, kActsNetwork},
    {"core.gitproxy", KeyKind::kProgram, kActsNetwork},
    {"core.alternaterefscommand", KeyKind::kProgram, kActsNetwork},
    {"core.excludesfile", KeyKind::kFile, kActsWorkTree},
    {"core.attributesfile", KeyKind::kFile, kActsAttributes},
    {"core.worktree", KeyKind::kWorkTree},
    {"core.hookspath", KeyKind::kHooks},
    {"credential.?.helper", KeyKind::kProgram, kActsNetwork},
    {"filter.*.clean", KeyKind::kProgram, kActsWorkTree | kActsMerge},
    {"filter.*.smudge", KeyKind::kProgram, kActsCheckout | kActsMerge},
    {"filter.*.process", KeyKind::kProgram, kActsWorkTree | kActsCheckout | kActsMerge},
    {"diff.external", KeyKind::kProgram, kActsShowDiff},
    {"diff.*.command", KeyKind::kProgram, kActsShowDiff},
    {"diff.*.textconv", KeyKind::kProgram, kActsShowDiff | kActsBlame},
    {"diff.orderfile", KeyKind::kFile, kActsShowDiff},
    {"merge.*.driver", KeyKind::kProgram, kActsMerge},
    {"merge.verifysignatures", KeyKind::kProgram, kActsMerge},
    {"pull.twohead", KeyKind::kProgram, kActsMerge},
    {"pull.octopus", KeyKind::kProgram, kActsMerge},
    {"branch.*.mergeoptions", KeyKind::kProgram, kActsMerge},
    {"submodule.*.update", KeyKind::kProgram, kActsCheckout | kActsMerge},
    {"remote.*.uploadpack", KeyKind::kProgram, kActsNetwork},
    {"remote.*.receivepack", KeyKind::kProgram, kActsNetwork},
    {"remote.*.vcs", KeyKind::kProgram, kActsNetwork},
    {"remote.*.lfsurl", KeyKind::kFile, kActsCheckout | kActsNetwork},
    {"remote.*.lfspushurl", KeyKind::kFile, kActsNetwork},
    {"log.showsignature", KeyKind::kProgram, kActsVerify},
    {"gpg.program", KeyKind::kProgram, kActsVerify},
    {"gpg.*.program", KeyKind::kProgram, kActsVerify},
    {"gpg.ssh.defaultkeycommand", KeyKind::kProgram, kActsNever},
    {"gpg.ssh.allowedsignersfile", KeyKind::kFile, kActsVerify},
    {"gpg.ssh.revocationfile", KeyKind::kFile, kActsVerify},
    {"gpg.format", KeyKind::kSigner},
    {"gpg.mintrustlevel", KeyKind::kHarmless},
    {"user.signingkey", KeyKind::kSigner},
    {"commit.gpgsign", KeyKind::kSigning},
    {"tag.gpgsign", KeyKind::kSigning},
    {"tag.forcesignannotated", KeyKind::kSigning},
    {"push.gpgsign", KeyKind::kSigning},
    // Read only when a commit message is edited, which the tool never has.
    {"commit.template", KeyKind::kFile, kActsNever},
    {"mailmap.file", KeyKind::kFile, kActsNames},
    {"blame.ignorerevsfile", KeyKind::kFile, kActsBlame},
    {"fetch.fsck.skiplist", KeyKind::kFile, kActsNetwork},
    {"http.?.cookiefile", KeyKind::kFile, kActsNetwork},
    {"http.?.sslcert", KeyKind::kFile, kActsNetwork},
    {"http.?.sslkey", KeyKind::kFile, kActsNetwork},
    {"http.?.sslcainfo", KeyKind::kFile, kActsNetwork},
    {"http.?.sslcapath", KeyKind::kFile, kActsNetwork},
    {"http.?.proxysslcert", KeyKind::kFile, kActsNetwork},
    {"http.?.proxysslkey", KeyKind::kFile, kActsNetwork},
    {"http.?.proxysslcainfo", KeyKind::kFile, kActsNetwork},
    {"http.?.pinnedpubkey", KeyKind::kFile, kActsNetwork},
    // Written at every run.
    {"trace2.normaltarget", KeyKind::kFile, kActsAlways},
    {"trace2.perftarget", KeyKind::kFile, kActsAlways},
    {"trace2.eventtarget", KeyKind::kFile, kActsAlways},
    {"include.path", KeyKind::kInclude},
    {"includeif.*.path", KeyKind::kInclude},
    {"lfs.customtransfer.*.*", KeyKind::kProgram, kActsWorkTree | kActsCheckout | kActsNetwork},
    {"lfs.extension.*.*", KeyKind::kProgram, kActsWorkTree | kActsCheckout},
    {"lfs.standalonetransferagent", KeyKind::kProgram, kActsCheckout | kActsNetwork},
    {"lfs.storage", KeyKind::kFile, kActsWorkTree | kActsCheckout | kActsNetwork},
    {"lfs.url", KeyKind::kFile, kActsCheckout | kActsNetwork},
    {"lfs.pushurl", KeyKind::kFile, kActsNetwork},
};

// Sections where git (or a program of the user's that reads the
// repository's configuration) takes programs and files from: a name they
// do not list is not taken for harmless. Elsewhere git reads only the
// names it knows, and ignores the rest (the sections other programs keep
// in .git/config: gitflow, a code editor's, a forge client's).
constexpr std::string_view kStrict[] = {"core", "credential", "diff",   "filter", "gpg",
                                        "http", "merge",      "trace2", "lfs"};

// Their other names, each harmless.
constexpr std::string_view kStrictHarmless[] = {
    // core
    "core.abbrev",
    "core.alternaterefsprefixes",
    "core.autocrlf",
    "core.bare",
    "core.bigfilethreshold",
    "core.checkroundtripencoding",
    "core.checkstat",
    "core.commentchar",
    "core.commentstring",
    "core.commitgraph",
    "core.compression",
    "core.createobject",
    "core.deltabasecachelimit",
    "core.eol",
    "core.filemode",
    "core.filesreflocktimeout",
    "core.fscache",
    "core.fsmonitorhookversion",
    "core.fsync",
    "core.fsyncmethod",
    "core.fsyncobjectfiles",
    "core.hidedotfiles",
    "core.ignorecase",
    "core.ignorestat",
    "core.logallrefupdates",
    "core.longpaths",
    "core.loosecompression",
    "core.multipackindex",
    "core.notesref",
    "core.packedgitlimit",
    "core.packedgitwindowsize",
    "core.packedrefstimeout",
    // No terminal is ever given to the tool's git, so no pager runs.
    "core.pager",
    "core.precomposeunicode",
    "core.prefersymlinkrefs",
    "core.preloadindex",
    "core.protecthfs",
    "core.protectntfs",
    "core.quotepath",
    "core.repositoryformatversion",
    "core.restrictinheritedhandles",
    "core.safecrlf",
    "core.sharedrepository",
    "core.sparsecheckout",
    "core.sparsecheckoutcone",
    "core.splitindex",
    "core.symlinks",
    "core.trustctime",
    "core.unsetenvvars",
    "core.untrackedcache",
    "core.usereplacerefs",
    "core.warnambiguousrefs",
    "core.whitespace",
    "core.worktreeconfig",
    // credential
    "credential.?.usehttppath",
    "credential.?.username",
    "credential.?.protectprotocol",
    "credential.?.sanitizeprompt",
    // diff
    "diff.*.binary",
    "diff.*.cachetextconv",
    "diff.*.wordregex",
    "diff.*.xfuncname",
    "diff.*.funcname",
    "diff.algorithm",
    "diff.autorefreshindex",
    "diff.colormoved",
    "diff.colormovedws",
    "diff.context",
    "diff.dirstat",
    "diff.guitool",
    "diff.ignoresubmodules",
    "diff.indentheuristic",
    "diff.interhunkcontext",
    "diff.mnemonicprefix",
    "diff.noprefix",
    "diff.relative",
    "diff.renamelimit",
    "diff.renames",
    "diff.statgraphwidth",
    "diff.statnamewidth",
    "diff.submodule",
    "diff.suppressblankempty",
    "diff.tool",
    "diff.wordregex",
    "diff.wserrorhighlight",
    "diff.srcprefix",
    "diff.dstprefix",
    "diff.trustexitcode",
    // filter
    "filter.*.required",
    // gpg
    "gpg.mintrustlevel",
    // http
    "http.?.curloptresolve",
    "http.?.delegation",
    "http.?.emptyauth",
    "http.?.extraheader",
    "http.?.followredirects",
    "http.?.lowspeedlimit",
    "http.?.lowspeedtime",
    "http.?.maxrequests",
    "http.?.minsessions",
    "http.?.noepsv",
    "http.?.postbuffer",
    "http.?.proxy",
    "http.?.proxyauthmethod",
    "http.?.proxysslcertpasswordprotected",
    "http.?.savecookies",
    "http.?.schannelcheckrevoke",
    "http.?.schannelusesslcainfo",
    "http.?.sslbackend",
    "http.?.sslcertpasswordprotected",
    "http.?.sslcipherlist",
    "http.?.ssltry",
    "http.?.sslverify",
    "http.?.sslversion",
    "http.?.useragent",
    "http.?.version",
    "http.?.getanyfile",
    "http.?.uploadpack",
    "http.?.receivepack",
    "http.?.maxretries",
    "http.?.maxretrytime",
    "http.?.retryafter",
    "http.?.keepalive",
    // merge
    "merge.*.name",
    "merge.*.recursive",
    "merge.autostash",
    "merge.branchdesc",
    "merge.conflictstyle",
    "merge.defaulttoupstream",
    "merge.directoryrenames",
    "merge.ff",
    "merge.guitool",
    "merge.log",
    "merge.renamelimit",
    "merge.renames",
    "merge.renormalize",
    "merge.stat",
    "merge.suppressdest",
    "merge.tool",
    "merge.verbosity",
    "merge.hidebaseinconflicts",
    // trace2
    "trace2.configparams",
    "trace2.destinationdebug",
    "trace2.envvars",
    "trace2.eventbrief",
    "trace2.eventnesting",
    "trace2.maxfiles",
    "trace2.normalbrief",
    "trace2.perfbrief",
    // lfs
    "lfs.repositoryformatversion",
    "lfs.locksverify",
    "lfs.fetchinclude",
    "lfs.fetchexclude",
    "lfs.fetchrecentrefsdays",
    "lfs.fetchrecentcommitsdays",
    "lfs.fetchrecentremoterefs",
    "lfs.fetchrecentalways",
    "lfs.pruneoffsetdays",
    "lfs.pruneremotetocheck",
    "lfs.pruneverifyremotealways",
    "lfs.concurrenttransfers",
    "lfs.basictransfersonly",
    "lfs.tustransfers",
    "lfs.skipdownloaderrors",
    "lfs.allowincompletepush",
    "lfs.setlockablereadonly",
    "lfs.lockignoredfiles",
    "lfs.gitprotocol",
    "lfs.dialtimeout",
    "lfs.keepalive",
    "lfs.tlstimeout",
    "lfs.activitytimeout",
    "lfs.batch",
    "lfs.cachecredentials",
    "lfs.defaulttokenttl",
    "lfs.searchall",
    "lfs.*.access",
    "lfs.*.locksverify",
    "lfs.*.contenttype",
    "lfs.ssh.retries",
    "lfs.ssh.automultiplex",
    "lfs.transfer.maxretries",
    "lfs.transfer.maxretrydelay",
    "lfs.transfer.maxverifies",
    "lfs.transfer.enablehrefrewrite",
};

// Compares one pattern with a split key. The section is compared as given and the subsection is
// case-sensitive. For "lfs.customtransfer.*.*" the pattern splits into section "lfs", sub
// "customtransfer.*" and name "*". The key "lfs.customtransfer.foo.path" then matches, while
// "lfs.customtransfer.x" does not, because its sub is "customtransfer" and lacks the trailing dot.
bool Matches(std::string_view pattern, const KeyParts& k) {
  const KeyParts p = SplitKey(pattern);
  if (p.section != k.section) return false;
  const std::string name = platform::ToLower(k.name);
  if (p.name != "*" && p.name != name) return false;
  // A pattern with no subsection matches only keys that have none: "diff.external" never matches
  // "diff.x.external".
  if (p.sub.empty()) return k.sub.empty();
  if (p.sub == "*") return !k.sub.empty();
  if (p.sub == "?") return true;
  // The prefix kept includes the dot, and the length check demands at least one character after
  // it, so a subsection of just "sub." does not match.
  if (platform::EndsWith(p.sub, ".*")) {
    return StartsWith(k.sub, p.sub.substr(0, p.sub.size() - 1)) && k.sub.size() > p.sub.size() - 1;
  }
  return p.sub == k.sub;
}

// The strategies git carries itself.
bool BuiltinStrategy(std::string_view s) {
  // A pull.twohead or pull.octopus that names only these runs nothing outside git.
  for (std::string_view b : {"ort", "recursive", "resolve", "octopus", "ours", "subtree"}) {
    if (s == b) return true;
  }
  return false;
}

// Whether the value makes an active setting start nothing after all.
bool Inert(const KeyParts& k, const ConfigEntry& e) {
  const std::string key = k.section + "." + platform::ToLower(k.name);
  const std::string_view v = platform::TrimSpace(e.value);
  // A boolean means git's built-in daemon or none; any other value, such as a hook's path, stays
  // active.
  if (key == "core.fsmonitor") return e.Bool().has_value();  // git's own daemon, or none
  if (key == "log.showsignature" || key == "merge.verifysignatures") {
    // Only an explicit false is inert. A bare key reads as true, and an unreadable value stays
    // active.
    return e.Bool() == std::optional<bool>(false);
  }
  // ":" is the shell's no-op command, so this editor changes nothing.
  if (key == "core.editor" || key == "sequence.editor") return v == ":";
  // An empty value clears the helper list; "store" and "cache" are helpers that ship with git.
  if (key == "credential.helper") return v.empty() || v == "store" || v == "cache";
  if (key == "pull.twohead" || key == "pull.octopus") {
    // Fields splits on whitespace. all_of over no names is true, so an empty value is inert.
    const std::vector<std::string> names = platform::Fields(v);
    return std::all_of(names.begin(), names.end(),
                       [](const std::string& s) { return BuiltinStrategy(s); });
  }
  // Matching by prefix also catches attached forms such as "-sours", "--strategy=x" or "-Skey".
  // "--edit" is listed separately because "-e" is not a prefix of it.
  if (key == "branch.mergeoptions") {
    for (const std::string& word : platform::Fields(v)) {
      for (std::string_view bad : {"-s", "--strategy", "-S", "--gpg-sign", "-e", "--edit", "-X",
                                   "--strategy-option", "--verify-signatures"}) {
        if (StartsWith(word, bad)) return false;
      }
    }
    return true;
  }
  // A leading "!" makes the update method a shell command; "checkout", "rebase", "merge" and
  // "none" are inert.
  if (key == "submodule.update") return !StartsWith(v, "!");
  // Only the default program name is inert; any other value names a program.
  if (key == "remote.uploadpack") return v == "git-upload-pack";
  if (key == "remote.receivepack") return v == "git-receive-pack";
  // These URLs act only when they lead to a local path: an https or program-run URL is inert,
  // while "../store" is not.
  if (key == "lfs.url" || key == "lfs.pushurl" || key == "remote.lfsurl" ||
      key == "remote.lfspushurl") {
    return ClassifyUrl(v).kind != RepoKind::kLocal;
  }
  // An empty program is none (an empty helper list, no filter).
  return v.empty() && !e.bare;
}

}  // namespace

KeyClass Classify(const ConfigEntry& e) {
  const KeyParts k = SplitKey(e.key);
  // Row order matters, because the first match returns. gpg.mintrustlevel appears here as
  // kHarmless, so it is settled before the section check.
  for (const Row& r : kActive) {
    if (!Matches(r.pattern, k)) continue;
    // Only program and file rows consult the value. Signing, signer, include, hooks and work-tree
    // rows return their kind whatever it holds, so "core.editor = :" gives {} while "include.path"
    // never does.
    if ((r.kind == KeyKind::kProgram || r.kind == KeyKind::kFile) && Inert(k, e)) return {};
    return {r.kind, r.acts};
  }
  // Sections outside the list, such as "gitflow.branch.master", are ones git reads only by known
  // names, so any key there counts as harmless.
  if (std::find(std::begin(kStrict), std::end(kStrict), k.section) == std::end(kStrict)) {
    return {};
  }
  for (std::string_view pattern : kStrictHarmless) {
    if (Matches(pattern, k)) return {};
  }
  // A strict section's unlisted name, such as "core.frobnicate" or "diff.x.newthing", is taken as
  // unknown and acting in every activity.
  return {KeyKind::kUnknown, kActsAlways};
}

}  // namespace nimbo::git
