// Whose word a file is. Settings, instruction files, skills and the files
// settings name speak to the model for the user, so each is read only when
// the user (or root) controls it, and a project's only from inside the
// project. These are the one answer to both questions; every reader that
// asks (the settings loader, the system prompt, the skill tool) asks here,
// and each refusal comes with its reason, phrased to follow the file's
// name ("<file> was not read: " + why).
//
//   if (std::string why = WhyNotOurs(dir); !why.empty()) warn(dir + " was skipped: " + why);
//   ReachedFile f = ReadWithinReach(file, {.tree = project}, kLimit);
//   if (!f.refused.empty()) warn(file + " was not read: " + f.refused);
//   else if (f.error) warn(file + " was not read: " + WhyUnreadable(file, *f.error));
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/file.h"

namespace nimbo::platform {

// Whether a user other than the current one may write what `st` describes:
// it is world-writable, or group-writable with a group that has another
// member, listed in the group database or a user whose primary group it is
// in the passwd database. Root is no other user (it may write anything
// anyway). So a group of one's own, the usual desktop set-up with umask
// 002, is no "others"; a group that cannot be looked up counts as shared.
bool OthersMayWrite(const struct ::stat& st);

// Why what `st` describes may not speak for the user: someone other than
// the user or root owns it ("it belongs to another user (uid 65534)"), or
// others may write it ("others may write it (mode 0775, group staff has
// other members)"). Empty when neither holds.
std::string WhyNotOurs(const struct ::stat& st);
// The same for a path: a link itself first (its maker chose where it leads:
// "it is a link made by another user (uid 65534)"), then what it leads to.
// A path that is not there gives the empty text.
std::string WhyNotOurs(const std::string& path);

// Where a file read on the user's behalf may lead once every link in its
// name is followed.
struct Reach {
  // A project's tree (absolute): the file must lie inside it. None for the
  // user's own files (their settings directories, ~/.nimbo, the home
  // directory's instruction files), which may lead anywhere the user owns:
  // the link and what it leads to must be the user's or root's.
  std::optional<std::string> tree{};
  // Above the working directory: nobody else may have made the link or
  // own or write what it leads to (WhyNotOurs), or a shared /tmp or a
  // parent other users may write would speak for them.
  bool above = false;
};

// Why `opened` (what `file` names now, OpenPath) may not be read under
// `reach`; empty when it may. "it leads out of /p (to /home/u/.ssh/id_rsa)",
// "it leads to /x/notes.md, which belongs to another user (uid 65534)", and
// the texts of WhyNotOurs.
std::string WhyOutOfReach(const std::string& file, const OpenedPath& opened, const Reach& reach);

// One file read under a reach, judged as opened (a link swapped in after the
// judgement is never followed). A name outside a project's tree is refused
// unopened ("it lies outside /p"), whether or not there is a file.
struct ReachedFile {
  std::optional<std::string> text;  // the whole content, when read
  std::string refused;              // why the reach refused it (WhyOutOfReach)
  std::optional<Error> error;       // any other failure; kNotFound: nothing there
};
ReachedFile ReadWithinReach(const std::string& file, const Reach& reach, int64_t max_size);

// Why a file that is there by the name `file` could not be read after
// `failure` (its open or read): "it is a link to ../dotfiles/lint.md,
// which is not there", "it is a directory", "it is not a regular file", or
// the failure's own words. Empty when nothing is there by that name (or
// the name cannot be looked at): an absent file needs no word, a link that
// leads nowhere does.
std::string WhyUnreadable(const std::string& file, const Error& failure);

}  // namespace nimbo::platform
