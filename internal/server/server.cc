#include "internal/server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/agent/agent.h"
#include "internal/config/auth.h"
#include "internal/config/models.h"
#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/signals.h"

namespace nimbo::server {

using platform::Json;
using platform::OrderedJson;

namespace {

constexpr std::string_view kDoneFrame = "data: {\"type\":\"done\"}\n\n";
constexpr std::string_view kConnectedFrame = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Hashing both sides first makes the comparison independent of where the
// texts differ and of the token's length.
bool tokenMatches(std::string_view given, std::string_view want) {
  const std::string a = platform::Sha256(given);
  const std::string b = platform::Sha256(want);
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool isLoopbackSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  int rc = 0;
  explicit AddrInfoList(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &head);
  }
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
};

// A host counts as loopback when it is "localhost" or every address it
// stands for is a loopback address. A name that does not resolve does not.
bool isLoopbackHost(std::string_view hostIn) {
  const std::string host = unbracket(hostIn);
  if (equalFoldASCII(host, "localhost")) return true;
  AddrInfoList list(host);
  if (list.rc != 0 || list.head == nullptr) return false;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (!isLoopbackSockaddr(ai->ai_addr)) return false;
  }
  return true;
}

std::string numericHost(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST] = {};
  if (getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return buf;
}

int sockaddrPort(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  }
  return -1;
}

struct BindAddress {
  std::string ip;
  int family = AF_UNSPEC;
};

// One address to listen on: the host's first IPv4 address when it has one,
// else its first address, so "localhost" means 127.0.0.1 whatever order the
// resolver returns.
Result<BindAddress> resolveBindAddress(const std::string& hostIn) {
  const std::string host = unbracket(hostIn);
  AddrInfoList list(host);
  if (list.rc != 0 || list.head == nullptr) {
    return Failf("lookup {}: {}", host, list.rc != 0 ? gai_strerror(list.rc) : "no such host");
  }
  const addrinfo* pick = list.head;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::string ip = numericHost(pick->ai_addr, pick->ai_addrlen);
  if (ip.empty()) return Failf("lookup {}: no usable address", host);
  return BindAddress{std::move(ip), pick->ai_family};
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

}  // namespace

// ---- Connections ------------------------------------------------------------
//
// The library's own connection handling runs a fixed pool of threads and
// keep-alive waits that neither notice a shutdown nor let a handler learn its
// socket. So each accepted connection gets a thread of its own, and the
// connection loop below (ours) reads requests with the library's request
// parser. Two event descriptors steer every connection: "stop" ends idle
// keep-alive waits (shutdown), "kill" also aborts reads, writes and open
// streams (destruction).

// The busy/idle bookkeeping and threads of all connections of one server.
class ConnectionThreads {
 public:
  ConnectionThreads()
      : stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        kill_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ConnectionThreads() {
    JoinAll();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (kill_fd_ >= 0) ::close(kill_fd_);
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void Spawn(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    reapLocked();
    const uint64_t id = next_id_++;
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      // Registered under the lock, so the thread cannot report itself
      // finished before it is in the table.
      threads_.emplace(id, std::thread([this, id, shared] {
                         (*shared)();
                         std::lock_guard l(mu_);
                         finished_.push_back(id);
                       }));
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread
      // rather than drop it (fn owns and closes the socket).
      lock.unlock();
      (*shared)();
    }
  }

  // Idle connections close from now on; requests in progress go on.
  void StopIdle() {
    stopping_.store(true);
    signalEventFd(stop_fd_);
  }
  void Kill() {
    StopIdle();
    signalEventFd(kill_fd_);
  }
  void JoinAll() {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) {
      if (t.joinable()) t.join();
    }
  }

  void RequestStarted() {
    std::lock_guard lock(mu_);
    ++busy_;
  }
  void RequestFinished() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0) idle_.notify_all();
  }
  // True when no request is in progress by `deadline`.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [&] { return busy_ == 0; });
  }

  bool stopping() const { return stopping_.load(); }
  int stop_fd() const { return stop_fd_; }
  int kill_fd() const { return kill_fd_; }

 private:
  // REQUIRES: mu_ held. The threads listed have left fn and only unlock.
  void reapLocked() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  const int stop_fd_;
  const int kill_fd_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;                              // guarded by mu_
  uint64_t next_id_ = 0;                      // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;           // guarded by mu_
};

// What a handler running on a connection's thread knows of its connection.
struct Connection {
  int fd = -1;
  int kill_fd = -1;
  httplib::Stream* stream = nullptr;
  // Set when a request's body was left unread: the bytes on the wire no
  // longer start a request.
  bool close_after = false;
};

namespace {

thread_local Connection* tl_connection = nullptr;

enum class PeerWait { kGone, kWoken, kTimeout };

// Waits until the client has closed its side of the connection (or the
// server is being destroyed), `wake_fd` becomes readable, or the timeout
// passes (-1: none).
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
  std::array<char, 16384> buf_{};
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

bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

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

}  // namespace

// The library's server with our connection loop.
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
    int one = 1;
    // Event frames are small and must not wait for the previous one's ACK.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnStream strm(sock, threads_.kill_fd());
    Connection conn{.fd = sock, .kill_fd = threads_.kill_fd(), .stream = &strm};
    tl_connection = &conn;
    bool ret = true;
    for (;;) {
      if (!strm.Buffered() && !waitForRequest(sock)) break;
      threads_.RequestStarted();
      bool closed = false;
      ret = process_request(strm, threads_.stopping(), closed, setupRequest);
      threads_.RequestFinished();
      if (!ret || closed || conn.close_after || threads_.stopping()) break;
    }
    tl_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Idle keep-alive: wait for the next request for as long as the client
  // likes, but not past a shutdown.
  bool waitForRequest(int sock) const {
    pollfd fds[3] = {{sock, POLLIN, 0}, {threads_.stop_fd(), POLLIN, 0},
                     {threads_.kill_fd(), POLLIN, 0}};
    if (pollRetry(fds, 3, -1) < 0) return false;
    if (fds[1].revents != 0 || fds[2].revents != 0) return false;
    return fds[0].revents != 0;
  }

  ConnectionThreads& threads_;
};

// The listening side of a Server: the library server, its connections and
// the start/stop handshake.
class HttpListener {
 public:
  HttpListener() = default;
  ~HttpListener() {
    threads.Kill();
    haltAccepting(std::chrono::steady_clock::now() + kShutdownGrace);
    threads.JoinAll();
  }

  // Makes a running or starting accept loop end; a loop that has not begun
  // yet is kept from beginning by `stopped`.
  void haltAccepting(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mu);
      stopped = true;
      if (!bound || halted) return;
      halted = true;
    }
    // The library's stop only acts on a loop that already runs; Start may be
    // between binding and entering it.
    while (!http.is_running()) {
      {
        std::lock_guard lock(mu);
        if (accept_done) return;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    http.stop();
  }

  ConnectionThreads threads;
  HttpServer http{threads};

  std::mutex mu;
  bool started = false;      // guarded by mu
  bool stopped = false;      // guarded by mu
  bool bound = false;        // guarded by mu
  bool halted = false;       // guarded by mu
  bool accept_done = false;  // guarded by mu

  // Set by Start before the first connection is accepted, read-only after.
  bool loopback = true;
  std::vector<std::string> allowed_hosts;
};

// ---- Requests and replies ----------------------------------------------------

struct Request {
  const httplib::Request& raw;
  std::string id{};    // the {id} path segment
  std::string body{};  // read whole, within the size limit

  const std::string& Method() const { return raw.method; }
  std::string Header(const std::string& name) const { return raw.get_header_value(name); }
  bool HasHeader(const std::string& name) const { return raw.has_header(name); }
};

// Where a streamed reply's frames go.
class EventSink {
 public:
  EventSink(httplib::DataSink& sink, Connection* conn) : sink_(sink), conn_(conn) {}

  // Writes one frame and hands it to the client at once. A client that went
  // away makes this a no-op; that is noticed through Gone, not here.
  void Send(std::string_view frame) {
    if (!frame.empty()) sink_.write(frame.data(), frame.size());
  }
  // Blocks for up to `timeout`; true once the client has gone away or the
  // server is being destroyed.
  bool WaitGone(std::chrono::milliseconds timeout) {
    if (conn_ == nullptr) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    return waitForPeer(*conn_, -1, static_cast<int>(timeout.count())) == PeerWait::kGone;
  }
  Connection* connection() const { return conn_; }

 private:
  httplib::DataSink& sink_;
  Connection* conn_;
};

class ResponseWriter {
 public:
  using StreamFn = std::function<void(EventSink&)>;

  explicit ResponseWriter(httplib::Response& res) : res_(res) {}

  // Replaces any earlier value.
  void SetHeader(const std::string& name, const std::string& value) {
    res_.headers.erase(name);
    res_.headers.emplace(name, value);
  }
  void DelHeader(const std::string& name) { res_.headers.erase(name); }
  std::string Header(const std::string& name) const { return res_.get_header_value(name); }

  void Write(int status, std::string body) {
    res_.status = status;
    res_.body = std::move(body);
  }

  // Status 200, then `fn` runs on this request's thread once the headers are
  // out, writing frames through the sink until it returns.
  void Stream(StreamFn fn) {
    std::string type = Header("Content-Type");
    DelHeader("Content-Type");
    res_.status = 200;
    auto shared = std::make_shared<StreamFn>(std::move(fn));
    res_.set_chunked_content_provider(type, [shared](size_t, httplib::DataSink& sink) {
      EventSink out(sink, tl_connection);
      (*shared)(out);
      sink.done();
      return true;
    });
  }

  // For a request answered without reading its body: a small body is read
  // and dropped so that the connection can carry the next request; after
  // any other the connection closes once this reply is out.
  void SkipBody(const httplib::Request& req) {
    constexpr uint64_t kSkipLimit = 1 << 20;
    Connection* c = tl_connection;
    if (c != nullptr && c->stream != nullptr && !req.has_header("Transfer-Encoding")) {
      uint64_t left = 0;
      try {
        left = std::stoull(req.get_header_value("Content-Length"));
      } catch (const std::exception&) {
        left = kSkipLimit + 1;
      }
      if (left <= kSkipLimit) {
        char buf[16384];
        while (left > 0) {
          ssize_t n = c->stream->read(buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
          if (n <= 0) break;
          left -= static_cast<uint64_t>(n);
        }
        if (left == 0) return;
      }
    }
    CloseConnection();
  }

  // The request's body, or part of it, stays unread: close after replying.
  void CloseConnection() {
    if (tl_connection != nullptr) tl_connection->close_after = true;
    SetHeader("Connection", "close");
  }

 private:
  httplib::Response& res_;
};

namespace {

template <typename J>
void writeJSON(ResponseWriter& w, const J& value, int status = 200) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = platform::Marshal(value);
  body.push_back('\n');
  w.Write(status, std::move(body));
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  Json obj = Json::object();
  obj["error"] = std::string(message);
  writeJSON(w, obj, status);
}

void writePlain(ResponseWriter& w, int status, std::string text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(status, std::move(text));
}

void setStreamHeaders(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
}

// One JSON value from a request body: a missing body or text that is not
// JSON fails.
Result<Json> parseBody(const std::string& body) { return platform::ParseJSON(body); }

std::string eventFrame(const OrderedJson& event) {
  std::string frame = "data: ";
  frame += platform::Marshal(event);
  frame += "\n\n";
  return frame;
}

// Cancels a turn when its client goes away; a thread of its own because the
// turn occupies the request's thread.
class DisconnectWatcher {
 public:
  DisconnectWatcher(const Connection* conn, Context::CancelFunc cancel)
      : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (conn == nullptr) return;
    Connection c = *conn;
    thread_ = std::thread([c, cancel = std::move(cancel), wake = wake_fd_] {
      if (waitForPeer(c, wake, -1) == PeerWait::kGone) cancel();
    });
  }
  ~DisconnectWatcher() {
    signalEventFd(wake_fd_);
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

 private:
  const int wake_fd_;
  std::thread thread_;
};

}  // namespace

// ---- Router ------------------------------------------------------------------

using RouteHandler = std::function<void(ResponseWriter&, const Request&)>;

// Method-and-path routing: "{id}" stands for one non-empty segment, a path
// matches only with exactly the pattern's segments, and a literal segment
// beats "{id}" whatever the order of registration. GET patterns serve HEAD.
class Router {
 public:
  struct Match {
    const RouteHandler* handler = nullptr;
    std::string id;
    std::string allow;  // when no handler: the methods the path has, if any
  };

  void Handle(std::string_view method, std::string_view path, RouteHandler handler) {
    Route r{.method = std::string(method), .segments = split(path), .handler = std::move(handler)};
    routes_.push_back(std::move(r));
  }

  Match Find(std::string_view method, std::string_view path) const {
    Match m;
    if (path.empty() || path.front() != '/') return m;
    const std::vector<std::string> segs = split(path);
    const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
    const Route* best = nullptr;
    std::vector<std::string> methods;
    for (const Route& r : routes_) {
      if (!matches(r, segs)) continue;
      if (r.method == want) {
        if (best == nullptr || moreSpecific(r, *best)) best = &r;
      } else {
        methods.push_back(r.method);
        if (r.method == "GET") methods.push_back("HEAD");
      }
    }
    if (best != nullptr) {
      m.handler = &best->handler;
      for (size_t i = 0; i < best->segments.size(); ++i) {
        if (best->segments[i] == kParam) m.id = segs[i];
      }
      return m;
    }
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    for (const std::string& x : methods) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += x;
    }
    return m;
  }

 private:
  static constexpr std::string_view kParam = "{id}";

  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };

  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
      size_t slash = path.find('/');
      out.emplace_back(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return out;
  }

  static bool matches(const Route& r, const std::vector<std::string>& segs) {
    if (r.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      if (r.segments[i] == kParam) {
        if (segs[i].empty()) return false;
      } else if (r.segments[i] != segs[i]) {
        return false;
      }
    }
    return true;
  }

  // At the first position where one has a literal and the other "{id}", the
  // literal wins.
  static bool moreSpecific(const Route& a, const Route& b) {
    for (size_t i = 0; i < a.segments.size(); ++i) {
      bool pa = a.segments[i] == kParam;
      bool pb = b.segments[i] == kParam;
      if (pa != pb) return pb;
    }
    return false;
  }

  std::vector<Route> routes_;
};

// ---- Server --------------------------------------------------------------------

Server::Server(session::SharedConfig& config, session::Store& store, tool::Registry& registry,
               Options options)
    : config_(config),
      store_(store),
      registry_(registry),
      mux_(std::make_unique<Router>()),
      server_(std::make_unique<HttpListener>()),
      options_(std::move(options)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  life_ = ctx;
  endLife_ = cancel;
  registerRoutes();
}

Server::~Server() {
  // Running turns end, open streams end, then every connection thread is
  // joined (in the listener's destructor).
  if (endLife_) endLife_();
  server_.reset();
}

std::unique_ptr<Server> New(session::SharedConfig& config, session::Store& store,
                            tool::Registry& registry, Options options) {
  return std::unique_ptr<Server>(new Server(config, store, registry, std::move(options)));
}

void Server::registerRoutes() {
  auto bind = [this](void (Server::*fn)(ResponseWriter&, const Request&)) {
    return [this, fn](ResponseWriter& w, const Request& r) { (this->*fn)(w, r); };
  };
  mux_->Handle("GET", "/health", bind(&Server::handleHealth));
  mux_->Handle("GET", "/info", bind(&Server::handleInfo));
  mux_->Handle("GET", "/session", bind(&Server::handleListSessions));
  mux_->Handle("POST", "/session", bind(&Server::handleCreateSession));
  mux_->Handle("GET", "/session/{id}", bind(&Server::handleGetSession));
  mux_->Handle("DELETE", "/session/{id}", bind(&Server::handleDeleteSession));
  mux_->Handle("GET", "/session/{id}/messages", bind(&Server::handleGetMessages));
  mux_->Handle("POST", "/session/{id}/prompt", bind(&Server::handlePrompt));
  mux_->Handle("POST", "/session/{id}/fork", bind(&Server::handleForkSession));
  mux_->Handle("POST", "/session/{id}/compact", bind(&Server::handleCompactSession));
  mux_->Handle("GET", "/session/{id}/export", bind(&Server::handleExportSession));
  mux_->Handle("POST", "/session/import", bind(&Server::handleImportSession));
  mux_->Handle("GET", "/provider", bind(&Server::handleListProviders));
  mux_->Handle("GET", "/model", bind(&Server::handleListModels));
  mux_->Handle("GET", "/agent", bind(&Server::handleListAgents));
  mux_->Handle("GET", "/tool", bind(&Server::handleListTools));
  mux_->Handle("GET", "/config", bind(&Server::handleGetConfig));
  mux_->Handle("PUT", "/config", bind(&Server::handleUpdateConfig));
  mux_->Handle("GET", "/events", bind(&Server::handleSSE));
  mux_->Handle("GET", "/project", bind(&Server::handleProjectInfo));
}

bool Server::corsMiddleware(ResponseWriter& w, const Request& r) const {
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");

  const HttpListener& l = *server_;
  if (l.loopback) {
    const std::string host = r.Header("Host");
    bool ok = std::any_of(l.allowed_hosts.begin(), l.allowed_hosts.end(),
                          [&](const std::string& h) { return equalFoldASCII(host, h); });
    if (!ok) {
      writeError(w, 403, "Host not allowed");
      return true;
    }
  }

  if (r.HasHeader("Origin")) {
    const std::string origin = r.Header("Origin");
    bool listed = config_.Read([&](const config::Config& c) {
      return std::find(c.server.cors.begin(), c.server.cors.end(), origin) != c.server.cors.end();
    });
    if (!listed) {
      writeError(w, 403, "Origin not allowed");
      return true;
    }
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Vary", "Origin");
  }

  // Preflights carry no credentials; they learn nothing but the headers.
  if (r.Method() == "OPTIONS") {
    w.Write(200, "");
    return true;
  }

  if (!l.loopback) {
    const std::string header = r.Header("Authorization");
    std::string_view auth = trimASCII(header);
    constexpr std::string_view kScheme = "Bearer ";
    bool ok = auth.size() > kScheme.size() &&
              equalFoldASCII(auth.substr(0, kScheme.size()), kScheme) &&
              tokenMatches(trimASCII(auth.substr(kScheme.size())), options_.auth_token);
    if (!ok) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      writeError(w, 401, "Unauthorized");
      return true;
    }
  }

  if (carriesBody(r.raw)) {
    const std::string encoding = r.Header("Content-Encoding");
    if (!encoding.empty() && !equalFoldASCII(trimASCII(encoding), "identity")) {
      writeError(w, 415, "Content-Encoding not supported");
      return true;
    }
    const std::string te = r.Header("Transfer-Encoding");
    if (!te.empty() && !equalFoldASCII(trimASCII(te), "chunked")) {
      writeError(w, 501, "Transfer-Encoding not supported");
      return true;
    }
    if (r.Method() == "POST" || r.Method() == "PUT") {
      const std::string header = r.Header("Content-Type");
      std::string_view type = header;
      type = trimASCII(type.substr(0, type.find(';')));
      if (!equalFoldASCII(type, "application/json")) {
        writeError(w, 415, "Content-Type must be application/json");
        return true;
      }
    }
  }
  return false;
}

Result<std::unique_ptr<provider::Provider>> Server::createProviderFromName(
    const std::string& name, std::string key) const {
  if (options_.create_provider) return options_.create_provider(name, std::move(key));
  return provider::CreateProvider(name, std::move(key));
}

Status Server::Start() {
  HttpListener& l = *server_;
  {
    std::lock_guard lock(l.mu);
    if (l.stopped) return Fail(std::string(kServerClosed));
    if (l.started) return Fail("server already started");
    l.started = true;
  }

  auto [host, port] = config_.Read([](const config::Config& c) {
    return std::pair<std::string, int>(c.server.hostname, c.server.port);
  });
  if (host.empty()) host = "localhost";
  if (port == 0) port = 4096;
  const std::string addr = fmt::format("{}:{}", host, port);

  l.loopback = isLoopbackHost(host);
  if (!l.loopback && options_.auth_token.empty()) {
    return Failf(
        "refusing to listen on {}: it is not a loopback address, and the API runs tools for "
        "anyone who reaches it; set {} to a secret token that clients send as "
        "\"Authorization: Bearer <token>\"",
        addr, kTokenEnv);
  }
  const std::string bracketed = host.find(':') != std::string::npos && host.front() != '['
                                    ? "[" + host + "]"
                                    : host;
  for (const std::string& h : {bracketed, std::string("localhost"), std::string("127.0.0.1"),
                               std::string("[::1]")}) {
    l.allowed_hosts.push_back(fmt::format("{}:{}", h, port));
  }

  httplib::Server& http = l.http;
  http.set_socket_options([](socket_t s) {
    // Only SO_REUSEADDR: the library's SO_REUSEPORT would let a second
    // server bind the same port silently and share its traffic.
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_payload_max_length(options_.max_body_bytes);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    ResponseWriter w(res);
    Request r{.raw = req};
    bool answered = corsMiddleware(w, r);
    if (!answered) {
      Router::Match m = mux_->Find(req.method, req.path);
      if (m.handler != nullptr) return httplib::Server::HandlerResponse::Unhandled;
      if (!m.allow.empty()) {
        w.SetHeader("Allow", m.allow);
        writePlain(w, 405, "Method Not Allowed\n");
      } else {
        writePlain(w, 404, "404 page not found\n");
      }
    }
    if (carriesBody(req)) w.SkipBody(req);
    return httplib::Server::HandlerResponse::Handled;
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
    ResponseWriter w(res);
    Router::Match m = mux_->Find(req.method, req.path);
    if (m.handler == nullptr) {
      writePlain(w, 404, "404 page not found\n");
      return;
    }
    Request r{.raw = req, .id = m.id};
    if (reader != nullptr) {
      const size_t limit = options_.max_body_bytes;
      bool tooLarge = false;
      bool ok = (*reader)([&](const char* data, size_t n) {
        if (n > limit - r.body.size()) {
          tooLarge = true;
          return false;
        }
        r.body.append(data, n);
        return true;
      });
      if (!ok) {
        w.CloseConnection();
        if (tooLarge || res.status == 413) {
          writeError(w, 413, "Request body too large");
        } else {
          writeError(w, 400, "Failed to read body");
        }
        return;
      }
    } else {
      r.body = req.body;
    }
    (*m.handler)(w, r);
  };
  httplib::Server::Handler plain = [dispatch](const httplib::Request& req,
                                              httplib::Response& res) {
    dispatch(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader withBody =
      [dispatch](const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
  // Every path: our router has already chosen the route.
  const std::string any = "[\\s\\S]*";
  http.Get(any, plain);
  http.Post(any, plain);
  http.Post(any, withBody);
  http.Put(any, plain);
  http.Put(any, withBody);
  http.Delete(any, plain);
  http.Delete(any, withBody);
  // Failures the library answers itself (a bad request line, a body above
  // the limit) get the JSON error form too.
  httplib::Server::HandlerWithResponse onError = [](const httplib::Request&,
                                                    httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    ResponseWriter w(res);
    std::string text(platform::StatusText(res.status));
    writeError(w, res.status, text.empty() ? "error" : text);
    return httplib::Server::HandlerResponse::Handled;
  };
  http.set_error_handler(onError);

  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  if (!l.loopback) {
    out << "Warning: " << addr
        << " is not a loopback address: the API is reachable from the network, and every "
           "request must carry the bearer token from "
        << kTokenEnv << "\n";
  }
  out << "Nimbo API server listening on http://" << addr << "\n" << std::flush;

  Result<BindAddress> bindAddr = resolveBindAddress(host);
  if (!bindAddr) return FailWrap(fmt::format("listen tcp {}", addr), bindAddr.error());
  {
    std::lock_guard lock(l.mu);
    if (l.stopped) return Fail(std::string(kServerClosed));
    http.set_address_family(bindAddr->family);
    errno = 0;
    if (!http.bind_to_port(bindAddr->ip, port)) {
      int e = errno;
      return Failf("listen tcp {}: bind: {}", addr,
                   e != 0 ? platform::ErrnoText(e) : std::string("cannot listen on this address"));
    }
    l.http.WidenBacklog();
    l.bound = true;
  }
  http.listen_after_bind();
  bool stopped;
  {
    std::lock_guard lock(l.mu);
    l.accept_done = true;
    stopped = l.stopped;
  }
  if (stopped) return Fail(std::string(kServerClosed));
  return Failf("accept tcp {}: the listening socket failed", addr);
}

Status Server::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  HttpListener& l = *server_;
  l.threads.StopIdle();
  l.haltAccepting(deadline);
  if (!l.threads.WaitIdle(deadline)) return Fail(DeadlineExceededError());
  return Ok();
}

// ---- Handlers ------------------------------------------------------------------

void Server::handleHealth(ResponseWriter& w, const Request&) {
  writeJSON(w, Json{{"status", "ok"}, {"version", "2.0"}});
}

void Server::handleInfo(ResponseWriter& w, const Request&) {
  Json info = config_.Read([](const config::Config& c) {
    return Json{{"agent", c.default_agent},
                {"model", c.GetDefaultModel(c.provider)},
                {"name", "nimbo"},
                {"provider", c.provider},
                {"version", "2.0.0"}};
  });
  writeJSON(w, info);
}

void Server::handleListSessions(ResponseWriter& w, const Request&) {
  // Written directly rather than through a JSON tree: this listing is the
  // one reply that grows with the store (about 200 bytes per session).
  const std::vector<session::SessionPtr> sessions = store_.List();
  std::string body;
  body.reserve(64 + sessions.size() * 256);
  body.push_back('[');
  for (const session::SessionPtr& s : sessions) {
    if (body.size() > 1) body.push_back(',');
    body += "{\"agent\":";
    platform::AppendQuoted(body, s->Agent);
    body += ",\"created_at\":";
    platform::AppendQuoted(body, s->CreatedAt.FormatRFC3339Nano());
    body += ",\"id\":";
    platform::AppendQuoted(body, s->ID);
    body += ",\"messages\":";
    body += std::to_string(s->Messages.size());
    body += ",\"model\":";
    platform::AppendQuoted(body, s->Model);
    body += ",\"status\":";
    platform::AppendQuoted(body, s->Status);
    body += ",\"title\":";
    platform::AppendQuoted(body, s->Title);
    body += ",\"updated_at\":";
    platform::AppendQuoted(body, s->UpdatedAt.FormatRFC3339Nano());
    body.push_back('}');
  }
  body += "]\n";
  w.SetHeader("Content-Type", "application/json");
  w.Write(200, std::move(body));
}

void Server::handleCreateSession(ResponseWriter& w, const Request& r) {
  std::string agentName, model, providerName;
  bool decoded = false;
  if (Result<Json> body = parseBody(r.body)) {
    platform::JsonReader reader(*body, "createSessionRequest");
    reader.Str("agent", agentName);
    reader.Str("model", model);
    reader.Str("provider", providerName);
    decoded = reader.ok();
  }
  config_.Read([&](const config::Config& c) {
    if (!decoded) {
      agentName = c.default_agent;
      model = c.GetDefaultModel(c.provider);
      providerName = c.provider;
    }
    if (agentName.empty()) agentName = c.default_agent;
    if (providerName.empty()) providerName = c.provider;
    if (model.empty()) model = c.GetDefaultModel(providerName);
  });
  Result<session::SessionPtr> s = store_.Create(agentName, model, providerName);
  if (!s) {
    writeError(w, 500, s.error().What());
    return;
  }
  writeJSON(w, session::ToJSON(**s), 201);
}

void Server::handleGetSession(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  writeJSON(w, session::ToJSON(**s));
}

void Server::handleDeleteSession(ResponseWriter& w, const Request& r) {
  if (Status st = store_.Delete(r.id); !st) {
    writeError(w, 404, st.error().What());
    return;
  }
  w.Write(204, "");
}

void Server::handleGetMessages(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  // The list exactly as the session's own JSON form writes it.
  OrderedJson full = session::ToJSON(**s);
  writeJSON(w, full["messages"]);
}

void Server::handlePrompt(ResponseWriter& w, const Request& r) {
  std::string message;
  Result<Json> body = parseBody(r.body);
  bool decoded = false;
  if (body) {
    platform::JsonReader reader(*body, "promptRequest");
    reader.Str("message", message);
    decoded = reader.ok();
  }
  if (!decoded) {
    writeError(w, 400, "Invalid request body");
    return;
  }
  Result<session::SessionPtr> s = store_.Get(r.id);
  if (!s) {
    writeError(w, 404, s.error().What());
    return;
  }
  const session::SessionPtr sess = *s;

  setStreamHeaders(w);

  const config::Config cfg = config_.Copy();
  Result<std::string> key = config::GetAPIKeyWithFallback(sess->Provider, cfg);
  if (!key) {
    writeError(w, 401, key.error().What());
    return;
  }
  Result<std::unique_ptr<provider::Provider>> prov =
      createProviderFromName(sess->Provider, std::move(*key));
  if (!prov) {
    writeError(w, 500, prov.error().What());
    return;
  }
  agent::Agent agent = agent::GetAgent(sess->Agent, &cfg);
  std::shared_ptr<session::PromptEngine> engine = session::NewPromptEngine(
      store_, std::shared_ptr<provider::Provider>(std::move(*prov)), config_, std::move(agent),
      registry_);

  const std::string id = sess->ID;
  Context life = life_;
  w.Stream([engine, id, message, life](EventSink& out) {
    engine->OnStream([&out](session::StreamEvent ev) { out.Send(eventFrame(session::ToJSON(ev))); });
    auto [ctx, cancel] = Context::WithCancel(life);
    Status st;
    {
      DisconnectWatcher watcher(out.connection(), cancel);
      st = engine->Run(ctx, id, message);
    }
    cancel();
    if (!st) {
      session::StreamEvent failure{.Type = std::string(session::kEventError),
                                   .Content = st.error().What()};
      out.Send(eventFrame(session::ToJSON(failure)));
    }
    out.Send(kDoneFrame);
  });
}

void Server::handleForkSession(ResponseWriter& w, const Request& r) {
  int atMessage = 0;
  if (Result<Json> body = parseBody(r.body)) {
    platform::JsonReader reader(*body, "forkSessionRequest");
    reader.Int("at_message", atMessage);
    if (!reader.ok()) atMessage = 0;
  }
  Result<session::SessionPtr> s = store_.Fork(r.id, atMessage);
  if (!s) {
    writeError(w, 500, s.error().What());
    return;
  }
  writeJSON(w, session::ToJSON(**s), 201);
}

void Server::handleCompactSession(ResponseWriter& w, const Request& r) {
  if (Status st = store_.Compact(r.id, 10); !st) {
    writeError(w, 500, st.error().What());
    return;
  }
  writeJSON(w, Json{{"status", "compacted"}});
}

void Server::handleExportSession(ResponseWriter& w, const Request& r) {
  Result<std::string> data = store_.Export(r.id);
  if (!data) {
    writeError(w, 404, data.error().What());
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  // Export succeeds only for stored sessions, whose identifiers are plain
  // hex digits, so the name is safe in the header.
  w.SetHeader("Content-Disposition",
              fmt::format("attachment; filename=nimbo-session-{}.json", r.id));
  w.Write(200, std::move(*data));
}

void Server::handleImportSession(ResponseWriter& w, const Request& r) {
  Result<session::SessionPtr> s = store_.Import(r.body);
  if (!s) {
    writeError(w, 400, s.error().What());
    return;
  }
  writeJSON(w, session::ToJSON(**s), 201);
}

void Server::handleListProviders(ResponseWriter& w, const Request&) {
  // A copy, so that a slow `gh` lookup does not hold the settings lock.
  const config::Config cfg = config_.Copy();
  Json list = Json::array();
  for (const std::string& name : config::ListAvailableProviders(cfg)) list.push_back(name);
  writeJSON(w, list);
}

void Server::handleListModels(ResponseWriter& w, const Request&) {
  OrderedJson table = OrderedJson::object();
  for (const auto& [name, info] : config::DefaultModels()) table[name] = config::ToJSON(info);
  writeJSON(w, table);
}

void Server::handleListAgents(ResponseWriter& w, const Request&) {
  Json list = Json::array();
  for (const auto& [name, a] : agent::BuiltinAgents()) {
    Json tools = a.Tools.empty() ? Json(nullptr) : Json(a.Tools);
    list.push_back(Json{{"description", a.Description},
                        {"mode", a.Mode},
                        {"name", a.Name},
                        {"steps", a.Steps > 0 ? a.Steps : 0},
                        {"tools", std::move(tools)}});
  }
  writeJSON(w, list);
}

void Server::handleListTools(ResponseWriter& w, const Request&) {
  Json list = Json::array();
  for (const auto& [name, def] : registry_.GetAll()) {
    list.push_back(Json{{"description", def->Description}, {"name", def->Name}});
  }
  writeJSON(w, list);
}

void Server::handleGetConfig(ResponseWriter& w, const Request&) {
  Json out = config_.Read([](const config::Config& c) {
    return Json{{"auto_title", c.auto_title},
                {"compaction", c.compaction},
                {"default_agent", c.default_agent},
                {"model", c.GetDefaultModel(c.provider)},
                {"provider", c.provider},
                {"snapshot", c.snapshot},
                {"streaming", c.streaming},
                {"theme", c.theme}};
  });
  writeJSON(w, out);
}

void Server::handleUpdateConfig(ResponseWriter& w, const Request& r) {
  Result<Json> body = parseBody(r.body);
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  const Json updates = std::move(*body);
  if (updates.is_object()) {
    config_.Update([&](config::Config& c) {
      const std::pair<const char*, std::string config::Config::*> fields[] = {
          {"provider", &config::Config::provider},
          {"model", &config::Config::model},
          {"default_agent", &config::Config::default_agent},
          {"theme", &config::Config::theme},
      };
      for (const auto& [key, field] : fields) {
        auto it = updates.find(key);
        if (it != updates.end() && it->is_string()) c.*field = it->get<std::string>();
      }
    });
  }
  writeJSON(w, Json{{"status", "updated"}});
}

void Server::handleSSE(ResponseWriter& w, const Request&) {
  setStreamHeaders(w);
  const std::chrono::milliseconds interval = options_.heartbeat;
  w.Stream([interval](EventSink& out) {
    out.Send(kConnectedFrame);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      if (out.WaitGone(left)) return;
      if (std::chrono::steady_clock::now() >= next) {
        out.Send(kHeartbeatFrame);
        next += interval;
      }
    }
  });
}

void Server::handleProjectInfo(ResponseWriter& w, const Request&) {
  writeJSON(w, Json{{"directory", config::GetProjectDir()}});
}

// ---- serve ---------------------------------------------------------------------

Status Serve(config::Config cfg, std::ostream& out) {
  cfg.server.enabled = true;
  Result<std::unique_ptr<session::Store>> store = session::NewStore(cfg.session_dir);
  if (!store) return Fail(store.error());
  session::SharedConfig settings(std::move(cfg));

  Options opts;
  opts.out = &out;
  if (const char* token = std::getenv(std::string(kTokenEnv).c_str())) opts.auth_token = token;
  std::unique_ptr<Server> srv = New(settings, **store, tool::GetRegistry(), std::move(opts));

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // guarded by mu
  bool stopReturned = false;  // guarded by mu
  // From here on SIGINT and SIGTERM only start the shutdown; a second one
  // does not cut it short.
  platform::SignalWatcher watcher({SIGINT, SIGTERM}, [&](int) {
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return;
      shuttingDown = true;
    }
    out << "\nShutting down server...\n" << std::flush;
    (void)srv->Stop();
    {
      std::lock_guard lock(mu);
      stopReturned = true;
    }
    cv.notify_all();
  });

  Status st = srv->Start();
  {
    std::unique_lock lock(mu);
    if (shuttingDown) cv.wait(lock, [&] { return stopReturned; });
  }
  return st;
}

}  // namespace nimbo::server
