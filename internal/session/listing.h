// The store's listing (listing.cc): which identifiers a store holds, which
// files claim each, which sessions are in memory, their encodings, and what
// the store itself made, changed or deleted. Opening a store only learns the
// identifiers (index.h); a session is decoded when first used, and which
// file wins for an identifier comes out as if everything had been decoded
// at open, also when decoding finds a file rewritten since to name another
// identifier (the listing is then corrected and taken afresh).
//
// Thread-safety: one listing per store, guarded by the store's lock. The
// const methods only read and need it held at least for reading; every
// other method changes the listing and needs it held for writing. loadAll()
// and picks() decode on several threads: the workers only read claims and
// fill slots of their own, and the calling thread publishes what they found
// before it returns, so the lock's holder is the only writer throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/platform/time.h"
#include "internal/session/index.h"
#include "internal/session/session.h"

namespace nimbo::session {

// What a file holds now as a claim of `id`: its session when it decodes and
// names `id`; the claim it makes instead when it names another valid
// identifier (rewritten since the open). Reads the file and touches nothing
// else, so any thread may call it.
struct Decoded {
  std::shared_ptr<Session> session;
  std::optional<FileClaim> moved;
  FileIdentity identity{};  // of the file as it was read
};
Decoded DecodeClaim(const std::string& dir, const std::string& file, const std::string& id);

class Listing {
 public:
  // A session as a listing pass finds it: in memory, or the file that wins.
  struct Pick {
    std::string id;
    platform::Time updated;
    SessionPtr session;
    std::string file;
    std::unique_ptr<SessionInfo> info;  // when asked for (most passes do not)
  };

  // `dir` is the session directory, where claims are read.
  explicit Listing(std::string dir);

  // Reading.
  //
  // The session when it is in memory and no file found since asks for a
  // correction; null otherwise, and then session() or find() answers.
  SessionPtr inMemory(const std::string& id) const;
  // True when every session is in memory and nothing asks for a
  // correction: sessions() and picksInMemory() then give what loadAll()
  // and picks() would.
  bool complete() const;
  // REQUIRES: complete(). Every session, in no order.
  std::vector<SessionPtr> sessions() const;
  // REQUIRES: complete(). Every session's pick, in List's order.
  std::vector<Pick> picksInMemory(bool withInfo) const;
  // The one file that holds the session when it is not in memory and no
  // other file claims its identifier ("<id>.json" in our form, as the open
  // found it); nullopt otherwise (session() then answers).
  std::optional<std::string> soleFile(const std::string& id) const;
  // True when `id` is in use here: a session, one not yet decoded, one that
  // does not decode, or one this store deleted.
  bool uses(const std::string& id) const;

  // Loading.
  //
  // Takes the identifiers an open of the directory found.
  void open(DirListing&& found);
  // The session, decoded first when it is not in memory; when none of the
  // files the open found holds it, "<id>.json" as it is now. Null when
  // unknown. find() hands out no reference: a writer that held one would
  // make mutableSession() copy the session.
  SessionPtr session(const std::string& id);
  const Session* find(const std::string& id);
  // Decodes every session not in memory, on several threads; complete()
  // after.
  void loadAll();
  // Every session's pick, in List's order; a session not in memory is
  // decoded (on several threads) for its pick and let go.
  std::vector<Pick> picks(bool withInfo);
  // The message counts picks() learnt of large files since the last call,
  // and what the open found, for RecordCounts (index.h).
  std::vector<LearntCount> takeLearnt();
  const DirListing& found() const { return found_; }
  // A file that a decode outside the lock found to name another identifier
  // than the listing holds; the next lookup corrects the listing.
  void noteMoved(FileClaim moved);

  // Changing.
  //
  // The stored session for change, copied first when a snapshot of it is
  // still held; nullptr when unknown. From then on the store's record, not
  // the files, says what the session is (as for insert()).
  Session* mutableSession(const std::string& id);
  // A new session under an identifier not in use.
  SessionPtr insert(Session s);
  // A session the store wrote as "<id>.json" in our form without keeping
  // it in memory, under an identifier not in use: decoded when first used.
  void adopt(const std::string& id);
  // Removes the session; a look on disk does not bring it back.
  void forget(const std::string& id);

  // The file behind a session in memory (see Entry::disk).
  //
  // What the store last read or wrote of "<id>.json" for the session held
  // in memory; nullopt when the record came from a file of another name or
  // has not been written yet.
  std::optional<FileIdentity> disk(const std::string& id) const;
  // True when the record in memory came from a file of another name and
  // has not been written since: "<id>.json" is then no account of it.
  bool fromOtherFile(const std::string& id) const;
  // The store wrote the session's file, which now has `now`.
  void wrote(const std::string& id, const FileIdentity& now);
  // Another process wrote the session's file: its record becomes `s`, read
  // from the file while it had `now`, with the tool calls counted here
  // since the last write added.
  void reread(const std::string& id, Session s, const FileIdentity& now);
  // A tool call counted in memory only (Store::IncrementToolCalls).
  void countedUnsaved(const std::string& id);
  // Takes the "<id>.json" files the directory holds now (identifier and
  // inode, sorted): a new one becomes an identifier to decode when first
  // used; a session whose file is gone (removed by another process) is
  // dropped, and its identifier given in `gone`; one whose file has
  // another inode than the one read or written is named in `changed`.
  struct Followed {
    std::vector<std::string> gone;
    std::vector<std::string> changed;
  };
  Followed follow(const std::vector<std::pair<uint32_t, uint64_t>>& present);
  // Before the store writes or removes the file `name`, loads the session
  // another file-claim put there, so that nothing of it is lost that
  // decoding at open would have kept.
  void settleFile(const std::string& name);
  // The encoded bytes of the session's messages as its file holds them (one
  // entry per message, "" where not encoded yet), for the save that reuses
  // them. REQUIRES: the session is in the listing.
  std::vector<std::string>& encodings(const std::string& id);
  // Forgets the encoding of the messages from `from` on (or of the one at
  // `only`), after a change to them.
  void messagesChanged(const std::string& id, size_t from);
  void messageChanged(const std::string& id, size_t only);

 private:
  struct Claim {
    std::string file;                  // base name in the directory
    std::shared_ptr<Session> decoded;  // set when decoded at open
    FileIdentity identity{};           // of the file decoded at open
  };
  // One identifier of the directory or of the store's own making. Until it
  // is loaded an entry knows only the files that claim its identifier;
  // loaded, it holds the winning file's session, or none when no claiming
  // file decodes (the identifier then counts as absent).
  struct Entry {
    std::vector<Claim> claims;  // in name order; cleared once loaded
    bool loaded = false;
    // Created or changed by this store: its record, not the files, says
    // what the session is.
    bool ours = false;
    std::shared_ptr<Session> session;
    std::vector<std::string> encoded;  // see encodings()
    // "<id>.json" as this store last read or wrote it, while the record
    // is what that file held then plus this store's changes: a file with
    // another identity was written by another process since, and no file
    // at all was removed by one. Unset for a record from a file of another
    // name, or one not written yet.
    std::optional<FileIdentity> disk;
    bool fromOther = false;  // see fromOtherFile()
    // Tool calls counted since the last write, which a re-read keeps.
    int64_t unsaved = 0;
  };
  // A winning claim and the identity of "<id>.json" when that is the file
  // it came from.
  struct Winner {
    std::shared_ptr<Session> session;
    std::optional<FileIdentity> disk;
  };
  // The last claim that decodes and names `id` wins; the claims that lost
  // are read too, only to learn whether they name another identifier by
  // now, so that any pass that reads an identifier's winner knows every
  // file that claimed it; what names another goes to `moved`. Reads
  // `claims` only: workers call it.
  Winner resolve(const std::string& id, const std::vector<Claim>& claims,
                 std::vector<FileClaim>& moved) const;
  // Makes the entry loaded, holding `winner` (no session: absent).
  static void publish(Entry& e, Winner winner);
  // Takes a listing's identifiers for every one not held as this store's
  // own (nor deleted).
  void take(DirListing&& l);
  // When decoding found files that name another identifier than the open
  // learnt, moves their claims there and lets every entry not held as this
  // store's own be found afresh; true if it did (the caller looks again).
  bool correct();
  // The identifier's entry, made from plain_ on first use; nullptr when
  // unknown.
  Entry* entry(const std::string& id);
  // The identifier's entry, loaded (see session()); nullptr when unknown.
  Entry* loaded(const std::string& id);
  void load(const std::string& id, Entry& e);

  const std::string dir_;
  std::unordered_map<std::string, Entry> entries_;
  // The identifiers not yet used whose one claim is "<id>.json" in the form
  // we write, sorted: most of a large store, kept in four bytes each until
  // touched (then they move to entries_).
  std::vector<uint32_t> plain_;
  // Files whose name is "<id>.json" of one identifier while they claim
  // another: name -> the identifier they claim (see settleFile).
  std::unordered_map<std::string, std::string> foreign_;
  // What the open found (without the decoded sessions), for correct(), and
  // the corrections found since: file -> the identifier it names.
  DirListing found_;
  std::unordered_map<std::string, std::string> corrected_;
  // Files decoding found to name another identifier, not yet taken into
  // corrected_.
  std::vector<FileClaim> pending_;
  // Counts picks() learnt, for the index.
  std::vector<LearntCount> learnt_;
  // Identifiers this store deleted: a look on disk does not bring them back.
  std::unordered_set<std::string> deleted_;
  // True only while plain_ is empty and every entry is loaded: set by
  // loadAll(), cleared by take().
  bool complete_ = true;
};

// One session read under the store's lock `mu`, the one that guards
// `listing`: held for reading when the session is in memory, for writing
// while it is loaded first (loading changes the listing). The session is
// let go before the lock. To the lock analysis it is held for reading, the
// least it is held for.
class SCOPED_CAPABILITY HeldSession {
 public:
  HeldSession(platform::SharedMutex& mu, Listing* listing, const std::string& id)
      ACQUIRE_SHARED(mu);
  ~HeldSession() RELEASE() = default;
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;
  // nullptr when unknown.
  const Session* session() const { return session_.get(); }

 private:
  std::shared_lock<platform::SharedMutex> shared_;
  std::unique_lock<platform::SharedMutex> exclusive_;
  SessionPtr session_;
};

}  // namespace nimbo::session
