#include "internal/snapshot/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "internal/git/policy.h"
#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

// A command that runs this long may be waiting on a FIFO nobody knew of
// yet: the work tree is searched then, and again every so often while the
// command lasts.
constexpr auto kSearchAfter = std::chrono::milliseconds(250);
constexpr auto kSearchAgain = std::chrono::seconds(5);
// How often a known FIFO is offered to a git that may wait on it.
constexpr auto kUnblockEvery = std::chrono::milliseconds(2);
// Directories a search looks at, at most.
constexpr size_t kMaxSearchDirs = 200'000;

bool RuleName(std::string_view n) { return n == ".gitignore" || n == ".gitattributes"; }

// What is known of one work tree's special rule files, shared by the
// runners of that work tree in the process.
class Specials {
 public:
  RuleFileSpecials Get() const {
    platform::MutexLock lock(mu_);
    return s_;
  }
  void Replace(RuleFileSpecials s) {
    platform::MutexLock lock(mu_);
    s_ = std::move(s);
    searched_ = true;
  }
  // The first known device still there; the ones gone are forgotten.
  std::optional<std::string> Device(const std::string& workDir) {
    platform::MutexLock lock(mu_);
    std::erase_if(s_.devices, [&](const std::string& rel) {
      struct stat st;
      const std::string file = workDir + "/" + rel;
      return ::lstat(file.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
    });
    if (s_.devices.empty()) return std::nullopt;
    return s_.devices.front();
  }
  bool Searched() const {
    platform::MutexLock lock(mu_);
    return searched_;
  }
  void Add(const RuleFileSpecials& more) {
    platform::MutexLock lock(mu_);
    auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& from) {
      for (const std::string& f : from) {
        if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
      }
    };
    merge(s_.fifos, more.fifos);
    merge(s_.devices, more.devices);
  }

 private:
  mutable platform::Mutex mu_;
  RuleFileSpecials s_ GUARDED_BY(mu_);
  bool searched_ GUARDED_BY(mu_) = false;
};

// Every work tree's, by its clean path.
struct AllSpecials {
  platform::Mutex mu;
  std::map<std::string, std::shared_ptr<Specials>> byDir GUARDED_BY(mu);
};

std::shared_ptr<Specials> SpecialsOf(const std::string& workDir) {
  static platform::NoDestructor<AllSpecials> all;
  platform::MutexLock lock(all->mu);
  std::shared_ptr<Specials>& s = all->byDir[platform::path::Clean(workDir)];
  if (!s) s = std::make_shared<Specials>();
  return s;
}

// Lets a git that waits to open the FIFO `file` go on: an open for writing
// succeeds only while a reader waits (or reads), and closed at once it
// leaves that reader an empty file.
void Unblock(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const platform::Fd writer(
      ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

Error DeviceError(const std::string& rel) {
  return Error(
      fmt::format("{} is a device: git is not run on this work tree while one stands "
                  "at the name of its rule files",
                  rel));
}

// Beside one git command: offers every known FIFO to it, and searches the
// work tree when the command takes a while.
class Feeder {
 public:
  Feeder(std::shared_ptr<Specials> specials, std::string workDir, Context::CancelFunc stopRun)
      : specials_(std::move(specials)), workDir_(std::move(workDir)), stopRun_(std::move(stopRun)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Feeder() { (void)Finish(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Stops; the device that made it stop the command, if one did.
  std::optional<std::string> Finish() {
    {
      platform::MutexLock lock(mu_);
      done_ = true;
    }
    stopSearch_ = true;
    cv_.SignalAll();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock lock(mu_);
    return device_;
  }

 private:
  void Loop() {
    Clock::time_point nextSearch = Clock::now() + kSearchAfter;
    platform::MutexLock lock(mu_);
    while (!done_) {
      lock.Unlock();
      RuleFileSpecials known = specials_->Get();
      for (const std::string& f : known.fifos) Unblock(workDir_ + "/" + f);
      if (Clock::now() >= nextSearch) {
        RuleFileSpecials found = FindRuleFileSpecials(workDir_, stopSearch_);
        if (!stopSearch_.load()) {
          const bool device = !found.devices.empty();
          if (device) {
            platform::MutexLock held(mu_);
            device_ = found.devices.front();
          }
          specials_->Replace(std::move(found));
          if (device) stopRun_();
        }
        nextSearch = Clock::now() + kSearchAgain;
        // What the search found is offered at once.
        known = specials_->Get();
        for (const std::string& f : known.fifos) Unblock(workDir_ + "/" + f);
      }
      lock.Lock();
      const Clock::time_point wake =
          known.fifos.empty() ? nextSearch : Clock::now() + kUnblockEvery;
      cv_.WaitUntil(lock, std::min(wake, nextSearch), [&] {
        mu_.AssertHeld();  // the wait calls it with the lock held
        return done_;
      });
    }
  }

  std::shared_ptr<Specials> specials_;
  const std::string workDir_;
  Context::CancelFunc stopRun_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::optional<std::string> device_ GUARDED_BY(mu_);
  std::atomic<bool> stopSearch_{false};
  std::thread thread_;
};

}  // namespace

RuleFileSpecials FindRuleFileSpecials(const std::string& workDir, const std::atomic<bool>& stop) {
  RuleFileSpecials out;
  if (workDir.empty()) return out;
  std::vector<std::string> dirs = {""};
  for (size_t seen = 0; !dirs.empty() && seen < kMaxSearchDirs && !stop.load(); ++seen) {
    const std::string rel = std::move(dirs.back());
    dirs.pop_back();
    std::string full = workDir;
    if (!rel.empty()) full.append("/").append(rel);
    const platform::DirStream d = platform::OpenDirStream(
        platform::Fd(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!d) continue;
    while (struct dirent* e = ::readdir(d.get())) {
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || n == ".git") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
      std::string child = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
      if (type == DT_DIR) {
        dirs.push_back(std::move(child));
      } else if (RuleName(n) && type == DT_FIFO) {
        out.fifos.push_back(std::move(child));
      } else if (RuleName(n) && (type == DT_CHR || type == DT_BLK)) {
        out.devices.push_back(std::move(child));
      }
    }
  }
  std::sort(out.fifos.begin(), out.fifos.end());
  std::sort(out.devices.begin(), out.devices.end());
  return out;
}

void SearchRuleFileSpecialsOnce(const std::string& workDir) {
  std::shared_ptr<Specials> specials = SpecialsOf(workDir);
  if (specials->Searched()) return;
  const std::atomic<bool> never{false};
  specials->Replace(FindRuleFileSpecials(workDir, never));
}

void NoteRuleFileSpecials(const std::string& workDir, const RuleFileSpecials& found) {
  if (found.fifos.empty() && found.devices.empty()) return;
  SpecialsOf(workDir)->Add(found);
}

Error GitRun::Failure(std::string_view what) const {
  const std::string_view said = platform::TrimSpace(err.empty() ? out : err);
  return Wrap(fmt::format("{}: {}", what, said), failure.value_or(Error("git failed")));
}

std::vector<std::string> GitRun::Names() const {
  std::vector<std::string> names;
  for (std::string& name : platform::Split(out, std::string_view("\0", 1))) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

GitRunner::GitRunner(std::string gitDir, std::string workDir, std::string indexFile,
                     std::chrono::milliseconds timeLimit)
    : gitDir_(std::move(gitDir)),
      workDir_(std::move(workDir)),
      indexFile_(std::move(indexFile)),
      timeLimit_(timeLimit) {}

GitRun GitRunner::Run(const Context& ctx, std::vector<std::string> args, GitOptions options) const {
  std::vector<std::string> all = {"--git-dir", gitDir_, "--work-tree", workDir_};
  if (options.literal) all.insert(all.begin(), "--literal-pathspecs");
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return RunBare(ctx, std::move(all), std::move(options));
}

GitRun GitRunner::RunBare(const Context& ctx, std::vector<std::string> args,
                          GitOptions options) const {
  std::shared_ptr<Specials> specials = SpecialsOf(workDir_);
  if (std::optional<std::string> device = specials->Device(workDir_)) {
    return {.failure = DeviceError(*device)};
  }
  platform::Command cmd;
  // No hook, monitor or helper that a configuration names runs for a
  // snapshot: the work tree it walks is the model's to write.
  cmd.argv = git::PrivateStoreArgs();
  cmd.argv.insert(cmd.argv.begin(), "git");
  for (std::string& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = workDir_;
  cmd.env = std::move(options.env);
  cmd.env.push_back("GIT_INDEX_FILE=" + indexFile_);
  cmd.stdin_data = std::move(options.input);
  cmd.combine_output = options.combine;
  cmd.timeout = timeLimit_;

  auto [run, stopRun] = Context::WithCancel(ctx);
  std::optional<Feeder> feeder;
  try {
    feeder.emplace(specials, workDir_, stopRun);
  } catch (const std::system_error&) {
    // No thread to be had: the command still has its time limit.
  }
  auto r = platform::RunProcess(run, cmd);
  const std::optional<std::string> device = feeder ? feeder->Finish() : std::nullopt;
  stopRun();
  if (device) return {.failure = DeviceError(*device)};
  if (!r) return {.failure = r.error()};
  if (r->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cmd.timeout).count();
    r->exit_error = Error(fmt::format("killed after running for {} s, its time limit", seconds),
                          ErrorCode::kTimeout);
  }
  // A run cut short tells nothing, whatever its status.
  const bool cut = r->canceled || r->timed_out;
  if (cut && !r->exit_error) r->exit_error = Error("signal: killed");
  return {.out = std::move(r->out),
          .err = std::move(r->err),
          .code = cut || !r->exit_error ? (cut ? -1 : 0) : (r->exit_code > 0 ? r->exit_code : -1),
          .failure = std::move(r->exit_error)};
}

}  // namespace nimbo::snapshot
