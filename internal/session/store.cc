// The session store: the operations that read and change sessions, over
// the listing (listing.h) that knows which sessions there are.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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

std::string DefaultIndexFile(const std::string& dir) {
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
  return platform::path::Join({cache, "nimbo", "session-index", fmt::format("{:016x}", h)});
}

Result<std::unique_ptr<Store>> NewStore(const std::string& dir) {
  if (dir.empty()) return NewStore(dir, {});
  if (auto st = platform::MkdirPrivate(dir); !st) {
    return FailWrap("failed to create session directory", st.error());
  }
  return NewStore(dir, {.indexFile = DefaultIndexFile(dir)});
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
      turns_(std::make_unique<TurnTable>(*statusMgr_, [this](const std::string& id, bool busy) {
        // A status text that cannot be written stays as the file had it
        // until the session's next write; the run status is in memory.
        (void)UpdateStatus(id, busy ? StatusType::kBusy : StatusType::kIdle);
      })) {}

Store::~Store() = default;

nimbo::Status Store::open() {
  platform::Fd dfd(::open(baseDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("open", baseDir_, errno));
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
  return platform::WriteFileAtomic(sessionPath(s.ID), pieces, 0600, platform::DirSync::kAlways,
                                   SyncerOf(options_));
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
    if (SessionPtr s = listing_->inMemory(id)) return s;
  }
  platform::WriterLock lock(mu_);
  SessionPtr s = listing_->session(id);
  if (!s) return Fail(SessionNotFound(id));
  return s;
}

std::vector<SessionPtr> Store::List() {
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
}

Result<SessionPtr> Store::Fork(const std::string& id, int count) {
  platform::WriterLock lock(mu_);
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
  // Only this store writes its files: a file that changed between the
  // check and the copy was changed behind its back.
  if (read != f->Info().st_size) {
    return Fail(fmt::format("failed to export session {}: its file changed", id));
  }
  return true;
}

Result<std::string> Store::Export(const std::string& id) {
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
