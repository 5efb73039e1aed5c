// The connection layer under the HTTP API (private to the server).
//
// The library's own connection handling runs a fixed pool of threads and
// keep-alive waits that neither notice a shutdown nor let a handler learn its
// socket. So each accepted connection gets a thread of its own, and the
// connection loop (ours, in connection.cc) reads requests with the library's
// request parser. Two event descriptors steer every connection: "stop" ends
// idle keep-alive waits (shutdown), "kill" also aborts reads, writes and open
// streams (destruction).
//
// The library's types are only named here; its header stays in the .cc files.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"

namespace httplib {
class Server;
class Stream;
}  // namespace httplib

namespace nimbo::server {

void signalEventFd(int fd);
bool eventFdSignalled(int fd);
int pollRetry(pollfd* fds, nfds_t n, int timeoutMs);
// The address as text without a port; empty when it has none.
std::string numericHost(const sockaddr* sa, socklen_t len);

// The busy/idle bookkeeping and threads of all connections of one server.
class ConnectionThreads {
 public:
  ConnectionThreads()
      : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        kill_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ConnectionThreads() { JoinAll(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void Spawn(std::function<void()> fn) {
    platform::MutexLock lock(mu_);
    reapLocked();
    const uint64_t id = next_id_++;
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      // Registered under the lock, so the thread cannot report itself
      // finished before it is in the table.
      threads_.emplace(id, std::thread([this, id, shared] {
                         (*shared)();
                         platform::MutexLock l(mu_);
                         finished_.push_back(id);
                       }));
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread
      // rather than drop it (fn owns and closes the socket).
      lock.Unlock();
      (*shared)();
    }
  }

  // Idle connections close from now on; requests in progress go on.
  void StopIdle() {
    stopping_.store(true);
    signalEventFd(stop_fd_.get());
  }
  void Kill() {
    StopIdle();
    signalEventFd(kill_fd_.get());
  }
  void JoinAll() {
    std::map<uint64_t, std::thread> all;
    {
      platform::MutexLock lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) {
      if (t.joinable()) t.join();
    }
  }

  void RequestStarted() {
    platform::MutexLock lock(mu_);
    ++busy_;
  }
  void RequestFinished() {
    platform::MutexLock lock(mu_);
    if (--busy_ == 0) idle_.SignalAll();
  }
  // True when no request is in progress by `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    platform::MutexLock lock(mu_);
    return idle_.WaitUntil(lock, deadline, [&] {
      mu_.AssertHeld();
      return busy_ == 0;
    });
  }

  bool stopping() const { return stopping_.load(); }
  int StopFd() const { return stop_fd_.get(); }
  int KillFd() const { return kill_fd_.get(); }

 private:
  // The threads listed have left fn and only unlock.
  void reapLocked() REQUIRES(mu_) {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  const platform::Fd stop_fd_;
  const platform::Fd kill_fd_;
  std::atomic<bool> stopping_{false};
  platform::Mutex mu_;
  platform::CondVar idle_;
  int busy_ GUARDED_BY(mu_) = 0;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
};

// What a handler running on a connection's thread knows of its connection.
struct Connection {
  int fd = -1;
  int kill_fd = -1;
  httplib::Stream* stream = nullptr;
  // Set when a request's body was left unread: the bytes on the wire no
  // longer start a request.
  bool close_after = false;
  // Whether the client's socket is our own user's: 1 yes, 0 no, -1 not yet
  // asked (once per connection).
  int own_user = -1;
};

// The connection whose request the calling thread is serving; nullptr on any
// other thread.
Connection* CurrentConnection();

enum class PeerWait { kGone, kWoken, kTimeout };

// Waits until the client has closed its side of the connection (or the
// server is being destroyed), `wake_fd` becomes readable, or the timeout
// passes (-1: none).
PeerWait waitForPeer(const Connection& c, int wake_fd, int timeoutMs);

// The library's server with our connection loop.
std::unique_ptr<httplib::Server> NewHttpServer(ConnectionThreads& threads);
// The library listens with a backlog of 5, which makes bursts of new
// connections wait for SYN retransmissions. REQUIRES: `http` from
// NewHttpServer, bound.
void WidenBacklog(httplib::Server& http);

}  // namespace nimbo::server
