#include "internal/snapshot/fill.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/git/config.h"
#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/snapshot/watch.h"

namespace nimbo::snapshot {

namespace path = platform::path;

namespace {

using Sha1 = ObjectId;

// Larger files are left to git, which streams them; here a file is read
// whole.
constexpr off_t kMaxFileBytes = off_t{64} << 20;
// Files go one at a time from the counter: their sizes vary widely.
constexpr platform::Parallelism kFileThreads{.perThread = 64, .chunk = 1};
// File content held at once across the threads (each file's compressed
// copy comes on top): a tree of large files is not read in all at once.
constexpr uint64_t kContentBudget = uint64_t{64} << 20;
// Loose objects are compressed at this level in the store; packs use it too.
constexpr int kCompression = 1;

class Sha1Stream {
 public:
  Sha1Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1Stream() { EVP_MD_CTX_free(ctx_); }
  Sha1Stream(const Sha1Stream&) = delete;
  Sha1Stream& operator=(const Sha1Stream&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  Sha1 Final() {
    Sha1 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

Sha1 ObjectName(std::string_view type, std::string_view content) {
  Sha1Stream h;
  h.Update(fmt::format("{} {}", type, content.size()));
  h.Update(std::string_view("\0", 1));
  h.Update(content);
  return h.Final();
}

// git's index and pack index files end in the SHA-1 of all before it.
void AppendChecksum(std::string& data) {
  Sha1Stream h;
  h.Update(data);
  const Sha1 sum = h.Final();
  data.append(reinterpret_cast<const char*>(sum.data()), sum.size());
}

std::string Hex(const Sha1& sha) {
  return platform::HexEncode(
      std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
}

void Put32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum ObjectType : unsigned char { kTree = 2, kBlob = 3 };

// One pack of undeltified objects, each stored once, with its index (pack
// version 2, index version 2). Written under a temporary name; only a
// finished pack gets its real name, the pack before its index (git finds a
// pack by its index).
class PackWriter {
 public:
  explicit PackWriter(std::string dir) : dir_(std::move(dir)) {}
  ~PackWriter() {
    fd_.Reset();
    if (!tmp_.empty()) (void)::unlink(tmp_.c_str());
  }
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  bool Add(ObjectType type, const Sha1& sha, std::string_view content) {
    if (!seen_.insert(std::string(reinterpret_cast<const char*>(sha.data()), sha.size())).second) {
      return true;
    }
    if (!fd_.valid() && !open()) return false;
    // The type and the size, four bits then seven bits a byte.
    std::string entry;
    uint64_t size = content.size();
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
    size >>= 4;
    while (size != 0) {
      entry.push_back(static_cast<char>(c | 0x80));
      c = static_cast<unsigned char>(size & 0x7f);
      size >>= 7;
    }
    entry.push_back(static_cast<char>(c));
    const size_t head = entry.size();
    uLongf packed = compressBound(static_cast<uLong>(content.size()));
    entry.resize(head + packed);
    if (compress2(reinterpret_cast<Bytef*>(entry.data() + head), &packed,
                  reinterpret_cast<const Bytef*>(content.data()),
                  static_cast<uLong>(content.size()), kCompression) != Z_OK) {
      return false;
    }
    entry.resize(head + packed);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data()), static_cast<uInt>(entry.size())));
    objects_.push_back({sha, crc, offset_});
    offset_ += entry.size();
    // Small entries are gathered into one write; a large one is written as
    // it is rather than copied into the buffer (whose size would then stay).
    if (entry.size() >= kGather) return flush() && WriteAll(fd_.get(), entry);
    buf_ += entry;
    return buf_.size() < kGather || flush();
  }

  // Gives the pack and its index their names. Nothing to do when no object
  // was added.
  bool Finish() {
    if (!fd_.valid()) return true;
    if (!flush()) return false;
    std::string header = "PACK";
    Put32(header, 2);
    Put32(header, static_cast<uint32_t>(objects_.size()));
    if (::pwrite(fd_.get(), header.data(), header.size(), 0) !=
        static_cast<ssize_t>(header.size())) {
      return false;
    }
    // The trailer is the SHA-1 of everything before it; the object count
    // was only known now.
    Sha1Stream h;
    std::string chunk(size_t{1} << 20, '\0');
    for (uint64_t at = 0; at < offset_;) {
      const ssize_t n = ::pread(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      h.Update(std::string_view(chunk.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    const Sha1 trailer = h.Final();
    const std::string_view trailerBytes(reinterpret_cast<const char*>(trailer.data()),
                                        trailer.size());
    if (!WriteAll(fd_.get(), trailerBytes) || ::fsync(fd_.get()) != 0) return false;
    // A close can be the first to report a failed write-back (NFS).
    if (fd_.Close() != 0) return false;

    std::sort(objects_.begin(), objects_.end(),
              [](const Object& a, const Object& b) { return a.sha < b.sha; });
    std::string idx = "\377tOc";
    Put32(idx, 2);
    size_t at = 0;
    for (int byte = 0; byte < 256; ++byte) {
      while (at < objects_.size() && objects_[at].sha[0] <= byte) ++at;
      Put32(idx, static_cast<uint32_t>(at));
    }
    for (const Object& o : objects_) idx.append(reinterpret_cast<const char*>(o.sha.data()), 20);
    for (const Object& o : objects_) Put32(idx, o.crc);
    std::vector<uint64_t> large;
    for (const Object& o : objects_) {
      if (o.offset < 0x80000000u) {
        Put32(idx, static_cast<uint32_t>(o.offset));
      } else {
        Put32(idx, 0x80000000u | static_cast<uint32_t>(large.size()));
        large.push_back(o.offset);
      }
    }
    for (uint64_t off : large) {
      Put32(idx, static_cast<uint32_t>(off >> 32));
      Put32(idx, static_cast<uint32_t>(off));
    }
    idx += trailerBytes;
    AppendChecksum(idx);

    const std::string base = path::Join({dir_, "pack-" + Hex(trailer)});
    if (::rename(tmp_.c_str(), (base + ".pack").c_str()) != 0) return false;
    tmp_.clear();
    return platform::WriteFileAtomic(base + ".idx", idx, 0444).has_value();
  }

 private:
  struct Object {
    Sha1 sha;
    uint32_t crc;
    uint64_t offset;
  };

  bool open() {
    tmp_ = path::Join({dir_, "tmp_pack_" + platform::RandomHex(8)});
    fd_ = platform::Fd(::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    if (!fd_.valid()) {
      tmp_.clear();
      return false;
    }
    buf_.assign(12, '\0');  // the header, written last
    return true;
  }
  bool flush() {
    const bool ok = WriteAll(fd_.get(), buf_);
    buf_.clear();
    return ok;
  }

  static constexpr size_t kGather = size_t{1} << 20;

  std::string dir_;
  std::string tmp_;
  platform::Fd fd_;
  std::string buf_;
  uint64_t offset_ = 12;
  std::vector<Object> objects_;
  std::unordered_set<std::string> seen_;
};

// What git records for one path: the status data of the lstat before the
// file was read, truncated to 32 bits, the mode and the blob.
struct Entry {
  uint32_t ctimeSec, ctimeNsec, mtimeSec, mtimeNsec, dev, ino, mode, uid, gid, size;
  Sha1 sha;
};

// Bytes of file content the reading threads may hold together. A file
// larger than the whole budget waits until it has the budget alone.
class ContentBudget {
 public:
  explicit ContentBudget(uint64_t limit) : left_(limit), limit_(limit) {}

  uint64_t Take(uint64_t want) {
    want = std::min(want, limit_);
    platform::MutexLock lock(mu_);
    freed_.Wait(lock, [&] {
      mu_.AssertHeld();  // the wait calls it with the lock held
      return left_ >= want;
    });
    left_ -= want;
    return want;
  }
  void Give(uint64_t n) {
    if (n == 0) return;
    {
      platform::MutexLock lock(mu_);
      left_ += n;
    }
    freed_.SignalAll();
  }

 private:
  platform::Mutex mu_;
  platform::CondVar freed_;
  uint64_t left_ GUARDED_BY(mu_);
  const uint64_t limit_;
};

// Reads a regular file or a symbolic link (its target is the blob). false
// for anything git would store another way or anything that changed while
// read.
// `held` is what it took of `budget`, to be given back once the content is
// stored.
bool ReadEntry(const std::string& file, Entry& e, std::string& content, ContentBudget& budget,
               uint64_t& held) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_size > kMaxFileBytes) return false;
  if (st.st_size > 0 && st.st_size <= kMaxFileBytes) {
    held = budget.Take(static_cast<uint64_t>(st.st_size));
  }
  if (!platform::ReadUnchanged(file, st, content)) return false;
  e.mode = S_ISLNK(st.st_mode) ? 0120000 : (st.st_mode & S_IXUSR) != 0 ? 0100755 : 0100644;
  e.ctimeSec = static_cast<uint32_t>(st.st_ctim.tv_sec);
  e.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  e.mtimeSec = static_cast<uint32_t>(st.st_mtim.tv_sec);
  e.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  e.dev = static_cast<uint32_t>(st.st_dev);
  e.ino = static_cast<uint32_t>(st.st_ino);
  e.uid = static_cast<uint32_t>(st.st_uid);
  e.gid = static_cast<uint32_t>(st.st_gid);
  e.size = static_cast<uint32_t>(st.st_size);
  e.sha = ObjectName("blob", content);
  return true;
}

bool FalseValue(const std::optional<std::string>& v) {
  if (!v) return false;  // a key without a value is true
  const std::string s = platform::ToLower(*v);
  return s == "false" || s == "no" || s == "off" || s == "0" || s.empty();
}

}  // namespace

ObjectId BlobName(std::string_view content) { return ObjectName("blob", content); }

ObjectId Sha1Of(std::string_view data) {
  Sha1Stream h;
  h.Update(data);
  return h.Final();
}

bool WriteLooseObject(const std::string& gitDir, const ObjectId& id, std::string_view type,
                      std::string_view content) {
  const std::string hex = Hex(id);
  const std::string dir = path::Join({gitDir, "objects", hex.substr(0, 2)});
  const std::string file = path::Join({dir, hex.substr(2)});
  if (platform::Exists(file)) return true;
  std::string raw = fmt::format("{} {}", type, content.size());
  raw.push_back('\0');
  raw.append(content);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                kCompression) != Z_OK) {
    return false;
  }
  packed.resize(size);
  // Not synced, as git leaves its own loose objects by default.
  return platform::MkdirAll(dir, 0755) &&
         platform::WriteFileAtomic(file, packed, 0444, platform::DirSync::kNoSync);
}

namespace {

// The files `config --list` reads where no include leads, as far as the
// snapshot's git runs go (the command's own overrides aside): the
// directory's, the system's and the user's, where the environment puts
// them. One not read (GIT_CONFIG_NOSYSTEM) costs a read again when it
// changes, nothing more.
std::vector<std::string> ConfigLocations(const std::string& gitDir) {
  const git::GlobalFiles global = git::GlobalConfigFiles();
  std::vector<std::string> files = {path::Join({gitDir, "config"}), global.system};
  files.insert(files.end(), global.user.begin(), global.user.end());
  return files;
}

using Stamps = std::vector<std::pair<std::string, FileStamp>>;

Stamps StampAll(const std::vector<std::string>& files) {
  Stamps out;
  for (const std::string& f : files) out.emplace_back(f, StampOf(f));
  return out;
}

bool StampsCurrent(const Stamps& stamps) {
  for (const auto& [file, stamp] : stamps) {
    if (StampOf(file) != stamp) return false;
  }
  return true;
}

bool SettledAt(int64_t ns, const struct timespec& now) {
  const struct timespec t = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                             .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  return platform::FileTimeSettled(t, now);
}

// What, besides the files, decides the settings: the variables git reads
// them from and the directories that place the user's files.
std::string SettingsKey(const GitRunner& git) {
  std::string key = git.gitDir() + '\0' + git.workDir();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("GIT_") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_CONFIG_HOME=")) {
      key += '\0';
      key += entry;
    }
  }
  return key;
}

// The last settings read, for the next reader while their files stand: the
// first state and the watch's first look both need them.
struct SettingsCache {
  platform::Mutex mu;
  std::string key GUARDED_BY(mu);
  Stamps inputs GUARDED_BY(mu);
  GitSettings value GUARDED_BY(mu);
};

SettingsCache& Cache() {
  static platform::NoDestructor<SettingsCache> cache;
  return *cache;
}

// Variables that make `config --list` read otherwise than the add, or put
// objects elsewhere: settings read under them are not kept.
bool Cacheable() {
  for (const char* var : {"GIT_CONFIG", "GIT_OBJECT_DIRECTORY", "GIT_QUARANTINE_PATH"}) {
    if (std::getenv(var) != nullptr) return false;
  }
  return true;
}

GitSettings ReadUncached(const Context& ctx, const GitRunner& git) {
  GitSettings out;
  GitRun list = git.Run(ctx, {"config", "--list", "-z", "--show-origin"});
  if (!list.ok()) return out;
  out.read = true;
  std::map<std::string, std::optional<std::string>> last;  // the value that wins
  std::unordered_set<std::string> files;
  auto addFile = [&](std::string f) {
    if (!f.empty() && files.insert(f).second) out.files.push_back(std::move(f));
  };
  // origin NUL key [LF value] NUL, as `--show-origin -z` writes each.
  const std::vector<std::string> fields = platform::Split(list.out, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    git::ConfigEntry e{.origin = fields[i]};
    const std::string& item = fields[i + 1];
    const size_t nl = item.find('\n');
    e.key = platform::ToLower(item.substr(0, nl));
    if (nl != std::string::npos) e.value = item.substr(nl + 1);
    addFile(e.File());
    if (git::IsInclude(e)) {
      std::string target = git::IncludeTarget(e);
      // A relative include of no file (given on the command line) is
      // resolved by git from nowhere we can watch.
      if (target.empty()) {
        out.read = false;
        return out;
      }
      addFile(std::move(target));
    }
    if (nl == std::string::npos) {
      last[e.key] = std::nullopt;
    } else {
      last[e.key] = std::move(e.value);
    }
  }
  auto value = [&](const std::string& key) -> std::optional<std::optional<std::string>> {
    auto it = last.find(key);
    if (it == last.end()) return std::nullopt;
    return it->second;
  };
  // The user's ignore file, expanded as `config --path` does; forms only
  // git knows how to expand are asked of it.
  if (auto v = value("core.excludesfile"); v && *v && !(*v)->empty()) {
    const std::string& raw = **v;
    const char* home = std::getenv("HOME");
    if (raw.starts_with("~/") && home != nullptr && *home != '\0') {
      out.excludesFile = path::Join({home, raw.substr(2)});
    } else if (raw.starts_with("~") || raw.starts_with("%(")) {
      GitRun excludes = git.Run(ctx, {"config", "--path", "--get", "core.excludesFile"});
      if (excludes.code != 0) {
        out.read = false;
        return out;
      }
      out.excludesFile = std::string(platform::TrimSpace(excludes.out));
    } else {
      out.excludesFile = raw;
    }
  }
  out.storedAsWritten = [&] {
    if (auto v = value("extensions.objectformat");
        v && platform::ToLower(v->value_or("")) != "sha1") {
      return false;
    }
    if (value("core.attributesfile")) return false;
    if (auto v = value("core.filemode"); v && FalseValue(*v)) return false;
    if (auto v = value("core.symlinks"); v && FalseValue(*v)) return false;
    if (auto v = value("core.autocrlf"); !v || !FalseValue(*v)) return false;
    if (auto v = value("index.version"); !v || v->value_or("") != "4") return false;
    for (const char* key : {"core.ignorecase", "core.precomposeunicode", "core.sparsecheckout"}) {
      if (auto v = value(key); v && !FalseValue(*v)) return false;
    }
    return true;
  }();
  return out;
}

}  // namespace

GitSettings ReadGitSettings(const Context& ctx, const GitRunner& git) {
  const std::string key = SettingsKey(git);
  {
    SettingsCache& cache = Cache();
    platform::MutexLock lock(cache.mu);
    if (cache.key == key && !cache.inputs.empty() && StampsCurrent(cache.inputs)) {
      return cache.value;
    }
  }
  const Stamps before = StampAll(ConfigLocations(git.gitDir()));
  GitSettings read = ReadUncached(ctx, git);
  if (!read.read || !Cacheable()) return read;
  // Kept only when the files stood still through the read, and none of
  // them changed so lately that a later change could keep its times.
  Stamps inputs = before;
  for (const auto& [file, stamp] : StampAll(read.files)) {
    if (std::none_of(inputs.begin(), inputs.end(),
                     [&](const auto& in) { return in.first == file; })) {
      inputs.emplace_back(file, stamp);
    }
  }
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& [file, stamp] : inputs) {
    if (StampOf(file) != stamp) return read;
    if (stamp.exists && !(SettledAt(stamp.mtimeNs, now) && SettledAt(stamp.ctimeNs, now))) {
      return read;
    }
  }
  SettingsCache& cache = Cache();
  platform::MutexLock lock(cache.mu);
  cache.key = key;
  cache.inputs = std::move(inputs);
  cache.value = read;
  return read;
}

bool StoredAsWritten(const Context& ctx, const GitRunner& git) {
  const std::string& gitDir = git.gitDir();
  const GitSettings settings = ReadGitSettings(ctx, git);
  if (!settings.read || !settings.storedAsWritten) return false;
  // Objects git would write somewhere else than this directory.
  for (const char* var : {"GIT_OBJECT_DIRECTORY", "GIT_QUARANTINE_PATH"}) {
    if (std::getenv(var) != nullptr) return false;
  }
  // Attribute files outside the work tree: the repository's, the user's
  // (its default place) and the system's.
  const git::GlobalFiles global = git::GlobalConfigFiles();
  std::vector<std::string> attributes = {path::Join({gitDir, "info", "attributes"}),
                                         global.systemAttributes};
  if (!global.userDir.empty()) attributes.push_back(path::Join({global.userDir, "attributes"}));
  for (const std::string& f : attributes) {
    if (platform::Exists(f)) return false;
  }
  return true;
}

namespace {

// The tree of the leaves [lo, hi), whose names all start with the same
// `prefix` bytes (a directory and its slash), after every tree below it.
// Leaf: TreeLeaf or IndexEntry, whose name, mode and object it reads.
template <typename Leaf>
std::optional<Sha1> TreesBelow(const std::vector<Leaf>& leaves, size_t lo, size_t hi, size_t prefix,
                               const std::function<bool(const Sha1&, std::string_view)>& store) {
  struct Child {
    std::string_view key;  // a directory's name sorts as if it ended in '/'
    std::string_view name;
    uint32_t mode;
    Sha1 sha;
  };
  std::vector<Child> children;
  for (size_t i = lo; i < hi;) {
    const std::string_view rest = leaves[i].name.substr(prefix);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      children.push_back({rest, rest, leaves[i].mode, leaves[i].object});
      ++i;
      continue;
    }
    // In byte order the names below one directory come together.
    const std::string_view dir = rest.substr(0, slash + 1);
    size_t j = i + 1;
    while (j < hi && leaves[j].name.substr(prefix).starts_with(dir)) ++j;
    auto sub = TreesBelow(leaves, i, j, prefix + dir.size(), store);
    if (!sub) return std::nullopt;
    children.push_back({dir, dir.substr(0, slash), 040000, *sub});
    i = j;
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.key < b.key; });
  std::string tree;
  for (const Child& c : children) {
    switch (c.mode) {
      case 0100644:
        tree += "100644 ";
        break;
      case 0100755:
        tree += "100755 ";
        break;
      case 0120000:
        tree += "120000 ";
        break;
      case 040000:
        tree += "40000 ";
        break;
      default:
        tree += fmt::format("{:o} ", c.mode);
    }
    tree += c.name;
    tree.push_back('\0');
    tree.append(reinterpret_cast<const char*>(c.sha.data()), c.sha.size());
  }
  const Sha1 sha = ObjectName("tree", tree);
  if (!store(sha, tree)) return std::nullopt;
  return sha;
}

// git's variable-length offset form for the prefix of the previous path an
// entry drops (index version 4).
void PutVarint(std::string& out, uint64_t value) {
  unsigned char buf[16];
  size_t pos = sizeof buf - 1;
  buf[pos] = static_cast<unsigned char>(value & 127);
  while (value >>= 7) buf[--pos] = static_cast<unsigned char>(128 | (--value & 127));
  out.append(reinterpret_cast<const char*>(buf + pos), sizeof buf - pos);
}

std::string IndexBytes(const std::vector<std::string>& names, const std::vector<Entry>& entries) {
  std::string out = "DIRC";
  Put32(out, 4);
  Put32(out, static_cast<uint32_t>(entries.size()));
  std::string_view prev;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    for (uint32_t v : {e.ctimeSec, e.ctimeNsec, e.mtimeSec, e.mtimeNsec, e.dev, e.ino, e.mode,
                       e.uid, e.gid, e.size}) {
      Put32(out, v);
    }
    out.append(reinterpret_cast<const char*>(e.sha.data()), e.sha.size());
    const std::string& name = names[i];
    const uint16_t flags = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xfff));
    out.push_back(static_cast<char>(flags >> 8));
    out.push_back(static_cast<char>(flags));
    size_t common = 0;
    while (common < prev.size() && common < name.size() && prev[common] == name[common]) ++common;
    PutVarint(out, prev.size() - common);
    out.append(name, common);
    out.push_back('\0');
    prev = name;
  }
  AppendChecksum(out);
  return out;
}

}  // namespace

std::optional<ObjectId> MakeTrees(
    const std::vector<TreeLeaf>& leaves,
    const std::function<bool(const ObjectId&, std::string_view)>& store) {
  return TreesBelow(leaves, 0, leaves.size(), 0, store);
}

std::optional<ObjectId> MakeTrees(
    const std::vector<IndexEntry>& entries,
    const std::function<bool(const ObjectId&, std::string_view)>& store) {
  return TreesBelow(entries, 0, entries.size(), 0, store);
}

namespace {

bool StartsWithFolded(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Whether git might refuse to record this path (its check of paths: ".git"
// in any case and its NTFS spellings ".git " and "git~1", and for links
// the same of ".gitmodules"). A refused path fails git's whole add, so
// such names are left to git, which then gives its own verdict; this errs
// towards asking (".git.bak", any "~" in a link's name).
bool GitMayRefuse(std::string_view name, bool link) {
  for (std::string_view c : platform::Split(name, "/")) {
    if (c.find('\\') != std::string_view::npos) return true;
    if (StartsWithFolded(c, ".git") && (c.size() == 4 || !NameChar(c[4]))) return true;
    if (StartsWithFolded(c, "git~")) return true;
    if (link && (StartsWithFolded(c, ".gitmodules") || c.find('~') != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

// Whether an attributes file lies in a directory git reads attributes from
// for these paths: their own and every one above, up to the work tree. git
// reads them whether or not they are ignored.
bool AttributesApply(const std::string& workDir, const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> dirs = {std::string_view()};
  for (std::string_view name : names) {
    for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      if (!dirs.insert(name.substr(0, slash)).second) break;  // and every one above it
    }
  }
  for (std::string_view dir : dirs) {
    const std::string file = dir.empty()
                                 ? path::Join({workDir, ".gitattributes"})
                                 : path::Join({workDir, std::string(dir), ".gitattributes"});
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

}  // namespace

Result<bool> FillIndex(const Context& ctx, const GitRunner& git) {
  const std::string& gitDir = git.gitDir();
  const std::string& workDir = git.workDir();
  const std::string& indexFile = git.indexFile();
  auto ended = [&]() -> std::optional<Error> {
    if (!ctx.Done()) return std::nullopt;
    return ctx.Err().value_or(CanceledError());
  };
  if (platform::Exists(indexFile)) return false;
  if (!StoredAsWritten(ctx, git)) {
    if (auto e = ended()) return Fail(*e);
    return false;
  }
  // The files `add .` would take: not ignored by the work tree's ignore
  // files, the repository's exclude file or the user's.
  GitRun list = git.Run(ctx, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (auto e = ended()) return Fail(*e);
  if (!list.ok()) return false;
  std::vector<std::string> names = list.Names();
  for (const std::string& name : names) {
    // A directory is a nested repository (git records a link to its
    // commit).
    if (name.back() == '/' || GitMayRefuse(name, /*link=*/false)) return false;
  }
  std::sort(names.begin(), names.end());  // git's order: bytes, unsigned
  // Attributes may change what git stores (line endings, keyword
  // expansion, filters).
  if (AttributesApply(workDir, names)) return false;

  const std::string packDir = path::Join({gitDir, "objects", "pack"});
  if (!platform::MkdirAll(packDir, 0755)) return false;
  std::vector<Entry> entries(names.size());
  std::atomic<bool> failed{false};
  // One pack for each worker: each is complete on its own, so should
  // another worker fail, it only holds objects nothing names yet.
  const size_t workers = platform::ParallelWorkers(names.size(), kFileThreads);
  std::vector<std::unique_ptr<PackWriter>> packs;
  for (size_t w = 0; w < workers; ++w) packs.push_back(std::make_unique<PackWriter>(packDir));
  std::vector<std::string> buffers(workers);
  ContentBudget budget(kContentBudget);
  platform::ParallelFor(names.size(), kFileThreads, [&](size_t i, size_t worker) {
    if (failed.load(std::memory_order_relaxed)) return;
    std::string& content = buffers[worker];
    uint64_t held = 0;
    const bool ok = !ctx.Done() &&
                    ReadEntry(path::Join({workDir, names[i]}), entries[i], content, budget, held) &&
        // Only the lstat tells a link: its name was let through above as
        // a file's.
                    (entries[i].mode != 0120000 || !GitMayRefuse(names[i], /*link=*/true)) &&
                    packs[worker]->Add(kBlob, entries[i].sha, content);
    // A large file's buffer is let go with its share of the budget.
    if (content.capacity() > (uint64_t{1} << 20)) std::string().swap(content);
    budget.Give(held);
    if (!ok) failed = true;
  });
  if (!failed) {
    platform::ParallelFor(packs.size(), {.perThread = 1, .chunk = 1}, [&](size_t w, size_t) {
      if (!packs[w]->Finish()) failed = true;
    });
  }
  if (auto e = ended()) return Fail(*e);
  if (failed) return false;
  // The trees too, so that write-tree finds every one it makes already
  // stored instead of creating a file for each directory.
  PackWriter trees(packDir);
  std::vector<TreeLeaf> leaves;
  leaves.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    leaves.push_back({names[i], entries[i].mode, entries[i].sha});
  }
  auto root = MakeTrees(
      leaves, [&](const Sha1& sha, std::string_view tree) { return trees.Add(kTree, sha, tree); });
  if (!root || !trees.Finish()) return false;
  // Synced: a torn index would fail every later state.
  return platform::WriteFileAtomic(indexFile, IndexBytes(names, entries)).has_value();
}

}  // namespace nimbo::snapshot
