#include "internal/server/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <httplib.h>

#include "internal/platform/file.h"
#include "internal/platform/http.h"
#include "internal/platform/strings.h"
#include "internal/server/budget.h"
#include "internal/server/exchange.h"
#include "internal/server/router.h"
#include "internal/server/server.h"

namespace nimbo::server {

namespace {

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
  if (platform::EqualFoldASCII(host, "localhost")) return true;
  AddrInfoList list(host);
  if (list.rc != 0 || list.head == nullptr) return false;
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    if (!isLoopbackSockaddr(ai->ai_addr)) return false;
  }
  return true;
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

struct BodyLimits {
  size_t max_bytes;
  std::chrono::milliseconds wait;
};

// Reads the whole body into `body`, within the size limit and what `lease`
// can take from the shared budget. False when it has answered instead.
bool readBody(const httplib::Request& req, const httplib::ContentReader& reader,
              const BodyLimits& limits, BodyLease& lease, ResponseWriter& w, std::string& body) {
  auto busy = [&] {
    w.CloseConnection();
    w.SetHeader("Retry-After", "1");
    writeError(w, 503, "Server busy: too many request bodies are being read at once; retry later");
    return false;
  };
  auto tooLarge = [&] {
    w.CloseConnection();
    writeError(w, 413, "Request body too large");
    return false;
  };
  if (!req.has_header("Transfer-Encoding")) {
    // The framing checks let only plain decimal lengths through.
    const std::string header = req.get_header_value("Content-Length");
    uint64_t length = 0;
    std::from_chars(header.data(), header.data() + header.size(), length);
    if (length > limits.max_bytes) return tooLarge();
    if (!lease.GrowTo(length, std::chrono::steady_clock::now() + limits.wait)) return busy();
    body.reserve(length);
  }
  bool overLimit = false;
  bool overBudget = false;
  const bool ok = reader([&](const char* data, size_t n) {
    if (n > limits.max_bytes - body.size()) {
      overLimit = true;
      return false;
    }
    const size_t need = body.size() + n;
    if (need > body.capacity()) {
      // A chunked body of unknown size: grow by doubling, never past the
      // limit, and only with the budget's consent.
      const size_t want =
          std::min(limits.max_bytes, std::max({need, body.capacity() * 2, size_t{65536}}));
      if (!lease.GrowTo(want, std::chrono::steady_clock::now() + limits.wait)) {
        overBudget = true;
        return false;
      }
      body.reserve(want);
    }
    body.append(data, n);
    return true;
  });
  if (ok) return true;
  if (overBudget) return busy();
  if (overLimit || w.Status() == 413) return tooLarge();
  w.CloseConnection();
  writeError(w, 400, "Failed to read body");
  return false;
}

}  // namespace

HttpListener::HttpListener() : owned(NewHttpServer(threads)), http(*owned) {}

HttpListener::~HttpListener() {
  threads.Kill();
  haltAccepting(std::chrono::steady_clock::now() + kShutdownGrace);
  threads.JoinAll();
}

void HttpListener::haltAccepting(std::chrono::steady_clock::time_point deadline) {
  {
    platform::MutexLock lock(mu);
    stopped = true;
    if (!bound || halted) return;
    halted = true;
  }
  // The library's stop only acts on a loop that already runs; Start may be
  // between binding and entering it.
  while (!http.is_running()) {
    {
      platform::MutexLock lock(mu);
      if (accept_done) return;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http.stop();
}

Status Server::Start() {
  HttpListener& l = *server_;
  {
    platform::MutexLock lock(l.mu);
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
  const std::string bracketed =
      host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  for (const std::string& h :
       {bracketed, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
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
    // Held until the handler is done with the body, and given back only
    // after the body is freed (destroyed after `r`).
    BodyLease lease(*bodies_);
    Request r{.raw = req, .id = m.id};
    if (reader != nullptr) {
      const BodyLimits limits{.max_bytes = options_.max_body_bytes, .wait = options_.body_wait};
      if (!readBody(req, *reader, limits, lease, w, r.body)) return;
    } else if (carriesBody(req)) {
      // The library reads no body of a GET; left on the wire it would be
      // taken for the next request.
      w.SkipBody(req);
    }
    (*m.handler)(w, r);
  };
  httplib::Server::Handler plain = [dispatch](const httplib::Request& req, httplib::Response& res) {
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
    platform::MutexLock lock(l.mu);
    if (l.stopped) return Fail(std::string(kServerClosed));
    http.set_address_family(bindAddr->family);
    errno = 0;
    if (!http.bind_to_port(bindAddr->ip, port)) {
      int e = errno;
      return Failf("listen tcp {}: bind: {}", addr,
                   e != 0 ? platform::ErrnoText(e) : std::string("cannot listen on this address"));
    }
    WidenBacklog(l.http);
    l.bound = true;
  }
  http.listen_after_bind();
  bool stopped;
  {
    platform::MutexLock lock(l.mu);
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

}  // namespace nimbo::server
