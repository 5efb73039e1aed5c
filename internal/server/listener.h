// The listening side of a Server (private to the server): the library
// server, its connections and the start/stop handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/server/connection.h"

namespace httplib {
struct Request;
}  // namespace httplib

namespace nimbo::server {

inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

class HttpListener {
 public:
  HttpListener();
  ~HttpListener();

  // Makes a running or starting accept loop end; a loop that has not begun
  // yet is kept from beginning by `stopped`.
  void haltAccepting(std::chrono::steady_clock::time_point deadline);

  ConnectionThreads threads;
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& http;

  platform::Mutex mu;
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  bool bound GUARDED_BY(mu) = false;
  bool halted GUARDED_BY(mu) = false;
  bool accept_done GUARDED_BY(mu) = false;

  // Set by Start before the first connection is accepted, read-only after.
  bool loopback = true;
  std::vector<std::string> allowed_hosts;
};

// Whether the request announces a body (chunked, or a length above zero).
bool carriesBody(const httplib::Request& req);

}  // namespace nimbo::server
