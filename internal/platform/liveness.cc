#include "internal/platform/liveness.h"

#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace nimbo::platform {
namespace {

struct ProcStat {
  char state = '?';
  int64_t start = 0;
};

// The state (field 3) and start time (field 22) of /proc/<pid>/stat. The
// command name (field 2) is in parentheses and may hold blanks and
// parentheses itself, so the fields are counted from the last ')'.
std::optional<ProcStat> readStat(int64_t pid) {
  auto data = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!data) return std::nullopt;
  const size_t close = data->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*data).substr(close + 1);
  ProcStat out;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (word.empty()) break;
    ++field;
    if (field == 3) out.state = word.front();
    if (field == 22) {
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), out.start);
      if (ec != std::errc()) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

std::string readBoot() {
  auto data = ReadFile("/proc/sys/kernel/random/boot_id");
  if (!data) return "";
  return std::string(TrimSpace(*data));
}

}  // namespace

const ProcessIdentity& SelfIdentity() {
  // Read again in a child forked without exec, which would otherwise name
  // its parent. A record once handed out is never freed: callers hold
  // references.
  static std::atomic<const ProcessIdentity*> cached{nullptr};
  const int64_t pid = ::getpid();
  const ProcessIdentity* id = cached.load(std::memory_order_acquire);
  if (id == nullptr || id->pid != pid) {
    auto* fresh = new ProcessIdentity{.pid = pid, .boot = readBoot()};
    if (auto st = readStat(pid)) fresh->start = st->start;
    cached.store(fresh, std::memory_order_release);
    id = fresh;
  }
  return *id;
}

bool StillRunning(const ProcessIdentity& id) {
  if (id.pid <= 0) return false;
  const ProcessIdentity& self = SelfIdentity();
  if (!id.boot.empty() && !self.boot.empty() && id.boot != self.boot) return false;
  if (id.pid == self.pid && (id.start == 0 || id.start == self.start)) return true;
  if (std::optional<ProcStat> st = readStat(id.pid)) {
    if (st->state == 'Z' || st->state == 'X') return false;
    return id.start == 0 || st->start == id.start;
  }
  if (self.start != 0) return false;  // /proc works: no such process
  return ::kill(static_cast<pid_t>(id.pid), 0) == 0 || errno == EPERM;
}

}  // namespace nimbo::platform
