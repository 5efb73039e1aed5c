#include "internal/platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/memory.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"

namespace nimbo::platform {
namespace {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

FileInfo InfoFrom(std::string_view name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::string(name);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  // Shown in the local zone, like every other time we print.
  struct tm tm {};
  time_t sec = st.st_mtim.tv_sec;
  int32_t offset = 0;
  if (localtime_r(&sec, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  fi.mod_time = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), offset);
  return fi;
}

// Follows a chain of symbolic links to the path they finally name, which
// need not exist yet (a dangling link is written through to its target).
Result<std::string> ResolveLinks(const std::string& p) {
  std::string cur = p;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(PathError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", cur, errno));
    target.resize(static_cast<size_t>(n));
    if (path::IsAbs(target)) {
      cur = path::Clean(target);
    } else {
      cur = path::Join({path::Dir(cur), target});
    }
  }
  return Fail(PathError("open", p, ELOOP));
}

}  // namespace

std::string ErrnoText(int err) {
  // strerrordesc_np is the untranslated English text whatever the locale.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  // "No such file..." -> "no such file..."; leave acronyms ("RFS ...") alone.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view p, int err) {
  return Error(fmt::format("{} {}: {}", op, p, ErrnoText(err)),
               err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kUnknown);
}

Result<std::string> ReadFile(const std::string& p) {
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(PathError("open", p, errno));
  Fd fd(raw);
  // Read in place: the size a regular file shows, one byte more to see its
  // end, then as much again while more comes (a pipe, a growing file).
  size_t room = 64 * 1024;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out;
  size_t got = 0;
  for (;;) {
    if (got == out.size()) GrowLarge(out, got + room);
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", p, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    room = std::max(room, got);
  }
  out.resize(got);
  return out;
}

namespace {

// The absolute path of what `fd` holds, as the kernel names it. A file
// removed since it was opened is named by where it was last.
int FdPath(int fd, std::string& out) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return errno;
  buf.resize(static_cast<size_t>(n));
  if (buf.empty() || buf.front() != '/') return ENOENT;
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (buf.ends_with(kDeleted) && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  out = std::move(buf);
  return 0;
}

// OpenPath, with the errno of a failure.
bool HaveProcFds() { return ::access("/proc/self/fd", X_OK) == 0; }

int OpenPathIn(const std::string& p, OpenedPath& out) {
  const int raw = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (raw < 0) return errno;
  out.fd = Fd(raw);
  if (::fstat(raw, &out.info) != 0) return errno;
  const int err = FdPath(raw, out.path);
  if (err == 0 || HaveProcFds()) return err;
  // Without /proc the name is resolved once more, and taken only when it
  // still leads to the object held.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  struct stat st;
  if (real == nullptr) return errno;
  if (::stat(real.get(), &st) != 0) return errno;
  if (st.st_dev != out.info.st_dev || st.st_ino != out.info.st_ino) return ESTALE;
  out.path = real.get();
  return 0;
}

}  // namespace

Result<OpenedPath> OpenPath(const std::string& p) {
  OpenedPath out;
  if (int err = OpenPathIn(p, out); err != 0) return Fail(PathError("open", p, err));
  return out;
}

Result<Fd> OpenedPath::Reopen(int flags) const {
  // The descriptor's own entry in /proc leads to the object it holds, not
  // to whatever its name leads to now.
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  Fd out(::open(link.c_str(), flags | O_CLOEXEC));
  // Without /proc, the real path, its last step not followed; the checks
  // below refuse whatever else it may lead to by now.
  if (!out.valid() && !HaveProcFds()) {
    out = Fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!out.valid()) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_dev != info.st_dev || st.st_ino != info.st_ino) {
    return Fail(PathError("open", path, ESTALE));
  }
  return out;
}

Result<RegularFile> RegularFile::Open(const OpenedPath& o, int64_t maxSize,
                                      const std::string& shown) {
  const std::string& name = shown.empty() ? o.path : shown;
  // The O_PATH open has woken nothing; only a regular file is opened for
  // reading.
  if (S_ISDIR(o.info.st_mode)) return Fail(PathError("read", name, EISDIR));
  if (!S_ISREG(o.info.st_mode)) return Failf("{}: not a regular file", name);
  auto fd = o.Reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", name);
  if (st.st_size > maxSize) return Failf("{}: file too large", name);
  return RegularFile(std::move(*fd), name, maxSize, st);
}

Result<RegularFile> RegularFile::Open(int dirfd, const std::string& name, int64_t maxSize) {
  struct stat st;
  // A look first, following links as the open would: opening a device can
  // act by itself (a watchdog arms, a tape rewinds, a FIFO wakes its
  // writer), so what is plainly no regular file is never opened. The checks
  // on the descriptor stay the ones that count: the name may be swapped
  // between the two.
  if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) return Fail(PathError("open", name, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", name, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", name);
  int raw = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    if (errno == EISDIR) return Fail(PathError("read", name, EISDIR));
    return Fail(PathError("open", name, errno));
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", name, errno));
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", name, EISDIR));
  if (!S_ISREG(st.st_mode)) return Failf("{}: not a regular file", name);
  if (st.st_size > maxSize) return Failf("{}: file too large", name);
  // Reads of a regular file never block; the flag only mattered for the open.
  return RegularFile(std::move(fd), name, maxSize, st);
}

Result<RegularFile> RegularFile::Open(const std::string& path, int64_t maxSize) {
  return Open(AT_FDCWD, path, maxSize);
}

RegularFile::RegularFile(RegularFile&& o) noexcept = default;

RegularFile::~RegularFile() = default;

Result<std::string> RegularFile::Head(size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<size_t> RegularFile::ReadAt(int64_t offset, char* into, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.get(), into + got, n - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<std::string> RegularFile::ReadAll() const {
  // One byte past the size seen at the open tells a file that grew.
  const auto want = static_cast<size_t>(std::min<int64_t>(st_.st_size, maxSize_) + 1);
  std::string out;
  GrowLarge(out, want);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (static_cast<int64_t>(got) > maxSize_) return Failf("{}: file too large", name_);
      GrowLarge(out, std::min<size_t>(out.size() * 2, static_cast<size_t>(maxSize_) + 1));
    }
    ssize_t r = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (static_cast<int64_t>(got) > maxSize_) return Failf("{}: file too large", name_);
  out.resize(got);
  return out;
}

Status RegularFile::ReadChunks(const std::function<bool(std::string_view chunk)>& chunk) const {
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name_, errno));
    }
    if (n == 0) return Ok();
    at += n;
    if (!chunk(std::string_view(buf, static_cast<size_t>(n)))) return Ok();
  }
}

Status ReadRegularFileChunks(const std::string& p,
                             const std::function<bool(std::string_view chunk)>& chunk) {
  auto f = RegularFile::Open(p, std::numeric_limits<int64_t>::max());
  if (!f) return Fail(f.error());
  return f->ReadChunks(chunk);
}

Status ReadRegularFileChunksJudged(const std::string& p,
                                   const std::function<bool(std::string_view chunk)>& chunk,
                                   const PathJudge& judge) {
  auto opened = OpenPath(p);
  if (!opened) return Fail(opened.error());
  if (judge) {
    if (auto st = judge(opened->path); !st) return st;
  }
  auto f = RegularFile::Open(*opened, std::numeric_limits<int64_t>::max(), p);
  if (!f) return Fail(f.error());
  return f->ReadChunks(chunk);
}

Result<std::string> ReadRegularFileJudged(const std::string& p, const PathJudge& judge) {
  std::string out;
  auto st_read = ReadRegularFileChunksJudged(
      p,
      [&](std::string_view c) {
        if (out.empty()) out.reserve(c.size());
        out.append(c);
        return true;
      },
      judge);
  if (!st_read) return Fail(st_read.error());
  return out;
}

Result<std::string> ReadRegularFile(const std::string& p) {
  std::string out;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  auto st_read = ReadRegularFileChunks(p, [&](std::string_view c) {
    out.append(c);
    return true;
  });
  if (!st_read) return Fail(st_read.error());
  return out;
}

namespace {

// Writes the pieces in order, a few hundred at a time.
int WriteAllPieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size() || !iov.empty()) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      std::string_view piece = pieces[next++];
      if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Drop what was written, and the written part of a piece cut short.
    size_t done = 0;
    auto left = static_cast<size_t>(n);
    while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(done));
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return 0;
}

class FsyncSyncer final : public Syncer {
 public:
  int Sync(int fd, SyncStage, const std::string&) const override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
};

// The temporary name of a write to `name`: ".<base>.tmp-" and 12 hex
// digits. It need only be unlikely to clash (O_EXCL settles a clash), and
// the kernel's generator gives that without starting the cryptographic
// library, which costs milliseconds in a process with no other use for it
// (a listing that rewrites the session index).
std::string TempName(const std::string& name) {
  unsigned char b[6];
  std::string hex = getrandom(b, sizeof b, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof b)
                        ? HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b))
                        : RandomHex(sizeof b);
  return "." + path::Base(name) + ".tmp-" + hex;
}

// The write of WriteFileAtomic inside an open directory. `shown` names the
// file in errors.
// `fill` writes the content into the descriptor it is given: 0, an errno
// (a write's), or -1 for a failure of its own, kept in `own`.
using Filler = std::function<int(int fd)>;
Status WriteAtomicIn(int dirFd, const std::string& name, const std::string& shown,
                     const Filler& fill, Status* own, mode_t mode, DirSync dirSync,
                     const Syncer& syncer) {
  // The name ends in random hex, never in the target's extension, so a
  // watcher or glob looking for "*.json" does not pick up a half-written file.
  const std::string tmp = TempName(name);
  int raw =
      ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return Fail(PathError("open", shown, errno));
  Fd fd(raw);
  auto fail = [&](std::string_view op, int err) -> Status {
    if (fd.get() >= 0) fd.Close();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(PathError(op, shown, err));
  };
  if (int err = fill(fd.get()); err != 0) {
    if (err < 0 && own != nullptr && !*own) {
      (void)fail("write", EIO);
      return *own;
    }
    return fail("write", err);
  }
  // fchmod is not subject to the umask: the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail("chmod", errno);
  if (dirSync != DirSync::kNoSync) {
    if (int err = syncer.Sync(fd.get(), SyncStage::kFile, shown); err != 0) {
      return fail("sync", err);
    }
  }
  // A close can be the first to report a failed write-back (NFS).
  if (fd.Close() != 0) return fail("close", errno);
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return fail("rename", errno);
  if (dirSync == DirSync::kNoSync) return Ok();
  // Until the directory is synced the rename may be undone by a crash,
  // which brings the old file back while the new content sits in the
  // temporary file; so the write has not happened until this succeeds. A
  // directory opened without read access (O_PATH) cannot be synced.
  const int flags = ::fcntl(dirFd, F_GETFL);
  if (flags >= 0 && (flags & O_PATH) != 0) return Ok();
  const std::string dir = path::Dir(shown);
  const int err = syncer.Sync(dirFd, SyncStage::kDirectory, dir);
  // EINVAL: a file system that keeps no directory durable on request.
  if (err != 0 && err != EINVAL) return Fail(PathError("sync", dir, err));
  return Ok();
}

bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

const Syncer& RealSyncer() {
  static const NoDestructor<const FsyncSyncer> fsyncs;
  return *fsyncs;
}

Status WriteFileAtomic(const std::string& p, std::string_view data, mode_t mode, DirSync dirSync,
                       const Syncer& syncer) {
  return WriteFileAtomic(p, std::span<const std::string_view>(&data, 1), mode, dirSync, syncer);
}

// The directory a whole-file write of `p` renames into; `p` itself must
// not be a directory. A directory we may write in but not list still takes
// the file (its sync is then skipped).
static Result<Fd> OpenTargetDir(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathError("open", p, EISDIR));
  }
  const std::string dir = path::Dir(p);
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0 && errno == EACCES) raw = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return Fail(PathError("open", p, errno));
  return Fd(raw);
}

Status WriteFileAtomic(const std::string& p, std::span<const std::string_view> pieces, mode_t mode,
                       DirSync dirSync, const Syncer& syncer) {
  Result<Fd> dir = OpenTargetDir(p);
  if (!dir) return Fail(dir.error());
  Fd dirFd = std::move(*dir);
  return WriteAtomicIn(
      dirFd.get(), path::Base(p), p, [&](int fd) { return WriteAllPieces(fd, pieces); }, nullptr,
      mode, dirSync, syncer);
}

Status WriteFileAtomicStat(const std::string& p, std::span<const std::string_view> pieces,
                           mode_t mode, struct stat& written, const Syncer& syncer) {
  Result<Fd> dir = OpenTargetDir(p);
  if (!dir) return Fail(dir.error());
  Fd dirFd = std::move(*dir);
  // A second descriptor of the temporary file, kept past the writer's own
  // close: once the file is in place it still names this one.
  Fd kept;
  Status st = WriteAtomicIn(
      dirFd.get(), path::Base(p), p,
      [&](int fd) {
        if (int err = WriteAllPieces(fd, pieces); err != 0) return err;
        kept = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return kept.valid() ? 0 : errno;
      },
      nullptr, mode, DirSync::kAlways, syncer);
  if (!st) return st;
  if (::fstat(kept.get(), &written) != 0) return Fail(PathError("stat", p, errno));
  return Ok();
}

Status WriteFileAtomicStreamed(const std::string& p,
                               const std::function<Status(const FileAppender& append)>& fill,
                               mode_t mode, DirSync dirSync, const Syncer& syncer) {
  Result<Fd> dir = OpenTargetDir(p);
  if (!dir) return Fail(dir.error());
  Fd dirFd = std::move(*dir);
  Status own = Ok();
  return WriteAtomicIn(
      dirFd.get(), path::Base(p), p,
      [&](int fd) {
        int err = 0;
        own = fill([&](std::string_view bytes) {
          std::string_view one[] = {bytes};
          return err = WriteAllPieces(fd, one);
        });
        if (err != 0) return err;
        return own ? 0 : -1;
      },
      &own, mode, dirSync, syncer);
}

Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode,
                         DirSync dirSync) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathError("open", name, EISDIR));
  }
  return WriteAtomicIn(
      dirFd, name, name,
      [&](int fd) { return WriteAllPieces(fd, std::span<const std::string_view>(&data, 1)); },
      nullptr, mode, dirSync, RealSyncer());
}

Status WriteLinkAt(int dirFd, const std::string& name, const std::string& target) {
  const std::string tmp = TempName(name);
  if (::symlinkat(target.c_str(), dirFd, tmp.c_str()) != 0) {
    return Fail(PathError("symlink", name, errno));
  }
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(PathError("rename", name, err));
  }
  return Ok();
}

bool ReadUnchanged(const std::string& p, const struct stat& seen, std::string& content) {
  // One byte more than the size, so that a file that grew is noticed.
  content.resize(static_cast<size_t>(std::max<off_t>(seen.st_size, 0)) + 1);
  struct stat after;
  if (S_ISLNK(seen.st_mode)) {
    const ssize_t n = ::readlink(p.c_str(), content.data(), content.size());
    if (n != seen.st_size) return false;
    content.resize(static_cast<size_t>(n));
    // A link is replaced, never changed in place: the new one has another
    // inode.
    return ::lstat(p.c_str(), &after) == 0 && SameStatus(after, seen);
  }
  if (!S_ISREG(seen.st_mode)) return false;
  const int raw = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return false;
  Fd fd(raw);
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != static_cast<size_t>(seen.st_size) || ::fstat(fd.get(), &after) != 0 ||
      !SameStatus(after, seen)) {
    return false;
  }
  content.resize(got);
  return true;
}

bool FileTimeSettled(const struct timespec& changed, const struct timespec& seen) {
  const int64_t margin = changed.tv_nsec == 0 ? 2'000'000'000 : 100'000'000;
  const int64_t d = (static_cast<int64_t>(seen.tv_sec) - changed.tv_sec) * 1'000'000'000 +
                    (seen.tv_nsec - changed.tv_nsec);
  return d > margin;
}

Status WriteFileReplace(const std::string& p, std::string_view data, mode_t mode) {
  auto target = ResolveLinks(p);
  if (!target) return Fail(target.error());
  struct stat st;
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(PathError("open", p, EISDIR));
    mode = st.st_mode & 07777;
  }
  return WriteFileAtomic(*target, data, mode);
}

namespace {

// The directory `p` goes into, held, and the real path of `p` in it: a
// final link is followed to its target, each step looked at inside the
// directory held for it.
struct Landing {
  OpenedPath dir;
  std::string name;
  std::string real;
  bool existed = false;
  struct stat st {};
};

Result<Landing> FindLanding(const std::string& p) {
  std::string cur = p;
  for (int hops = 0; hops < 40; ++hops) {
    Landing l;
    const std::string dir = path::Dir(cur);
    if (int err = OpenPathIn(dir, l.dir); err != 0) return Fail(PathError("open", p, err));
    if (!S_ISDIR(l.dir.info.st_mode)) return Fail(PathError("open", p, ENOTDIR));
    l.name = path::Base(cur);
    l.real = path::Join({l.dir.path, l.name});
    if (::fstatat(l.dir.fd.get(), l.name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(PathError("lstat", p, errno));
      return l;
    }
    l.existed = true;
    if (!S_ISLNK(l.st.st_mode)) return l;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(l.dir.fd.get(), l.name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", p, errno));
    target.resize(static_cast<size_t>(n));
    cur = path::IsAbs(target) ? path::Clean(target) : path::Join({l.dir.path, target});
  }
  return Fail(PathError("open", p, ELOOP));
}

}  // namespace

Status WriteFileJudged(const std::string& p, std::string_view data, mode_t mode,
                       const PathJudge& judge) {
  auto l = FindLanding(p);
  if (!l) return Fail(l.error());
  if (l->existed) {
    if (S_ISDIR(l->st.st_mode)) return Fail(PathError("open", p, EISDIR));
    mode = l->st.st_mode & 07777;
  }
  if (judge) {
    if (auto st = judge(l->real); !st) return st;
  }
  // Opened for reading, the directory also takes the sync of the rename;
  // one we may only search still takes the file.
  auto io = l->dir.Reopen(O_RDONLY | O_DIRECTORY);
  const int dirFd = io ? io->get() : l->dir.fd.get();
  return WriteAtomicIn(
      dirFd, l->name, p,
      [&](int fd) { return WriteAllPieces(fd, std::span<const std::string_view>(&data, 1)); },
      nullptr, mode, DirSync::kAlways, RealSyncer());
}

Status RemoveJudged(const std::string& p, const PathJudge& judge) {
  OpenedPath dir;
  if (int err = OpenPathIn(path::Dir(p), dir); err != 0) return Fail(PathError("remove", p, err));
  const std::string name = path::Base(p);
  if (judge) {
    if (auto st = judge(path::Join({dir.path, name})); !st) return st;
  }
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) == 0) return Ok();
  // Removing a file as a directory says ENOTDIR; then unlink's error is the
  // real one.
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", p, err));
}

Status AppendFile(const std::string& p, std::string_view data, mode_t mode) {
  int raw = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (raw < 0) return Fail(PathError("open", p, errno));
  Fd fd(raw);
  if (int err = WriteAll(fd.get(), data); err != 0) return Fail(PathError("write", p, err));
  if (fd.Close() != 0) return Fail(PathError("close", p, errno));
  return Ok();
}

Status AppendFileJudged(const std::string& p, std::string_view data, const PathJudge& judge) {
  auto opened = OpenPath(p);
  if (!opened) return Fail(opened.error());
  if (judge) {
    if (auto st = judge(opened->path); !st) return st;
  }
  // Never opened for writing unless it is a plain file: a FIFO would hold
  // the call, a device would take the bytes.
  if (!S_ISREG(opened->info.st_mode)) return Failf("{}: not a regular file", p);
  auto fd = opened->Reopen(O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  if (int err = WriteAll(fd->get(), data); err != 0) return Fail(PathError("write", p, err));
  if (fd->Close() != 0) return Fail(PathError("close", p, errno));
  return Ok();
}

Status MkdirAll(const std::string& p, mode_t mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  // Make the parent first, then this directory.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = MkdirAll(p.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator: fine if it is a directory now.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, err));
  }
  return Ok();
}

Status MkdirAllJudged(const std::string& p, mode_t mode, const PathJudge& judge) {
  std::vector<std::string> missing;  // deepest first
  std::string cur = path::Clean(p);
  for (;;) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(PathError("mkdir", p, errno));
    const std::string parent = path::Dir(cur);
    if (parent == cur) break;
    missing.push_back(path::Base(cur));
    cur = parent;
  }
  OpenedPath base;
  if (int err = OpenPathIn(cur, base); err != 0) return Fail(PathError("mkdir", p, err));
  if (!S_ISDIR(base.info.st_mode)) return Fail(PathError("mkdir", p, ENOTDIR));
  if (missing.empty()) return Ok();
  if (judge) {
    if (auto st = judge(base.path); !st) return st;
  }
  const std::vector<std::string> down(missing.rbegin(), missing.rend());
  Fd held;
  if (int err = OpenDirsBelow(base.fd.get(), down, O_PATH, mode, held); err != 0) {
    return Fail(PathError("mkdir", p, err));
  }
  return Ok();
}

Status MkdirPrivate(const std::string& p) {
  if (auto st = MkdirAll(p, 0700); !st) return st;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) != 0700) (void)::chmod(p.c_str(), 0700);
  return Ok();
}

Status Remove(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return Ok();
  int err = errno;
  if (::rmdir(p.c_str()) == 0) return Ok();
  int derr = errno;
  // rmdir of a file says ENOTDIR; then unlink's error is the real one.
  if (derr != ENOTDIR) err = derr;
  return Fail(PathError("remove", p, err));
}

Status RemoveAll(const std::string& p) {
  if (p.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec && ec.value() != ENOENT) return Fail(PathError("unlinkat", p, ec.value()));
  return Ok();
}

Result<FileInfo> Stat(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  FileInfo fi = InfoFrom(path::Base(p), st);
  fi.is_symlink = false;
  return fi;
}

Result<FileInfo> Lstat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", p, errno));
  return InfoFrom(path::Base(p), st);
}

Result<std::string> RealPath(const std::string& p) {
  std::string cur = path::IsAbs(p) ? path::Clean(p) : path::Join({WorkingDir(), p});
  std::string tail;  // the missing part, "/a/b"
  for (int hops = 0; hops < 40;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(cur.c_str(), nullptr), &std::free);
    if (real != nullptr) return path::Clean(std::string(real.get()) + tail);
    const int err = errno;
    if (err != ENOENT) return Fail(PathError("realpath", cur, err));
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(PathError("lstat", cur, errno));
      if (cur == "/") return Fail(PathError("realpath", p, ENOENT));
      tail.insert(0, "/" + path::Base(cur));
      cur = path::Dir(cur);
      continue;
    }
    // `cur` exists but does not resolve: a dangling link, whose target is
    // where a write through it would land.
    if (!S_ISLNK(st.st_mode)) return Fail(PathError("realpath", cur, err));
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", cur, errno));
    target.resize(static_cast<size_t>(n));
    cur = path::IsAbs(target) ? path::Clean(target) : path::Join({path::Dir(cur), target});
    ++hops;
  }
  return Fail(PathError("realpath", p, ELOOP));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The listing of the directory open as `fd`.
Result<std::vector<FileInfo>> ReadDirFrom(Fd fd, std::string_view p) {
  DirStream d = OpenDirStream(std::move(fd));
  if (!d) return Fail(PathError("open", p, errno));
  std::vector<FileInfo> out;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", p, errno));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // removed since the listing was read
    }
    out.push_back(InfoFrom(name, st));
  }
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<FileInfo>> ReadDir(const std::string& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", p, errno));
  return ReadDirFrom(std::move(fd), p);
}

Result<Fd> OpenSubdir(int dirfd, const std::string& name) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", name, errno));
  return fd;
}

int OpenDirsBelow(int dirfd, std::span<const std::string> names, int flags,
                  std::optional<mode_t> makeMode, Fd& out) {
  const int how = flags | O_DIRECTORY | O_CLOEXEC;
  Fd cur;
  int at = dirfd;
  if (names.empty()) {
    cur = Fd(::openat(dirfd, ".", how));
    if (!cur.valid()) return errno;
  }
  for (const std::string& name : names) {
    int fd = ::openat(at, name.c_str(), how | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && makeMode) {
      if (::mkdirat(at, name.c_str(), *makeMode) != 0 && errno != EEXIST) return errno;
      // Made by us or by someone just before: taken only as a directory.
      fd = ::openat(at, name.c_str(), how | O_NOFOLLOW);
    }
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    cur = Fd(fd);
    at = cur.get();
  }
  out = std::move(cur);
  return 0;
}

Result<std::vector<FileInfo>> ReadDirFd(int fd, std::string_view shown) {
  // "." of the held directory: the directory itself, also through O_PATH.
  Fd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(PathError("open", shown, errno));
  return ReadDirFrom(std::move(dir), shown);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string TempDir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Failf("mkdirtemp {}: pattern contains path separator", prefix);
  }
  std::string tmpl = path::Join({TempDir(), std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdirtemp", tmpl, errno));
  return tmpl;
}

}  // namespace nimbo::platform
