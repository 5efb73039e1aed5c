// The session store: the operations that read and change sessions, over
// the listing (listing.h) that knows which sessions there are.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/liveness.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/session/codec.h"
#include "internal/session/compaction.h"
#include "internal/session/fileform.h"
#include "internal/session/filestream.h"
#include "internal/session/index.h"
#include "internal/session/listing.h"
#include "internal/session/live.h"
#include "internal/session/session.h"

namespace nimbo::session {

using platform::Time;

namespace {

const platform::Syncer& SyncerOf(const StoreOptions& options) {
  return options.syncer != nullptr ? *options.syncer : platform::RealSyncer();
}

}  // namespace

Error SessionNotFound(std::string_view id) {
  return Error(fmt::format("session not found: {}", id), ErrorCode::kNotFound);
}

Error MessageNotFound(std::string_view id) {
  return Error(fmt::format("message not found: {}", id), ErrorCode::kNotFound);
}

namespace {

// "<cache>/nimbo/<kind>/<name of dir>", under the user's cache directory;
// "" when there is no home.
std::string cachePathFor(const std::string& dir, std::string_view kind) {
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    cache = x;
  } else if (std::string home = platform::HomeDir(); !home.empty()) {
    cache = platform::path::Join({home, ".cache"});
  } else {
    return "";
  }
  auto real = platform::RealPath(dir);
  if (!real) return "";
  // FNV-1a: a name, not a secret; starting a cryptographic library for it
  // costs more than the reads it spares on a small store. Two paths of one
  // name would only take turns at the file (its record names the directory
  // by device and inode).
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : *real) h = (h ^ ch) * 1099511628211ull;
  return platform::path::Join({cache, "nimbo", std::string(kind), fmt::format("{:016x}", h)});
}

}  // namespace

std::string DefaultIndexFile(const std::string& dir) { return cachePathFor(dir, "session-index"); }

std::string DefaultLockDir(const std::string& dir) { return cachePathFor(dir, "session-turns"); }

Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  if (dir.empty()) return NewStore(dir, {});
  if (auto st = platform::MkdirPrivate(dir); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  return NewStore(dir, {.indexFile = DefaultIndexFile(dir), .lockDir = DefaultLockDir(dir)});
}

Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const StoreOptions& options) {
  // An empty setting would otherwise put session files in the working
  // directory.
  if (dir.empty()) {
    return FailWrap("failed to create session directory",
                    Error("mkdir : no such file or directory", ErrorCode::kNotFound));
  }
  if (auto st = platform::MkdirPrivate(dir); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  std::unique_ptr<Store> store(new Store(dir, options));
  if (auto st = store->open(); !st) return Fail(st.error());
  return store;
}

Store::Store(std::string baseDir, StoreOptions options)
    : baseDir_(std::move(baseDir)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : platform::SystemClock()),
      listing_(std::make_unique<Listing>(baseDir_)),
      statusMgr_(NewStatusManager(clock_)),
      turns_(std::make_unique<TurnTable>(
          *statusMgr_,
          [this](const std::string& id, bool busy) {
            // A status text that cannot be written stays as the file had it
            // until the session's next write; the run status is in memory.
            (void)UpdateStatus(id, busy ? StatusType::kBusy : StatusType::kIdle);
          },
          options_.lockDir)) {}

Store::~Store() = default;

nimbo::Status Store::open() {
  platform::Fd dfd(::open(baseDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("open", baseDir_, errno));
  }
  // What the listing sees of the directory, for followDirectory.
  struct stat dir {};
  if (::fstat(dfd.get(), &dir) == 0) {
    platform::MutexLock seen(dirMu_);
    dirSeen_ = seenNow(dir);
  }
  DirListing l;
  if (auto st = ScanDirectory(baseDir_, dfd.get(), options_, l); !st) return st;
  platform::WriterLock lock(mu_);
  listing_->open(std::move(l));
  return Ok();
}

std::string Store::sessionPath(const std::string& id) const {
  return platform::path::Join({baseDir_, id + ".json"});
}

nimbo::Status Store::save(const Session& s) {
  // Written from the messages' encodings as they are: a long conversation
  // is not copied once more to be joined.
  std::string glue;
  std::vector<std::string_view> pieces;
  if (auto st = EncodeSessionPieces(s, listing_->encodings(s.ID), glue, pieces); !st) return st;
  listing_->settleFile(s.ID + ".json");
  // Synced, and its directory too: a write reports success only once the
  // new file survives a crash. The owner's alone: sessions hold tool output
  // in clear (a read of .env, a shell's `env`).
  struct stat written {};
  auto st =
      platform::WriteFileAtomicStat(sessionPath(s.ID), pieces, 0600, written, SyncerOf(options_));
  // The file as this write left it: another process's write from now on
  // shows as another identity.
  if (st) listing_->wrote(s.ID, IdentityOf(written));
  return st;
}

std::string Store::newSessionID() const {
  for (;;) {
    std::string id = platform::ShortID();
    if (listing_->uses(id)) continue;
    // Written since the open, by another process.
    if (platform::Exists(sessionPath(id))) continue;
    return id;
  }
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a change waits for another process's change of the same
// session (one write of its file) before it gives up.
constexpr auto kChangeWait = std::chrono::seconds(10);
// Listings look at the directory's names at most this often.
constexpr auto kFollowEvery = std::chrono::milliseconds(200);

int64_t nanosOf(const timespec& t) { return t.tv_sec * 1'000'000'000 + t.tv_nsec; }

// The session file as a change or a look finds it.
struct OnDisk {
  enum class Kind { kAbsent, kOther, kFile };
  Kind kind = Kind::kOther;
  platform::Fd fd;  // kFile: open, and locked when asked
  struct stat st {};
};

// Opens what `path` names, never blocking on what is no regular file. With
// `lock`, takes the file's change lock (flock, exclusive) and makes sure it
// is still the file at `path`: a writer replaces the file by a rename, so
// the lock of a file that was replaced or removed while it was waited for
// orders nothing. Error: another process held the file beyond kChangeWait.
Result<OnDisk> openSessionFile(const std::string& path, bool lock) {
  const SteadyClock::time_point deadline = SteadyClock::now() + kChangeWait;
  for (;;) {
    OnDisk d;
    d.fd = platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!d.fd.valid()) {
      d.kind = errno == ENOENT ? OnDisk::Kind::kAbsent : OnDisk::Kind::kOther;
      return d;
    }
    if (::fstat(d.fd.get(), &d.st) != 0 || !S_ISREG(d.st.st_mode)) {
      d.fd.Reset();
      return d;
    }
    d.kind = OnDisk::Kind::kFile;
    if (!lock) return d;
    while (::flock(d.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without locks: changes go on as they did without.
      if (errno != EWOULDBLOCK && errno != EINTR) return d;
      if (SteadyClock::now() >= deadline) {
        return Fail(Error(fmt::format("failed to change {}: another process is writing it", path),
                          ErrorCode::kBusy));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
      if (errno != ENOENT) return d;
      d.fd.Reset();
      d.kind = OnDisk::Kind::kAbsent;
      return d;
    }
    if (now.st_ino == d.st.st_ino && now.st_dev == d.st.st_dev) {
      // As the lock found it.
      if (::fstat(d.fd.get(), &d.st) != 0) return Fail(platform::PathError("stat", path, errno));
      return d;
    }
  }
}

// The whole of an open session file.
std::optional<std::string> readWhole(int fd, int64_t size) {
  if (size < 0 || size > kMaxSessionFile) return std::nullopt;
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return data;
}

// The "<id>.json" names of the directory now, with their inodes, sorted.
std::optional<std::vector<std::pair<uint32_t, uint64_t>>> sessionFilesIn(const std::string& dir) {
  platform::DirStream ds = platform::OpenDirStream(
      platform::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!ds) return std::nullopt;
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(ds.get());
    if (d == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    if (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    std::string_view name(d->d_name);
    if (name.size() != 13 || !name.ends_with(".json")) continue;
    if (auto v = IdValue(name.substr(0, 8))) out.emplace_back(*v, d->d_ino);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Store::DirSeen Store::seenNow(const struct stat& dir) {
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &wall);
  return {.mtime = nanosOf(dir.st_mtim),
          .ctime = nanosOf(dir.st_ctim),
          .ino = dir.st_ino,
          .settled = platform::FileTimeSettled(dir.st_mtim, wall) &&
                     platform::FileTimeSettled(dir.st_ctim, wall),
          .at = SteadyClock::now()};
}

void Store::dropGone(const std::string& id) {
  listing_->forget(id);
  std::shared_ptr<LiveState> live;
  platform::MutexLock liveLock(liveMu_);
  if (auto it = live_.find(id); it != live_.end()) {
    live = std::move(it->second);
    live_.erase(it);
  }
}

nimbo::Status Store::follow(const std::string& id, platform::Fd* hold) {
  // A session found under another file's name is that file's until this
  // store writes its own.
  if (listing_->find(id) == nullptr || listing_->fromOtherFile(id)) return Ok();
  Result<OnDisk> d = openSessionFile(sessionPath(id), hold != nullptr);
  if (!d) return Fail(d.error());
  const std::optional<FileIdentity> known = listing_->disk(id);
  switch (d->kind) {
    case OnDisk::Kind::kOther:
      // Not a file we can read (a directory in its place): the write says
      // what is wrong.
      return Ok();
    case OnDisk::Kind::kAbsent:
      // Removed by another process (a record never written has no file).
      if (known) dropGone(id);
      return Ok();
    case OnDisk::Kind::kFile:
      break;
  }
  const FileIdentity now = IdentityOf(d->st);
  if (known != now) {
    // Written by another process since: its content is the session now.
    // A file that does not read as this session is written over.
    if (std::optional<std::string> data = readWhole(d->fd.get(), d->st.st_size)) {
      if (Result<Session> s = ReadSessionFile(*data); s && s->ID == id) {
        listing_->reread(id, std::move(*s), now);
      }
    }
  }
  if (hold != nullptr) *hold = std::move(d->fd);
  return Ok();
}

bool Store::unchangedOnDisk(const std::string& id) const {
  if (listing_->fromOtherFile(id)) return true;
  const std::optional<FileIdentity> known = listing_->disk(id);
  struct stat st {};
  if (::stat(sessionPath(id).c_str(), &st) != 0) return errno == ENOENT ? !known : true;
  if (!S_ISREG(st.st_mode)) return true;
  return known == IdentityOf(st);
}

void Store::catchUp(const std::string& id) {
  {
    platform::ReaderLock lock(mu_);
    if (!listing_->inMemory(id) || unchangedOnDisk(id)) return;
  }
  platform::WriterLock lock(mu_);
  (void)follow(id, nullptr);
}

void Store::followDirectory() {
  struct stat dir {};
  if (::stat(baseDir_.c_str(), &dir) != 0) return;
  const DirSeen now = seenNow(dir);
  {
    platform::MutexLock seen(dirMu_);
    const bool same =
        dirSeen_.mtime == now.mtime && dirSeen_.ctime == now.ctime && dirSeen_.ino == now.ino;
    if (same && dirSeen_.settled) return;
    if (now.at - dirSeen_.at < kFollowEvery) return;
    dirSeen_.at = now.at;
  }
  {
    // Read under the lock: names read before a save of this store made a
    // file would take its session for one another process removed.
    platform::WriterLock lock(mu_);
    auto files = sessionFilesIn(baseDir_);
    if (!files) return;
    Listing::Followed f = listing_->follow(*files);
    for (const std::string& id : f.gone) dropGone(id);
    for (const std::string& id : f.changed) (void)follow(id, nullptr);
  }
  platform::MutexLock seen(dirMu_);
  dirSeen_ = now;
}

namespace {

// Every session's pick: under the lock held for reading when every session
// is in memory, else for writing while the listing decodes what is not.
// `listing` is the one `mu` guards.
std::vector<Listing::Pick> picksOf(platform::SharedMutex& mu, Listing* listing, bool withInfo)
    EXCLUDES(mu) {
  {
    platform::ReaderLock lock(mu);
    if (listing->complete()) return listing->picksInMemory(withInfo);
  }
  platform::WriterLock lock(mu);
  return listing->picks(withInfo);
}

}  // namespace

Result<SessionPtr> Store::Create(const std::string& agent, const std::string& model,
                                 const std::string& provider) {
  platform::WriterLock lock(mu_);
  Session s;
  s.ID = newSessionID();
  s.Title = "New Session";
  s.Agent = agent;
  s.Model = model;
  s.Provider = provider;
  s.CreatedAt = clock_.Now();
  s.UpdatedAt = clock_.Now();
  s.Summary.emplace();
  s.Status = StatusType::kIdle;
  SessionPtr p = listing_->insert(std::move(s));
  if (auto st = save(*p); !st) return Fail(st.error());
  return p;
}

Result<SessionPtr> Store::Get(const std::string& id) {
  {
    platform::ReaderLock lock(mu_);
    if (SessionPtr s = listing_->inMemory(id); s && unchangedOnDisk(id)) return s;
  }
  platform::WriterLock lock(mu_);
  (void)follow(id, nullptr);
  SessionPtr s = listing_->session(id);
  if (!s) return Fail(SessionNotFound(id));
  return s;
}

std::vector<SessionPtr> Store::List() {
  followDirectory();
  std::vector<SessionPtr> out;
  bool read = false;
  {
    platform::ReaderLock lock(mu_);
    if (listing_->complete()) {
      out = listing_->sessions();
      read = true;
    }
  }
  if (!read) {
    platform::WriterLock lock(mu_);
    listing_->loadAll();
    out = listing_->sessions();
  }
  // The snapshots are immutable, so sorting needs no lock.
  std::sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) {
    return a->UpdatedAt != b->UpdatedAt ? a->UpdatedAt > b->UpdatedAt : a->ID < b->ID;
  });
  return out;
}

std::vector<SessionInfo> Store::ListInfo() {
  followDirectory();
  std::vector<Listing::Pick> all = picksOf(mu_, listing_.get(), true);
  // Counts of large files, kept so that the next listing reads only heads.
  std::vector<LearntCount> learnt;
  std::shared_ptr<const IndexNotes> notes;
  {
    platform::WriterLock lock(mu_);
    learnt = listing_->takeLearnt();
    notes = listing_->found().notes;
  }
  if (!learnt.empty()) RecordCounts(notes, learnt);
  std::vector<SessionInfo> out;
  out.reserve(all.size());
  for (Listing::Pick& p : all) out.push_back(std::move(*p.info));
  return out;
}

nimbo::Status Store::ForEachSession(const std::function<nimbo::Status(const Session&)>& fn) {
  followDirectory();
  std::vector<Listing::Pick> items = picksOf(mu_, listing_.get(), false);
  // Decoded a batch at a time on several threads: the memory held is one
  // batch's, whatever the number of sessions.
  constexpr size_t kBatch = 64;
  for (size_t begin = 0; begin < items.size(); begin += kBatch) {
    const size_t end = std::min(items.size(), begin + kBatch);
    // What a decode found to name another identifier, for the listing.
    std::vector<std::optional<FileClaim>> moved(end - begin);
    platform::ParallelFor(end - begin, {.perThread = 8}, [&](size_t k, size_t) {
      Listing::Pick& it = items[begin + k];
      if (it.session) return;
      Decoded d = DecodeClaim(baseDir_, it.file, it.id);
      it.session = std::move(d.session);
      moved[k] = std::move(d.moved);
    });
    for (size_t i = begin; i < end; ++i) {
      SessionPtr s = std::move(items[i].session);
      // Gone or rewritten since (a delete, or a save of this store): the
      // store's own record then holds what there is to show.
      if (!s) {
        if (std::optional<FileClaim>& m = moved[i - begin]) {
          platform::WriterLock lock(mu_);
          listing_->noteMoved(std::move(*m));
        }
        auto now = Get(items[i].id);
        if (!now) continue;
        s = *now;
      }
      if (auto st = fn(*s); !st) return st;
    }
  }
  return Ok();
}

nimbo::Status Store::AddMessage(const std::string& id, Message msg) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  if (msg.ID.empty()) msg.ID = platform::ShortID();
  if (msg.CreatedAt.IsZero()) msg.CreatedAt = clock_.Now();
  int64_t tokensIn = msg.TokensIn, tokensOut = msg.TokensOut;
  double cost = msg.Cost;
  s->Messages.push_back(std::move(msg));
  s->UpdatedAt = clock_.Now();
  if (!s->Summary) s->Summary.emplace();
  s->Summary->TokensIn += tokensIn;
  s->Summary->TokensOut += tokensOut;
  s->Summary->TotalCost += cost;
  return save(*s);
}

nimbo::Status Store::UpdateStatus(const std::string& id, StatusType status) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Status = status;
  // "busy" names this process, so that a later store can tell a session
  // left busy by a process that died from one that is still running.
  if (status == StatusType::kBusy) {
    const platform::ProcessIdentity& self = platform::SelfIdentity();
    s->Holder = StatusHolder{.PID = self.pid, .Start = self.start, .Boot = self.boot};
  } else {
    s->Holder.reset();
  }
  return save(*s);
}

void SettleStatus(Session& s) {
  // A "busy" that names no process (a file of an older version, data
  // imported as given) is kept as it stands: nothing says who held it.
  if (s.Status != StatusType::kBusy || !s.Holder) return;
  if (platform::StillRunning(
          {.pid = s.Holder->PID, .start = s.Holder->Start, .boot = s.Holder->Boot})) {
    return;
  }
  s.Status = StatusType::kIdle;
  s.Holder.reset();
}

Result<Session> ReadSessionFile(std::string_view data) {
  Result<Session> s = ParseSession(data);
  if (s) SettleStatus(*s);
  return s;
}

nimbo::Status Store::UpdateMessage(const std::string& id, const std::string& messageID,
                                   const std::function<void(Message&)>& change) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return st;
  const Session* current = listing_->find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));
  auto it = std::find_if(current->Messages.begin(), current->Messages.end(),
                         [&](const Message& m) { return m.ID == messageID; });
  if (it == current->Messages.end()) return Fail(MessageNotFound(messageID));
  size_t index = static_cast<size_t>(it - current->Messages.begin());
  Session* s = listing_->mutableSession(id);
  change(s->Messages[index]);
  listing_->messageChanged(id, index);
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

void Store::IncrementToolCalls(const std::string& id) {
  platform::WriterLock lock(mu_);
  const Session* current = listing_->find(id);
  if (current == nullptr || !current->Summary) return;
  listing_->mutableSession(id)->Summary->ToolCalls++;
  listing_->countedUnsaved(id);
}

Result<SessionPtr> Store::Fork(const std::string& id, int count) {
  platform::WriterLock lock(mu_);
  if (auto st = follow(id, nullptr); !st) return Fail(st.error());
  const Session* src = listing_->find(id);
  if (src == nullptr) return Fail(SessionNotFound(id));
  size_t n = src->Messages.size();
  if (count >= 1 && static_cast<size_t>(count) <= n) n = static_cast<size_t>(count);

  Session s;
  s.ID = newSessionID();
  s.Title = src->Title + " (fork)";
  s.Agent = src->Agent;
  s.Model = src->Model;
  s.Provider = src->Provider;
  s.ParentID = src->ID;
  s.CreatedAt = clock_.Now();
  s.UpdatedAt = clock_.Now();
  s.Messages.assign(src->Messages.begin(), src->Messages.begin() + static_cast<ptrdiff_t>(n));
  for (Message& m : s.Messages) m.ID = platform::ShortID();
  s.Summary.emplace();
  s.Status = StatusType::kIdle;
  SessionPtr p = listing_->insert(std::move(s));
  if (auto st = save(*p); !st) return Fail(st.error());
  return p;
}

nimbo::Status Store::Delete(const std::string& id) {
  platform::WriterLock lock(mu_);
  if (listing_->find(id) == nullptr) return Fail(SessionNotFound(id));
  // Held while the file goes, so that no change of another process writes
  // it back: a change that waited finds it gone.
  Result<OnDisk> held = openSessionFile(sessionPath(id), true);
  if (!held) return Fail(held.error());
  listing_->forget(id);
  std::shared_ptr<LiveState> live;
  {
    platform::MutexLock liveLock(liveMu_);
    if (auto it = live_.find(id); it != live_.end()) {
      live = std::move(it->second);
      live_.erase(it);
    }
  }
  listing_->settleFile(id + ".json");
  return platform::Remove(sessionPath(id));
}

std::shared_ptr<LiveState> Store::Live(const std::string& id) {
  // Only for a session the listing holds.
  auto liveOf = [&]() REQUIRES_SHARED(mu_) {
    platform::MutexLock liveLock(liveMu_);
    std::shared_ptr<LiveState>& slot = live_[id];
    if (!slot) slot = std::make_shared<LiveState>();
    return slot;
  };
  {
    platform::ReaderLock lock(mu_);
    if (listing_->inMemory(id)) return liveOf();
  }
  platform::WriterLock lock(mu_);
  if (listing_->find(id) == nullptr) return nullptr;
  return liveOf();
}

size_t Store::LiveCount() const {
  platform::MutexLock liveLock(liveMu_);
  return live_.size();
}

std::vector<std::string> SkipReports::Fresh(const std::vector<std::string>& paths) {
  std::vector<std::string> fresh;
  if (paths.empty()) return fresh;
  platform::MutexLock lock(mu_);
  for (const std::string& p : paths) {
    if (seen_.insert(p).second) fresh.push_back(p);
  }
  return fresh;
}

size_t SkipReports::Size() const {
  platform::MutexLock lock(mu_);
  return seen_.size();
}

Result<bool> Store::exportFile(const std::string& id,
                               const std::function<nimbo::Status(std::string_view)>& out) {
  // A session not in memory is what its file holds: checked first (a file
  // that does not read is no session), then copied as it is, the white
  // space after it left out.
  platform::ReaderLock lock(mu_);
  std::optional<std::string> file;
  if (!listing_->inMemory(id)) file = listing_->soleFile(id);
  if (!file) return false;
  auto f = platform::RegularFile::Open(platform::path::Join({baseDir_, *file}), kMaxSessionFile);
  if (!f) return false;
  Result<Walked> w = WalkSessionFile(*f, {});
  if (!w || !w->checked || w->head.ID != id) return false;
  // A "busy" whose holder is gone reads as "idle": the file no longer says
  // what the session is.
  Session settled = w->head;
  SettleStatus(settled);
  if (settled.Status != w->head.Status) return false;
  nimbo::Status wrote = Ok();
  int64_t read = 0;
  auto st = f->ReadChunks([&](std::string_view chunk) {
    const int64_t at = read;
    read += static_cast<int64_t>(chunk.size());
    if (at >= w->length) return true;
    const auto size = static_cast<int64_t>(chunk.size());
    wrote = out(chunk.substr(0, static_cast<size_t>(std::min(size, w->length - at))));
    return wrote.has_value();
  });
  if (!st) return Fail(st.error());
  if (!wrote) return Fail(wrote.error());
  // Writers replace the file whole, so the one open here stays as it was
  // checked; one that changed between the check and the copy was edited in
  // place behind the store's back.
  if (read != f->Info().st_size) {
    return Fail(fmt::format("failed to export session {}: its file changed", id));
  }
  return true;
}

Result<std::string> Store::Export(const std::string& id) {
  catchUp(id);
  std::string data;
  Result<bool> copied = exportFile(id, [&](std::string_view piece) -> nimbo::Status {
    data.append(piece);
    return Ok();
  });
  if (!copied) return Fail(copied.error());
  if (*copied) return data;
  HeldSession r(mu_, listing_.get(), id);
  if (r.session() == nullptr) return Fail(SessionNotFound(id));
  return MarshalSession(*r.session());
}

nimbo::Status Store::ExportTo(const std::string& id,
                              const std::function<nimbo::Status(std::string_view)>& out) {
  catchUp(id);
  Result<bool> copied = exportFile(id, out);
  if (!copied) return Fail(copied.error());
  if (*copied) return Ok();
  Result<std::string> data = Export(id);
  if (!data) return Fail(data.error());
  return out(*data);
}

Result<SessionInfo> Store::ImportFile(const std::string& path) {
  auto f = platform::RegularFile::Open(path, kMaxSessionFile);
  if (f && f->Info().st_size >= kWalkFrom) {
    platform::WriterLock lock(mu_);
    const std::string id = newSessionID();
    const platform::Time now = clock_.Now();
    // The new file: the head written afresh (the new identifier and time),
    // the messages and the rest copied as checked. Anything the walk cannot
    // vouch for leaves no file, and the import is made from the bytes.
    bool walked = false;
    SessionInfo info;
    listing_->settleFile(id + ".json");
    auto st = platform::WriteFileAtomicStreamed(
        sessionPath(id),
        [&](const platform::FileAppender& append) -> nimbo::Status {
          std::string head;
          FileWalk walk{.head = [&](const Session& h) -> nimbo::Status {
                          Session mine = h;
                          mine.ID = id;
                          mine.UpdatedAt = now;
                          mine.NullMessages = false;
                          auto enc = MarshalSession(mine);
                          if (!enc) return Fail(enc.error());
                          // Up to the list's opening bracket.
                          const size_t at = enc->find(form::kListKey);
                          if (at == std::string::npos) return Fail("no message list");
                          head = enc->substr(0, at + form::kListKey.size());
                          return Ok();
                        },
                        .bytes = [&](FileRegion region, std::string_view bytes) -> nimbo::Status {
                          if (int err = append(region == FileRegion::kHead ? head : bytes);
                              err != 0) {
                            return Fail(platform::PathError("write", sessionPath(id), err));
                          }
                          return Ok();
                        }};
          Result<Walked> w = WalkSessionFile(*f, walk);
          if (!w) return Fail(w.error());
          if (!w->checked) return Fail("not in our form");
          walked = true;
          info = {.ID = id,
                  .Title = w->head.Title,
                  .Agent = w->head.Agent,
                  .MessageCount = w->messages,
                  .UpdatedAt = now};
          return Ok();
        },
        0600, platform::DirSync::kAlways, SyncerOf(options_));
    if (st && walked) {
      listing_->adopt(id);
      return info;
    }
  }
  // Read whole, as it always was: every error of the read and the decoding
  // is the one Import gives.
  Result<std::string> data = platform::ReadFile(path);
  if (!data) return Fail(data.error());
  Result<SessionPtr> s = Import(*data);
  if (!s) return Fail(s.error());
  const Session& made = **s;
  return SessionInfo{.ID = made.ID,
                     .Title = made.Title,
                     .Agent = made.Agent,
                     .MessageCount = made.Messages.size(),
                     .UpdatedAt = made.UpdatedAt};
}

Result<SessionPtr> Store::Import(std::string_view data) {
  auto s = ParseSession(data);
  if (!s) return FailWrap(kInvalidSessionData, s.error());
  platform::WriterLock lock(mu_);
  s->ID = newSessionID();
  s->UpdatedAt = clock_.Now();
  SessionPtr p = listing_->insert(std::move(*s));
  if (auto st = save(*p); !st) return Fail(st.error());
  return p;
}

Result<size_t> Store::Compact(const std::string& id) {
  platform::WriterLock lock(mu_);
  platform::Fd hold;
  if (auto st = follow(id, &hold); !st) return Fail(st.error());
  Session* s = listing_->mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  auto compacted = [&] {
    size_t n = 0;
    for (const Message& m : s->Messages) {
      for (const Part& p : m.Parts) n += p.IsCompacted ? 1 : 0;
    }
    return n;
  };
  const size_t before = compacted();
  s->Messages = PruneToolOutputs(std::move(s->Messages), true);
  listing_->messagesChanged(id, 0);
  s->UpdatedAt = clock_.Now();
  if (auto st = save(*s); !st) return Fail(st.error());
  return compacted() - before;
}

}  // namespace nimbo::session
