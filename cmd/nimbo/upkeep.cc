/*
 * Implements the three maintenance commands: a version report built from compile-time constants,
 * an upgrade that runs an external installer as a child process, and an uninstall that deletes
 * per-user directories under the home directory. Preprocessor checks fix the compiler, OS and
 * architecture strings, and BuildRuntime joins them. Upgrade passes the typed target through
 * NormalizeTarget into the installer's argument and runs it under a context that termination
 * signals cancel. Uninstall walks kUninstallTargets, skips kept or absent entries and hands the
 * rest to RemoveTree and ClearDir, which work relative to open directory descriptors.
 */
#include "cmd/nimbo/upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include <fmt/core.h>

#include "cmd/nimbo/commands.h"
#include "internal/platform/context.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"

// The build sets these from its cache variables; the fallbacks keep a build
// without them working the same way.
#ifndef NIMBO_UPGRADE_INSTALLER
#define NIMBO_UPGRADE_INSTALLER "nimbo-install"
#endif
#ifndef NIMBO_UPGRADE_SUBCOMMAND
#define NIMBO_UPGRADE_SUBCOMMAND "install"
#endif
#ifndef NIMBO_UPGRADE_PATH
#define NIMBO_UPGRADE_PATH "nimbo"
#endif

namespace nimbo::cli {
namespace {

// Two levels so that an argument such as __GNUC__ is expanded to its number before # turns it into
// a string; one level would give the macro's name.
#define NIMBO_STR2(x) #x
#define NIMBO_STR(x) NIMBO_STR2(x)

// Clang is tested first because it also defines __GNUC__ and would otherwise be reported as GCC.
constexpr std::string_view kCompiler =
#if defined(__clang__)
    "Clang " NIMBO_STR(__clang_major__) "." NIMBO_STR(__clang_minor__) "." NIMBO_STR(
        __clang_patchlevel__);
#elif defined(__GNUC__)
    "GCC " NIMBO_STR(__GNUC__) "." NIMBO_STR(__GNUC_MINOR__) "." NIMBO_STR(__GNUC_PATCHLEVEL__);
#else
    "unknown compiler";
#endif

constexpr std::string_view kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__OpenBSD__)
        "openbsd";
#elif defined(__NetBSD__)
        "netbsd";
#elif defined(_WIN32)
        "windows";
#else
        "unknown";
#endif

// The architecture names most toolchains and release files use.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "386";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__powerpc64__)
    "ppc64";
#elif defined(__s390x__)
        "s390x";
#elif defined(__loongarch64)
        "loong64";
#else
        "unknown";
#endif

// One per-user directory: label names it in messages, below_home is joined onto the home
// directory, and keep points at the UninstallOptions switch that spares it.
struct Target {
  std::string_view label;
  std::string_view below_home;
  bool UninstallOptions::*keep;  // nullptr: never kept
};

// This order is the order of the dry-run listing and of the Removed/Keeping lines; Cache has no
// switch, so every real uninstall removes it.
constexpr Target kUninstallTargets[] = {
    {"Configuration", ".config/nimbo", &UninstallOptions::keep_config},
    {"Data", ".local/share/nimbo", &UninstallOptions::keep_data},
    {"Cache", ".cache/nimbo", nullptr},
};

// Empties the directory open as `dir` (shown as `shown` in errors), never
// following a link: entries are examined without following, and every
// directory is opened with O_NOFOLLOW relative to its parent, so a link
// swapped in meanwhile makes the open fail instead of leading elsewhere.
// Goes on past failures; returns the first.
Status ClearDir(int dir, const std::string& shown) {
  // Names are gathered first and removed only after the stream is closed, so nothing is deleted
  // while readdir is still walking the directory.
  std::vector<std::string> names;
  int read_err = 0;
  {
    // The stream gets its own duplicate, leaving `dir` open for the fstatat, openat and unlinkat
    // calls below.
    const platform::DirStream d = platform::OpenDirStream(platform::Fd(::dup(dir)));
    if (!d) return Fail(platform::PathError("open", shown, errno));
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    while (dirent* ent = ::readdir(d.get())) {
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    read_err = errno;
  }

  Status first = Ok();
  // Keeps only the first failure, while the loop still tries every entry.
  auto note = [&first](Status st) {
    if (!st && first) first = std::move(st);
  };
  if (read_err != 0) note(Fail(platform::PathError("readdir", shown, read_err)));

  for (const std::string& name : names) {
    const std::string full = platform::path::Join({shown, name});
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(Fail(platform::PathError("lstat", full, errno)));
      continue;
    }
    // The stat above does not follow links, so only a real directory is descended into; links,
    // dangling ones included, take the plain unlinkat branch.
    if (S_ISDIR(st.st_mode)) {
      {
        const platform::Fd sub(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          note(Fail(platform::PathError("open", full, errno)));
          continue;
        }
        // A failure deep inside is noted before the ENOTEMPTY the removal below then gets, so the
        // caller sees the root cause, e.g. the unlink of a file in a locked subdirectory.
        note(ClearDir(sub.get(), full));
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(Fail(platform::PathError("unlinkat", full, errno)));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      note(Fail(platform::PathError("unlinkat", full, errno)));
    }
  }
  return first;
}

// rm -rf that never follows a symbolic link, the top one included.
Status RemoveTree(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(platform::PathError("lstat", target, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return Fail(platform::PathError("unlinkat", target, errno));
    }
    return Ok();
  }
  Status cleared = Ok();
  {
    // O_NOFOLLOW closes the gap after lstat: a directory swapped for a link makes the open fail
    // instead of clearing the link's target.
    const platform::Fd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Fail(platform::PathError("open", target, errno));
    cleared = ClearDir(dir.get(), target);
  }
  if (!cleared) return cleared;
  if (::rmdir(target.c_str()) != 0 && errno != ENOENT) {
    return Fail(platform::PathError("unlinkat", target, errno));
  }
  return Ok();
}

// Empty when /proc/self/exe cannot be read or the path fills the whole 4096-byte buffer, since
// readlink does not report truncation.
std::string ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string BuildRuntime() { return fmt::format("{} {}/{}", kCompiler, kOS, kArch); }

void PrintVersion(std::ostream& out) {
  out << fmt::format("nimbo version {} ({})\n", kAppVersion, kBuildLabel);
  out << fmt::format("Built with {}\n", BuildRuntime());
}

// With the fallback values the method is "nimbo-install install" and Upgrade runs `nimbo-install
// install nimbo@<target>`.
Installer BuildInstaller() {
  Installer i{.command = NIMBO_UPGRADE_INSTALLER,
              .subcommand = NIMBO_UPGRADE_SUBCOMMAND,
              .path = NIMBO_UPGRADE_PATH};
  i.method = i.command + " " + i.subcommand;
  return i;
}

std::string detectInstallMethod() { return BuildInstaller().method; }

std::string NormalizeTarget(std::string_view target) {
  // The comparison is exact: "Latest" becomes "vLatest", "" becomes "v", and anything starting
  // with v, such as "vnext", is kept as typed.
  if (target == "latest" || target.starts_with('v')) return std::string(target);
  return "v" + std::string(target);
}

Status Upgrade(const Installer& installer, const std::optional<std::string>& target,
               std::ostream& out) {
  const std::string typed = target.value_or("latest");
  out << fmt::format("Current version: {} ({})\n", kAppVersion, kBuildLabel);
  out << fmt::format("Upgrade target:  {}\n\n", typed);
  out << fmt::format("Detected installation method: {}\n", installer.method);

  platform::Command cmd{
      .argv = {installer.command, installer.subcommand,
               installer.path + "@" + NormalizeTarget(typed)},
      .combine_output = true,
  };
  out << fmt::format("Running: {} {} {}\n", cmd.argv[0], cmd.argv[1], cmd.argv[2]);
  out.flush();

  // The installer runs in its own process group, out of reach of the
  // terminal's ctrl+c; pass the signal on rather than leave it running
  // unseen after we are gone.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The handler only cancels the context; the watcher stays in scope for the whole RunProcess
  // call.
  platform::SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP}, [cancel = cancel](int) { cancel(); });
  auto run = platform::RunProcess(ctx, cmd);
  if (!run) return Failf("upgrade failed: {}\n", run.error().What());
  // Tested before exit_error, so an installer stopped by a signal is reported as interrupted
  // whatever its exit state.
  if (run->canceled) return Failf("upgrade failed: interrupted\n{}", run->out);
  if (run->exit_error) return Failf("upgrade failed: {}\n{}", run->exit_error->What(), run->out);
  out << "Upgrade successful!\n";
  return Ok();
}

Status Uninstall(const UninstallOptions& options, std::ostream& out, std::ostream& err) {
  const std::string home = platform::HomeDir();
  if (home.empty()) return Fail("cannot find the home directory: $HOME is not set");

  if (options.dry_run) {
    out << "Dry run - would remove:\n";
    for (const Target& t : kUninstallTargets) {
      const bool keep = t.keep != nullptr && options.*t.keep;
      out << fmt::format("  [{}] {} ({})\n", keep ? "KEEP" : "REMOVE",
                         platform::path::Join({home, t.below_home}), t.label);
    }
    return Ok();
  }

  for (const Target& t : kUninstallTargets) {
    const std::string where = platform::path::Join({home, t.below_home});
    if (t.keep != nullptr && options.*t.keep) {
      out << fmt::format("Keeping {}: {}\n", t.label, where);
      continue;
    }
    struct stat st {};
    // ENOTDIR: a file where a parent directory would be; nothing of ours there.
    if (::lstat(where.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    // Absent targets were skipped above without any line; other lstat errors fall through so
    // RemoveTree reports them.
    if (Status removed = RemoveTree(where); !removed) {
      // Flushing first keeps the warning after the lines already printed when both streams share a
      // terminal.
      out.flush();
      err << fmt::format("Warning: could not remove {}: {}\n", where, removed.error().What());
      continue;
    }
    out << fmt::format("Removed {}: {}\n", t.label, where);
  }

  if (std::string exe = ExecutablePath(); !exe.empty()) {
    out << fmt::format("\nTo complete uninstall, remove the binary:\n  rm {}\n", exe);
  }
  out << "\nNimbo has been uninstalled.\n";
  // Succeeds even when some removals only produced warnings.
  return Ok();
}

}  // namespace nimbo::cli
