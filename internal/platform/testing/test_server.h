// A scripted HTTP/1.1 server on 127.0.0.1 for tests: model services, web
// pages and search APIs are played by it. Replies are queued and served in
// order (the last one repeats when the queue runs dry, if `repeat_last`);
// every request is recorded.
//
//   ScriptedServer srv;
//   srv.Enqueue({.status = 200, .body_chunks = {"data: a\n\n", "data: b\n\n"},
//                .chunk_delay = 10ms});
//   client.Do(ctx, {.url = srv.URL() + "/v1/messages"});
//   EXPECT_EQ(srv.Requests()[0].path, "/v1/messages");
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"

namespace nimbo::testing {

// A loopback port the kernel just handed out and took back (0 when none
// could be had): free a moment later, for a server a test starts itself.
int FreePort();

struct ScriptedReply {
  int status = 200;
  std::string reason;  // empty: the standard phrase; "-" sends none
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent in order; without Content-Length the body is delimited by closing
  // the connection (so a chunk can arrive late, and a reply can stop short).
  std::vector<std::string> body_chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Send a Content-Length header with the total length (default) or not.
  bool content_length = true;
  // Close the connection after this many chunks without finishing (-1: off).
  int close_after_chunks = -1;
  // Accept the request, then send nothing until the server is stopped or the
  // client goes away.
  bool hang = false;
  // Reset the connection (RST) instead of replying.
  bool reset = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path plus "?query", as sent (not percent-decoded)
  std::string path;
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive
};

class ScriptedServer {
 public:
  ScriptedServer();  // listens on 127.0.0.1 at an ephemeral port
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"

  void Enqueue(ScriptedReply reply);
  // Convenience: a 200 reply with one body and a Content-Type.
  void EnqueueBody(std::string body, std::string content_type = "application/json",
                   int status = 200);
  void SetRepeatLast(bool on);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Blocks until at least n requests arrived or the timeout passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  platform::Fd listen_fd_;
  int port_ = 0;
  std::thread accept_thread_;
  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_;
  std::deque<ScriptedReply> replies_ GUARDED_BY(mu_);
  ScriptedReply last_ GUARDED_BY(mu_);
  bool have_last_ GUARDED_BY(mu_) = false;
  bool repeat_last_ GUARDED_BY(mu_) = false;
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A fresh temporary directory removed (recursively) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(std::string_view rel) const;  // path()/rel
  // Writes a file under the directory, creating parents.
  void Write(std::string_view rel, std::string_view content) const;
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets an environment variable for the scope of the object and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace nimbo::testing
