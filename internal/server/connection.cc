#include "internal/server/connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/server/framing.h"

namespace nimbo::server {

std::string numericHost(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST] = {};
  if (getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return buf;
}

void signalEventFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

bool eventFdSignalled(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int pollRetry(pollfd* fds, nfds_t n, int timeoutMs) {
  for (;;) {
    int rc = ::poll(fds, n, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

namespace {

int sockaddrPort(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return -1;
}

thread_local Connection* tl_connection = nullptr;

// The library's Stream over one accepted socket: buffered reads, writes that
// never block past a kill, and no time-outs.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int kill_fd) : fd_(fd), kill_fd_(kill_fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ip_ = numericHost(reinterpret_cast<sockaddr*>(&ss), len);
      remote_port_ = sockaddrPort(reinterpret_cast<sockaddr*>(&ss));
    }
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ip_ = numericHost(reinterpret_cast<sockaddr*>(&ss), len);
      local_port_ = sockaddrPort(reinterpret_cast<sockaddr*>(&ss));
    }
  }

  using httplib::Stream::write;

  bool is_readable() const override { return Buffered() || waitReady(POLLIN); }

  // False once the client has closed its side or the server is going away.
  bool is_writable() const override {
    pollfd p{fd_, POLLRDHUP, 0};
    if (pollRetry(&p, 1, 0) < 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    return !eventFdSignalled(kill_fd_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!Buffered()) {
      if (!waitReady(POLLIN)) return -1;
      if (size >= buf_.size()) return recvSome(ptr, size);
      ssize_t n = recvSome(buf_.data(), buf_.size());
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitReady(POLLOUT)) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  bool Buffered() const { return pos_ < len_; }

  enum class Head { kComplete, kTooLarge, kClosed };
  // Reads until the buffered bytes hold a whole header block (through the
  // empty line) and points `head` at it; the bytes stay buffered for the
  // library's parser. kTooLarge when kMaxHeadBytes hold no end of it.
  Head BufferHead(std::string_view& head) {
    for (;;) {
      const std::string_view have(buf_.data() + pos_, len_ - pos_);
      if (const size_t end = have.find("\r\n\r\n"); end != std::string_view::npos) {
        head = have.substr(0, end + 4);
        return Head::kComplete;
      }
      if (have.size() >= kMaxHeadBytes) return Head::kTooLarge;
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      if (!waitReady(POLLIN)) return Head::kClosed;
      const ssize_t n = recvSome(buf_.data() + len_, buf_.size() - len_);
      if (n <= 0) return Head::kClosed;
      len_ += static_cast<size_t>(n);
    }
  }

 private:
  // False when the server is being destroyed.
  bool waitReady(short events) const {
    pollfd fds[2] = {{fd_, events, 0}, {kill_fd_, POLLIN, 0}};
    if (pollRetry(fds, 2, -1) < 0) return false;
    return fds[1].revents == 0;
  }

  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitReady(POLLIN)) return -1;
        continue;
      }
      return -1;
    }
  }

  const int fd_;
  const int kill_fd_;
  std::array<char, kMaxHeadBytes> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string remote_ip_;
  std::string local_ip_;
  int remote_port_ = -1;
  int local_port_ = -1;
};

class SpawningQueue final : public httplib::TaskQueue {
 public:
  explicit SpawningQueue(ConnectionThreads& threads) : threads_(threads) {}
  void enqueue(std::function<void()> fn) override { threads_.Spawn(std::move(fn)); }
  // The accept loop calls this on its way out; connections still running
  // belong to ConnectionThreads, which the owner joins.
  void shutdown() override {}

 private:
  ConnectionThreads& threads_;
};

// Runs before routing, on every request.
void setupRequest(httplib::Request& req) {
  // Replies go out exactly as written: no compression, no ranges.
  req.headers.erase("Accept-Encoding");
  req.headers.erase("Range");
  req.ranges.clear();
  // A request without Content-Length or Transfer-Encoding has no body; the
  // library would otherwise read until the client closes the connection.
  if ((req.method == "POST" || req.method == "PUT" || req.method == "DELETE" ||
       req.method == "PATCH") &&
      !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    req.set_header("Content-Length", "0");
  }
}

// The library's server with our connection loop.
//
// This reaches past cpp-httplib's documented interface, as it stands in
// 0.11 (Debian 12's 0.11.4): the private virtual process_and_close_socket
// (each accepted socket; ours does the reading, framing and keep-alive), the
// protected svr_sock_ (the listening socket, for the backlog), the public
// new_task_queue factory and TaskQueue's enqueue/shutdown (one thread per
// connection), and in listener.cc Response::content_provider_ (an event
// stream already under way). If a later version renames or reshapes any of
// them, the override silently stops being called or the build breaks;
// library_shape_test.cc pins each one so that such a change fails there,
// by name, before anything else.
class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(ConnectionThreads& threads) : threads_(threads) {
    new_task_queue = [this]() -> httplib::TaskQueue* { return new SpawningQueue(threads_); };
  }

  // The library listens with a backlog of 5, which makes bursts of new
  // connections wait for SYN retransmissions.
  void WidenBacklog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const platform::Fd owned(sock);
    int one = 1;
    // Event frames are small and must not wait for the previous one's ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnStream strm(sock, threads_.KillFd());
    Connection conn{.fd = sock, .kill_fd = threads_.KillFd(), .stream = &strm};
    tl_connection = &conn;
    bool ret = true;
    for (;;) {
      if (!strm.Buffered() && !waitForRequest(sock)) break;
      std::string_view head;
      const ConnStream::Head got = strm.BufferHead(head);
      if (got == ConnStream::Head::kClosed) break;
      threads_.RequestStarted();
      const FramingFault fault = got == ConnStream::Head::kTooLarge
                                     ? FramingFault{431, "Request header fields too large"}
                                     : CheckFraming(head);
      if (fault.status != 0) {
        // No handler sees the request, and nothing after it on this
        // connection can be trusted to start a request.
        refuse(strm, fault);
        threads_.RequestFinished();
        break;
      }
      bool closed = false;
      ret = process_request(strm, threads_.stopping(), closed, setupRequest);
      threads_.RequestFinished();
      if (!ret || closed || conn.close_after || threads_.stopping()) break;
    }
    tl_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    return ret;
  }

  static void refuse(ConnStream& strm, const FramingFault& fault) {
    std::string body = platform::Marshal(platform::Json{{"error", fault.message}});
    body.push_back('\n');
    const std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        fault.status, platform::StatusText(fault.status), body.size(), body);
    size_t off = 0;
    while (off < reply.size()) {
      const ssize_t n = strm.write(reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  // Idle keep-alive: wait for the next request for as long as the client
  // likes, but not past a shutdown.
  bool waitForRequest(int sock) const {
    pollfd fds[3] = {
        {sock, POLLIN, 0}, {threads_.StopFd(), POLLIN, 0}, {threads_.KillFd(), POLLIN, 0}};
    if (pollRetry(fds, 3, -1) < 0) return false;
    if (fds[1].revents != 0 || fds[2].revents != 0) return false;
    return fds[0].revents != 0;
  }

  ConnectionThreads& threads_;
};

}  // namespace

Connection* CurrentConnection() { return tl_connection; }

PeerWait waitForPeer(const Connection& c, int wake_fd, int timeoutMs) {
  pollfd fds[3] = {{c.fd, POLLRDHUP, 0}, {c.kill_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int rc = pollRetry(fds, 3, timeoutMs);
  if (rc < 0) return PeerWait::kGone;
  if (rc == 0) return PeerWait::kTimeout;
  if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerWait::kGone;
  if (fds[1].revents != 0) return PeerWait::kGone;
  if (fds[2].revents != 0) return PeerWait::kWoken;
  return PeerWait::kTimeout;
}

std::unique_ptr<httplib::Server> NewHttpServer(ConnectionThreads& threads) {
  return std::make_unique<HttpServer>(threads);
}

void WidenBacklog(httplib::Server& http) { static_cast<HttpServer&>(http).WidenBacklog(); }

}  // namespace nimbo::server
