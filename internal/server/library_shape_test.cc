// The parts of cpp-httplib that the server uses beyond its documented
// interface (see HttpServer in connection.cc). Each check names the member
// it pins, so that a library upgrade that moves one fails here first.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

namespace nimbo::server {
namespace {

// The version the server was written against.
static_assert(std::string_view(CPPHTTPLIB_VERSION).starts_with("0.11."),
              "cpp-httplib is not 0.11: recheck HttpServer's use of its internals");

// `override` fails to compile when the virtual is renamed or its signature
// changes; the members are read as the server reads them.
class Probe final : public httplib::Server {
 public:
  static constexpr bool kSocketIsAtomic =
      std::is_same_v<decltype(svr_sock_), std::atomic<socket_t>>;
  static constexpr bool kQueueFactory =
      std::is_same_v<decltype(new_task_queue), std::function<httplib::TaskQueue*()>>;
  socket_t Listening() const { return svr_sock_; }

 private:
  bool process_and_close_socket(socket_t) override { return true; }
};

struct Queue final : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

static_assert(Probe::kSocketIsAtomic, "httplib::Server::svr_sock_ changed type");
static_assert(Probe::kQueueFactory, "httplib::Server::new_task_queue changed type");
static_assert(
    std::is_same_v<decltype(httplib::Response::content_provider_), httplib::ContentProvider>,
    "httplib::Response::content_provider_ changed type");

TEST(LibraryShapeTest, InternalsAsTheServerUsesThem) {
  Probe server;
  EXPECT_EQ(server.Listening(), INVALID_SOCKET);  // not listening yet
  bool ran = false;
  Queue q;
  q.enqueue([&] { ran = true; });
  EXPECT_TRUE(ran);
  httplib::Response res;
  EXPECT_FALSE(res.content_provider_);
  res.set_chunked_content_provider("text/event-stream",
                                   [](size_t, httplib::DataSink&) { return false; });
  EXPECT_TRUE(res.content_provider_) << "a streamed reply no longer sets content_provider_";
}

}  // namespace
}  // namespace nimbo::server
