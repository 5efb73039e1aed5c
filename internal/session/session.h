// Session records and the session store.
//
// Every conversation is a Session: a few descriptive fields, its ordered
// messages (each made of typed parts), running totals, a status text and an
// optional revert marker. A Store holds every session of one directory in
// memory and mirrors each in one JSON file, "<id>.json", rewritten whole
// (temporary file + rename) after every change. Export and Import exchange
// exactly the file form.
//
//   auto store = NewStore(cfg.session_dir);
//   if (!store) return Fail(store.error());
//   auto s = (*store)->Create("coder", "claude-sonnet-4-20250514", "anthropic");
//   (*store)->AddMessage((*s)->ID, Message{.Role = Role::kUser, .Content = "hi"});
//
// Sessions are handed out as SessionPtr: a snapshot that never changes under
// its holder and cannot be changed through. The store copies a session before
// changing it whenever a snapshot of it is still held, so handing out is cheap
// (List of thousands of sessions copies no message). Every change goes through
// the store.
//
// Opening a store lists its directory and reads only the start of each
// file: a file in the form we write names its identifier first, so the
// store knows which identifiers there are without decoding them (any other
// file is decoded whole at once to find its identifier). A session is
// decoded when first used; List, ListInfo, ForEachSession and statistics
// decode every one. Which file wins for an identifier, and which are
// skipped, comes out as if everything had been decoded at open. Only
// regular files of at most 1 GiB are read (FIFOs, devices, sockets and
// links to them are never opened). A record kept outside the directory
// (the index, StoreOptions) spares reading a file again while the file's
// inode, size, change and modification time are the recorded ones; it
// never spares the listing, so it cannot hide a file. A Get of an
// identifier the open did not find still looks for "<id>.json".
//
// The codec (codec.h) walks one table of fields per record (fields.h):
// the writer, the reference decoder and the fast decoder.
//
// Saving reuses each message's encoded bytes from the session's previous
// write, so a step of a long conversation costs the new messages' encoding
// plus one write of the file.
//
// Other processes may use the same directory (the interface, `serve`,
// `run`): a session's file is what the session is between them. Before a
// change the store takes the file's lock and looks at it (one stat, no
// read): a file another process wrote since is read again and the change
// made to what it holds; a file another process removed makes the change
// fail with "session not found" and writes nothing. Get looks the same
// way, and a listing reads the directory's names again when it changed
// (at most every 200 ms), so it shows what other processes made and lost
// what they deleted. A turn holds its session across processes (turns.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <experimental/propagate_const>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/fd.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/time.h"
#include "internal/session/kinds.h"
#include "internal/session/status.h"
#include "internal/session/turns.h"

namespace nimbo::platform {
class Syncer;
}  // namespace nimbo::platform

namespace nimbo::snapshot {
class Snapshot;
}  // namespace nimbo::snapshot

namespace nimbo::session {

struct StepTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;

  bool operator==(const StepTokens&) const = default;
};

struct Part {
  platform::Kind<PartType> Type{};
  std::string Content{};
  std::string ToolID{};
  std::string ToolName{};
  platform::Json ToolInput{};  // an object; null when absent
  // The service's signature of this call or text (Gemini), sent back with
  // it as received; absent from files that have none.
  std::string ThoughtSignature{};
  bool IsError = false;
  bool IsCompacted = false;
  bool IsSynthetic = false;
  // Pending on stored tool-use parts; cancelled on the result of a call a
  // cancelled turn cut short or did not run.
  platform::Kind<CallStatus> Status{};
  std::string Snapshot{};   // a patch's snapshot tree after the step
  std::string PatchHash{};  // a patch's snapshot tree before the step
  std::vector<std::string> PatchFiles{};
  platform::Time StartedAt{};
  platform::Time EndedAt{};
  double StepCost = 0;
  std::optional<session::StepTokens> StepTokens{};
  std::string Title{};
  platform::Json Metadata{};  // an object; null when absent

  bool operator==(const Part&) const = default;
};

// What a reasoning model thought on the way to a reply, as its service gave
// it: the text, and the service's own reasoning members by their keys
// (OpenRouter's "reasoning_details" array), to go back as they came. Kept
// for the services that refuse a later request whose earlier replies lost
// it; files from before it read without.
struct ReasoningTrace {
  std::string Text{};
  platform::Json Service{};  // an object; null when absent

  bool operator==(const ReasoningTrace&) const = default;
};

struct MessageError {
  std::string Type{};
  std::string Message{};
  std::string Code{};

  bool operator==(const MessageError&) const = default;
};

struct Message {
  std::string ID{};
  platform::Kind<session::Role> Role{};
  std::string Content{};
  std::vector<Part> Parts{};
  platform::Time CreatedAt{};
  platform::Time CompletedAt{};
  // A reply's tokens by the kinds its service bills (provider::Usage): the
  // input billed at the input price, the cache tokens not among them; the
  // output with the reasoning among it. The last three are left out of the
  // file when 0, so files written before them read as they were.
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t TokensCache = 0;  // never set
  int64_t TokensReasoning = 0;
  int64_t TokensCacheRead = 0;
  int64_t TokensCacheWrite = 0;
  double Cost = 0;
  bool IsSummary = false;
  std::string AgentName{};
  std::string ParentMsgID{};
  std::string Variant{};
  std::string ModelID{};
  std::string ProviderID{};
  platform::Kind<StopReason> FinishReason{};
  std::optional<MessageError> Error{};
  std::optional<ReasoningTrace> Reasoning{};  // of an assistant reply

  bool operator==(const Message&) const = default;
};

struct Summary {
  int64_t Additions = 0;
  int64_t Deletions = 0;
  std::optional<std::vector<std::string>> Files{};  // written as null when absent
  int64_t FileCount = 0;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  int64_t ToolCalls = 0;
  double TotalCost = 0;

  bool operator==(const Summary&) const = default;
};

struct RevertInfo {
  std::string MessageID{};
  std::string PartID{};
  std::string Snapshot{};
  std::string Diff{};

  bool operator==(const RevertInfo&) const = default;
};

// The process that marked a session "busy" (platform::ProcessIdentity in
// the file's form). A "busy" read from a file whose holder no longer runs
// (killed in the middle of a turn) reads "idle".
struct StatusHolder {
  int64_t PID = 0;
  int64_t Start = 0;   // clock ticks after boot
  std::string Boot{};  // the boot's identifier

  bool operator==(const StatusHolder&) const = default;
};

struct Session {
  std::string ID{};
  std::string Title{};
  std::string Agent{};
  std::string Model{};
  std::string Provider{};
  std::string ParentID{};
  platform::Time CreatedAt{};
  platform::Time UpdatedAt{};
  std::vector<Message> Messages{};
  // A file or import without a message list is written back with
  // "messages": null (not []) for as long as the list stays empty.
  bool NullMessages = false;
  std::optional<session::Summary> Summary{};
  platform::Kind<StatusType> Status{};  // idle, or busy while a turn runs
  // Who holds a "busy" session; absent otherwise, and in files of older
  // versions.
  std::optional<StatusHolder> Holder{};
  std::optional<RevertInfo> Revert{};

  bool operator==(const Session&) const = default;
};

using SessionPtr = std::shared_ptr<const Session>;

// What a listing row shows of a session, kept while the session itself is
// let go.
struct SessionInfo {
  std::string ID{};
  std::string Title{};
  std::string Agent{};
  size_t MessageCount = 0;
  platform::Time UpdatedAt{};
};

// The session file's bytes: indented by two spaces, no final newline.
// Errors: "failed to marshal session: json: unsupported value: NaN" (or
// +Inf, -Inf: JSON cannot hold them), "failed to marshal session: json:
// exceeded max depth" (a free object nested deeper than readers take).
Result<std::string> MarshalSession(const Session& s);

// The JSON form of a session elsewhere (listings, HTTP replies): indented
// as it reads nested `depth` levels deep, or compact; numbers that JSON
// cannot hold are written as null.
enum class JsonForm { kIndented, kCompact };
void AppendJSON(std::string& out, const Session& s, JsonForm form, size_t depth = 0);
// The session's message list alone, as its JSON form writes it (null for a
// session read without one).
void AppendMessagesJSON(std::string& out, const Session& s, JsonForm form);

// Reads a session from JSON loosely: unknown keys ignored, keys matched
// without regard to letter case, missing or null keys left empty; a value of
// the wrong kind, a time that is not RFC 3339 or text that does not parse is
// an error (the decoder's own message). Numbers in free objects are doubles.
// Nesting deeper than 512 levels is refused ("exceeded max depth"), and so
// is an "id" given twice ("json: field Session.id given twice"): a repeated
// key otherwise keeps its last value.
Result<Session> ParseSession(std::string_view data);
// A session as its file holds it: ParseSession, then a "busy" status whose
// holder no longer runs read as "idle" and its holder dropped (a "busy"
// that names no holder stays as it is). The messages stay as they are, the
// text of a turn cut short included. Import takes data as given instead.
Result<Session> ReadSessionFile(std::string_view data);
// The same settling of a session already read.
void SettleStatus(Session& s);

// True for the identifier form the store accepts: 8 lowercase hex digits.
bool ValidID(std::string_view id);

class Store;
struct LiveState;

inline constexpr std::chrono::minutes kStaleTempAge{10};

// The store's "session not found: <id>" and "message not found: <id>", with
// ErrorCode::kNotFound so that callers tell a missing session from a failed
// write without reading the text.
Error SessionNotFound(std::string_view id);
Error MessageNotFound(std::string_view id);
// The message of Import's error for data that is no session (its cause
// says why), as against a failure to write the session it made.
inline constexpr std::string_view kInvalidSessionData = "invalid session data";

struct StoreOptions {
  // Where what an open learnt of each file is kept, so that the next open
  // need not read a file that is still the same one; "" keeps none.
  std::string indexFile{};
  // Directories with fewer "*.json" files than this keep no index (reading
  // their files costs little), unless a file had to be decoded whole or a
  // listing counted the messages of a large one (filestream.h).
  size_t indexFrom = 256;
  // The store's clock: the times it and the turns on its sessions record,
  // retry times, and what a file's change time is held against before the
  // index records the file (see index.cc). Unset: the system's, and the
  // index takes the coarse clock the file times come from. Tests pin it, or
  // put it ahead so that files just written are recorded at once.
  const platform::Clock* clock = nullptr;
  // What makes the session files' writes durable. Unset: fsync; tests hand
  // in a disk whose syncs fail (testing::FaultySyncer).
  const platform::Syncer* syncer = nullptr;
  // Where a turn takes its session's lock file, which other processes on
  // the directory honour (turns.h); "" takes none.
  std::string lockDir{};
};

// The index file NewStore(dir) keeps: under the user's cache directory
// ($XDG_CACHE_HOME, else ~/.cache), named for the real path of `dir`; ""
// when there is no home.
std::string DefaultIndexFile(const std::string& dir);
// The lock directory NewStore(dir) uses: beside the index, named the same
// way; "" when there is no home.
std::string DefaultLockDir(const std::string& dir);

class Listing;

// Opens the store on `dir`, creating it with its parents (0755), and indexes
// every "*.json" file in it. Unreadable or undecodable files, and files whose
// identifier is not of the form above, are skipped. Temporary files of the
// store's writes (".<name>.json.tmp-" and hex digits) older than
// kStaleTempAge are removed: they are what a process killed while writing
// leaves behind.
// Errors: "failed to create session directory: <cause>", or the listing's own.
Result<std::unique_ptr<Store>> NewStore(const std::string& dir);
Result<std::unique_ptr<Store>> NewStore(const std::string& dir, const StoreOptions& options);

// Thread-safety: one readers-writer lock guards the table (the listing,
// listing.h) and every session in it. Changes hold the write lock for their
// whole work, file write included. Get, List, Export and the other reads
// hold the read lock, or the write lock while they decode sessions not yet
// in memory: loading changes the table, so those reads are not const.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // A new session titled "New Session", status "idle", empty messages and an
  // all-zero summary. On a write failure the session stays in the table and
  // the error is returned.
  Result<SessionPtr> Create(const std::string& agent, const std::string& model,
                            const std::string& provider);
  // Error: "session not found: <id>".
  Result<SessionPtr> Get(const std::string& id);
  // Every session, most recently updated first (equal times in identifier
  // order).
  std::vector<SessionPtr> List();
  // List's rows without the sessions: each session not yet in memory is
  // decoded and let go, so this takes little memory however many there are.
  std::vector<SessionInfo> ListInfo();
  // Calls fn with every session in List's order, one at a time: a session
  // not yet in memory is decoded for its turn and let go afterwards, so the
  // memory this takes does not grow with the number of sessions. Takes no
  // lock while fn runs (fn may be slow, writing to a client), so a session
  // changed meanwhile is shown as it was when the walk began or as it is
  // now. Stops at fn's first error and returns it.
  nimbo::Status ForEachSession(const std::function<nimbo::Status(const Session&)>& fn);
  // Appends `msg` (drawing an identifier and setting CreatedAt when unset),
  // updates UpdatedAt and adds its tokens and cost to the summary.
  nimbo::Status AddMessage(const std::string& id, Message msg);
  // Sets the status text without touching UpdatedAt.
  nimbo::Status UpdateStatus(const std::string& id, StatusType status);
  // Applies `change` to the first message with `messageID`, still under the
  // write lock (it must not call the store). Error: "message not found: <id>".
  nimbo::Status UpdateMessage(const std::string& id, const std::string& messageID,
                              const std::function<void(Message&)>& change);
  // Adds one to the summary's tool-call count. Writes no file: the count
  // reaches it with the session's next write. Unknown sessions are ignored.
  void IncrementToolCalls(const std::string& id);
  // Copies the first `count` messages (all of them when count is not within
  // 1..size) into a new session "<title> (fork)" whose parent is `id`.
  Result<SessionPtr> Fork(const std::string& id, int count);
  // Removes the session from the table, then its file; a file already gone
  // gives the platform's "no such file" error.
  nimbo::Status Delete(const std::string& id);
  // The session's JSON in exactly the file form. A session not in memory
  // whose file is in our form is checked and then copied from its file,
  // not decoded (filestream.h); any other is written from its record.
  Result<std::string> Export(const std::string& id);
  // Export written to `out` a piece at a time: a session copied from its
  // file is never held whole. Stops at out's first error and returns it.
  nimbo::Status ExportTo(const std::string& id,
                         const std::function<nimbo::Status(std::string_view)>& out);
  // Stores a session read from JSON under a new identifier and a new
  // UpdatedAt, everything else as given. Error: "invalid session data: ...".
  Result<SessionPtr> Import(std::string_view data);
  // Import of the file at `path`, giving the new session's listing row. A
  // large file in our form is checked and copied a message at a time under
  // the write lock, never held whole; the session is then decoded when
  // first used. Any other file is read and imported as Import does it, with
  // its errors (and the read's).
  Result<SessionInfo> ImportFile(const std::string& path);
  // Replaces old tool outputs by "[compacted]" (pruning forced on) and
  // stores the result with a new UpdatedAt, also when nothing was replaced.
  // Gives the number of outputs replaced.
  Result<size_t> Compact(const std::string& id);

  // Revert and statistics (revert.cc). `snapshot` may be null: then no file
  // is put back, tracked or compared.
  //
  // Sets the provider and model that the session's next turns use, and
  // UpdatedAt. Error: "session not found: <id>".
  nimbo::Status UpdateModel(const std::string& id, const std::string& provider,
                            const std::string& model);
  // Sets the title and UpdatedAt.
  nimbo::Status UpdateTitle(const std::string& id, const std::string& title);
  // Sets (or, with nullopt, removes) the revert marker without touching files.
  nimbo::Status SetRevert(const std::string& id, std::optional<RevertInfo> revert);
  // Puts the files that the steps from `messageID` on changed back to their
  // state before those steps, and records a marker naming `messageID`
  // that keeps the state before the first revert (so Unrevert can go back to
  // it). Only paths inside the snapshot's work tree are touched. Errors:
  // "session not found: <id>", "message not found: <id>", or the snapshot's
  // failure to put a file back (the marker is recorded all the same: files
  // put back before the failure stay so, and Unrevert can undo them).
  nimbo::Status Revert(const std::string& id, const std::string& messageID,
                       snapshot::Snapshot* snapshot);
  // Restores the marker's state and removes the marker; messages are kept.
  // Without a marker nothing is written. Error: "failed to restore snapshot:
  // ..." (the marker stays).
  nimbo::Status Unrevert(const std::string& id, snapshot::Snapshot* snapshot);
  // Makes a revert final: drops the messages from the marker's message on
  // and removes the marker. Without a marker nothing is written.
  nimbo::Status CleanupRevert(const std::string& id);
  // The most recently updated session; null when the store is empty.
  SessionPtr GetLatest();
  // The sum of the messages' costs. Error: "session not found: <id>".
  Result<double> GetSessionCost(const std::string& id);
  // A summary computed afresh from the messages (tokens, cost, "tool_use"
  // parts, the files of "patch" parts with repeats); not stored.
  Result<session::Summary> GetSessionStats(const std::string& id);

  // What this process keeps of the session beside its record (live.h),
  // made on first use; null for a session the store does not hold. Delete
  // drops it: a holder keeps its own until it lets go.
  std::shared_ptr<LiveState> Live(const std::string& id);
  // The sessions that have live state.
  size_t LiveCount() const;

  session::StatusManager& StatusManager() { return *statusMgr_; }
  // StoreOptions::clock, or the system's.
  const platform::Clock& clock() const { return clock_; }
  // The sessions' turns (turns.h): a turn holds its session's from before
  // it stores its prompt until it has ended; "busy" and "idle" are written
  // through it.
  TurnTable& Turns() { return *turns_; }

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& dir,
                                                 const StoreOptions& options);
  Store(std::string baseDir, StoreOptions options);

  // Only for identifiers that passed ValidID.
  std::string sessionPath(const std::string& id) const;
  nimbo::Status save(const Session& s) REQUIRES(mu_);
  // Brings the record of a session in memory up to its file: read again
  // when another process wrote the file since this store last read or
  // wrote it, dropped (and so not found) when one removed it. With `hold`,
  // the file's change lock is taken first and handed over, so that no
  // other process writes the file until the caller's change is written.
  // Error: another process kept the file locked too long.
  nimbo::Status follow(const std::string& id, platform::Fd* hold) REQUIRES(mu_);
  // True when the file is as the store last read or wrote it (one stat).
  bool unchangedOnDisk(const std::string& id) const REQUIRES_SHARED(mu_);
  // follow() for a reader, when the file changed.
  void catchUp(const std::string& id) EXCLUDES(mu_);
  // Lets a listing see sessions other processes made or removed: when the
  // directory changed since the last look (and at most every 200 ms), its
  // names are read again and the listing follows them.
  void followDirectory() EXCLUDES(mu_, dirMu_);
  // Forgets a session another process removed, with its live state.
  void dropGone(const std::string& id) REQUIRES(mu_);
  // Lists the directory and learns its identifiers. Called by NewStore.
  nimbo::Status open();
  // An identifier not yet in the table nor on disk.
  std::string newSessionID() const REQUIRES(mu_);
  // Export from the session's file when it is not in memory and its file
  // is checked to hold it (filestream.h): false when it is not so, and
  // nothing was written.
  Result<bool> exportFile(const std::string& id,
                          const std::function<nimbo::Status(std::string_view)>& out);

  // Readers hold it for reading while what they read is in memory, and for
  // writing while they decode what is not; changes hold it for writing.
  platform::SharedMutex mu_;
  const std::string baseDir_;
  const StoreOptions options_;
  const platform::Clock& clock_;
  // The store's identity: identifiers, their files, the sessions in memory
  // and their encodings. Const only in const methods.
  std::experimental::propagate_const<std::unique_ptr<Listing>> listing_ PT_GUARDED_BY(mu_);
  std::unique_ptr<session::StatusManager> statusMgr_;
  std::unique_ptr<TurnTable> turns_;
  // Apart from mu_, which a save holds while it writes: tools read and
  // write their state while a step stores its messages. Entries are made
  // with mu_ held, for reading at least, and removed under its write lock,
  // so none is made for a session Delete has removed.
  mutable platform::Mutex liveMu_;
  std::unordered_map<std::string, std::shared_ptr<LiveState>> live_ GUARDED_BY(liveMu_);
  // The directory as the listing last looked at its names.
  struct DirSeen {
    int64_t mtime = 0;
    int64_t ctime = 0;
    uint64_t ino = 0;
    bool settled = false;  // no later change can share these times
    std::chrono::steady_clock::time_point at{};
  };
  static DirSeen seenNow(const struct stat& dir);
  platform::Mutex dirMu_;
  DirSeen dirSeen_ GUARDED_BY(dirMu_);
};

}  // namespace nimbo::session
