#include "internal/session/turns.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/liveness.h"
#include "internal/platform/path.h"
#include "internal/session/session.h"

namespace nimbo::session {

namespace {

// The whole file, for a lock: struct flock over every byte.
struct flock wholeFile(int type) {
  struct flock l {};
  l.l_type = static_cast<short>(type);
  l.l_whence = SEEK_SET;
  return l;
}

// What a lock file says of its holder: "<pid> <start> <boot>\n", written
// once the lock is taken.
std::string holderLine() {
  const platform::ProcessIdentity& self = platform::SelfIdentity();
  return fmt::format("{} {} {}\n", self.pid, self.start, self.boot);
}

// A process's command as `ps` shows it in short: the program's base name
// and its first argument ("nimbo serve"); "" when it cannot be read.
std::string commandOf(int64_t pid) {
  auto raw = platform::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!raw || raw->empty()) return "";
  std::vector<std::string> words;
  size_t at = 0;
  while (at < raw->size() && words.size() < 2) {
    size_t end = raw->find('\0', at);
    if (end == std::string::npos) end = raw->size();
    if (end > at) words.push_back(raw->substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return "";
  std::string out = platform::path::Base(words[0]);
  if (words.size() > 1) out += " " + words[1];
  // Only what reads as a plain command goes into the message.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out.substr(0, 80);
}

// The busy error, naming the process the lock file `fd` names.
Error heldBy(const std::string& sessionID, int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int64_t pid = 0;
  if (n > 0) {
    const std::string_view line(buf, static_cast<size_t>(n));
    std::from_chars(line.data(), line.data() + line.size(), pid);
  }
  std::string who = "another process";
  if (pid > 0) {
    const std::string cmd = commandOf(pid);
    who = cmd.empty() ? fmt::format("another process (pid {})", pid)
                      : fmt::format("another process (pid {}: {})", pid, cmd);
  }
  return Error(fmt::format("session {} is busy: a turn runs in {}", sessionID, who),
               ErrorCode::kBusy);
}

}  // namespace

Turn::Turn(Turn&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)) {}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    End();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::move(other.id_);
  }
  return *this;
}

void Turn::MarkBusy() {
  if (table_ != nullptr) table_->markBusy(id_);
}

void Turn::Retrying(int attempt, std::string why, std::chrono::nanoseconds delay) {
  if (table_ != nullptr) table_->statuses_.SetRetry(id_, attempt, std::move(why), delay);
}

void Turn::Resumed() {
  if (table_ != nullptr) table_->statuses_.SetBusy(id_);
}

void Turn::End() {
  if (TurnTable* t = std::exchange(table_, nullptr)) t->end(id_);
}

Result<Turn> TurnTable::Begin(const Context& ctx, const std::string& sessionID) {
  struct Waiter {
    bool granted = false;
    bool cancelled = false;
  } me;
  {
    platform::MutexLock lock(mu_);
    // Only a held session has waiters, so a free one is taken at once.
    Session& s = table_[sessionID];
    if (!s.held) {
      Result<platform::Fd> lock = takeLock(sessionID);
      if (!lock) {
        table_.erase(sessionID);
        return Fail(lock.error());
      }
      s.lock = std::move(*lock);
      s.held = true;
      return Turn(this, sessionID);
    }
    s.waiting.push_back(&me.granted);
  }
  // Registered without the table's lock: it runs at once when `ctx` has
  // already ended, and takes that lock.
  const Context::CallbackId cb = ctx.OnCancel([this, &me] {
    platform::MutexLock lock(mu_);
    me.cancelled = true;
    cv_.SignalAll();
  });
  bool granted = false;
  {
    platform::MutexLock lock(mu_);
    cv_.Wait(lock, [&] { return me.granted || me.cancelled; });
    granted = me.granted;
    if (!granted) std::erase(table_.at(sessionID).waiting, &me.granted);
  }
  ctx.RemoveCallback(cb);
  if (!granted) return Fail(ctx.Err().value_or(CanceledError()));
  return Turn(this, sessionID);
}

int TurnTable::Pending(const std::string& sessionID) const {
  platform::MutexLock lock(mu_);
  auto it = table_.find(sessionID);
  if (it == table_.end()) return 0;
  return (it->second.held ? 1 : 0) + static_cast<int>(it->second.waiting.size());
}

void TurnTable::markBusy(const std::string& sessionID) {
  {
    platform::MutexLock lock(mu_);
    Session& s = table_.at(sessionID);
    if (s.busy) return;
    s.busy = true;
  }
  mark_(sessionID, true);
  statuses_.SetBusy(sessionID);
}

void TurnTable::end(const std::string& sessionID) {
  platform::MutexLock lock(mu_);
  // A reference into the table stays valid while the lock is let go: only
  // the holder of a session's turn removes its entry.
  Session& s = table_.at(sessionID);
  if (s.waiting.empty() && s.busy) {
    lock.Unlock();
    mark_(sessionID, false);
    statuses_.SetIdle(sessionID);
    lock.Lock();
    s.busy = false;
  }
  if (s.waiting.empty()) {
    // Let go before the entry, under the table's lock: a turn of this
    // process that comes next takes the file afresh.
    if (s.lock.valid()) {
      (void)::unlink(lockPath(sessionID).c_str());
      s.lock.Reset();
    }
    table_.erase(sessionID);
    return;
  }
  *s.waiting.front() = true;
  s.waiting.pop_front();
  cv_.SignalAll();
}

std::string TurnTable::lockPath(const std::string& sessionID) const {
  return platform::path::Join({lockDir_, sessionID});
}

Result<platform::Fd> TurnTable::takeLock(const std::string& sessionID) const {
  // Identifiers become file names: only those a store draws.
  if (lockDir_.empty() || !ValidID(sessionID)) return platform::Fd();
  const std::string path = lockPath(sessionID);
  // The holder removes the file as it lets go, so a file locked after it
  // was removed (or replaced) is no lock: taken again.
  for (int tries = 0; tries < 64; ++tries) {
    platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      if (errno == ENOENT && tries == 0 && platform::MkdirAll(lockDir_, 0700)) continue;
      return platform::Fd();
    }
    struct flock l = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &l) != 0) {
      if (errno == EAGAIN || errno == EACCES) return Fail(heldBy(sessionID, fd.get()));
      return platform::Fd();
    }
    struct stat mine {};
    struct stat now {};
    if (::fstat(fd.get(), &mine) != 0) return platform::Fd();
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) {
      continue;
    }
    const std::string line = holderLine();
    if (::ftruncate(fd.get(), 0) == 0) {
      (void)!::pwrite(fd.get(), line.data(), line.size(), 0);
    }
    return fd;
  }
  return platform::Fd();
}

std::optional<Error> TurnTable::HeldElsewhere(const std::string& sessionID) const {
  if (lockDir_.empty()) return std::nullopt;
  {
    platform::MutexLock lock(mu_);
    if (table_.contains(sessionID)) return std::nullopt;
  }
  platform::Fd fd(::open(lockPath(sessionID).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct flock l = wholeFile(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) return std::nullopt;
  return heldBy(sessionID, fd.get());
}

}  // namespace nimbo::session
