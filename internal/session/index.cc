// Listing the session directory, and the index that spares reading files
// again.
//
// Every open lists the directory: names alone are cheap (a few milliseconds
// at 10,000), and nothing else can say which files are there: a directory's
// time can be put back (rsync -t, tar, a restore), and an index can be
// edited or be older than the directory. What costs is reading each file to
// learn the identifier it names, and for a file not in our form decoding it
// whole. So the index records, for each file it saw, the file's identity
// (inode, size, change and modification time) and what it held, and a file
// whose identity is still the recorded one is not read again:
//
//   nimbo-session-index 3
//   dir <dev> <inode>
//   <verdict> <inode> <size> <ctime ns> <mtime ns> <messages> <name>
//   ...
//   end <records> <crc>
//
// where the verdict is "o<id>" (our form, naming <id>), "w<id>" (decoded
// whole, naming <id>) or "-" (not a session), <messages> the number of
// messages a listing counted in the file (-1 when none did: only large
// files are counted, see filestream.h), and <crc> is the CRC-32 of
// every byte before the end line. A line edited by hand still reads as a
// line, but one whose verdict no longer matches its file would hide a
// session, or file it under another identifier, for as long as the file's
// identity vouches for the line; the CRC voids any such index whole.
//
// Any write to a file changes its change time, and nothing but the clock
// sets that time: an edit in place with the modification time restored
// still shows. The change time comes from a coarse clock, though, so a file
// changed in the same tick as it was read could keep the recorded time; a
// file is therefore recorded only when its change time lies a margin before
// the listing began (platform::FileTimeSettled), and read again until it
// does.
#include "internal/session/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/time.h"

namespace nimbo::session {

std::optional<uint32_t> IdValue(std::string_view id) {
  if (!ValidID(id)) return std::nullopt;
  uint32_t v = 0;
  for (char c : id) v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

std::string IdText(uint32_t v) { return fmt::format("{:08x}", v); }

namespace {

using platform::Time;

// An index is a line per file; anything larger is not one of ours.
constexpr int64_t kMaxIndexFile = 64 << 20;
// Rewriting the index costs about what reading this many heads does.
constexpr size_t kRewriteAfter = 32;
constexpr std::string_view kIndexMagic = "nimbo-session-index 4";

enum class Verdict : uint8_t { kOurForm, kWhole, kNone };

// A file as a listing saw it.
struct FileRecord {
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t ctime = 0;  // nanoseconds since the epoch
  int64_t mtime = 0;
  Verdict verdict = Verdict::kNone;
  uint32_t id = 0;  // unless kNone
  int64_t count = -1;  // messages, when a listing counted them
};

bool sameFile(const FileRecord& a, const FileRecord& b) {
  return a.ino == b.ino && a.size == b.size && a.ctime == b.ctime && a.mtime == b.mtime;
}

int64_t nanos(int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; }

FileRecord identityOf(const struct stat& st) {
  return {.ino = st.st_ino,
          .size = st.st_size,
          .ctime = nanos(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
          .mtime = nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::optional<uint32_t> ourFormId(std::string_view head) {
  std::optional<std::string_view> id = form::IdOfHead(head);
  return id ? IdValue(*id) : std::nullopt;
}

// "<8 hex>.json" as the number of its identifier.
std::optional<uint32_t> hexName(std::string_view name) {
  if (name.size() != 13 || !name.ends_with(".json")) return std::nullopt;
  return IdValue(name.substr(0, 8));
}

// A file the index recorded, and whether it is still the same file.
struct Recorded {
  FileRecord rec;
  bool same = false;
};

struct Index {
  std::vector<std::pair<uint32_t, Recorded>> hex;  // "<id>.json" names, sorted
  std::unordered_map<std::string, Recorded> other;
  size_t records() const { return hex.size() + other.size(); }
};

std::string dirLine(const struct stat& dir) {
  return fmt::format("dir {} {}", dir.st_dev, dir.st_ino);
}

uint32_t checksum(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string endLine(size_t records, std::string_view before) {
  return fmt::format("end {} {:08x}", records, checksum(before));
}

template <typename T>
bool number(std::string_view& rest, T& out) {
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ') return false;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()) + 1);
  return true;
}

// The index when it is one, recorded for this directory and as it was
// written; anything else (a file of another kind, one cut short, one edited
// at all) is no index, which costs reading the files and nothing more.
std::optional<Index> readIndex(const std::string& file, const struct stat& dir) {
  auto f = platform::RegularFile::Open(file, kMaxIndexFile);
  if (!f) return std::nullopt;
  auto data = f->ReadAll();
  if (!data) return std::nullopt;
  // The end line, last, vouches for everything before it.
  std::string_view whole(*data);
  if (!whole.ends_with('\n')) return std::nullopt;
  const size_t endAt = whole.rfind('\n', whole.size() - 2) + 1;  // npos + 1 is 0
  const std::string_view end = whole.substr(endAt, whole.size() - endAt - 1);
  std::string_view rest = whole.substr(0, endAt);
  auto line = [&]() -> std::optional<std::string_view> {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return l;
  };
  if (line() != kIndexMagic || line() != dirLine(dir)) return std::nullopt;
  Index out;
  out.hex.reserve(rest.size() / 48);
  for (;;) {
    auto l = line();
    if (!l) {
      if (!rest.empty() || end != endLine(out.records(), whole.substr(0, endAt))) {
        return std::nullopt;
      }
      break;
    }
    std::string_view r = *l;
    FileRecord rec;
    if (r.starts_with("- ")) {
      rec.verdict = Verdict::kNone;
      r.remove_prefix(2);
    } else if (r.size() > 10 && (r[0] == 'o' || r[0] == 'w') && r[9] == ' ') {
      auto id = IdValue(r.substr(1, 8));
      if (!id) return std::nullopt;
      rec.verdict = r[0] == 'o' ? Verdict::kOurForm : Verdict::kWhole;
      rec.id = *id;
      r.remove_prefix(10);
    } else {
      return std::nullopt;
    }
    if (!number(r, rec.ino) || !number(r, rec.size) || !number(r, rec.ctime) ||
        !number(r, rec.mtime) || !number(r, rec.count) || r.empty()) {
      return std::nullopt;
    }
    if (auto v = hexName(r)) {
      out.hex.push_back({*v, {rec}});
    } else {
      out.other.emplace(std::string(r), Recorded{rec});
    }
  }
  auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Written in order; sorted again only should another writer not keep it.
  if (!std::is_sorted(out.hex.begin(), out.hex.end(), byName)) {
    std::sort(out.hex.begin(), out.hex.end(), byName);
  }
  return out;
}

// One "*.json" entry of the listing and what was found of it.
struct Candidate {
  std::string name;
  std::optional<uint32_t> nameId;  // for "<id>.json"
  const Recorded* prior = nullptr;
  bool found = false;  // a regular file within the limit, its verdict known
  bool read = false;   // read now, not taken from the index
  FileRecord rec;
  std::shared_ptr<Session> decoded;
};

// Whether the file at `name` is still the one recorded: statx follows a
// link, as a read would, and never opens what it looks at.
bool stillRecorded(int dfd, const char* name, const FileRecord& rec) {
  struct statx sx {};
  if (::statx(dfd, name, AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_MTIME, &sx) != 0) {
    return false;  // gone, or a link to nothing
  }
  if (!S_ISREG(sx.stx_mode) || static_cast<int64_t>(sx.stx_size) > kMaxSessionFile) return false;
  const FileRecord now{.ino = sx.stx_ino,
                       .size = static_cast<int64_t>(sx.stx_size),
                       .ctime = nanos(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec),
                       .mtime = nanos(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec)};
  return sameFile(now, rec);
}

// Reads the index and checks every file it recorded, on threads of its own
// while the caller lists the directory (the two are the open's slow parts,
// and independent); Finish waits for them.
class Checker {
 public:
  Checker(int dfd, const std::string& file, const struct stat& dir)
      : lead_([this, dfd, file, dir] {
          index_ = readIndex(file, dir);
          if (!index_) return;
          std::vector<std::pair<std::string, Recorded*>> items;
          items.reserve(index_->records());
          for (auto& [id, r] : index_->hex) items.emplace_back(IdText(id) + ".json", &r);
          for (auto& [name, r] : index_->other) items.emplace_back(name, &r);
          platform::ParallelFor(items.size(), {.perThread = 1024, .chunk = 32, .maxThreads = 5},
                                [&](size_t i, size_t) {
                                  auto& [name, r] = items[i];
                                  r->same = stillRecorded(dfd, name.c_str(), r->rec);
                                });
        }) {}
  ~Checker() { Finish(); }
  // The index, every file in it checked; nullopt when there is none.
  std::optional<Index>& Finish() {
    if (lead_.joinable()) lead_.join();
    return index_;
  }

 private:
  std::optional<Index> index_;
  std::thread lead_;
};

void examine(int dfd, Candidate& c) {
  if (c.prior != nullptr && c.prior->same) {
    c.rec = c.prior->rec;
    c.found = true;
    return;
  }
  auto f = platform::RegularFile::Open(dfd, c.name, kMaxSessionFile);
  if (!f) return;  // unreadable, not a regular file, too large
  c.read = true;
  // The identity the descriptor shows is the one of what is read.
  c.rec = identityOf(f->Info());
  auto head = f->Head(form::kIdHeadSize);
  if (!head) return;
  if (auto id = ourFormId(*head)) {
    c.rec.verdict = Verdict::kOurForm;
    c.rec.id = *id;
    c.found = true;
    return;
  }
  bool unread = false;
  auto s = LoadSessionFile(*f, &unread);
  if (unread) return;
  // Identifiers become file paths: only the form the store draws is taken.
  if (s && ValidID(s->ID)) {
    c.rec.verdict = Verdict::kWhole;
    c.rec.id = *IdValue(s->ID);
    c.decoded = std::make_shared<Session>(std::move(*s));
  } else {
    c.rec.verdict = Verdict::kNone;
  }
  c.found = true;
}

timespec timeOf(int64_t nanos) {
  return {.tv_sec = nanos / 1'000'000'000, .tv_nsec = nanos % 1'000'000'000};
}

// Written whole through a temporary file and a rename, without syncing
// (the index only spares reads, and the syncs would cost an open more than
// the reads it spares): after a crash the record is old (checked file by
// file as any other), empty or cut short (refused for its missing last
// line).
void writeIndex(const std::string& file, const struct stat& dir, int64_t listed,
                const std::vector<Candidate>& found) {
  std::string out;
  out.reserve(64 + found.size() * 64);
  out.append(kIndexMagic).push_back('\n');
  out.append(dirLine(dir)).push_back('\n');
  size_t records = 0;
  for (const Candidate& c : found) {
    // A name that would break the line form is read at every open.
    if (!c.found || !platform::FileTimeSettled(timeOf(c.rec.ctime), timeOf(listed)) ||
        c.name.find('\n') != std::string::npos) {
      continue;
    }
    const FileRecord& r = c.rec;
    if (r.verdict == Verdict::kNone) {
      out.append("- ");
    } else {
      fmt::format_to(std::back_inserter(out), "{}{:08x} ",
                     r.verdict == Verdict::kOurForm ? 'o' : 'w', r.id);
    }
    fmt::format_to(std::back_inserter(out), "{} {} {} {} {} ", r.ino, r.size, r.ctime, r.mtime,
                   r.count);
    out.append(c.name).push_back('\n');
    ++records;
  }
  out.append(endLine(records, out)).push_back('\n');

  if (!platform::MkdirAll(platform::path::Dir(file), 0700)) return;
  (void)platform::WriteFileAtomic(file, out, 0600, platform::DirSync::kNoSync);
}

}  // namespace

struct IndexNotes {
  std::string file;
  struct stat dir {};
  int64_t listed = 0;
  std::vector<Candidate> found;  // without the sessions decoded
};

namespace {

// A temporary file of WriteFileAtomic for a "*.json" target.
bool isTempName(std::string_view name) {
  size_t at = name.rfind(".json.tmp-");
  if (name.size() < 2 || name[0] != '.' || at == std::string_view::npos) return false;
  std::string_view hex = name.substr(at + 10);
  return hex.size() == 12 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Removes the temporary file `name` when it is older than kStaleTempAge:
// left by a process that died while writing (a younger one may be a write
// in progress in another process).
void removeIfStale(int dfd, const char* name, const Time& staleBefore) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)) >= staleBefore) {
    return;
  }
  (void)::unlinkat(dfd, name, 0);
}

}  // namespace

FileIdentity IdentityOf(const struct ::stat& st) {
  const FileRecord r = identityOf(st);
  return {.ino = r.ino, .size = r.size, .ctime = r.ctime, .mtime = r.mtime};
}

void RecordCounts(const std::shared_ptr<const IndexNotes>& kept,
                  const std::vector<LearntCount>& learnt) {
  if (!kept || learnt.empty()) return;
  std::unordered_map<uint32_t, const LearntCount*> byId;
  for (const LearntCount& c : learnt) byId[c.id] = &c;
  IndexNotes notes = *kept;
  bool changed = false;
  for (Candidate& c : notes.found) {
    if (!c.nameId || c.rec.verdict != Verdict::kOurForm) continue;
    auto it = byId.find(*c.nameId);
    if (it == byId.end()) continue;
    const FileIdentity& now = it->second->identity;
    const FileRecord& r = c.rec;
    if (now != FileIdentity{.ino = r.ino, .size = r.size, .ctime = r.ctime, .mtime = r.mtime}) {
      continue;
    }
    const auto count = static_cast<int64_t>(it->second->count);
    changed |= c.rec.count != count;
    c.rec.count = count;
  }
  if (changed) writeIndex(notes.file, notes.dir, notes.listed, notes.found);
}

nimbo::Status ScanDirectory(const std::string& dirPath, int dfd, const StoreOptions& options,
                            DirListing& out) {
  const std::string& indexFile = options.indexFile;
  // The clock first, then everything the listing sees (see settled).
  int64_t listed = 0;
  if (options.clock != nullptr) {
    listed = options.clock->Now().UnixNano();
  } else {
    timespec at{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &at);
    listed = nanos(at.tv_sec, at.tv_nsec);
  }
  struct stat dirStat {};
  if (::fstat(dfd, &dirStat) != 0) return Fail(platform::PathError("stat", dirPath, errno));
  std::optional<Checker> checker;
  if (!indexFile.empty() && ::access(indexFile.c_str(), F_OK) == 0) {
    checker.emplace(dfd, indexFile, dirStat);
  }

  platform::DirStream dir = platform::OpenDirStream(platform::Fd(::dup(dfd)));
  if (!dir) return Fail(platform::PathError("open", dirPath, errno));
  // Held against the files' times, which the kernel's clock sets: an
  // injected clock put ahead would take a write in progress for stale.
  const Time staleBefore = Time::Now().Add(-kStaleTempAge);
  std::vector<Candidate> found;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return Fail(platform::PathError("readdirent", dirPath, errno));
      break;
    }
    std::string_view name(d->d_name);
    // The entry's type spares a look at what can never be read: a FIFO
    // would block the open, a device feed it without end.
    switch (d->d_type) {
      case DT_REG:
      case DT_LNK:
      case DT_UNKNOWN:
        break;
      default:
        continue;
    }
    if (platform::EndsWith(name, ".json")) {
      found.push_back({.name = std::string(name), .nameId = hexName(name)});
    } else if (isTempName(name)) {
      removeIfStale(dfd, d->d_name, staleBefore);
    }
  }
  // "<id>.json" first, in the order of their numbers (which is their names'
  // order), then the rest.
  {
    std::vector<uint64_t> hex;  // the number, then the position in `found`
    std::vector<size_t> others;
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i].nameId) {
        hex.push_back(uint64_t{*found[i].nameId} << 32 | i);
      } else {
        others.push_back(i);
      }
    }
    std::sort(hex.begin(), hex.end());
    std::sort(others.begin(), others.end(),
              [&](size_t a, size_t b) { return found[a].name < found[b].name; });
    std::vector<Candidate> sorted;
    sorted.reserve(found.size());
    for (uint64_t k : hex) sorted.push_back(std::move(found[k & 0xffffffff]));
    for (size_t i : others) sorted.push_back(std::move(found[i]));
    found = std::move(sorted);
  }
  std::optional<Index> none;
  std::optional<Index>& prior = checker ? checker->Finish() : none;
  size_t fromIndex = 0;
  if (prior) {
    auto hex = prior->hex.begin();
    for (Candidate& c : found) {
      if (c.nameId) {
        while (hex != prior->hex.end() && hex->first < *c.nameId) ++hex;
        if (hex != prior->hex.end() && hex->first == *c.nameId) c.prior = &hex->second;
      } else if (auto it = prior->other.find(c.name); it != prior->other.end()) {
        c.prior = &it->second;
      }
      fromIndex += c.prior != nullptr;
    }
  }

  // What the index could not vouch for is read, on several threads when
  // there is much; beyond four the kernel's lookups in one directory
  // contend and gain nothing.
  std::vector<size_t> toRead;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].prior != nullptr && found[i].prior->same) {
      examine(dfd, found[i]);
    } else {
      toRead.push_back(i);
    }
  }
  platform::ParallelFor(toRead.size(), {.perThread = 64, .maxThreads = 4},
                        [&](size_t k, size_t) { examine(dfd, found[toRead[k]]); });

  size_t& reads = out.read;
  bool decodedWhole = false;
  for (Candidate& c : found) {
    if (c.read) {
      ++reads;
      decodedWhole |= c.found && c.rec.verdict != Verdict::kOurForm;
    }
    if (!c.found || c.rec.verdict == Verdict::kNone) continue;
    if (c.nameId && c.rec.verdict == Verdict::kOurForm && c.rec.id == *c.nameId) {
      out.own.push_back(c.rec.id);
      if (c.rec.count >= 0) out.counts[c.rec.id] = static_cast<size_t>(c.rec.count);
    } else {
      out.claims.push_back(
          {.file = c.name,
           .id = IdText(c.rec.id),
           .decoded = std::move(c.decoded),
           .identity = {
               .ino = c.rec.ino, .size = c.rec.size, .ctime = c.rec.ctime, .mtime = c.rec.mtime}});
    }
  }
  const size_t stale = prior ? prior->records() - std::min(prior->records(), fromIndex) : 0;
  const bool worth = !prior || decodedWhole || reads + stale >= kRewriteAfter;
  if (!indexFile.empty() && worth && (found.size() >= options.indexFrom || decodedWhole)) {
    writeIndex(indexFile, dirStat, listed, found);
  }
  // Kept for a listing that counts the messages of a large file: reading
  // that again costs more than keeping an index, whatever the directory.
  if (!indexFile.empty()) {
    auto notes = std::make_shared<IndexNotes>();
    notes->file = indexFile;
    notes->dir = dirStat;
    notes->listed = listed;
    notes->found = std::move(found);
    for (Candidate& c : notes->found) c.decoded.reset();
    out.notes = std::move(notes);
  }
  return Ok();
}

}  // namespace nimbo::session
