// The store's listing: the claims an open found, their lazy decoding and
// correction, and the copy-on-write of the sessions it holds.
#include "internal/session/listing.h"

#include <algorithm>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/parallel.h"
#include "internal/platform/path.h"
#include "internal/session/fileform.h"
#include "internal/session/filestream.h"

namespace nimbo::session {

namespace {

// Builds a SessionInfo from a full session; MessageCount is the number of messages the session
// holds in memory.
SessionInfo infoOf(const Session& s) {
  return {.ID = s.ID,
          .Title = s.Title,
          .Agent = s.Agent,
          .MessageCount = s.Messages.size(),
          .UpdatedAt = s.UpdatedAt};
}

// Orders newest first, and breaks ties on id in ascending order so the order is fixed. For
// example, picks "b" and "a" that were both updated at time 5 come out as "a", "b".
void sortPicks(std::vector<Listing::Pick>& picks) {
  std::sort(picks.begin(), picks.end(), [](const Listing::Pick& a, const Listing::Pick& b) {
    return a.updated != b.updated ? a.updated > b.updated : a.id < b.id;
  });
}

}  // namespace

// Any file that fails to open (reads are capped at kMaxSessionFile) or fails to decode gives an
// empty Decoded: no session and no moved claim. The caller treats it as a claim that does not
// decode.
Decoded DecodeClaim(const std::string& dir, const std::string& file, const std::string& id) {
  auto f = platform::RegularFile::Open(platform::path::Join({dir, file}), kMaxSessionFile);
  if (!f) return {};
  auto s = LoadSessionFile(*f);
  if (!s) return {};
  auto session = std::make_shared<Session>(std::move(*s));
  const FileIdentity identity = IdentityOf(f->Info());
  if (session->ID == id) return {.session = std::move(session), .identity = identity};
  // A file whose inner identifier is not valid counts as not decoding, rather than as a claim
  // moved elsewhere.
  if (!ValidID(session->ID)) return {};
  // The identifier is copied out before the session pointer is moved into the claim. The moved
  // claim carries the decoded session so that a correction need not read the file again.
  std::string named = session->ID;
  return {.moved = FileClaim{.file = file,
                             .id = std::move(named),
                             .decoded = std::move(session),
                             .identity = identity}};
}

Listing::Listing(std::string dir) : dir_(std::move(dir)) {}

SessionPtr Listing::inMemory(const std::string& id) const {
  // While pending_ holds moved claims, a correction may change which file wins for any identifier,
  // so nothing counts as in memory.
  if (!pending_.empty()) return nullptr;
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.loaded) return nullptr;
  return it->second.session;
}

bool Listing::complete() const { return complete_ && pending_.empty(); }

// Entries that are not loaded, and loaded entries whose claims did not decode, both have a null
// session and are skipped.
std::vector<SessionPtr> Listing::sessions() const {
  std::vector<SessionPtr> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) {
    if (e.session) out.emplace_back(e.session);
  }
  return out;
}

bool Listing::uses(const std::string& id) const {
  if (entries_.contains(id) || deleted_.contains(id)) return true;
  auto v = IdValue(id);
  // IdValue gives nothing for text that is not in identifier form; such an id is then not in use
  // unless it is in entries_ or deleted_.
  return v && std::binary_search(plain_.begin(), plain_.end(), *v);
}

std::optional<std::string> Listing::soleFile(const std::string& id) const {
  if (!pending_.empty()) return std::nullopt;
  if (auto it = entries_.find(id); it != entries_.end()) {
    const Entry& e = it->second;
    // The answer is only "the one file" when the entry is unloaded and holds exactly one claim.
    // That claim must also not have been decoded at open, since a decoded claim is a session in
    // hand rather than a file to read.
    if (e.loaded || e.claims.size() != 1 || e.claims[0].decoded) return std::nullopt;
    return e.claims[0].file;
  }
  auto v = IdValue(id);
  if (!v || !std::binary_search(plain_.begin(), plain_.end(), *v)) return std::nullopt;
  return id + ".json";
}

void Listing::adopt(const std::string& id) {
  // Dereferences IdValue without a check, so the caller must pass an identifier in its numeric
  // form. The sorted insert keeps plain_ ready for binary search.
  const uint32_t v = *IdValue(id);
  plain_.insert(std::lower_bound(plain_.begin(), plain_.end(), v), v);
  // Also among what the open found, should a correction take that afresh.
  found_.own.insert(std::lower_bound(found_.own.begin(), found_.own.end(), v), v);
  complete_ = false;
}

void Listing::open(DirListing&& found) {
  // found_ keeps a copy of the claims without their decoded sessions, so that correct() can
  // rebuild the listing later. The copy is made before take() consumes `found` and the sessions it
  // decoded.
  found_.own = found.own;
  found_.counts = std::move(found.counts);
  found_.notes = std::move(found.notes);
  found_.claims.reserve(found.claims.size());
  for (const FileClaim& c : found.claims) found_.claims.push_back({.file = c.file, .id = c.id});
  take(std::move(found));
}

void Listing::take(DirListing&& l) {
  // Rebuilds every entry that is not the store's own from `l`. Entries marked ours, and deleted
  // identifiers, make up `kept`; their claims are dropped so the store's record wins over the
  // files.
  complete_ = false;
  std::vector<FileClaim>& claims = l.claims;
  plain_.clear();
  foreign_.clear();
  // What this store made or changed stays as it is.
  std::erase_if(entries_, [](const auto& kv) { return !kv.second.ours; });
  std::vector<uint32_t> kept;
  kept.reserve(entries_.size());
  for (const auto& kv : entries_) kept.push_back(*IdValue(kv.first));
  for (const std::string& id : deleted_) kept.push_back(*IdValue(id));
  std::sort(kept.begin(), kept.end());
  auto held = [&](uint32_t v) { return std::binary_search(kept.begin(), kept.end(), v); };
  // Applies earlier corrections. An own-name file found to name another identifier leaves l.own
  // and becomes an ordinary claim. Every other claim takes the identifier its file was last found
  // to name.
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
  // For example, l.own = {A, B} and a claim "c.json" names B. Then B's own file joins as a claim,
  // entry B gets both claims in name order, and plain_ becomes {A}.
  if (!claims.empty()) {
    std::vector<uint32_t> oddIds;
    oddIds.reserve(claims.size());
    for (const FileClaim& c : claims) oddIds.push_back(*IdValue(c.id));
    std::sort(oddIds.begin(), oddIds.end());
    for (size_t i = 0; i < l.own.size(); ++i) {
      if (std::binary_search(oddIds.begin(), oddIds.end(), l.own[i])) {
        joined[i] = 1;
        claims.push_back({.file = IdText(l.own[i]) + ".json", .id = IdText(l.own[i])});
      }
    }
    // resolve() lets the last decoding claim win, so sorting by file name here decides the winner.
    std::sort(claims.begin(), claims.end(),
              [](const FileClaim& a, const FileClaim& b) { return a.file < b.file; });
    for (FileClaim& c : claims) {
      // 13 characters are an eight-character identifier plus ".json". Such a file bears one
      // identifier's name but claims another, so settleFile() must load that other session before
      // the file is overwritten.
      if (c.file != c.id + ".json" && c.file.size() == 13 &&
          ValidID(std::string_view(c.file).substr(0, 8))) {
        foreign_[c.file] = c.id;
      }
      if (held(*IdValue(c.id))) continue;
      entries_[c.id].claims.push_back(
          {.file = std::move(c.file), .decoded = std::move(c.decoded), .identity = c.identity});
    }
  }
  plain_.reserve(l.own.size());
  // Keeps the order of l.own, and the binary searches over plain_ rely on that order being
  // ascending.
  for (size_t i = 0; i < l.own.size(); ++i) {
    if (!joined[i] && !held(l.own[i])) plain_.push_back(l.own[i]);
  }
}

// Scans from the last claim backward, and the first claim that decodes wins. disk is set only when
// the winner is "<id>.json" itself. For example, with claims [a.json, <id>.json, z.json], if
// z.json fails then <id>.json wins with its identity. a.json is still decoded, only to learn
// whether it moved.
Listing::Winner Listing::resolve(const std::string& id, const std::vector<Claim>& claims,
                                 std::vector<FileClaim>& moved) const {
  const std::string own = id + ".json";
  auto decode = [&](const std::string& file) {
    Decoded d = DecodeClaim(dir_, file, id);
    if (d.moved) moved.push_back(std::move(*d.moved));
    Winner w{.session = std::move(d.session)};
    if (w.session && file == own) w.disk = d.identity;
    return w;
  };
  // A later file (in name order) with the same inner identifier replaces an
  // earlier one, so the last claim that decodes wins.
  Winner winner;
  size_t i = claims.size();
  while (i > 0 && !winner.session) {
    const Claim& c = claims[--i];
    if (c.decoded) {
      winner = {.session = c.decoded};
      if (c.file == own) winner.disk = c.identity;
    } else {
      winner = decode(c.file);
    }
  }
  while (i > 0) {
    const Claim& c = claims[--i];
    if (!c.decoded) (void)decode(c.file);
  }
  return winner;
}

// An entry holding a session without a disk identity came from a file of another name. Its claims
// are released because a loaded entry no longer needs them.
void Listing::publish(Entry& e, Winner winner) {
  e.session = std::move(winner.session);
  e.disk = winner.disk;
  e.fromOther = e.session && !winner.disk;
  e.claims.clear();
  e.claims.shrink_to_fit();
  e.loaded = true;
}

bool Listing::correct() {
  // pending_ is emptied before anything else, so a repeated call sees no work. Moved claims that
  // only repeat known corrections change nothing and cause no rebuild.
  if (pending_.empty()) return false;
  std::vector<FileClaim> found;
  found.swap(pending_);
  bool moved = false;
  for (const FileClaim& m : found) {
    auto [it, fresh] = corrected_.emplace(m.file, m.id);
    moved |= fresh || it->second != m.id;
    it->second = m.id;
  }
  if (!moved) return false;
  DirListing l;
  l.own = found_.own;
  l.claims = found_.claims;
  // Reattaches the sessions that decoding already produced for the moved files, so take() and
  // resolve() do not read those files again.
  for (FileClaim& c : l.claims) {
    for (const FileClaim& m : found) {
      if (m.file == c.file) {
        c.decoded = m.decoded;
        c.identity = m.identity;
      }
    }
  }
  // take() erases every entry not marked ours, so pointers to such entries held by a caller are
  // stale after a true return.
  take(std::move(l));
  return true;
}

std::vector<LearntCount> Listing::takeLearnt() {
  std::vector<LearntCount> out;
  out.swap(learnt_);
  return out;
}

void Listing::noteMoved(FileClaim moved) { pending_.push_back(std::move(moved)); }

// A plain identifier is taken out of plain_ on first touch and becomes an unloaded entry. Its one
// claim is "<id>.json", which has not been decoded.
Listing::Entry* Listing::entry(const std::string& id) {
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

void Listing::load(const std::string& id, Entry& e) {
  if (e.loaded) return;
  // Claims that resolve() finds moved go to pending_, which makes the next correct() rebuild.
  publish(e, resolve(id, e.claims, pending_));
}

Listing::Entry* Listing::loaded(const std::string& id) {
  Entry* e = entry(id);
  if (e != nullptr) {
    load(id, *e);
    // After a correction the entry `e` may have been erased, so the lookup starts again from the
    // identifier. The recursion ends because correct() returns true only when corrected_ gains or
    // changes a file.
    if (correct()) return loaded(id);
    if (e->session) return e;
  }
  // Not among what the open found: the file named after the identifier may
  // have come since (another process's session), or have been rewritten to
  // name it.
  if (!ValidID(id) || deleted_.contains(id)) return e;
  auto f = platform::RegularFile::Open(platform::path::Join({dir_, id + ".json"}), kMaxSessionFile);
  if (!f) return e;
  auto s = LoadSessionFile(*f);
  // The file must decode and name `id` itself; one that names another identifier is ignored here.
  if (!s || s->ID != id) return e;
  // Replaces whatever entry was there, so the fresh record and its disk identity are not mixed
  // with stale claims.
  Entry& now = entries_[id];
  now = Entry{};
  now.loaded = true;
  now.session = std::make_shared<Session>(std::move(*s));
  now.disk = IdentityOf(f->Info());
  return &now;
}

SessionPtr Listing::session(const std::string& id) {
  Entry* e = loaded(id);
  return e == nullptr ? nullptr : SessionPtr(e->session);
}

const Session* Listing::find(const std::string& id) {
  Entry* e = loaded(id);
  return e == nullptr ? nullptr : e->session.get();
}

// Every plain identifier first becomes an unloaded entry, so all of them are resolved in the same
// pass. Each worker writes only its own winner slot and its own moved vector. Entries are
// published on this thread after the parallel loop.
void Listing::loadAll() {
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
  const platform::Parallelism p{};
  std::vector<Winner> winners(todo.size());
  std::vector<std::vector<FileClaim>> moved(platform::ParallelWorkers(todo.size(), p));
  platform::ParallelFor(todo.size(), p, [&](size_t i, size_t worker) {
    winners[i] = resolve(*todo[i].first, todo[i].second->claims, moved[worker]);
  });
  for (size_t i = 0; i < todo.size(); ++i) publish(*todo[i].second, std::move(winners[i]));
  for (std::vector<FileClaim>& m : moved) {
    std::move(m.begin(), m.end(), std::back_inserter(pending_));
  }
  // A correction makes entries unloaded again, so the pass repeats. complete_ is set only after a
  // pass finds nothing moved.
  if (correct()) return loadAll();
  complete_ = true;
}

std::vector<Listing::Pick> Listing::picksInMemory(bool withInfo) const {
  std::vector<Pick> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) {
    if (!e.loaded || !e.session) continue;
    Pick& p = out.emplace_back();
    p.id = id;
    p.updated = e.session->UpdatedAt;
    p.session = e.session;
    if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*e.session));
  }
  sortPicks(out);
  return out;
}

std::vector<Listing::Pick> Listing::picks(bool withInfo) {
  std::vector<Pick> out;
  // The claims of what is not in memory: an entry's, or a plain file.
  std::vector<const Entry*> lazy;
  // out is laid out in three runs: in-memory picks, unloaded entries from lazyFrom on, then plain
  // files from firstPlain on. Only the last two runs are handed to workers, and none of them is
  // published into entries_.
  out.reserve(entries_.size() + plain_.size());
  for (const auto& [id, e] : entries_) {
    if (!e.loaded || !e.session) continue;
    Pick& p = out.emplace_back();
    p.id = id;
    p.updated = e.session->UpdatedAt;
    p.session = e.session;
    if (withInfo) p.info = std::make_unique<SessionInfo>(infoOf(*e.session));
  }
  const size_t lazyFrom = out.size();
  for (const auto& [id, e] : entries_) {
    if (e.loaded) continue;
    out.emplace_back().id = id;
    lazy.push_back(&e);
  }
  const size_t firstPlain = out.size();
  for (uint32_t v : plain_) out.emplace_back().id = IdText(v);

  // A winner that does not decode now (gone since the open) is left out.
  std::vector<uint8_t> found(out.size(), 1);
  const platform::Parallelism par{};
  const size_t todo = out.size() - lazyFrom;
  std::vector<std::vector<LearntCount>> learnt(platform::ParallelWorkers(todo, par));
  // A row of a large file in our form, from its head alone (filestream.h),
  // and its count from the index, or counted and kept for it.
  auto headOnly = [&](Pick& p, size_t worker) {
    auto f =
        platform::RegularFile::Open(platform::path::Join({dir_, p.id + ".json"}), kMaxSessionFile);
    // Small files, and files that do not open, return false, so the caller decodes them in full
    // instead.
    if (!f || f->Info().st_size < kWalkFrom) return false;
    const uint32_t v = *IdValue(p.id);
    std::optional<size_t> known;
    if (auto c = found_.counts.find(v); c != found_.counts.end()) known = c->second;
    std::optional<SessionInfo> info = ReadSessionHead(*f, known);
    if (!info || info->ID != p.id) return false;
    // A count read from the head is returned through takeLearnt(); recording it is what lets a
    // later pass use the index instead.
    if (!known) {
      learnt[worker].push_back(
          {.id = v, .identity = IdentityOf(f->Info()), .count = info->MessageCount});
    }
    p.updated = info->UpdatedAt;
    p.file = p.id + ".json";
    p.info = std::make_unique<SessionInfo>(std::move(*info));
    return true;
  };
  std::vector<std::vector<FileClaim>> moved(platform::ParallelWorkers(todo, par));
  platform::ParallelFor(todo, par, [&](size_t k, size_t worker) {
    Pick& p = out[lazyFrom + k];
    // A claim decoded at open is kept as the pick's session. A claim read now records only its
    // file, and the session is let go when the lambda returns.
    auto take = [&](const std::string& file, const std::shared_ptr<Session>& decoded) {
      std::shared_ptr<Session> s = decoded;
      if (!s) {
        Decoded d = DecodeClaim(dir_, file, p.id);
        if (d.moved) moved[worker].push_back(std::move(*d.moved));
        s = std::move(d.session);
      }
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
      // As resolve does with every claim.
      while (i > 0) {
        const Claim& c = e.claims[--i];
        if (c.decoded) continue;
        Decoded d = DecodeClaim(dir_, c.file, p.id);
        if (d.moved) moved[worker].push_back(std::move(*d.moved));
      }
    } else {
      // Plain files try the head-only read only when info is wanted; otherwise they are fully
      // decoded.
      ok = withInfo && headOnly(p, worker);
      if (!ok) ok = take(p.id + ".json", nullptr);
    }
    found[lazyFrom + k] = ok;
  });
  for (std::vector<FileClaim>& m : moved) {
    std::move(m.begin(), m.end(), std::back_inserter(pending_));
  }
  for (std::vector<LearntCount>& l : learnt) {
    std::move(l.begin(), l.end(), std::back_inserter(learnt_));
  }
  // A correction can change winners, so the whole pass starts over from the corrected listing.
  if (correct()) return picks(withInfo);
  size_t kept = 0;
  // Compacts in place, dropping picks whose claims no longer decode, before sorting.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!found[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  sortPicks(out);
  return out;
}

Session* Listing::mutableSession(const std::string& id) {
  // find() loads the session. A non-null result means the entry exists under `id` with a session,
  // so the find below cannot miss. Marking the entry ours keeps later take() calls from replacing
  // it.
  if (find(id) == nullptr) return nullptr;
  Entry& e = entries_.find(id)->second;
  e.ours = true;
  std::shared_ptr<Session>& p = e.session;
  // Snapshots are only handed out under the store's lock, which our caller
  // holds for writing, so a count of one cannot grow meanwhile. The last
  // other holder's reads must still come before our writes: its release of
  // the count published them, and the release of a copy of ours (an
  // acquire-release decrement of that same count) orders them before what
  // we do next. A plain load with an acquire fence would too, but
  // ThreadSanitizer does not model fences, and the checked program is the
  // shipped one; the copy costs two atomic operations per change.
  if (p.use_count() > 1) {
    p = std::make_shared<Session>(*p);
  } else {
    std::shared_ptr<Session>(p).reset();
  }
  return p.get();
}

SessionPtr Listing::insert(Session s) {
  auto p = std::make_shared<Session>(std::move(s));
  // Replaces any entry already under that identifier with a fresh, loaded one marked ours.
  Entry& e = entries_[p->ID];
  e = Entry{};
  e.loaded = true;
  e.ours = true;
  e.session = p;
  return p;
}

void Listing::forget(const std::string& id) {
  entries_.erase(id);
  // deleted_ keeps the identifier out of take(), out of loaded()'s look on disk, and out of the
  // new files follow() picks up.
  deleted_.insert(id);
}

void Listing::settleFile(const std::string& name) {
  auto it = foreign_.find(name);
  if (it == foreign_.end()) return;
  // Loads the session this file claims while the file still holds it. The name is then dropped
  // from foreign_, so each name is settled once.
  if (auto e = entries_.find(it->second); e != entries_.end()) load(e->first, e->second);
  foreign_.erase(it);
}

std::vector<std::string>& Listing::encodings(const std::string& id) {
  return entries_.find(id)->second.encoded;
}

void Listing::messagesChanged(const std::string& id, size_t from) {
  auto it = entries_.find(id);
  // For example, with ten encodings and from = 4, encodings 0 to 3 are kept; a from at or past the
  // end changes nothing.
  if (it != entries_.end() && it->second.encoded.size() > from) it->second.encoded.resize(from);
}

void Listing::messageChanged(const std::string& id, size_t only) {
  auto it = entries_.find(id);
  // An empty string marks the message as not encoded yet, and the other encodings stay reusable.
  if (it != entries_.end() && it->second.encoded.size() > only) it->second.encoded[only].clear();
}

std::optional<FileIdentity> Listing::disk(const std::string& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.loaded || !it->second.session) return std::nullopt;
  return it->second.disk;
}

bool Listing::fromOtherFile(const std::string& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.fromOther;
}

void Listing::wrote(const std::string& id, const FileIdentity& now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.disk = now;
  it->second.fromOther = false;
  // The write holds every count made in memory, so the unsaved tally restarts at zero.
  it->second.unsaved = 0;
}

void Listing::reread(const std::string& id, Session s, const FileIdentity& now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // For example, with 3 unsaved tool calls and a file that says 10, the record says 13. unsaved is
  // not reset, so the calls still count until the next write.
  if (e.unsaved != 0 && s.Summary) s.Summary->ToolCalls += e.unsaved;
  // A new record: snapshots of the old one stay as they were.
  e.session = std::make_shared<Session>(std::move(s));
  // The old encodings describe the old record's bytes and cannot be reused for the new one.
  e.encoded.clear();
  e.disk = now;
  e.fromOther = false;
}

void Listing::countedUnsaved(const std::string& id) {
  if (auto it = entries_.find(id); it != entries_.end()) ++it->second.unsaved;
}

Listing::Followed Listing::follow(const std::vector<std::pair<uint32_t, uint64_t>>& present) {
  // present is sorted by identifier and then inode. The lower bound with inode 0 finds the first
  // pair of identifier v.
  auto at = [&](uint32_t v) -> const std::pair<uint32_t, uint64_t>* {
    auto it = std::lower_bound(present.begin(), present.end(), std::make_pair(v, uint64_t{0}));
    return it != present.end() && it->first == v ? &*it : nullptr;
  };
  Followed out;
  auto gone = [&](uint32_t v) { return at(v) == nullptr; };
  std::erase_if(plain_, gone);
  std::erase_if(found_.own, gone);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::string& id = it->first;
    Entry& e = it->second;
    const auto* file = at(*IdValue(id));
    bool drop = false;
    if (!e.loaded) {
      // Known only by its own file, which is gone.
      drop = file == nullptr && e.claims.size() == 1 && e.claims[0].file == id + ".json";
    } else if (e.session && e.disk) {
      if (file == nullptr) {
        out.gone.push_back(id);
        // The removal by another process is final here: deleted_ keeps a later look on disk from
        // bringing the session back.
        deleted_.insert(id);
        drop = true;
      } else if (file->second != e.disk->ino) {
        out.changed.push_back(id);
      }
    }
    it = drop ? entries_.erase(it) : std::next(it);
  }
  for (const auto& [v, ino] : present) {
    const std::string id = IdText(v);
    // Identifiers already held, pending, or deleted are not added a second time.
    if (uses(id)) continue;
    // Made by another process since: decoded when first used.
    plain_.insert(std::lower_bound(plain_.begin(), plain_.end(), v), v);
    found_.own.insert(std::lower_bound(found_.own.begin(), found_.own.end(), v), v);
    complete_ = false;
  }
  return out;
}

HeldSession::HeldSession(platform::SharedMutex& mu, Listing* listing, const std::string& id)
    : shared_(mu), session_(listing->inMemory(id)) {
  if (session_) return;
  shared_.unlock();
  exclusive_ = std::unique_lock(mu);
  session_ = listing->session(id);
}

}  // namespace nimbo::session
