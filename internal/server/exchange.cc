#include "internal/server/exchange.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/mutex.h"
#include "internal/server/connection.h"

namespace nimbo::server {

using platform::Json;
using platform::OrderedJson;

namespace {

// The library ends a chunked body with bytes kept in function-local static
// strings. Their first use is guarded inside the library, which is not built
// with ThreadSanitizer, so it cannot see the guard and takes every later
// send of those bytes for a race with their construction. Ending bodies one
// at a time under this lock gives it an order it can follow, in every build
// alike so that the checked program is the shipped one; no suppression
// could name those statics (the library has no symbols for them) without
// hiding every race in a streamed handler. The lock is held for one short
// write per streamed body.
platform::Mutex g_body_end_mu;

void EndBody(httplib::DataSink& sink) {
  platform::MutexLock lock(g_body_end_mu);
  sink.done();
}

}  // namespace

const std::string& Request::Method() const { return raw.method; }
std::string Request::Header(const std::string& name) const { return raw.get_header_value(name); }
bool Request::HasHeader(const std::string& name) const { return raw.has_header(name); }

void EventSink::Send(std::string_view frame) {
  if (!frame.empty()) sink_.write(frame.data(), frame.size());
}

bool EventSink::WaitGone(std::chrono::milliseconds timeout) {
  if (conn_ == nullptr) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return waitForPeer(*conn_, -1, static_cast<int>(timeout.count())) == PeerWait::kGone;
}

void ResponseWriter::SetHeader(const std::string& name, const std::string& value) {
  res_.headers.erase(name);
  res_.headers.emplace(name, value);
}

void ResponseWriter::DelHeader(const std::string& name) { res_.headers.erase(name); }

std::string ResponseWriter::Header(const std::string& name) const {
  return res_.get_header_value(name);
}

void ResponseWriter::Write(int status, std::string body) {
  res_.status = status;
  res_.body = std::move(body);
}

int ResponseWriter::Status() const { return res_.status; }

void ResponseWriter::Stream(StreamFn fn) {
  std::string type = Header("Content-Type");
  DelHeader("Content-Type");
  res_.status = 200;
  auto shared = std::make_shared<StreamFn>(std::move(fn));
  res_.set_chunked_content_provider(type, [shared](size_t, httplib::DataSink& sink) {
    EventSink out(sink, CurrentConnection());
    (*shared)(out);
    EndBody(sink);
    return true;
  });
}

void ResponseWriter::SkipBody(const httplib::Request& req) {
  constexpr uint64_t kSkipLimit = 1 << 20;
  Connection* c = CurrentConnection();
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

void ResponseWriter::CloseConnection() {
  if (Connection* c = CurrentConnection()) c->close_after = true;
  SetHeader("Connection", "close");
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

std::string eventFrame(const OrderedJson& event) {
  std::string frame = "data: ";
  frame += platform::Marshal(event);
  frame += "\n\n";
  return frame;
}

DisconnectWatcher::DisconnectWatcher(const Connection* conn, Context::CancelFunc cancel)
    : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (conn == nullptr) return;
  Connection c = *conn;
  thread_ = std::thread([c, cancel = std::move(cancel), wake = wake_fd_.get()] {
    if (waitForPeer(c, wake, -1) == PeerWait::kGone) cancel();
  });
}

DisconnectWatcher::~DisconnectWatcher() {
  signalEventFd(wake_fd_.get());
  if (thread_.joinable()) thread_.join();
}

}  // namespace nimbo::server
