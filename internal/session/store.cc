// The session store: the table of sessions, its lazy loading from the
// directory (index.h lists it), and the operations that change sessions.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/session/codec.h"
#include "internal/session/compaction.h"
#include "internal/session/index.h"
#include "internal/session/session.h"

namespace nimbo::session {

using platform::Time;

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
  if (auto st = store->open(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string baseDir, StoreOptions options)
    : baseDir_(std::move(baseDir)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : platform::SystemClock()),
      found_(std::make_unique<DirListing>()),
      statusMgr_(NewStatusManager(clock_)),
      turns_(std::make_unique<TurnTable>([this](const std::string& id, bool busy) {
        // A status text that cannot be written stays as the file had it
        // until the session's next write; the run status is in memory.
        (void)UpdateStatus(id, std::string(busy ? kStatusBusy : kStatusIdle));
        if (busy) {
          statusMgr_->SetBusy(id);
        } else {
          statusMgr_->SetIdle(id);
        }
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
  found_->own = l.own;
  found_->claims.reserve(l.claims.size());
  for (const FileClaim& c : l.claims) found_->claims.push_back({.file = c.file, .id = c.id});
  take(std::move(l));
  return Ok();
}

void Store::take(DirListing&& l) const {
  std::vector<FileClaim>& claims = l.claims;
  plain_.clear();
  foreign_.clear();
  // What this store made or changed stays as it is.
  std::erase_if(entries_, [](const auto& kv) { return !kv.second.ours; });
  std::vector<uint32_t> kept;
  for (const auto& kv : entries_) kept.push_back(*IdValue(kv.first));
  for (const std::string& id : deleted_) kept.push_back(*IdValue(id));
  std::sort(kept.begin(), kept.end());
  auto held = [&](uint32_t v) { return std::binary_search(kept.begin(), kept.end(), v); };
  if (!corrected_.empty()) {
    // A file's own name's claim that decoding found to name another.
    std::erase_if(l.own, [&](uint32_t v) {
      auto it = corrected_.find(IdText(v) + ".json");
      if (it == corrected_.end()) return false;
      claims.push_back({.file = it->first, .id = it->second});
      return true;
    });
    for (FileClaim& c : claims) {
      if (auto it = corrected_.find(c.file); it != corrected_.end()) c.id = it->second;
    }
  }
  if (claims.empty() && kept.empty()) {
    plain_ = std::move(l.own);  // the usual case: every file its own name's
    return;
  }
  // A file that claims its own name joins the other claims when another
  // file claims the same identifier, so that the claims of one identifier
  // stay in name order.
  std::vector<uint8_t> joined(l.own.size(), 0);
  if (!claims.empty()) {
    std::vector<uint32_t> oddIds;
    for (const FileClaim& c : claims) oddIds.push_back(*IdValue(c.id));
    std::sort(oddIds.begin(), oddIds.end());
    for (size_t i = 0; i < l.own.size(); ++i) {
      if (std::binary_search(oddIds.begin(), oddIds.end(), l.own[i])) {
        joined[i] = 1;
        claims.push_back({.file = IdText(l.own[i]) + ".json", .id = IdText(l.own[i])});
      }
    }
    std::sort(claims.begin(), claims.end(),
              [](const FileClaim& a, const FileClaim& b) { return a.file < b.file; });
    for (FileClaim& c : claims) {
      if (c.file != c.id + ".json" && c.file.size() == 13 &&
          ValidID(std::string_view(c.file).substr(0, 8))) {
        foreign_[c.file] = c.id;
      }
      if (held(*IdValue(c.id))) continue;
      entries_[c.id].claims.push_back({.file = std::move(c.file), .decoded = std::move(c.decoded)});
    }
  }
  plain_.reserve(l.own.size());
  for (size_t i = 0; i < l.own.size(); ++i) {
    if (!joined[i] && !held(l.own[i])) plain_.push_back(l.own[i]);
  }
}

std::shared_ptr<Session> Store::decodeClaim(const std::string& file,
                                            const std::string& id) const {
  auto f = platform::RegularFile::Open(platform::path::Join({baseDir_, file}), kMaxSessionFile);
  if (!f) return nullptr;
  auto data = f->ReadAll();
  if (!data) return nullptr;
  auto s = ParseSession(*data);
  if (!s) return nullptr;
  auto session = std::make_shared<Session>(std::move(*s));
  if (session->ID == id) return session;
  // Rewritten since the open to name another.
  if (ValidID(session->ID)) {
    std::lock_guard g(mismatchMu_);
    mismatches_.push_back({.file = file, .id = session->ID, .decoded = session});
  }
  return nullptr;
}

bool Store::correct() const {
  std::vector<FileClaim> found;
  {
    std::lock_guard g(mismatchMu_);
    found.swap(mismatches_);
  }
  bool moved = false;
  for (const FileClaim& m : found) {
    auto [it, fresh] = corrected_.emplace(m.file, m.id);
    moved |= fresh || it->second != m.id;
    it->second = m.id;
  }
  if (!moved) return false;
  DirListing l;
  l.own = found_->own;
  l.claims = found_->claims;
  for (FileClaim& c : l.claims) {
    for (const FileClaim& m : found) {
      if (m.file == c.file) c.decoded = m.decoded;
    }
  }
  take(std::move(l));
  return true;
}

Store::Entry* Store::entry(const std::string& id) const {
  if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
  auto v = IdValue(id);
  if (!v) return nullptr;
  auto at = std::lower_bound(plain_.begin(), plain_.end(), *v);
  if (at == plain_.end() || *at != *v) return nullptr;
  plain_.erase(at);
  Entry& e = entries_[id];
  e.claims.push_back({.file = id + ".json", .decoded = nullptr});
  return &e;
}

void Store::load(const std::string& id, Entry& e) const {
  if (e.loaded) return;
  // A later file (in name order) with the same inner identifier replaces an
  // earlier one, so the last claim that decodes wins.
  size_t i = e.claims.size();
  while (i > 0 && !e.session) {
    Claim& c = e.claims[--i];
    e.session = c.decoded ? std::move(c.decoded) : decodeClaim(c.file, id);
  }
  // The claims that lost are read too, only to learn whether they name
  // another identifier by now (rewritten since the open): any pass that
  // reads an identifier's winner then knows every file that claimed it.
  while (i > 0) {
    const Claim& c = e.claims[--i];
    if (!c.decoded) (void)decodeClaim(c.file, id);
  }
  e.claims.clear();
  e.claims.shrink_to_fit();
  e.loaded = true;
}

Store::Entry* Store::loaded(const std::string& id) const {
  Entry* e = entry(id);
  if (e != nullptr) {
    load(id, *e);
    if (correct()) return loaded(id);
    if (e->session) return e;
  }
  // Not among what the open found: the file named after the identifier may
  // have come since (another process's session), or have been rewritten to
  // name it.
  if (!ValidID(id) || deleted_.contains(id)) return e;
  auto f = platform::RegularFile::Open(sessionPath(id), kMaxSessionFile);
  if (!f) return e;
  auto data = f->ReadAll();
  if (!data) return e;
  auto s = ParseSession(*data);
  if (!s || s->ID != id) return e;
  Entry& now = entries_[id];
  now = Entry{};
  now.loaded = true;
  now.session = std::make_shared<Session>(std::move(*s));
  return &now;
}

void Store::loadAll() const {
  entries_.reserve(entries_.size() + plain_.size());
  for (uint32_t v : plain_) {
    std::string id = IdText(v);
    entries_[id].claims.push_back({.file = id + ".json", .decoded = nullptr});
  }
  plain_.clear();
  plain_.shrink_to_fit();
  std::vector<std::pair<const std::string*, Entry*>> todo;
  for (auto& [id, e] : entries_) {
    if (!e.loaded) todo.emplace_back(&id, &e);
  }
  platform::ParallelFor(todo.size(), {}, [&](size_t i, size_t) {
    load(*todo[i].first, *todo[i].second);
  });
  if (correct()) loadAll();
}

namespace {

SessionInfo infoOf(const Session& s) {
  return {.ID = s.ID,
          .Title = s.Title,
          .Agent = s.Agent,
          .MessageCount = s.Messages.size(),
          .UpdatedAt = s.UpdatedAt};
}

}  // namespace

std::vector<Store::Pick> Store::pickAll(bool withInfo) const {
  std::vector<Pick> picks;
  // The claims of what is not in memory: an entry's, or a plain file.
  std::vector<const Entry*> lazy;
  picks.reserve(entries_.size() + plain_.size());
  for (const auto& [id, e] : entries_) {
    if (!e.loaded || !e.session) continue;
    Pick& p = picks.emplace_back();
    p.id = id;
    p.updated = e.session->UpdatedAt;
    p.session = e.session;
    if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*e.session));
  }
  const size_t lazyFrom = picks.size();
  for (const auto& [id, e] : entries_) {
    if (e.loaded) continue;
    picks.emplace_back().id = id;
    lazy.push_back(&e);
  }
  const size_t firstPlain = picks.size();
  for (uint32_t v : plain_) picks.emplace_back().id = IdText(v);

  // A winner that does not decode now (gone since the open) is left out.
  std::vector<uint8_t> found(picks.size(), 1);
  platform::ParallelFor(picks.size() - lazyFrom, {}, [&](size_t k, size_t) {
    Pick& p = picks[lazyFrom + k];
    auto take = [&](const std::string& file, const std::shared_ptr<Session>& decoded) {
      std::shared_ptr<Session> s = decoded ? decoded : decodeClaim(file, p.id);
      if (!s) return false;
      p.updated = s->UpdatedAt;
      if (decoded) {
        p.session = decoded;
      } else {
        p.file = file;
      }
      if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*s));
      return true;
    };
    bool ok = false;
    if (lazyFrom + k < firstPlain) {
      const Entry& e = *lazy[k];
      size_t i = e.claims.size();
      while (i > 0 && !ok) {
        --i;
        ok = take(e.claims[i].file, e.claims[i].decoded);
      }
      // As load does with every claim.
      while (i > 0) {
        const Claim& c = e.claims[--i];
        if (!c.decoded) (void)decodeClaim(c.file, p.id);
      }
    } else {
      ok = take(p.id + ".json", nullptr);
    }
    found[lazyFrom + k] = ok;
  });
  if (correct()) return pickAll(withInfo);
  size_t kept = 0;
  for (size_t i = 0; i < picks.size(); ++i) {
    if (!found[i]) continue;
    if (kept != i) picks[kept] = std::move(picks[i]);
    ++kept;
  }
  picks.resize(kept);
  std::sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.id < b.id;
  });
  return picks;
}

void Store::settleFile(const std::string& name) {
  auto it = foreign_.find(name);
  if (it == foreign_.end()) return;
  if (auto e = entries_.find(it->second); e != entries_.end()) {
    std::lock_guard g(loadMu_);
    load(e->first, e->second);
  }
  foreign_.erase(it);
}

std::string Store::sessionPath(const std::string& id) const {
  return platform::path::Join({baseDir_, id + ".json"});
}

nimbo::Status Store::save(const Session& s) {
  Entry& e = entries_[s.ID];
  // Written from the messages' encodings as they are: a long conversation
  // is not copied once more to be joined.
  std::string glue;
  std::vector<std::string_view> pieces;
  if (auto st = EncodeSessionPieces(s, e.encoded, glue, pieces); !st) return st;
  settleFile(s.ID + ".json");
  // Synced, and its directory too: a write reports success only once the
  // new file survives a crash. The owner's alone: sessions hold tool output
  // in clear (a read of .env, a shell's `env`).
  return platform::WriteFileAtomic(sessionPath(s.ID), pieces, 0600);
}

void Store::messagesChanged(const std::string& id, size_t from) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.encoded.size() > from) it->second.encoded.resize(from);
}

void Store::messageChanged(const std::string& id, size_t only) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.encoded.size() > only) it->second.encoded[only].clear();
}

const Session* Store::find(const std::string& id) const {
  std::lock_guard g(loadMu_);
  Entry* e = loaded(id);
  return e == nullptr ? nullptr : e->session.get();
}

Session* Store::mutableSession(const std::string& id) {
  if (find(id) == nullptr) return nullptr;
  Entry& e = entries_.find(id)->second;
  e.ours = true;
  std::shared_ptr<Session>& p = e.session;
  // Snapshots are only handed out under the lock we hold, so a count of one
  // cannot grow meanwhile; the fence orders the last holder's reads (which
  // its release of the count published) before our writes.
  if (p.use_count() > 1) {
    p = std::make_shared<Session>(*p);
  } else {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences. A copy of the pointer is a
    // read-modify-write of the same count, which it follows: the same
    // order, by a way it can see, at the cost of two atomic operations.
    std::shared_ptr<Session>(p).reset();
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
  }
  return p.get();
}

std::string Store::newSessionID() const {
  for (;;) {
    std::string id = platform::ShortID();
    if (entries_.contains(id) || deleted_.contains(id)) continue;
    if (std::binary_search(plain_.begin(), plain_.end(), *IdValue(id))) continue;
    // Written since the open, by another process.
    if (platform::Exists(sessionPath(id))) continue;
    return id;
  }
}

SessionPtr Store::insert(Session s) {
  auto p = std::make_shared<Session>(std::move(s));
  Entry& e = entries_[p->ID];
  e = Entry{};
  e.loaded = true;
  e.ours = true;
  e.session = p;
  return p;
}

Result<SessionPtr> Store::Create(const std::string& agent, const std::string& model,
                                 const std::string& provider) {
  std::unique_lock lock(mu_);
  Session s;
  s.ID = newSessionID();
  s.Title = "New Session";
  s.Agent = agent;
  s.Model = model;
  s.Provider = provider;
  s.CreatedAt = clock_.Now();
  s.UpdatedAt = clock_.Now();
  s.Summary.emplace();
  s.Status = "idle";
  SessionPtr p = insert(std::move(s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

Result<SessionPtr> Store::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  std::lock_guard g(loadMu_);
  Entry* e = loaded(id);
  if (e == nullptr || !e->session) return Fail(SessionNotFound(id));
  return SessionPtr(e->session);
}

std::vector<SessionPtr> Store::List() const {
  std::vector<SessionPtr> out;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    loadAll();
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) {
      if (e.session) out.emplace_back(e.session);
    }
  }
  // The snapshots are immutable, so sorting needs no lock.
  std::sort(out.begin(), out.end(), [](const SessionPtr& a, const SessionPtr& b) {
    return a->UpdatedAt != b->UpdatedAt ? a->UpdatedAt > b->UpdatedAt : a->ID < b->ID;
  });
  return out;
}

std::vector<SessionInfo> Store::ListInfo() const {
  std::vector<Pick> picks;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    picks = pickAll(true);
  }
  std::vector<SessionInfo> out;
  out.reserve(picks.size());
  for (Pick& p : picks) out.push_back(std::move(*p.info));
  return out;
}

nimbo::Status Store::ForEachSession(
    const std::function<nimbo::Status(const Session&)>& fn) const {
  std::vector<Pick> items;
  {
    std::shared_lock lock(mu_);
    std::lock_guard g(loadMu_);
    items = pickAll(false);
  }
  // Decoded a batch at a time on several threads: the memory held is one
  // batch's, whatever the number of sessions.
  constexpr size_t kBatch = 64;
  for (size_t begin = 0; begin < items.size(); begin += kBatch) {
    const size_t end = std::min(items.size(), begin + kBatch);
    platform::ParallelFor(end - begin, {.perThread = 8}, [&](size_t k, size_t) {
      Pick& it = items[begin + k];
      if (!it.session) it.session = decodeClaim(it.file, it.id);
    });
    for (size_t i = begin; i < end; ++i) {
      SessionPtr s = std::move(items[i].session);
      // Gone or rewritten since (a delete, or a save of this store): the
      // store's own record then holds what there is to show.
      if (!s) {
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
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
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

nimbo::Status Store::UpdateStatus(const std::string& id, const std::string& status) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Status = status;
  return save(*s);
}

nimbo::Status Store::UpdateMessage(const std::string& id, const std::string& messageID,
                                   const std::function<void(Message&)>& change) {
  std::unique_lock lock(mu_);
  const Session* current = find(id);
  if (current == nullptr) return Fail(SessionNotFound(id));
  auto it = std::find_if(current->Messages.begin(), current->Messages.end(),
                         [&](const Message& m) { return m.ID == messageID; });
  if (it == current->Messages.end()) return Fail(MessageNotFound(messageID));
  size_t index = static_cast<size_t>(it - current->Messages.begin());
  Session* s = mutableSession(id);
  change(s->Messages[index]);
  messageChanged(id, index);
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

void Store::IncrementToolCalls(const std::string& id) {
  std::unique_lock lock(mu_);
  const Session* current = find(id);
  if (current == nullptr || !current->Summary) return;
  mutableSession(id)->Summary->ToolCalls++;
}

Result<SessionPtr> Store::Fork(const std::string& id, int count) {
  std::unique_lock lock(mu_);
  const Session* src = find(id);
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
  s.Status = "idle";
  SessionPtr p = insert(std::move(s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

nimbo::Status Store::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  if (find(id) == nullptr) return Fail(SessionNotFound(id));
  entries_.erase(id);
  deleted_.insert(id);
  settleFile(id + ".json");
  return platform::Remove(sessionPath(id));
}

Result<std::string> Store::Export(const std::string& id) const {
  std::shared_lock lock(mu_);
  const Session* s = find(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  return MarshalSession(*s);
}

Result<SessionPtr> Store::Import(std::string_view data) {
  auto s = ParseSession(data);
  if (!s) return FailWrap(kInvalidSessionData, s.error());
  std::unique_lock lock(mu_);
  s->ID = newSessionID();
  s->UpdatedAt = clock_.Now();
  SessionPtr p = insert(std::move(*s));
  if (auto st = save(*p); !st) return std::unexpected(st.error());
  return p;
}

nimbo::Status Store::Compact(const std::string& id, int /*keep*/) {
  std::unique_lock lock(mu_);
  Session* s = mutableSession(id);
  if (s == nullptr) return Fail(SessionNotFound(id));
  s->Messages = PruneToolOutputs(std::move(s->Messages), true);
  messagesChanged(id, 0);
  s->UpdatedAt = clock_.Now();
  return save(*s);
}

}  // namespace nimbo::session
