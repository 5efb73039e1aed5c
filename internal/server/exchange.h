// One request and its reply as the routes see them (private to the server).
//
// Handlers read a Request (method, headers, the {id} segment, the body read
// whole) and answer through a ResponseWriter: a whole reply, or a stream of
// frames written on the request's thread. The library's types are only named
// here; its header stays in the .cc files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/fd.h"
#include "internal/platform/json.h"

namespace httplib {
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo::server {

struct Connection;

struct Request {
  const httplib::Request& raw;
  std::string id{};    // the {id} path segment
  std::string body{};  // read whole, within the size limit

  const std::string& Method() const;
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Where a streamed reply's frames go.
class EventSink {
 public:
  EventSink(httplib::DataSink& sink, Connection* conn) : sink_(sink), conn_(conn) {}

  // Writes one frame and hands it to the client at once. A client that went
  // away makes this a no-op; that is noticed through Gone, not here.
  void Send(std::string_view frame);
  // Blocks for up to `timeout`; true once the client has gone away or the
  // server is being destroyed.
  bool WaitGone(std::chrono::milliseconds timeout);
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
  void SetHeader(const std::string& name, const std::string& value);
  void DelHeader(const std::string& name);
  std::string Header(const std::string& name) const;

  void Write(int status, std::string body);
  int Status() const;

  // Status 200, then `fn` runs on this request's thread once the headers are
  // out, writing frames through the sink until it returns.
  void Stream(StreamFn fn);

  // For a request answered without reading its body: a small body is read
  // and dropped so that the connection can carry the next request; after
  // any other the connection closes once this reply is out.
  void SkipBody(const httplib::Request& req);

  // The request's body, or part of it, stays unread: close after replying.
  void CloseConnection();

 private:
  httplib::Response& res_;
};

template <typename J>
void writeJSON(ResponseWriter& w, const J& value, int status = 200) {
  w.SetHeader("Content-Type", "application/json");
  std::string body = platform::Marshal(value);
  body.push_back('\n');
  w.Write(status, std::move(body));
}

void writeError(ResponseWriter& w, int status, std::string_view message);
void writePlain(ResponseWriter& w, int status, std::string text);
void setStreamHeaders(ResponseWriter& w);

// One JSON value from a request body: a missing body or text that is not
// JSON fails.
inline Result<platform::Json> parseBody(const std::string& body) {
  return platform::ParseJSON(body);
}

std::string eventFrame(const platform::OrderedJson& event);

// Cancels a turn when its client goes away; a thread of its own because the
// turn occupies the request's thread.
class DisconnectWatcher {
 public:
  DisconnectWatcher(const Connection* conn, Context::CancelFunc cancel);
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

 private:
  const platform::Fd wake_fd_;
  std::thread thread_;
};

}  // namespace nimbo::server
