// An owned file descriptor: closed when its owner goes, so that no early
// return leaks one (a process that runs git thousands of times, or walks a
// work tree one directory at a time, would run out).
//
//   platform::Fd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   if (!dir.valid()) return Fail(PathError("open", p, errno));
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace nimbo::platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this owns none afterwards.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and gives close's result: it can fail on network file
  // systems after a write that looked fine.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// A directory stream; closedir closes the descriptor it was opened on.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The stream over `fd`, which it takes over; null when fdopendir fails (the
// descriptor is closed then too) or `fd` holds none, with errno as the
// failed call left it.
//
//   platform::DirStream d = platform::OpenDirStream(platform::Fd(::dup(dfd)));
//   if (!d) return Fail(PathError("open", dir, errno));
inline DirStream OpenDirStream(Fd fd) {
  DIR* d = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    fd.Reset();
    errno = err;
    return nullptr;
  }
  fd.Release();
  return DirStream(d);
}

}  // namespace nimbo::platform
