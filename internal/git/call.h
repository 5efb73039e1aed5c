// One call of the Git tool as git will take it: which of its options are
// ones known to be harmless for its sub-command, which arguments are paths,
// and which repositories it talks to and where they lead.
//
//   git::Call call{"diff", {"diff", "a.txt", "/elsewhere/b.txt"}};
//   git::Reach reach = git::Survey(call, workDir, repo.get());
//   // reach.paths: "a.txt", "/elsewhere/b.txt"; reach.program: false
//
// Git runs programs that its options and the repositories it talks to
// name. So a call runs no program of the caller's choosing only when every
// option is one of a table of options known to be harmless for its
// sub-command, and every repository it contacts is reached over the
// network or is a local path (whose own hooks policy.h judges). Every
// argument that is not an option is judged as a path too, whatever the
// sub-command: git itself turns `diff a b` into a comparison of any two
// files once one of them lies outside the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/git/config.h"
#include "internal/git/repo.h"

namespace nimbo::git {

// What the Git tool runs: its operation and the arguments after "git",
// the sub-command first (`custom` has none of its own).
struct Call {
  std::string op;
  std::vector<std::string> argv;
};

// A call's arguments sorted as git's parser sorts them.
struct Shape {
  std::string table;  // the option table: "status", "stash push", "remote add", ...
  bool known = true;  // every option is one of the table's
  std::vector<std::string> options;      // as written
  std::vector<std::string> positionals;  // every other argument, after "--" too
  std::vector<std::string> optionPaths;  // values of options that name files

  // Whether an option was given, in any of the spellings listed ("-n",
  // "--no-verify"); a cluster of letters counts each letter.
  bool Has(std::initializer_list<std::string_view> spellings) const;
};
Shape Parse(const Call& call);

// Where a repository named by a remote, a URL or a path leads.
enum class RepoKind {
  kNetwork,  // http(s), ssh, git: the programs run on the other side
  kLocal,    // a path or file://: its hooks and configuration run here
  kProgram,  // ext::, another transport helper, or a remote with a vcs
};
struct RepoTarget {
  RepoKind kind = RepoKind::kNetwork;
  std::string path;  // for kLocal: the path as written ("~" expanded)
  // For kNetwork, how git reaches it: "http" (http, https, ftp, ftps: git's
  // curl transport), "ssh" (ssh URLs and host:path) or "git".
  std::string transport;
};
// Where `url` leads as git takes it (rewriting by insteadOf is the
// caller's part).
RepoTarget ClassifyUrl(std::string_view url);

// One repository a call talks to.
struct Contact {
  std::string name;  // the remote's name, or the URL or path as given
  RepoTarget target;
  bool push = false;
};

// What the permission rules judge of a call before it runs.
struct Reach {
  // It can start a program of the caller's choosing: an option outside its
  // table, a repository reached through a program, or the custom
  // operation. Judged as the command line `command` by the bash rules.
  bool program = false;
  std::string command;  // "git " and the arguments
  // Every path it names (its arguments, option values, local repositories,
  // pathspecs from the top of the work tree resolved there), as written or
  // absolute: each is judged by external_directory once resolved.
  std::vector<std::string> paths;
  std::vector<Contact> contacts;  // the repositories it talks to
};
// `repo` (may be null) gives the remotes, their rewriting and the top of
// the work tree.
Reach Survey(const Call& call, const std::string& workDir, const Repository* repo);

}  // namespace nimbo::git
