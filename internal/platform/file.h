// Files and directories. Errors read as the system's own ("open /x: no such
// file or directory") and carry ErrorCode::kNotFound when the path is absent.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/fd.h"
#include "internal/platform/time.h"

namespace nimbo::platform {

Result<std::string> ReadFile(const std::string& path);

// The one reader of project files that tools read, change and write back.
// Only regular files: opening a FIFO would block the call forever, a device
// can feed it without end, and writing a result back would put a plain file
// in place of either. The file is opened without blocking and checked on the
// open descriptor, so nothing can be swapped in between. Errors: "read <path>:
// is a directory", "<path>: not a regular file", and those of ReadFile.
Result<std::string> ReadRegularFile(const std::string& path);

// What a tool is about to act on, taken before it is judged: an O_PATH
// descriptor of the object `path` names now (links followed, as the tool's
// own open would follow them) and that object's absolute path with every
// link resolved, read back from the descriptor itself. Judging `path` and
// then acting through `fd` (RegularFile::Open, Reopen, ReadDirFd, or as the
// directory of *at calls) acts on exactly the judged object, whatever the
// name leads to by then. An O_PATH open reads nothing and wakes no device
// or FIFO.
//
//   auto f = OpenPath(p);
//   if (!f) ...                                   // kNotFound when absent
//   if (auto st = judge(f->path); !st) ...        // refused: nothing read
//   auto file = RegularFile::Open(*f, limit);
struct OpenedPath {
  Fd fd;
  std::string path;
  struct ::stat info {};

  // The same object opened for I/O (`flags`: O_RDONLY, O_DIRECTORY, ...),
  // never another one under the same name.
  Result<Fd> Reopen(int flags) const;
};
// Errors: "open <path>: ...", with ErrorCode::kNotFound for a missing path.
Result<OpenedPath> OpenPath(const std::string& path);

// A regular file opened for reading, for readers of directories that anyone
// may put anything in (the session store). What the name leads to is looked
// at first, so that nothing but a regular file is opened (opening a device
// can act by itself); the open does not block (a FIFO would hold it
// forever), and the checks are made again on the open descriptor, so
// nothing can be swapped in between: directories, FIFOs, sockets and
// devices are refused, and so is a file larger than `maxSize` (a link to
// /dev/zero or a sparse file of terabytes would otherwise be read until
// memory runs out). Reads never go past `maxSize`, however the file grows.
//
//   auto f = RegularFile::Open(dirfd, name, 1 << 30);
//   if (f) { auto head = f->Head(32); ... }
class RegularFile {
 public:
  // `name` is relative to `dirfd` (AT_FDCWD: the working directory) unless
  // absolute. Errors: "read <name>: is a directory", "<name>: not a regular
  // file", "<name>: file too large", and the open's own.
  static Result<RegularFile> Open(int dirfd, const std::string& name, int64_t maxSize);
  static Result<RegularFile> Open(const std::string& path, int64_t maxSize);
  // The object `opened` holds, with the same checks; errors name `shown`,
  // or its real path when that is empty.
  static Result<RegularFile> Open(const OpenedPath& opened, int64_t maxSize,
                                  const std::string& shown = "");

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  // As fstat gave it when the file was opened.
  const struct ::stat& Info() const { return st_; }
  // Up to `n` bytes from the start.
  Result<std::string> Head(size_t n) const;
  // The whole file. Error: "<name>: file too large" when it has grown past
  // the limit since it was opened.
  Result<std::string> ReadAll() const;
  // Up to `n` bytes from `offset` into `into`: fewer only at the end.
  Result<size_t> ReadAt(int64_t offset, char* into, size_t n) const;
  // The content piece by piece (up to 64 KiB each) until `chunk` returns
  // false or the file ends.
  Status ReadChunks(const std::function<bool(std::string_view chunk)>& chunk) const;

 private:
  RegularFile(Fd fd, std::string name, int64_t maxSize, const struct ::stat& st)
      : fd_(std::move(fd)), name_(std::move(name)), maxSize_(maxSize), st_(st) {}
  Fd fd_;
  std::string name_;
  int64_t maxSize_;
  struct ::stat st_;
};

// Asked with the absolute, link-free path of the object a tool is about to
// read or of the place its bytes are about to land; an error refuses.
using PathJudge = std::function<Status(const std::string& real_path)>;

// ReadRegularFile and ReadRegularFileChunks with what the name leads to
// judged first: `judge` sees the real path of the object, held open, before
// a byte of it is read; its refusal is returned as it is.
Result<std::string> ReadRegularFileJudged(const std::string& path, const PathJudge& judge);
Status ReadRegularFileChunksJudged(const std::string& path,
                                   const std::function<bool(std::string_view chunk)>& chunk,
                                   const PathJudge& judge);

// As ReadRegularFile, but hands the content to `chunk` piece by piece (up to
// 64 KiB each) until it returns false or the file ends, so a caller that
// needs only the start of a huge file reads only that.
Status ReadRegularFileChunks(const std::string& path,
                             const std::function<bool(std::string_view chunk)>& chunk);

// What the atomic writers ask the disk to make durable, behind an interface
// so that a test can stand in for a disk whose write-back failed (as ninja's
// DiskInterface is mocked out): asked for the file (kFile, with the target's
// path) before the rename and for its directory after it (kDirectory, with
// the directory's path), it gives 0 or the sync's errno. RealSyncer() is
// fsync; testing::FaultySyncer fails the syncs a test names.
enum class SyncStage { kFile, kDirectory };
class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual int Sync(int fd, SyncStage stage, const std::string& path) const = 0;
};
const Syncer& RealSyncer();

// Writes `data` whole: a temporary file in the same directory (its name does
// not end in the target's extension), fsync, rename over `path`, fsync of
// the directory. A crash leaves either the old or the new content, and once
// the call has succeeded the new content survives one. The file gets
// `mode`. The temporary file is named ".<base>.tmp-" and 12 hex digits.
//
// A failed sync (EIO after a write-back failed, ENOSPC, EROFS) fails the
// write: before the rename the old file stays as it was; after it the new
// content is in place but not known to be durable, and the caller is told
// so all the same. A file system that cannot sync a directory at all
// (EINVAL), and a directory that may be written but not opened for reading,
// get no directory sync.
//
// kNoSync syncs neither the file nor the directory: after a crash the file
// may be old, or empty, which suits notes that only spare work (a reader
// must take a torn one as missing). `syncer` makes the syncs.
enum class DirSync { kAlways, kNoSync };
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       DirSync dirSync = DirSync::kAlways, const Syncer& syncer = RealSyncer());
// The same with the content in pieces, written in order without first
// joining them.
Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       mode_t mode = 0644, DirSync dirSync = DirSync::kAlways,
                       const Syncer& syncer = RealSyncer());
// The same, also giving the status of the file written as it is once
// renamed into place, taken from the file's own descriptor: a file another
// process renamed over it since is not the one described.
Status WriteFileAtomicStat(const std::string& path, std::span<const std::string_view> pieces,
                           mode_t mode, struct stat& written, const Syncer& syncer = RealSyncer());
// The same with the content made while it is written: `fill` is handed a
// writer that appends to the temporary file (it gives 0, or the write's
// errno). An error of fill's removes the temporary file, leaves `path` as it
// was and is returned as it is.
using FileAppender = std::function<int(std::string_view bytes)>;
Status WriteFileAtomicStreamed(const std::string& path,
                               const std::function<Status(const FileAppender& append)>& fill,
                               mode_t mode = 0644, DirSync dirSync = DirSync::kAlways,
                               const Syncer& syncer = RealSyncer());
// The same inside the directory open as `dirFd`: `name` is one path
// component, and whatever it names now (a file, a symbolic link) is
// replaced, never followed. Errors name `name`.
Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                         mode_t mode = 0644, DirSync dirSync = DirSync::kAlways);
// Puts a symbolic link to `target` at `name` in the directory `dirFd`,
// replacing a file or link there in one rename.
Status WriteLinkAt(int dirFd, const std::string& name, const std::string& target);

// The one reader of files that may change while they are read (files of a
// work tree being recorded, an index another process may rewrite). Reads
// the file `seen` describes (an lstat of `path`): a regular file's bytes or
// a symbolic link's target, into `content`. false when it is anything
// else, or when it did not keep that status throughout (size, times,
// inode, device, mode), so the bytes are those of one version of the file.
// `content` keeps its capacity across calls.
bool ReadUnchanged(const std::string& path, const struct stat& seen, std::string& content);

// Whether a file time `changed` lies far enough before `seen` that a later
// change could not share its tick: file times come from a coarse clock, so
// a change just after a look may leave the time as it was. The margin is
// two seconds for a time of whole seconds (a file system that keeps no
// more, FAT's step), else a tenth of one, well above a clock tick.
bool FileTimeSettled(const struct timespec& changed, const struct timespec& seen);

// For project files that tools change: like WriteFileAtomic, but an existing
// file keeps its permission bits and a symbolic link is written through to
// its target (the link itself stays). New files get `mode`.
Status WriteFileReplace(const std::string& path, std::string_view data, mode_t mode = 0644);

// WriteFileReplace with the place the bytes land judged first. The
// directory the file goes into is opened and held (links followed) and the
// file's own name looked at there without following it; a link is followed
// to its target, whose directory is opened and looked at the same way. So
// `judge` sees the real path the bytes go to, and the write (temporary file
// and rename) is made inside the held directory: a name swapped for a link
// after the judgement is replaced by the new file, never followed.
Status WriteFileJudged(const std::string& path, std::string_view data, mode_t mode,
                       const PathJudge& judge);
// Remove (one file or empty directory) inside the held directory of `path`,
// judged as above; a final link is removed itself, as unlink does.
Status RemoveJudged(const std::string& path, const PathJudge& judge);

// Appends, creating the file with `mode` when missing.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Appends to an existing regular file, judged first: what `path` leads to
// now is opened (OpenPath), `judge` sees its real path, and the bytes go
// through that descriptor, so a name swapped for a link after the
// judgement is never followed. Nothing is created: a missing file gives an
// error of ErrorCode::kNotFound. Errors: "<path>: not a regular file", the
// judge's refusal as it is, and those of the open and the write.
Status AppendFileJudged(const std::string& path, std::string_view data, const PathJudge& judge);

// mkdir -p; existing directories are fine. Error: "mkdir /x: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// MkdirAll for the directories a tool makes on the model's behalf. The
// deepest ancestor that exists is opened (links followed) and, when
// anything is missing below it, judged as opened; each missing level is then
// made with mkdirat in the directory held for the level above and opened
// again without following a link. A name swapped for a link meanwhile
// leads nowhere: every directory made lies below the judged one. The
// judge's refusal is returned as it is.
Status MkdirAllJudged(const std::string& path, mode_t mode, const PathJudge& judge);
// MkdirAll for a directory that is its owner's alone (sessions, snapshots:
// tool output and copies of project files in clear): what it creates gets
// 0700, and the directory itself is brought to 0700 whatever the umask, an
// existing one tightened (a chmod that is not ours to make is left undone).
Status MkdirPrivate(const std::string& path);
// Removes one file or empty directory.
Status Remove(const std::string& path);
// rm -rf; a missing path is not an error.
Status RemoveAll(const std::string& path);

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  mode_t mode = 0;  // st_mode
  bool is_dir = false;
  bool is_symlink = false;  // only set by Lstat and ReadDir
  bool is_regular = false;
  Time mod_time;
};

Result<FileInfo> Stat(const std::string& path);   // follows links
Result<FileInfo> Lstat(const std::string& path);  // does not
bool Exists(const std::string& path);

// The absolute path `path` names once every link in it is followed, for
// containment checks: the deepest existing ancestor is resolved by the
// system and the missing rest appended, so a file not created yet under a
// linked directory resolves to where it would be written. A dangling link is
// followed to its target. Fails when resolution fails for any other reason
// (a loop, no permission, a file used as a directory); callers treat that
// as "anywhere".
Result<std::string> RealPath(const std::string& path);
bool IsDir(const std::string& path);

// Entries sorted by name (no "." or ".."). Error: "open /x: ...".
Result<std::vector<FileInfo>> ReadDir(const std::string& path);
// The same for the directory open as `fd` (an O_PATH descriptor serves; it
// stays the caller's); `shown` names it in errors.
Result<std::vector<FileInfo>> ReadDirFd(int fd, std::string_view shown);
// The entry `name` of the directory open as `dirfd`, opened only when it is
// a directory itself: a link there is never followed, so a walk that goes
// down this way stays below where it started.
Result<Fd> OpenSubdir(int dirfd, const std::string& name);
// The one walk down through directories that follows no link: from the
// directory open as `dirfd` through `names`, one component at a time, each
// opened under the one above it, so that where it ends lies below where it
// started whatever the names lead to meanwhile. A name that is a file or a
// link gives ENOTDIR. With `makeMode`, a missing directory is made with it
// (one another maker made just before is taken as well); without, ENOENT.
// The last directory is held in `out`, opened with `flags` (O_RDONLY, or
// O_PATH) and O_DIRECTORY; with no names, `dirfd`'s own ".". 0, or the
// errno met.
int OpenDirsBelow(int dirfd, std::span<const std::string> names, int flags,
                  std::optional<mode_t> makeMode, Fd& out);

std::string HomeDir();     // $HOME, else the passwd entry; empty if neither
std::string WorkingDir();  // getcwd, empty on failure
std::string TempDir();     // $TMPDIR or /tmp

// A fresh directory under TempDir() (for tests and scratch work).
Result<std::string> MakeTempDir(std::string_view prefix);

// "strerror" text in the lower-case form Go-like tools print:
// "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", with kNotFound for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace nimbo::platform
