/*
 * Tests that PeerSocketOwner reports the user who owns the client end of a loopback TCP
 * connection. Each case builds a listener on an IPv4, IPv6 or IPv4-mapped address, connects a
 * client socket from this process, accepts it, and asks all three PeerTable modes about the
 * accepted socket, expecting our effective uid. When the test runs as root and setpriv is on PATH,
 * it also starts a bash child as uid and gid 65534 that opens its own connection and holds it
 * open, and expects 65534 from every mode.
 */
#include "internal/server/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/platform/context.h"
#include "internal/platform/fd.h"
#include "internal/platform/process.h"

namespace nimbo::server {
namespace {

using namespace std::chrono_literals;

// A listening socket on one loopback address, and the port it got.
struct Listener {
  // Left invalid when any step of On fails; callers check fd.valid() before using the listener.
  platform::Fd fd;
  // Zero-initialised, so the port starts at 0 and bind lets the kernel choose a free one.
  sockaddr_storage addr{};
  socklen_t len = 0;

  static Listener On(int family, const char* address) {
    Listener l;
    l.fd = platform::Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&l.addr);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in->sin_addr);
      l.len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&l.addr);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      l.len = sizeof *in6;
    }
    // getsockname writes the bound address back into addr, which is how Port learns the port the
    // kernel picked.
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), l.len) != 0 ||
        ::listen(l.fd.get(), 4) != 0 ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), &l.len) != 0) {
      // An empty Fd marks the failure, and the test then reports errno.
      l.fd = platform::Fd();
    }
    return l;
  }

  int Port() const {
    // sin_port is in network order; for example, bytes 0x1F 0x90 read back as 8080.
    return ntohs(addr.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&addr)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }

  platform::Fd Accept() const {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    // Waits at most 20 000 ms, so a client that never connects fails the test instead of hanging
    // it. A timeout or poll error returns an invalid Fd.
    if (::poll(&p, 1, 20'000) != 1) return platform::Fd();
    return platform::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

struct Case {
  const char* name;
  int family;
  const char* listen_on;
  int client_family;
  const char* connect_to;
};

// Both ways of reading the socket table find the client's end, over IPv4,
// IPv6 and IPv4 seen through a dual-stack socket; for our own client, and
// for one of another user.
TEST(PeerSocketOwnerTest, FindsTheUserWhoMadeTheClientSocket) {
  const Case cases[] = {
      {"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"ipv4 on a dual-stack socket", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
  };
  // Connecting as another user needs root to change uid and the setpriv tool; without them, each
  // case checks only our own client.
  const bool can_switch = ::geteuid() == 0 && platform::LookPath("setpriv").has_value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A listener that fails is recorded as a failure, and `continue` still lets the other address
    // families run.
    Listener l = Listener::On(c.family, c.listen_on);
    if (!l.fd.valid()) {
      ADD_FAILURE() << "cannot listen on " << c.listen_on << ": " << std::strerror(errno);
      continue;
    }

    // Our own client.
    platform::Fd client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    socklen_t to_len;
    if (c.client_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&to);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(l.Port()));
      ::inet_pton(AF_INET, c.connect_to, &in->sin_addr);
      to_len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(l.Port()));
      ::inet_pton(AF_INET6, c.connect_to, &in6->sin6_addr);
      to_len = sizeof *in6;
    }
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0);
    // The owner is asked about the accepted, server-side socket, which is how the server sees its
    // peers.
    platform::Fd ours = l.Accept();
    ASSERT_TRUE(ours.valid());
    // Each mode is checked separately, because kAny falls back to /proc and could hide a sock_diag
    // failure.
    for (PeerTable t : {PeerTable::kSockDiag, PeerTable::kProc, PeerTable::kAny}) {
      EXPECT_EQ(PeerSocketOwner(ours.get(), t), ::geteuid()) << static_cast<int>(t);
    }

    // Another user's client, which holds its connection open until we close.
    if (!can_switch) continue;
    platform::Command other;
    const std::string host = c.client_family == AF_INET6 ? "::1" : c.connect_to;
    // setpriv switches the real and effective ids to 65534 and drops supplementary groups. Bash's
    // `exec 3<>` opens the TCP connection on fd 3, and `cat` blocks reading it, so the client
    // socket stays open.
    other.argv = {"setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  "bash",
                  "-c",
                  fmt::format("exec 3<>/dev/tcp/{}/{} && cat <&3", host, l.Port())};
    other.dir = "/";
    // Bounds the child's run if its connection is never closed.
    other.timeout = 30s;
    // Runs on another thread because RunProcess waits for the child while this thread must accept
    // its connection.
    auto ran =
        std::async(std::launch::async, [&] { return platform::RunProcess(Context(), other); });
    {
      // Closing `theirs` at the end of this block ends cat's read, so the child can exit before
      // `ran.get()` waits for it.
      platform::Fd theirs = l.Accept();
      ASSERT_TRUE(theirs.valid());
      for (PeerTable t : {PeerTable::kSockDiag, PeerTable::kProc, PeerTable::kAny}) {
        EXPECT_EQ(PeerSocketOwner(theirs.get(), t), uid_t{65534}) << static_cast<int>(t);
      }
    }
    ASSERT_TRUE(ran.get());
  }
}

}  // namespace
}  // namespace nimbo::server
