/*
 * Serves scripted HTTP replies to clients on the loopback interface, alongside helpers for free
 * ports, temporary directories and environment variables. The constructor binds a listening socket
 * and starts an accept thread, and that thread gives each connection a worker thread running
 * Serve. Serve reads requests through Conn and ReadRequest. Under `mu_`, it records each request
 * and takes the next queued reply, repeats the last one, or falls back to a 500, then writes the
 * reply. Stop sets `stopping_`, shuts down every socket so blocked threads wake, and joins them
 * all.
 */
#include "internal/platform/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/fd.h"
#include "internal/platform/http.h"
#include "internal/platform/strings.h"

namespace nimbo::testing {

// Binding with a zero port asks the kernel to choose one, which getsockname then reports; if
// socket fails, bind on -1 fails too and 0 is returned.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

// Returns the first matching header, so a repeated header yields only its first value; a missing
// header and an empty one both give "".
std::string HeaderOf(const std::vector<std::pair<std::string, std::string>>& h,
                     std::string_view name) {
  for (const auto& [k, v] : h) {
    if (platform::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process; a short send is continued until everything is sent or it fails.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Reads until `buf_` holds `delim`; false on close or error.
  bool FillUntil(std::string_view delim, size_t* pos) {
    // Searches the whole buffer again after each recv, so a delimiter split across two reads is
    // still found.
    for (;;) {
      size_t p = buf_.find(delim);
      if (p != std::string::npos) {
        *pos = p;
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool FillAtLeast(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  // substr clamps `n`, so asking for more than is buffered returns only what is there.
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  // Makes one recv of up to 16384 bytes; a return of 0 (peer closed) or an error other than EINTR
  // reports false.
  bool Fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

// For a buffer holding "GET / HTTP/1.1\r\nHost…", pos is 14: the line takes 14 bytes and the CRLF
// is dropped.
bool ReadLine(Conn& c, std::string* line) {
  size_t pos = 0;
  if (!c.FillUntil("\r\n", &pos)) return false;
  *line = c.Take(pos);
  c.Take(2);
  return true;
}

// Parses one request; false when the connection ended first.
bool ReadRequest(int fd, Conn& c, RecordedRequest* req, bool* keep_alive) {
  std::string line;
  do {
    if (!ReadLine(c, &line)) return false;
  } while (line.empty());  // stray CRLF between requests
  // The request line is split on whitespace, and a malformed line leaves the missing fields empty.
  // For the target "/a?b=1", path is "/a" and query is "b=1". With no "?", substr(0, npos) keeps
  // the whole target.
  std::istringstream rl(line);
  std::string target, version;
  rl >> req->method >> target >> version;
  req->target = target;
  size_t q = target.find('?');
  req->path = target.substr(0, q);
  req->query = q == std::string::npos ? "" : target.substr(q + 1);
  for (;;) {
    if (!ReadLine(c, &line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Lines without a colon are ignored; duplicate names are kept in arrival order.
    if (colon == std::string::npos) continue;
    req->headers.emplace_back(
        std::string(platform::TrimASCIISpace(std::string_view(line).substr(0, colon))),
        std::string(platform::TrimASCIISpace(std::string_view(line).substr(colon + 1))));
  }
  // HTTP/1.1 keeps the connection unless it is told "close"; any other version keeps it only when
  // asked for "keep-alive".
  std::string conn = HeaderOf(req->headers, "Connection");
  *keep_alive = version == "HTTP/1.1" ? !platform::EqualFoldASCII(conn, "close")
                                      : platform::EqualFoldASCII(conn, "keep-alive");
  // The interim reply goes out before the body is read, so a client that waits for it before
  // sending goes on.
  if (platform::EqualFoldASCII(HeaderOf(req->headers, "Expect"), "100-continue")) {
    SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (platform::EqualFoldASCII(HeaderOf(req->headers, "Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!ReadLine(c, &line)) return false;
      // strtoul reads hex and stops at a ";" extension, so "1a;x" means 26 bytes followed by CRLF.
      // An unparsable size reads as 0 and ends the body.
      size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        do {  // trailers
          if (!ReadLine(c, &line)) return false;
        } while (!line.empty());
        break;
      }
      if (!c.FillAtLeast(size + 2)) return false;
      req->body += c.Take(size);
      c.Take(2);
    }
  } else if (std::string cl = HeaderOf(req->headers, "Content-Length"); !cl.empty()) {
    // A non-numeric length parses as 0. Without either header, the body stays empty.
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (!c.FillAtLeast(n)) return false;
    req->body = c.Take(n);
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const { return HeaderOf(headers, name); }

// If bind or listen fails, `port_` stays 0 and no accept thread runs; SO_REUSEADDR lets a new
// server bind while old connections linger in TIME_WAIT.
ScriptedServer::ScriptedServer() {
  listen_fd_ = platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 64) != 0) {
    ADD_FAILURE() << "scripted server: cannot listen: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once `port_` is known, so URL() is valid before any request can arrive.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

std::string ScriptedServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::Enqueue(ScriptedReply reply) {
  platform::MutexLock lock(mu_);
  replies_.push_back(std::move(reply));
}

void ScriptedServer::EnqueueBody(std::string body, std::string content_type, int status) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body_chunks = {std::move(body)};
  Enqueue(std::move(r));
}

void ScriptedServer::SetRepeatLast(bool on) {
  platform::MutexLock lock(mu_);
  repeat_last_ = on;
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  platform::MutexLock lock(mu_);
  return requests_;
}

size_t ScriptedServer::RequestCount() const {
  platform::MutexLock lock(mu_);
  return requests_.size();
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  platform::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    return requests_.size() >= n;
  });
}

// A second call returns early once everything is joined. The accept thread is joined before
// `workers_` is swapped out, because after it returns no new worker can be added. The condition
// variable is signalled so workers paused between chunks wake at once.
void ScriptedServer::Stop() {
  std::vector<std::thread> workers;
  {
    platform::MutexLock lock(mu_);
    if (stopping_ && !accept_thread_.joinable() && workers_.empty()) return;
    stopping_ = true;
    // shutdown wakes the threads blocked in accept and recv.
    if (listen_fd_.valid()) ::shutdown(listen_fd_.get(), SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.SignalAll();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    platform::MutexLock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  platform::MutexLock lock(mu_);
  // Closed only after the accept thread has been joined, so accept4 never runs on a closed or
  // reused descriptor.
  listen_fd_.Reset();
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    platform::MutexLock lock(mu_);
    // `stopping_` is checked after accept returns, so a connection that arrives during Stop is
    // closed at once by `refused`.
    if (stopping_) {
      const platform::Fd refused(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The fd is listed before its worker starts, so Stop can shut it down to wake a recv.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedServer::Serve(int fd) {
  const platform::Fd owned(fd);
  Conn conn(fd);
  bool linger_reset = false;
  auto stopped = [this] {
    platform::MutexLock lock(mu_);
    return stopping_;
  };
  // Waits `d`, or less when the server stops; false when stopped.
  auto pause = [this](std::chrono::milliseconds d) {
    platform::MutexLock lock(mu_);
    return !cv_.WaitFor(lock, d, [this] {
      mu_.AssertHeld();
      return stopping_;
    });
  };
  for (;;) {
    RecordedRequest req;
    bool keep_alive = true;
    if (!ReadRequest(fd, conn, &req, &keep_alive)) break;
    ScriptedReply reply;
    {
      // Recording the request and popping its reply under one lock gives replies out in the order
      // requests are recorded, across connections.
      platform::MutexLock lock(mu_);
      requests_.push_back(req);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
        last_ = reply;
        have_last_ = true;
      } else if (repeat_last_ && have_last_) {
        reply = last_;
      } else {
        reply.status = 500;
        reply.headers = {{"Content-Type", "text/plain"}};
        reply.body_chunks = {"no scripted reply"};
      }
    }
    // Wakes WaitForRequests.
    cv_.SignalAll();

    if (reply.reset) {
      linger_reset = true;
      break;
    }
    if (reply.hang) {
      // Nothing is sent; the wait ends when the server stops or the client
      // closes its end.
      while (!stopped()) {
        // Polling every 20 ms lets the loop notice Stop. The recv discards anything the client
        // sends and ends the loop when it returns 0 on close.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) {
          char tmp[4096];
          if (::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) <= 0) break;
        }
      }
      break;
    }

    // With reason "" the phrase comes from StatusText; with "-" the status line ends right after
    // the code.
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(platform::StatusText(reply.status));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status);
    if (reply.reason != "-") head += " " + reason;
    head += "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      if (platform::EqualFoldASCII(k, "Content-Length")) has_length = true;
      head += k + ": " + v + "\r\n";
    }
    // Without Content-Length, only closing the connection marks the end of the body, so the
    // connection cannot be reused.
    bool close_after = !keep_alive || !reply.content_length || reply.close_after_chunks >= 0;
    // The length counts every chunk even when `close_after_chunks` stops early. With chunks "ab"
    // and "cd" and a limit of 1, the header says 4 but only "ab" is sent, so the client sees a
    // short body.
    if (reply.content_length && !has_length) {
      size_t total = 0;
      for (const auto& c : reply.body_chunks) total += c.size();
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    bool ok = SendAll(fd, head);
    for (size_t i = 0; ok && i < reply.body_chunks.size(); ++i) {
      // A limit of 0 sends the head alone.
      if (reply.close_after_chunks >= 0 && static_cast<int>(i) >= reply.close_after_chunks) break;
      // The delay comes between chunks, never before the first; pause returning false means the
      // server stopped.
      if (i > 0 && reply.chunk_delay.count() > 0 && !pause(reply.chunk_delay)) {
        ok = false;
        break;
      }
      ok = SendAll(fd, reply.body_chunks[i]);
    }
    if (!ok || close_after) break;
  }
  {
    // Removed before `owned` closes the fd, so Stop never shuts down a descriptor number that has
    // been reused.
    platform::MutexLock lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  if (linger_reset) {
    // SO_LINGER with zero time makes close send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/nimbo-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in `tmpl` in place.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = tmpl;
}

// Errors are gathered in `ec` and not reported; the walk ends at the first one.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped, so only directories inside the tree are made writable.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const {
  // An empty `rel` gives the directory itself.
  if (rel.empty()) return path_;
  return path_ + "/" + std::string(rel);
}

void TempDir::Write(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = Join(rel);
  std::error_code ec;
  // Errors creating parent directories are ignored; a failure shows up when the ofstream cannot
  // write.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) ADD_FAILURE() << "cannot write " << p;
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream f(Join(rel), std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << Join(rel);
    return "";
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A variable that is set but empty still counts as present and is restored as empty.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace nimbo::testing
