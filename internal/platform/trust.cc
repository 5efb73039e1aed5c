#include "internal/platform/trust.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/platform/path.h"

namespace nimbo::platform {
namespace {

// Anyone but us, and but root, who may write anything anyway.
bool IsOther(uid_t uid) { return uid != ::geteuid() && uid != 0; }

std::vector<char> LookupBuffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// The uid of a user name; nullopt when the name is unknown or the lookup
// fails.
std::optional<uid_t> UidOf(const char* name) {
  std::vector<char> buf = LookupBuffer();
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

// setpwent, getpwent_r and endpwent walk one stream per process.
Mutex passwd_walk_mu;

// Whether a user other than us has `gid` as primary group. A walk that
// fails midway cannot vouch for the rest, so it answers yes.
bool PrimaryGroupOfOthers(gid_t gid) {
  MutexLock lock(passwd_walk_mu);
  std::vector<char> buf = LookupBuffer();
  bool shared = false;
  ::setpwent();
  for (;;) {
    struct passwd pw;
    struct passwd* next = nullptr;
    const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &next);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || (rc == 0 && next == nullptr)) break;
    if (rc != 0) {
      shared = true;
      break;
    }
    if (next->pw_gid == gid && IsOther(next->pw_uid)) {
      shared = true;
      break;
    }
  }
  ::endpwent();
  return shared;
}

struct GroupFacts {
  bool shared = true;
  std::string name;  // empty when the group database does not know it
};

// Whether `gid` has a member other than us: a listed member (a name that
// names nobody counts, as it may name someone tomorrow) or a user whose
// primary group it is.
GroupFacts LookAtGroup(gid_t gid) {
  std::vector<char> buf = LookupBuffer();
  struct group gr;
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return {};
  GroupFacts facts{.shared = false};
  if (found != nullptr) {
    facts.name = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      const std::optional<uid_t> uid = UidOf(*member);
      if (!uid || IsOther(*uid)) {
        facts.shared = true;
        return facts;
      }
    }
  }
  facts.shared = PrimaryGroupOfOthers(gid);
  return facts;
}

// WhyNotOurs's text for what `st` describes and the group facts, when the
// group had to be looked at.
std::string Why(const struct ::stat& st) {
  if (IsOther(st.st_uid)) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  const unsigned mode = st.st_mode & 07777;
  if ((st.st_mode & S_IWOTH) != 0) return fmt::format("others may write it (mode {:04o})", mode);
  if ((st.st_mode & S_IWGRP) == 0) return "";
  const GroupFacts group = LookAtGroup(st.st_gid);
  if (!group.shared) return "";
  const std::string shown = group.name.empty() ? fmt::format("{}", st.st_gid) : group.name;
  return fmt::format("others may write it (mode {:04o}, group {} has other members)", mode, shown);
}

// What WhyNotOurs says of the link `file` itself, when it is one.
std::string WhyOfLink(const std::string& file) {
  struct ::stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  if (IsOther(st.st_uid))
    return fmt::format("it is a link made by another user (uid {})", st.st_uid);
  return "";
}

}  // namespace

bool OthersMayWrite(const struct ::stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  return LookAtGroup(st.st_gid).shared;
}

std::string WhyNotOurs(const struct ::stat& st) { return Why(st); }

std::string WhyNotOurs(const std::string& p) {
  if (std::string why = WhyOfLink(p); !why.empty()) return why;
  struct ::stat st;
  if (::stat(p.c_str(), &st) != 0) return "";
  return Why(st);
}

std::string WhyOutOfReach(const std::string& file, const OpenedPath& opened, const Reach& reach) {
  if (reach.tree) {
    const Result<std::string> tree = RealPath(*reach.tree);
    if (!tree) return fmt::format("the project's directory {} cannot be resolved", *reach.tree);
    if (!path::Within(*tree, opened.path)) {
      return fmt::format("it leads out of {} (to {})", *reach.tree, opened.path);
    }
    if (!reach.above) return "";
  }
  if (std::string why = WhyOfLink(file); !why.empty()) return why;
  std::string why;
  if (reach.above) {
    why = Why(opened.info);
  } else if (IsOther(opened.info.st_uid)) {
    why = fmt::format("it belongs to another user (uid {})", opened.info.st_uid);
  }
  if (why.empty()) return "";
  // Through a link, the text names what it leads to.
  if (opened.path != path::Abs(file)) {
    if (why.starts_with("it ")) why.erase(0, 3);
    if (why.starts_with("others may write it")) {
      why = "others may write" + why.substr(std::string_view("others may write it").size());
    }
    return fmt::format("it leads to {}, which {}", opened.path, why);
  }
  return why;
}

ReachedFile ReadWithinReach(const std::string& file, const Reach& reach, int64_t max_size) {
  // A name outside the tree is refused as named, there or not.
  if (reach.tree && !path::Within(path::Clean(*reach.tree), path::Abs(file))) {
    return {.refused = fmt::format("it lies outside {}", *reach.tree)};
  }
  Result<OpenedPath> opened = OpenPath(file);
  if (!opened) return {.error = opened.error()};
  if (std::string why = WhyOutOfReach(file, *opened, reach); !why.empty()) {
    return {.refused = std::move(why)};
  }
  Result<RegularFile> f = RegularFile::Open(*opened, max_size, file);
  if (!f) return {.error = f.error()};
  Result<std::string> text = f->ReadAll();
  if (!text) return {.error = text.error()};
  return {.text = std::move(*text)};
}

std::string WhyUnreadable(const std::string& file, const Error& failure) {
  // Nothing there, or no way of looking: nothing to say of it.
  struct ::stat named;
  if (::lstat(file.c_str(), &named) != 0) return "";
  struct ::stat led;
  if (::stat(file.c_str(), &led) != 0) {
    if (S_ISLNK(named.st_mode) && (errno == ENOENT || errno == ENOTDIR)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return fmt::format("it is a link to {}, which is not there", target);
    }
    return failure.What();
  }
  if (S_ISDIR(led.st_mode)) return "it is a directory";
  if (!S_ISREG(led.st_mode)) return "it is not a regular file";
  return failure.What();
}

}  // namespace nimbo::platform
