#include "internal/snapshot/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/git/config.h"
#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/snapshot/fill.h"
#include "internal/snapshot/runner.h"

namespace nimbo::snapshot {

namespace path = platform::path;

namespace {

uint32_t Be32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp StampFrom(const struct stat& st) {
  return {.exists = true,
          .dev = static_cast<uint64_t>(st.st_dev),
          .ino = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<uint64_t>(st.st_size),
          .mtimeNs = Nanos(st.st_mtim),
          .ctimeNs = Nanos(st.st_ctim),
          .mode = static_cast<uint32_t>(st.st_mode)};
}

struct timespec RealNow() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool Settled(int64_t ns, const struct timespec& now) {
  const struct timespec t = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                             .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  return platform::FileTimeSettled(t, now);
}

std::string_view BaseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Files whose change changes what git stores or ignores elsewhere too.
bool RuleFile(std::string_view base) { return base == ".gitignore" || base == ".gitattributes"; }

// A file larger than this, or more than the total in one check, is left to
// git rather than hashed here.
constexpr uint64_t kMaxHashBytes = uint64_t{8} << 20;
constexpr int64_t kHashBudget = int64_t{32} << 20;
// More changed paths than this are as well handed to `add .`.
constexpr size_t kMaxPaths = 2000;
// New files whose ignore rules are left to the add that takes them, at
// most; beyond, `check-ignore` asks about them all.
constexpr size_t kMaxUnaskedFiles = 200;
// How long the kernel's word stands in for a look at every entry, in
// seconds.
constexpr int64_t kFullLookEvery = 60;
// Directories outside the index's own (untracked ones git walks) looked at.
constexpr size_t kMaxExtraDirs = 2000;
// An lstat each: many to a thread. A listing each: fewer.
constexpr platform::Parallelism kEntryThreads{.perThread = 1000, .chunk = 64};
constexpr platform::Parallelism kDirThreads{.perThread = 100, .chunk = 64};

// One name of a directory listing and its kind: 'f' a file, 'l' a
// symbolic link, 'd' a directory, 'p' a FIFO, 'c' a device, 'o' anything
// else; git skips all but the first three.
struct Name {
  std::string name;
  char kind;
  bool operator<(const Name& o) const { return name < o.name; }
};

char KindOf(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISLNK(m)) return 'l';
  if (S_ISDIR(m)) return 'd';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISCHR(m) || S_ISBLK(m)) return 'c';
  return 'o';
}

// The names in a directory; nullopt when it cannot be read.
std::optional<std::vector<Name>> ListDir(const std::string& dir) {
  const platform::DirStream d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<Name> names;
  while (struct dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    char kind = 'o';
    switch (e->d_type) {
      case DT_REG:
        kind = 'f';
        break;
      case DT_LNK:
        kind = 'l';
        break;
      case DT_DIR:
        kind = 'd';
        break;
      case DT_FIFO:
        kind = 'p';
        break;
      case DT_CHR:
      case DT_BLK:
        kind = 'c';
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::nullopt;
        }
        kind = KindOf(st.st_mode);
        break;
      }
      default:
        break;
    }
    names.push_back({std::string(n), kind});
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The trees of an index's entries, each handed to `store`; the root's hex.
std::optional<std::string> TreesOf(
    const ParsedIndex& index, const std::function<bool(const ObjectId&, std::string_view)>& store) {
  auto root = MakeTrees(index.entries, store);
  if (!root) return std::nullopt;
  return platform::HexEncode(
      std::string_view(reinterpret_cast<const char*>(root->data()), root->size()));
}

std::string RawName(const ObjectId& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

bool LocalTimesKept(const std::string& dir) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
    case 0x2FC12FC1:  // zfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

namespace {

// What the process's watches answered, by kind (WatchCountsNow).
struct Counts {
  std::atomic<uint64_t> unchanged{0}, addPaths{0}, addAll{0}, notified{0};
};
Counts gCounts;

}  // namespace

namespace {

// SHA-256 of bytes handed over piece by piece.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // Gathered into pieces of some size: a call each would cost more than
  // the hashing.
  void Update(std::string_view data) {
    buf_.append(data);
    if (buf_.size() >= kPiece) Flush();
  }
  // The raw 32 bytes.
  std::string Final() {
    Flush();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  void Flush() {
    EVP_DigestUpdate(ctx_, buf_.data(), buf_.size());
    buf_.clear();
  }
  EVP_MD_CTX* ctx_;
  std::string buf_;
};

// The bytes of an index file: in memory, or read from the file a window
// at a time, so that reading a large index costs a window, not a copy of
// the file beside its entries.
class IndexBytes {
 public:
  explicit IndexBytes(std::string_view data)
      : mem_(reinterpret_cast<const unsigned char*>(data.data())), size_(data.size()) {}
  IndexBytes(int fd, size_t size) : fd_(fd), size_(size) {}
  size_t size() const { return size_; }
  // `n` bytes from `at`; null past the end or when the read fails. Valid
  // until the next call.
  const unsigned char* At(size_t at, size_t n) {
    if (at > size_ || n > size_ - at) return nullptr;
    if (mem_ != nullptr) return mem_ + at;
    if (at < winAt_ || at + n > winAt_ + winLen_) {
      if (buf_.size() < std::max(n, kWindow)) buf_.resize(std::max(n, kWindow));
      const size_t want = std::min(buf_.size(), size_ - at);
      size_t got = 0;
      while (got < want) {
        const ssize_t r = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      winAt_ = at;
      winLen_ = got;
      if (got < n) {
        winLen_ = 0;
        return nullptr;
      }
    }
    return buf_.data() + (at - winAt_);
  }
  // Where the first NUL at or after `at` and before `end` is; npos when
  // there is none.
  size_t FindNul(size_t at, size_t end) {
    while (at < end) {
      // What the window holds from `at` on, read first when it holds none.
      const unsigned char* p = At(at, 1);
      if (p == nullptr) return std::string_view::npos;
      const size_t n = std::min(end, mem_ != nullptr ? size_ : winAt_ + winLen_) - at;
      const void* nul = std::memchr(p, '\0', n);
      if (nul != nullptr)
        return at + static_cast<size_t>(static_cast<const unsigned char*>(nul) - p);
      at += n;
    }
    return std::string_view::npos;
  }

 private:
  static constexpr size_t kWindow = 256 * 1024;
  const unsigned char* mem_ = nullptr;
  int fd_ = -1;
  size_t size_ = 0;
  std::vector<unsigned char> buf_;
  size_t winAt_ = 0, winLen_ = 0;
};

// The part of the previous name an entry drops, in git's varint form, read
// from `at`; nullopt when malformed.
std::optional<uint64_t> StripAt(IndexBytes& bytes, size_t& at, size_t end) {
  uint64_t strip = 0;
  for (bool more = true, first = true; more; first = false) {
    if (at >= end || strip > (uint64_t{1} << 40)) return std::nullopt;
    const unsigned char* p = bytes.At(at++, 1);
    if (p == nullptr) return std::nullopt;
    const unsigned char c = *p;
    strip = first ? (c & 127) : ((strip + 1) << 7) + (c & 127);
    more = (c & 128) != 0;
  }
  return strip;
}

// How many bytes the names of a version 4 index's entries take, whole: a
// quick walk over them, so that the one buffer of names is made at its
// size, not grown. A guess on anything malformed (the parse then refuses
// it).
size_t NamesSize(IndexBytes& bytes, uint32_t count) {
  const size_t end = bytes.size() - 20;
  size_t at = 12, last = 0, total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* p = at + 62 > end ? nullptr : bytes.At(at, 62);
    if (p == nullptr) return total;
    const uint32_t flags = (uint32_t{p[60]} << 8) | p[61];
    at += 62 + ((flags & 0x4000) != 0 ? 2 : 0);
    const std::optional<uint64_t> strip = StripAt(bytes, at, end);
    if (!strip) return total;
    const size_t nul = bytes.FindNul(at, end);
    if (nul == std::string_view::npos || *strip > last) return total;
    const size_t len = nul - at;
    last = last - *strip + len;
    total += last;
    at += len + 1;
  }
  return total;
}

// ParseIndex, and where each entry starts when `offsets` is given.
std::optional<ParsedIndex> ParseIndexAt(IndexBytes& bytes, std::vector<size_t>* offsets) {
  if (bytes.size() < 12 + 20) return std::nullopt;
  const unsigned char* head = bytes.At(0, 12);
  if (head == nullptr || std::memcmp(head, "DIRC", 4) != 0 || Be32(head + 4) != 4) {
    return std::nullopt;
  }
  const uint32_t count = Be32(head + 8);
  const size_t end = bytes.size() - 20;  // the checksum
  ParsedIndex out;
  out.plain = true;
  bool staged = false;
  if (count > end / 62) return std::nullopt;
  out.entries.reserve(count);
  out.names.reserve(NamesSize(bytes, count));
  // What a tree depends on, hashed as it comes.
  Sha256Stream digest;
  std::string name;
  // Entries point into the names as they go; should the buffer move after
  // all (NamesSize guessed short), they are pointed again at the end.
  const char* const names = out.names.data();
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* b = at + 62 > end ? nullptr : bytes.At(at, 62);
    if (b == nullptr) return std::nullopt;
    const size_t entryAt = at;
    if (offsets != nullptr) offsets->push_back(entryAt);
    IndexEntry e;
    uint32_t* fields[] = {&e.ctimeSec, &e.ctimeNsec, &e.mtimeSec, &e.mtimeNsec, &e.dev,
                          &e.ino,      &e.mode,      &e.uid,      &e.gid,       &e.size};
    for (size_t f = 0; f < std::size(fields); ++f) *fields[f] = Be32(b + 4 * f);
    std::memcpy(e.object.data(), b + 40, 20);
    char rawMode[4];
    std::memcpy(rawMode, b + 24, 4);
    const uint32_t flags = (uint32_t{b[60]} << 8) | b[61];
    at += 62;
    if ((flags & 0x4000) != 0) {  // extended flags (intent to add, skip-worktree)
      if (at + 2 > end) return std::nullopt;
      at += 2;
      staged = true;
    }
    if ((flags & 0x3000) != 0) staged = true;              // a merge stage
    if ((flags & 0x8000) != 0) out.plain = false;          // assume unchanged
    if ((e.mode & 0170000) == 0160000) out.plain = false;  // a link to another repository
    const std::optional<uint64_t> strip = StripAt(bytes, at, end);
    if (!strip || *strip > name.size()) return std::nullopt;
    name.resize(name.size() - *strip);
    const size_t nul = bytes.FindNul(at, end);
    if (nul == std::string_view::npos) return std::nullopt;
    const size_t len = nul - at;
    const unsigned char* rest = bytes.At(at, len);
    if (rest == nullptr) return std::nullopt;
    name.append(reinterpret_cast<const char*>(rest), len);
    at += len + 1;
    // What a tree depends on: mode, object and path.
    digest.Update(std::string_view(rawMode, 4));
    digest.Update(std::string_view(reinterpret_cast<const char*>(e.object.data()), 20));
    digest.Update(std::string_view(name.data(), name.size() + 1));  // with its NUL
    if (out.names.size() + name.size() > UINT32_MAX) return std::nullopt;
    const size_t from = out.names.size();
    out.names.insert(out.names.end(), name.begin(), name.end());
    e.name = std::string_view(out.names.data() + from, name.size());
    out.entries.push_back(e);
  }
  if (out.names.data() != names) {
    // Only the sizes of the old views are read.
    size_t from = 0;
    for (IndexEntry& e : out.entries) {
      e.name = std::string_view(out.names.data() + from, e.name.size());
      from += e.name.size();
    }
  }
  // Extensions: a split index ("link"), a sparse one ("sdir") and a file
  // system monitor's state all change how git looks at the files.
  while (at + 8 <= end) {
    const unsigned char* ext = bytes.At(at, 8);
    if (ext == nullptr) return std::nullopt;
    const std::string_view sig(reinterpret_cast<const char*>(ext), 4);
    const uint32_t size = Be32(ext + 4);
    if (sig == "link" || sig == "sdir" || sig == "FSMN") out.plain = false;
    if (size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  if (!staged) out.digest = platform::HexEncode(digest.Final());
  if (staged) out.plain = false;
  return out;
}

}  // namespace

std::optional<ParsedIndex> ParseIndex(std::string_view data) {
  IndexBytes bytes(data);
  return ParseIndexAt(bytes, nullptr);
}

bool SmudgeIndexEntries(const std::string& indexFile, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  auto data = platform::ReadFile(indexFile);
  if (!data) return false;
  std::vector<size_t> offsets;
  IndexBytes bytes(*data);
  std::optional<ParsedIndex> index = ParseIndexAt(bytes, &offsets);
  if (!index || offsets.size() != index->entries.size()) return false;
  bool changed = false;
  for (const std::string& name : names) {
    // Entries come in git's order: bytes, unsigned, as std::string compares.
    auto it =
        std::lower_bound(index->entries.begin(), index->entries.end(), name,
                         [](const IndexEntry& e, const std::string& n) { return e.name < n; });
    if (it == index->entries.end() || it->name != name) continue;
    const size_t at = offsets[static_cast<size_t>(it - index->entries.begin())] + 36;
    char* size = data->data() + at;
    if (std::all_of(size, size + 4, [](char c) { return c == 0; })) continue;
    std::fill_n(size, 4, '\0');
    changed = true;
  }
  if (!changed) return true;
  data->resize(data->size() - 20);
  const ObjectId sum = Sha1Of(*data);
  data->append(reinterpret_cast<const char*>(sum.data()), sum.size());
  // As git writes its index: not synced (a lost one is made again).
  return platform::WriteFileAtomic(indexFile, *data, 0644, platform::DirSync::kNoSync).has_value();
}

FileStamp StampOf(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return {};
  return StampFrom(st);
}

std::optional<LoadedIndex> LoadIndex(const std::string& file) {
  // Read a window at a time: the file is not held beside its entries.
  const int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  platform::Fd fd(raw);
  struct stat st, after;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  IndexBytes bytes(fd.get(), static_cast<size_t>(st.st_size));
  auto parsed = ParseIndexAt(bytes, nullptr);
  // Changing while read: what was read may be of neither version.
  if (!parsed || ::fstat(fd.get(), &after) != 0 || StampFrom(after) != StampFrom(st)) {
    return std::nullopt;
  }
  return LoadedIndex{std::move(*parsed), StampFrom(st)};
}

std::string TreeNoteFile(const std::string& indexFile) { return indexFile + ".tree"; }

namespace {

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<TreeNote> ReadTreeNote(const std::string& indexFile) {
  auto text = platform::ReadFile(TreeNoteFile(indexFile));
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const std::vector<std::string> lines = platform::Split(*text, "\n");
  // Two lines and the empty text after the last newline.
  if (lines.size() != 3) return std::nullopt;
  TreeNote note{lines[0], lines[1]};
  if (note.digest.size() != 64 || !IsHex(note.digest) ||
      (note.tree.size() != 40 && note.tree.size() != 64) || !IsHex(note.tree)) {
    return std::nullopt;
  }
  return note;
}

void WriteTreeNote(const std::string& indexFile, const TreeNote& note) {
  (void)platform::WriteFileAtomic(TreeNoteFile(indexFile), note.digest + "\n" + note.tree + "\n",
                                  0644, platform::DirSync::kNoSync);
}

WatchCounts WatchCountsNow() {
  return {gCounts.unchanged.load(), gCounts.addPaths.load(), gCounts.addAll.load(),
          gCounts.notified.load()};
}

// The names the index holds directly in one directory, kept in the names
// of the index they come from.
struct DirInfo {
  std::vector<std::string_view> subdirs;  // sorted, unique
  std::vector<uint32_t> entries;          // its files' entries, by name as the index has them
  // Names the same `files` and `subdirs` while it stays the same.
  uint64_t gen = 0;
};

// The kernel's word on what changed in the directories of a work tree
// (inotify): an event for every entry made, removed, renamed, written or
// given new status data in a watched directory. Once every directory
// holding an entry is watched, the entries of a directory no event named
// are as the last look left them, save a file linked from elsewhere
// (changed through another name, its directory here hears nothing).
class DirNotifier {
 public:
  DirNotifier() = default;
  ~DirNotifier() { Close(); }
  DirNotifier(const DirNotifier&) = delete;
  DirNotifier& operator=(const DirNotifier&) = delete;

  // Every watch dropped, and a new instance ready; false when the kernel
  // gives none.
  bool Reset() {
    Close();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    byWd_.clear();
    watched_.clear();
  }
  bool Open() const { return fd_ >= 0; }
  bool Watched(const std::string& dir) const { return watched_.contains(dir); }
  // Watches `full` (the directory `dir` of the work tree), never through a
  // link. false when it cannot be watched; `lasting` then says whether
  // trying again is in vain (the kernel's limits).
  bool Add(const std::string& dir, const std::string& full, bool& lasting) {
    constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, full.c_str(), kMask);
    if (wd < 0) {
      lasting = errno == ENOSPC || errno == ENOMEM || errno == EMFILE;
      return false;
    }
    // One directory at two names (a bind mount): its events could not be
    // told apart.
    auto [it, fresh] = byWd_.emplace(wd, dir);
    if (!fresh && it->second != dir) return false;
    watched_.insert(dir);
    return true;
  }
  // Every event queued so far, the directories they name added to `dirty`.
  // false when the watches no longer say all: events were lost, or a
  // watched directory went or moved.
  bool Drain(std::unordered_set<std::string>& dirty) {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if ((ev->mask &
             (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
          return false;
        }
        auto it = byWd_.find(ev->wd);
        if (it == byWd_.end()) return false;
        dirty.insert(it->second);
      }
    }
  }

 private:
  int fd_ = -1;
  std::unordered_map<int, std::string> byWd_;
  std::unordered_set<std::string> watched_;
};

// Whether two directories of two indexes hold files of the same names.
bool SameFiles(const ParsedIndex& a, const DirInfo& x, const ParsedIndex& b, const DirInfo& y) {
  if (x.entries.size() != y.entries.size()) return false;
  for (size_t k = 0; k < x.entries.size(); ++k) {
    if (a.entries[x.entries[k]].name != b.entries[y.entries[k]].name) return false;
  }
  return true;
}

// An entry's place in one state: absent, or its mode and object.
struct Slot {
  bool present = false;
  uint32_t mode = 0;
  ObjectId object{};
  bool operator==(const Slot&) const = default;
};

// A recorded state, told by how it differs from the one before it: the
// paths whose entries differ, sorted, each with its entry there.
struct StateStep {
  std::string tree;
  std::vector<std::pair<std::string, Slot>> before;
};

// The paths whose entries differ between two indexes, with the first's.
std::vector<std::pair<std::string, Slot>> StepBetween(const ParsedIndex& a, const ParsedIndex& b) {
  std::vector<std::pair<std::string, Slot>> out;
  const auto& x = a.entries;
  const auto& y = b.entries;
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    const int c = i == x.size() ? 1 : j == y.size() ? -1 : x[i].name.compare(y[j].name);
    if (c < 0) {
      out.emplace_back(x[i].name, Slot{true, x[i].mode, x[i].object});
      ++i;
    } else if (c > 0) {
      out.emplace_back(y[j].name, Slot{});
      ++j;
    } else {
      if (x[i].mode != y[j].mode || x[i].object != y[j].object) {
        out.emplace_back(x[i].name, Slot{true, x[i].mode, x[i].object});
      }
      ++i;
      ++j;
    }
  }
  return out;
}

// The names of a directory listing, sorted, in one buffer: a few bytes a
// name where a string each would cost a heap block each.
class Listing {
 public:
  Listing() = default;
  explicit Listing(const std::vector<Name>& names) {
    at_.reserve(names.size() + 1);
    kinds_.reserve(names.size());
    for (const Name& n : names) {
      at_.push_back(static_cast<uint32_t>(blob_.size()));
      blob_ += n.name;
      kinds_.push_back(n.kind);
    }
    at_.push_back(static_cast<uint32_t>(blob_.size()));
    blob_.shrink_to_fit();
  }
  size_t size() const { return kinds_.size(); }
  std::string_view name(size_t i) const {
    return std::string_view(blob_).substr(at_[i], at_[i + 1] - at_[i]);
  }
  char kind(size_t i) const { return kinds_[i]; }

 private:
  std::string blob_;
  std::vector<uint32_t> at_;
  std::string kinds_;
};

// A name of a looked-at directory that is neither an entry nor a directory
// holding entries.
struct Extra {
  std::string path;
  char kind;
  std::string Key() const { return kind == 'd' ? path + "/" : path; }
};

// A directory as last listed.
struct DirRecord {
  FileStamp stamp;
  bool trusted = false;  // unchanged for a margin before it was listed
  Listing names;
  // What ExtrasOf found in it for the index of this generation (0: none).
  uint64_t extrasOf = 0;
  std::vector<Extra> extras;
  RuleFileSpecials specials;
};
// What the entries pass found of one index entry, and kRehash beside
// kChanged or kAll for a file git must read again.
// kLinked marks a file of more than one name.
enum : uint8_t { kClean, kChanged, kAll, kRehash = 4, kLinked = 8 };

struct TreeWatch::State {
  // Set before the watch is shared, then only read.
  std::string gitDir, workDir, indexFile;
  GitRunner git;
  platform::Mutex mu;

  bool valid GUARDED_BY(mu) = false;  // a recorded state to compare with
  std::shared_ptr<const ParsedIndex> parsed GUARDED_BY(mu);  // the index as last recorded
  FileStamp stamp GUARDED_BY(mu);                            // of the index file then
  // The last few recorded states, oldest first, to compare states here:
  // the last one is `tree`, whose entries are `parsed`; each other one is
  // known by what the next one changed (StateStep).
  std::vector<StateStep> recent GUARDED_BY(mu);
  std::string tree GUARDED_BY(mu);
  // Every directory holding an entry, and "".
  std::unordered_map<std::string, DirInfo> dirs GUARDED_BY(mu);
  std::string ruleKey GUARDED_BY(mu);  // the tracked ignore files' objects

  // Settings and the files they come from.
  bool settingsKnown GUARDED_BY(mu) = false;
  bool enabled GUARDED_BY(mu) = false;
  bool hashable GUARDED_BY(mu) = false;
  std::vector<std::pair<std::string, FileStamp>> inputs GUARDED_BY(mu);

  // The trees of the last recorded state (raw names), all stored.
  std::unordered_set<std::string> trees GUARDED_BY(mu);
  std::string treesRoot GUARDED_BY(mu);
  bool treesPending GUARDED_BY(mu) = false;  // `trees` not yet worked out for `tree`
  bool attributesTracked GUARDED_BY(mu) = false;  // the index holds a .gitattributes
  bool treesAgree GUARDED_BY(mu) = true;  // every tree made here so far was git's

  std::unordered_map<std::string, DirRecord> listings GUARDED_BY(mu);

  // The kernel's watch on the directories of `dirs`. While `armed`, every
  // change to an entry since the last look at it is an event not yet read,
  // or in `dirty`, or the entry's file is among `linked` (more than one
  // name).
  DirNotifier notifier GUARDED_BY(mu);
  bool armed GUARDED_BY(mu) = false;
  bool notifyRefused GUARDED_BY(mu) = false;  // the kernel's limits: not tried again
  int64_t lastFullLook GUARDED_BY(mu) = 0;     // when every entry was last looked at, in seconds
  std::unordered_set<std::string> dirty GUARDED_BY(mu);
  // This check: whether the watch said all since the last look, and the
  // directories with events. Any other watched directory is as its
  // listing has it.
  bool told GUARDED_BY(mu) = false;
  std::unordered_set<std::string> dirtyNow GUARDED_BY(mu);
  uint64_t dirsGen GUARDED_BY(mu) = 0;  // the last DirInfo::gen given
  std::unordered_set<std::string> linked GUARDED_BY(mu);
  // The entries the last look found changed: the add that followed may
  // have left one as it was (a file it could not read), so each is looked
  // at again.
  std::vector<std::string> recheck GUARDED_BY(mu);
  // The entries to look at: those of directories with events, the linked
  // ones and those of directories watched just now; nullopt for all of them.
  std::optional<std::vector<uint32_t>> EntriesToLook() REQUIRES(mu);
  std::unordered_map<std::string, bool> ignored GUARDED_BY(mu);  // by path, "/" after a directory's

  std::string Full(std::string_view rel) const {
    return rel.empty() ? workDir : workDir + "/" + std::string(rel);
  }
  bool InputsCurrent() const REQUIRES(mu) {
    for (const auto& [file, stamp] : inputs) {
      if (StampOf(file) != stamp) return false;
    }
    return true;
  }
  void LoadSettings(const Context& ctx) REQUIRES(mu);
  void Record(LoadedIndex index, const std::string& tree) REQUIRES(mu);

  // The passes of a check, in the order CheckLocked takes them; false (or
  // kAll) asks for git as a whole.
  //
  // Settings: the rules and settings read again when a file they come
  // from changed. Whether the watch may answer at all.
  bool SettingsPass(const Context& ctx) REQUIRES(mu);
  // The recorded state to compare with: the last one recorded here, or the
  // index as git wrote it with the tree its note names.
  bool IndexPass() REQUIRES(mu);
  // Entries: every recorded file, as git's refresh looks at it.
  // Only those of `only` when given; the rest count as clean.
  std::vector<uint8_t> EntriesPass(const std::vector<uint32_t>* only) const REQUIRES(mu);
  // Directories: every directory git walks, listed again where it changed;
  // the names in them that git would add go to `paths`. Names the index
  // does not hold are put to git's ignore rules (IgnorePass).
  // Files whose ignore rules were not asked go to `unasked` too.
  bool DirectoriesPass(const Context& ctx, std::vector<std::string>& paths,
                       std::vector<std::string>& unasked) REQUIRES(mu);
  WatchVerdict CheckLocked(const Context& ctx) REQUIRES(mu);
};

void TreeWatch::State::LoadSettings(const Context& ctx) {
  settingsKnown = true;
  enabled = false;
  hashable = false;
  ignored.clear();
  const git::GlobalFiles global = git::GlobalConfigFiles();
  std::vector<std::string> files = {
      path::Join({gitDir, "config"}), path::Join({gitDir, "info", "exclude"}),
      path::Join({gitDir, "info", "attributes"}), global.system, global.systemAttributes};
  files.insert(files.end(), global.user.begin(), global.user.end());
  if (!global.userDir.empty()) {
    for (const char* f : {"ignore", "attributes"}) files.push_back(path::Join({global.userDir, f}));
  }
  for (const char* var : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    const char* f = std::getenv(var);
    if (f != nullptr && *f != '\0') files.emplace_back(f);
  }
  inputs.clear();
  for (const std::string& f : files) inputs.emplace_back(f, StampOf(f));
  // Variables that make `config --list` read otherwise than the add
  // (GIT_CONFIG), or put objects elsewhere. Settings given in variables
  // (GIT_CONFIG_COUNT, GIT_CONFIG_PARAMETERS, ...) stand for the process,
  // and --git-dir and --work-tree outweigh GIT_DIR and GIT_WORK_TREE.
  for (const char* var : {"GIT_CONFIG", "GIT_OBJECT_DIRECTORY", "GIT_QUARANTINE_PATH"}) {
    if (std::getenv(var) != nullptr) return;
  }
  const GitSettings settings = ReadGitSettings(ctx, git);
  if (!settings.read) return;
  // The files the settings came from and those their includes name: a
  // change to one is a change of the settings. One changed so lately that
  // the read may have missed a later change is read again next time.
  const struct timespec now = RealNow();
  for (const std::string& f : settings.files) {
    if (std::any_of(inputs.begin(), inputs.end(), [&](const auto& in) { return in.first == f; })) {
      continue;
    }
    const FileStamp st = StampOf(f);
    if (st.exists && !(Settled(st.mtimeNs, now) && Settled(st.ctimeNs, now))) {
      settingsKnown = false;
    }
    inputs.emplace_back(f, st);
  }
  if (settings.excludesFile && !settings.excludesFile->empty()) {
    std::string file = *settings.excludesFile;
    if (!path::IsAbs(file)) file = path::Join({workDir, file});
    inputs.emplace_back(file, StampOf(file));
  }
  hashable = StoredAsWritten(ctx, git);
  enabled = !ctx.Done() && LocalTimesKept(workDir);
}

TreeWatch::TreeWatch(std::string gitDir, std::string workDir, std::string indexFile)
    : s_(std::make_unique<State>()) {
  s_->gitDir = std::move(gitDir);
  s_->workDir = std::move(workDir);
  s_->indexFile = std::move(indexFile);
  s_->git = GitRunner(s_->gitDir, s_->workDir, s_->indexFile);
}

TreeWatch::~TreeWatch() = default;

void TreeWatch::Forget() {
  platform::MutexLock lock(s_->mu);
  s_->valid = false;
}

void TreeWatch::Recorded(LoadedIndex index, const std::string& tree) {
  platform::MutexLock lock(s_->mu);
  s_->Record(std::move(index), tree);
}

void TreeWatch::State::Record(LoadedIndex index, const std::string& tree) {
  State& s = *this;
  s.mu.AssertHeld();  // Record requires it; the analysis does not see that s is this
  s.valid = index.index.plain && !index.index.digest.empty() && !tree.empty();
  std::shared_ptr<const ParsedIndex> last = std::move(s.parsed);
  s.parsed = std::make_shared<const ParsedIndex>(std::move(index.index));
  s.stamp = index.stamp;
  if (!s.parsed->plain || tree.empty()) {
    s.recent.clear();
  } else if (s.recent.empty() || last == nullptr || s.recent.back().tree != s.tree) {
    s.recent = {StateStep{.tree = tree}};
  } else if (tree != s.tree) {
    s.recent.push_back({.tree = tree, .before = StepBetween(*last, *s.parsed)});
    if (s.recent.size() > 3) s.recent.erase(s.recent.begin());
  }
  s.tree = tree;
  // The directories as they were, until each new one is compared (their
  // names are kept in the last index).
  std::unordered_map<std::string, DirInfo> was = std::move(s.dirs);
  s.dirs.clear();
  s.dirs[""];
  std::string ruleKey;
  bool attributes = false;
  DirInfo* info = nullptr;  // stays put while the map grows
  std::string_view infoDir;
  for (const IndexEntry& e : s.parsed->entries) {
    const std::string_view name = e.name;
    const size_t slash = name.rfind('/');
    const std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view base = BaseName(name);
    // Entries of one directory mostly come together.
    if (info == nullptr || dir != infoDir) {
      info = &s.dirs[std::string(dir)];
      infoDir = dir;
    }
    info->entries.push_back(static_cast<uint32_t>(&e - s.parsed->entries.data()));
    if (RuleFile(base)) {
      ruleKey += e.name;
      ruleKey.push_back('\0');
      ruleKey.append(reinterpret_cast<const char*>(e.object.data()), e.object.size());
      attributes = attributes || base == ".gitattributes";
    }
    // Each directory above it holds the next one down.
    std::string_view up = dir;
    while (!up.empty()) {
      const size_t cut = up.rfind('/');
      const std::string_view parent =
          cut == std::string_view::npos ? std::string_view() : up.substr(0, cut);
      std::vector<std::string_view>& subs = s.dirs[std::string(parent)].subdirs;
      const std::string_view child = cut == std::string_view::npos ? up : up.substr(cut + 1);
      if (!subs.empty() && subs.back() == child) break;  // entries come in order
      subs.emplace_back(child);
      up = parent;
    }
  }
  for (auto& [dir, info] : s.dirs) {
    std::sort(info.subdirs.begin(), info.subdirs.end());
    info.subdirs.erase(std::unique(info.subdirs.begin(), info.subdirs.end()), info.subdirs.end());
    auto old = was.find(dir);
    const bool same = last != nullptr && old != was.end() && old->second.gen != 0 &&
                      SameFiles(*last, old->second, *s.parsed, info) &&
                      old->second.subdirs == info.subdirs;
    info.gen = same ? old->second.gen : ++s.dirsGen;
  }
  was.clear();
  last.reset();
  if (ruleKey != s.ruleKey) s.ignored.clear();
  // Which trees the state holds is worked out when a tree is next made.
  s.treesPending = s.treesAgree && s.treesRoot != tree && s.parsed->plain && !tree.empty();
  s.ruleKey = std::move(ruleKey);
  // Attributes may make git store other bytes than the file's: what git
  // stores is not worked out here then, only whether a file changed.
  s.attributesTracked = attributes;
}

std::optional<std::vector<std::string>> TreeWatch::Changed(const std::string& from,
                                                           const std::string& to) {
  std::shared_ptr<const ParsedIndex> latest;
  std::vector<StateStep> steps;
  size_t a = 0, b = 0;
  {
    platform::MutexLock lock(s_->mu);
    // The latest of each, should a tree come twice.
    std::optional<size_t> i, j;
    for (size_t k = 0; k < s_->recent.size(); ++k) {
      if (s_->recent[k].tree == from) i = k;
      if (s_->recent[k].tree == to) j = k;
    }
    if (!i || !j || !s_->parsed) return std::nullopt;
    if (*i == *j) return std::vector<std::string>();
    const size_t lo = std::min(*i, *j);
    // The steps after the earlier state, which tell every state from it on.
    steps.assign(s_->recent.begin() + static_cast<std::ptrdiff_t>(lo) + 1, s_->recent.end());
    a = *i - lo;
    b = *j - lo;
    latest = s_->parsed;
  }
  // The entry of `name` in state k (0: the earlier one, steps.size(): the
  // latest): as the first step after k had it before, else as it is now.
  auto slotIn = [&](size_t k, const std::string& name) {
    for (size_t m = k; m < steps.size(); ++m) {
      const auto& before = steps[m].before;
      auto it = std::lower_bound(before.begin(), before.end(), name,
                                 [](const auto& e, const std::string& n) { return e.first < n; });
      if (it != before.end() && it->first == name) return it->second;
    }
    const auto& entries = latest->entries;
    auto it =
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const IndexEntry& e, const std::string& n) { return e.name < n; });
    if (it == entries.end() || it->name != name) return Slot{};
    return Slot{true, it->mode, it->object};
  };
  // Only the paths some step between the two changed can differ. Sorted as
  // the entries are, which is git's order.
  std::vector<std::string> candidates;
  for (size_t m = std::min(a, b); m < std::max(a, b); ++m) {
    for (const auto& [name, slot] : steps[m].before) candidates.push_back(name);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<std::string> out;
  for (std::string& name : candidates) {
    if (slotIn(a, name) != slotIn(b, name)) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> TreeWatch::MakeTree(const ParsedIndex& index, const TreeNote* note) {
  State& s = *s_;
  platform::MutexLock lock(s.mu);
  // Which trees the last recorded state holds, where they come out as git's.
  if (s.treesPending && s.parsed) {
    s.treesPending = false;
    std::unordered_set<std::string> trees;
    auto root = TreesOf(*s.parsed, [&](const ObjectId& id, std::string_view) {
      trees.insert(RawName(id));
      return true;
    });
    if (root && *root == s.tree) {
      s.trees = std::move(trees);
      s.treesRoot = s.tree;
    } else {
      s.treesAgree = false;
      s.trees.clear();
      s.treesRoot.clear();
    }
  }
  if (!s.treesAgree || s.treesRoot.empty() || !index.plain || index.digest.empty() ||
      note == nullptr || note->tree != s.treesRoot) {
    return std::nullopt;
  }
  std::unordered_set<std::string> trees;
  auto root = TreesOf(index, [&](const ObjectId& id, std::string_view content) {
    s.mu.AssertHeld();  // TreesOf calls it here, under the lock
    std::string raw = RawName(id);
    if (!s.trees.contains(raw) && !WriteLooseObject(s.gitDir, id, "tree", content)) return false;
    trees.insert(std::move(raw));
    return true;
  });
  if (!root) return std::nullopt;
  s.trees = std::move(trees);
  s.treesRoot = *root;
  return root;
}

WatchVerdict TreeWatch::Check(const Context& ctx) {
  platform::MutexLock lock(s_->mu);
  WatchVerdict v = s_->CheckLocked(ctx);
  switch (v.kind) {
    case WatchVerdict::Kind::kUnchanged:
      gCounts.unchanged++;
      break;
    case WatchVerdict::Kind::kAddPaths:
      gCounts.addPaths++;
      break;
    case WatchVerdict::Kind::kAddAll:
      gCounts.addAll++;
      break;
  }
  return v;
}

bool TreeWatch::State::SettingsPass(const Context& ctx) {
  // Settings read again drop every answer of the ignore rules; what the
  // directories listed stays true, by their times.
  if (!settingsKnown || !InputsCurrent()) {
    LoadSettings(ctx);
    if (ctx.Done()) {
      settingsKnown = false;  // cut short: read them again next time
      return false;
    }
  }
  return enabled;
}

bool TreeWatch::State::IndexPass() {
  if (!valid || StampOf(indexFile) != stamp) {
    // An index this process did not record (one from before it started,
    // or another process's) is taken as it is, with the tree its note
    // names: the work tree is compared with the index git wrote.
    auto loaded = LoadIndex(indexFile);
    if (!loaded) return false;
    const std::optional<TreeNote> note = ReadTreeNote(indexFile);
    if (!note || note->digest != loaded->index.digest) return false;
    // The entries are no longer those the last look compared.
    armed = false;
    Record(std::move(*loaded), note->tree);
    if (!valid) return false;
  }
  // An index of the same size rewritten within one second of a file system
  // that keeps whole seconds could not be told from the one recorded.
  return stamp.mtimeNs % 1'000'000'000 != 0;
}

namespace {

uint32_t ModeOf(const struct stat& st) {
  return S_ISLNK(st.st_mode) ? 0120000u : (st.st_mode & S_IXUSR) != 0 ? 0100755u : 0100644u;
}

// Whether the file's status is the one the entry recorded, to the
// nanosecond.
bool RecordedAsIs(const IndexEntry& e, const struct stat& st) {
  return e.mode == ModeOf(st) && e.ctimeSec == static_cast<uint32_t>(st.st_ctim.tv_sec) &&
         e.ctimeNsec == static_cast<uint32_t>(st.st_ctim.tv_nsec) &&
         e.mtimeSec == static_cast<uint32_t>(st.st_mtim.tv_sec) &&
         e.mtimeNsec == static_cast<uint32_t>(st.st_mtim.tv_nsec) &&
         e.dev == static_cast<uint32_t>(st.st_dev) && e.ino == static_cast<uint32_t>(st.st_ino) &&
         e.uid == static_cast<uint32_t>(st.st_uid) && e.gid == static_cast<uint32_t>(st.st_gid) &&
         e.size == static_cast<uint32_t>(st.st_size);
}

// Whether git's own look may call the file clean whatever else changed:
// its size and its modification time to the second are as recorded. git
// compares times no finer (and, with some settings, neither the change
// time nor the inode), so a file rewritten at its old size within the
// second, its time put back, would keep its old object.
bool MayLookClean(const IndexEntry& e, const struct stat& st) {
  return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
         e.size == static_cast<uint32_t>(st.st_size) &&
         e.mtimeSec == static_cast<uint32_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::vector<std::string> EntriesGitMayMiss(const std::string& workDir, const ParsedIndex& index) {
  std::vector<uint8_t> missed(index.entries.size(), 0);
  platform::ParallelFor(index.entries.size(), kEntryThreads, [&](size_t i, size_t) {
    const IndexEntry& e = index.entries[i];
    struct stat st;
    const std::string file = workDir + "/" + std::string(e.name);
    missed[i] = ::lstat(file.c_str(), &st) == 0 && MayLookClean(e, st) && !RecordedAsIs(e, st);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < missed.size(); ++i) {
    if (missed[i] != 0) out.emplace_back(index.entries[i].name);
  }
  return out;
}

std::vector<uint8_t> TreeWatch::State::EntriesPass(const std::vector<uint32_t>* only) const {
  const std::vector<IndexEntry>& entries = parsed->entries;
  std::vector<uint8_t> outcome(entries.size(), kClean);
  const int64_t indexSec = stamp.mtimeNs / 1'000'000'000;
  std::atomic<int64_t> budget{kHashBudget};
  // One entry, given what lstat said of its file (`failed`: the errno).
  auto judge = [&](size_t i, const struct stat& st, int failed) REQUIRES(mu) {
    mu.AssertHeld();  // by the caller, until every call has returned
    const IndexEntry& e = entries[i];
    uint8_t r = kClean;
    bool mayLookClean = false;
    bool multi = false;
    if (failed != 0) {
      r = failed == ENOENT ? kChanged : kAll;  // ENOTDIR: a directory above became a file
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      r = kAll;
    } else {
      const uint32_t mode = ModeOf(st);
      mayLookClean = MayLookClean(e, st);
      multi = S_ISREG(st.st_mode) && st.st_nlink > 1;
      // git looks at the content of a file as new as the index (its time
      // cannot tell a later change in the same tick); so does this, a
      // second either side.
      const bool racy = static_cast<int64_t>(e.mtimeSec) + 1 >= indexSec ||
                        static_cast<int64_t>(e.ctimeSec) + 1 >= indexSec;
      if (RecordedAsIs(e, st) && !racy) {
        r = kClean;
      } else if (!hashable || attributesTracked || e.mode != mode ||
                 static_cast<uint64_t>(st.st_size) > kMaxHashBytes ||
                 budget.fetch_sub(st.st_size) < st.st_size) {
        r = kChanged;
      } else {
        std::string content;
        r = platform::ReadUnchanged(Full(e.name), st, content) && BlobName(content) == e.object
                ? kClean
                : kChanged;
      }
    }
    if (r == kChanged && RuleFile(BaseName(e.name))) r = kAll;
    // Changed as the watch sees it, but maybe not as git does.
    if (r != kClean && mayLookClean) r |= kRehash;
    if (multi) r |= kLinked;
    outcome[i] = r;
  };
  if (only != nullptr) {
    platform::ParallelFor(only->size(), kEntryThreads, [&](size_t k, size_t) {
      const size_t i = (*only)[k];
      struct stat st;
      const int failed = ::lstat(Full(entries[i].name).c_str(), &st) == 0 ? 0 : errno;
      mu.AssertHeld();  // by the caller, until every call has returned
      judge(i, st, failed);
    });
    return outcome;
  }
  // Every entry, directory by directory: each file looked up in its
  // directory, held open, not walked to from the top again.
  std::vector<const DirInfo*> held;
  held.reserve(dirs.size());
  for (const auto& [dir, info] : dirs) {
    if (!info.entries.empty()) held.push_back(&info);
  }
  platform::ParallelFor(held.size(), kDirThreads, [&](size_t d, size_t) {
    mu.AssertHeld();  // by the caller, until every call has returned
    const DirInfo& info = *held[d];
    const std::string_view first = entries[info.entries.front()].name;
    const size_t slash = first.rfind('/');
    const std::string dir =
        slash == std::string_view::npos ? workDir : Full(first.substr(0, slash));
    const platform::Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int opened = fd.valid() ? 0 : errno;
    for (size_t k = 0; k < info.entries.size(); ++k) {
      const uint32_t i = info.entries[k];
      struct stat st;
      int failed = opened;
      if (failed == 0) {
        const std::string base(BaseName(entries[i].name));
        failed = ::fstatat(fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      } else if (failed != ENOENT) {
        failed = ENOTDIR;  // the directory is no directory now: git as a whole
      }
      judge(i, st, failed);
    }
  });
  return outcome;
}

namespace {

// One directory of a round of the directories pass.
struct Look {
  std::string dir;
  const DirInfo* info = nullptr;  // null: a directory holding no entry
  std::optional<DirRecord> fresh;
  DirRecord* record = nullptr;
  bool quiet = false;  // `record` stands without a look (the kernel's word)
  bool missing = false;
  bool bad = false;
};

// The directory of `l` as it is now: its last listing when its times are
// those of that listing (and the listing was trusted), else listed again.
void LookAt(Look& l, const std::string& full, std::unordered_map<std::string, DirRecord>& listings,
            const struct timespec& now) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) {
    l.missing = errno == ENOENT;  // its entries show as deleted
    l.bad = !l.missing;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    l.bad = true;
    return;
  }
  auto it = listings.find(l.dir);
  if (it != listings.end() && it->second.trusted && it->second.stamp == StampFrom(st)) {
    l.record = &it->second;
    return;
  }
  auto names = ListDir(full);
  struct stat after;
  if (!names || ::lstat(full.c_str(), &after) != 0) {
    l.bad = true;
    return;
  }
  DirRecord rec{.stamp = StampFrom(st), .names = Listing(*names)};
  rec.trusted = StampFrom(after) == rec.stamp && platform::FileTimeSettled(st.st_mtim, now) &&
                platform::FileTimeSettled(st.st_ctim, now);
  l.fresh = std::move(rec);
}

// The extras of one looked-at directory; false when one asks for git as a
// whole (a nested repository, a rule file, a type changed). FIFOs and
// devices at the names of rule files go to `specials`: git takes them as
// no rule files once its runners guard them (runner.h).
bool ExtrasOf(const Look& l, const ParsedIndex& index, std::vector<Extra>& out,
              RuleFileSpecials& specials) {
  if (l.missing) return true;
  const DirRecord& rec = l.fresh ? *l.fresh : *l.record;
  for (size_t i = 0; i < rec.names.size(); ++i) {
    const std::string_view name = rec.names.name(i);
    const char kind = rec.names.kind(i);
    auto path = [&] { return l.dir.empty() ? std::string(name) : l.dir + "/" + std::string(name); };
    const bool special = kind != 'f' && kind != 'l' && kind != 'd';
    if (RuleFile(name) && kind == 'p') specials.fifos.push_back(path());
    if (RuleFile(name) && kind == 'c') specials.devices.push_back(path());
    if (name == ".git") {
      if (l.dir.empty()) continue;  // the project's own repository
      return false;  // a nested one
    }
    if (l.info != nullptr) {
      if (std::binary_search(l.info->subdirs.begin(), l.info->subdirs.end(), name)) {
        if (kind != 'd') return false;
        continue;
      }
      const std::vector<uint32_t>& files = l.info->entries;
      auto it = std::lower_bound(
          files.begin(), files.end(), name,
          [&](uint32_t i, std::string_view n) { return BaseName(index.entries[i].name) < n; });
      if (it != files.end() && BaseName(index.entries[*it].name) == name) continue;
    }
    if (special) continue;  // git skips special files, and takes them as no rule files
    if (RuleFile(name)) return false;
    out.push_back({path(), kind});
  }
  return true;
}

// Ignore questions: the directories among the extras not asked about yet
// (whether git walks them decides where to look next), put to git's rules
// in one `check-ignore`; the answers kept in `ignored`, by Extra::Key. A
// file's answer comes with its add instead (TreeWatch::Answered).
bool IgnorePass(const Context& ctx, const GitRunner& git, const std::vector<Extra>& found,
                std::unordered_map<std::string, bool>& ignored) {
  // Many new files (a build's output beside its sources) are asked here
  // all the same: an add of that many names would be one of everything,
  // and would never learn their answers.
  size_t unknownFiles = 0;
  for (const Extra& x : found) unknownFiles += x.kind != 'd' && !ignored.contains(x.Key());
  const bool filesToo = unknownFiles > kMaxUnaskedFiles;
  auto asked = [&](const Extra& x) { return x.kind == 'd' || filesToo; };
  std::string ask;
  for (const Extra& x : found) {
    if (!asked(x) || ignored.contains(x.Key())) continue;
    // git would read a leading colon as pathspec magic.
    if (x.path.starts_with(':')) return false;
    ask += x.path;
    ask.push_back('\0');
  }
  if (ask.empty()) return true;
  GitRun check =
      git.Run(ctx, {"check-ignore", "--no-index", "--stdin", "-z"}, {.input = std::move(ask)});
  if (check.code != 0 && check.code != 1) return false;
  std::unordered_set<std::string> hit;
  for (std::string& p : check.Names()) hit.insert(std::move(p));
  for (const Extra& x : found) {
    if (asked(x) && !ignored.contains(x.Key())) ignored[x.Key()] = hit.contains(x.path);
  }
  return true;
}

}  // namespace

bool TreeWatch::State::DirectoriesPass(const Context& ctx, std::vector<std::string>& paths,
                                       std::vector<std::string>& unasked) {
  // Round by round: the directories holding entries, then the untracked
  // ones git would walk, found in the round before.
  std::vector<Look> looks;
  looks.reserve(dirs.size());
  std::vector<Extra> found;
  RuleFileSpecials specials;
  for (const auto& [dir, info] : dirs) {
    // A watched directory no event named is as it was listed; what it
    // holds beyond the index is known while the index is the same.
    auto it = told && !dirtyNow.contains(dir) ? listings.find(dir) : listings.end();
    if (it != listings.end() && it->second.trusted) {
      if (it->second.extrasOf == info.gen) {
        found.insert(found.end(), it->second.extras.begin(), it->second.extras.end());
        const RuleFileSpecials& sp = it->second.specials;
        specials.fifos.insert(specials.fifos.end(), sp.fifos.begin(), sp.fifos.end());
        specials.devices.insert(specials.devices.end(), sp.devices.begin(), sp.devices.end());
        continue;
      }
      looks.push_back({.dir = dir, .info = &info, .record = &it->second, .quiet = true});
      continue;
    }
    looks.push_back({.dir = dir, .info = &info});
  }
  size_t extraDirs = 0;
  // The first round also when every directory of the index stood as
  // listed: what they hold beyond the index is asked about all the same.
  bool first = true;
  while (first || !looks.empty()) {
    const struct timespec now = RealNow();
    platform::ParallelFor(looks.size(), kDirThreads, [&](size_t i, size_t) {
      mu.AssertHeld();  // by the caller, until every call has returned
      if (!looks[i].quiet) LookAt(looks[i], Full(looks[i].dir), listings, now);
    });
    if (!first) {
      found.clear();
      specials = {};
    }
    for (Look& l : looks) {
      if (l.bad) return false;
      std::vector<Extra> mine;
      RuleFileSpecials sp;
      if (!ExtrasOf(l, *parsed, mine, sp)) return false;
      found.insert(found.end(), mine.begin(), mine.end());
      specials.fifos.insert(specials.fifos.end(), sp.fifos.begin(), sp.fifos.end());
      specials.devices.insert(specials.devices.end(), sp.devices.begin(), sp.devices.end());
      // Kept for the next checks, for the directories of the index.
      if (first && !l.missing) {
        DirRecord* rec = l.fresh ? &*l.fresh : l.record;
        rec->extrasOf = l.info->gen;
        rec->extras = std::move(mine);
        rec->specials = std::move(sp);
      }
    }
    first = false;
    // Before git is asked about these names, which has it read the rule
    // files of their directories.
    NoteRuleFileSpecials(workDir, specials);
    for (Look& l : looks) {
      if (l.fresh) listings[l.dir] = std::move(*l.fresh);
    }
    if (!IgnorePass(ctx, git, found, ignored)) return false;
    looks.clear();
    for (Extra& x : found) {
      auto known = ignored.find(x.Key());
      if (known != ignored.end() && known->second) continue;
      if (known == ignored.end()) {
        unasked.push_back(x.path);
      } else if (x.kind == 'd') {
        // An untracked directory git walks: it holds nothing git adds now,
        // but a file may appear in it.
        if (++extraDirs > kMaxExtraDirs) return false;
        looks.push_back({.dir = std::move(x.path)});
        continue;
      }
      paths.push_back(std::move(x.path));
    }
    if (ctx.Done()) return false;
  }
  return true;
}

std::optional<std::vector<uint32_t>> TreeWatch::State::EntriesToLook() {
  // Without a watch that says all since the last look, every entry.
  // A file made a second name outside the work tree and written through
  // it, or written through a mapping, tells nothing: a full look now and
  // then bounds how long such a change may wait for a state.
  const struct timespec now = RealNow();
  const bool drained = armed && notifier.Open() && notifier.Drain(dirty);
  told = drained && now.tv_sec - lastFullLook < kFullLookEvery;
  armed = false;
  dirtyNow.clear();
  if (!told) {
    dirty.clear();
    linked.clear();
  }
  // The watches start again where they no longer say all.
  if (!drained && (notifyRefused || !notifier.Reset())) {
    notifier.Close();
    return std::nullopt;
  }
  // Every directory of the index is watched before its entries are looked
  // at: a change from then on is an event. One watched only now has its
  // entries looked at.
  bool lasting = false;
  for (const auto& [dir, info] : dirs) {
    if (notifier.Watched(dir)) continue;
    if (!notifier.Add(dir, Full(dir), lasting)) {
      notifyRefused = lasting;
      notifier.Close();
      dirty.clear();
      told = false;
      return std::nullopt;
    }
    dirty.insert(dir);
  }
  armed = true;
  if (!told) {
    dirty.clear();
    lastFullLook = now.tv_sec;
    return std::nullopt;
  }
  dirtyNow = dirty;
  std::vector<uint32_t> only;
  for (const std::string& dir : dirty) {
    auto it = dirs.find(dir);
    if (it != dirs.end())
      only.insert(only.end(), it->second.entries.begin(), it->second.entries.end());
  }
  dirty.clear();
  const auto& entries = parsed->entries;
  std::vector<std::string_view> again(linked.begin(), linked.end());
  again.insert(again.end(), recheck.begin(), recheck.end());
  for (std::string_view name : again) {
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const IndexEntry& e, std::string_view n) { return e.name < n; });
    if (it != entries.end() && it->name == name) {
      only.push_back(static_cast<uint32_t>(it - entries.begin()));
    }
  }
  std::sort(only.begin(), only.end());
  only.erase(std::unique(only.begin(), only.end()), only.end());
  return only;
}

WatchVerdict TreeWatch::State::CheckLocked(const Context& ctx) {
  WatchVerdict all;
  if (!SettingsPass(ctx) || !IndexPass()) return all;
  const std::optional<std::vector<uint32_t>> only = EntriesToLook();
  if (only) gCounts.notified++;
  if (!only) linked.clear();
  recheck.clear();
  // The entries on a thread of their own while the directories are looked
  // at; the two read nothing the other writes.
  std::vector<uint8_t> outcome;
  std::vector<std::string> paths, unasked;
  bool whole = false;
  {
    std::jthread entries([&] {
      mu.AssertHeld();  // by the caller, until the thread is joined
      outcome = EntriesPass(only ? &*only : nullptr);
    });
    whole = !DirectoriesPass(ctx, paths, unasked);
  }
  all.entriesLooked = true;
  for (size_t i = 0; i < outcome.size(); ++i) {
    if ((outcome[i] & kLinked) != 0) linked.emplace(parsed->entries[i].name);
    // Also when git looks at everything: its look is the one that misses.
    if ((outcome[i] & kRehash) != 0) all.rehash.emplace_back(parsed->entries[i].name);
    const uint8_t r = outcome[i] & ~(kRehash | kLinked);
    if (r != kClean) recheck.emplace_back(parsed->entries[i].name);
    if (r == kAll) whole = true;
    if (r == kChanged) paths.emplace_back(parsed->entries[i].name);
  }
  if (whole || ctx.Done()) return all;
  WatchVerdict v;
  if (paths.empty()) {
    v.kind = WatchVerdict::Kind::kUnchanged;
    v.tree = tree;
    v.digest = parsed->digest;
    return v;
  }
  if (paths.size() > kMaxPaths) return all;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  v.kind = WatchVerdict::Kind::kAddPaths;
  v.paths = std::move(paths);
  std::sort(unasked.begin(), unasked.end());
  v.unasked = std::move(unasked);
  v.rehash = std::move(all.rehash);
  v.entriesLooked = true;
  return v;
}

bool TreeWatch::Answered(const std::vector<std::string>& unasked,
                         const std::vector<std::string>& named) {
  // Each name git gave is one of the paths, or a directory above some of
  // them that its rules exclude whole.
  std::vector<bool> explained(named.size(), false);
  std::unordered_map<std::string, bool> answers;
  for (const std::string& p : unasked) {
    bool ignored = false;
    for (size_t i = 0; i < named.size(); ++i) {
      const std::string& n = named[i];
      if (p == n || (p.size() > n.size() && p.starts_with(n) && p[n.size()] == '/')) {
        ignored = true;
        explained[i] = true;
      }
    }
    answers[p] = ignored;
  }
  if (std::find(explained.begin(), explained.end(), false) != explained.end()) return false;
  platform::MutexLock lock(s_->mu);
  for (auto& [p, ignored] : answers) s_->ignored[p] = ignored;
  return true;
}

namespace {

// The process's watches, one per index file.
struct AllWatches {
  platform::Mutex mu;
  std::map<std::string, std::shared_ptr<TreeWatch>> byIndex GUARDED_BY(mu);
};

}  // namespace

std::shared_ptr<TreeWatch> WatchFor(const std::string& gitDir, const std::string& workDir,
                                    const std::string& indexFile) {
  static platform::NoDestructor<AllWatches> all;
  platform::MutexLock lock(all->mu);
  std::shared_ptr<TreeWatch>& w = all->byIndex[indexFile];
  if (!w) w = std::make_shared<TreeWatch>(gitDir, workDir, indexFile);
  return w;
}

}  // namespace nimbo::snapshot
