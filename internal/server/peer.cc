#include "internal/server/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace nimbo::server {
namespace {

// One end of a TCP connection as the socket table keys it.
struct End {
  int family = AF_UNSPEC;
  uint32_t addr[4] = {0, 0, 0, 0};  // network order, as the kernel keeps it
  uint16_t port = 0;                // network order
};

// A mapped IPv4 address (a dual-stack socket's view of an IPv4 peer) is the
// IPv4 address itself: the other end's socket is an IPv4 one.
bool EndOf(const sockaddr_storage& ss, End& out) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    out = {.family = AF_INET, .addr = {in->sin_addr.s_addr, 0, 0, 0}, .port = in->sin_port};
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  out.port = in6->sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    out.family = AF_INET;
    std::memcpy(&out.addr[0], in6->sin6_addr.s6_addr + 12, 4);
    return true;
  }
  out.family = AF_INET6;
  std::memcpy(out.addr, in6->sin6_addr.s6_addr, 16);
  return true;
}

// The exact socket whose source is `src` and destination `dst`.
std::optional<uid_t> AskSockDiag(const End& src, const End& dst) {
  const platform::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = src.port;
  msg.req.id.idiag_dport = dst.port;
  std::memcpy(msg.req.id.idiag_src, src.addr, sizeof src.addr);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, sizeof dst.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto len = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error, or done
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport == src.port && d->id.idiag_dport == dst.port &&
        std::memcmp(d->id.idiag_src, src.addr, sizeof src.addr) == 0 &&
        std::memcmp(d->id.idiag_dst, dst.addr, sizeof dst.addr) == 0) {
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return std::nullopt;
}

// "0100007F:1F90" as /proc/net/tcp writes an end: each 32-bit word of the
// address as the kernel holds it, in hexadecimal, and the port.
std::string ProcText(const End& e) {
  std::string out;
  const int words = e.family == AF_INET ? 1 : 4;
  for (int i = 0; i < words; ++i) out += fmt::format("{:08X}", e.addr[i]);
  return out + fmt::format(":{:04X}", ntohs(e.port));
}

std::optional<uid_t> AskProc(const End& src, const End& dst) {
  auto table = platform::ReadFile(src.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return std::nullopt;
  const std::string want_src = ProcText(src), want_dst = ProcText(dst);
  for (const std::string& line : platform::Split(*table, "\n")) {
    // sl local remote st tx:rx tr:when retransmits uid ...
    const std::vector<std::string> f = platform::Fields(line);
    if (f.size() < 8 || f[1] != want_src || f[2] != want_dst) continue;
    uid_t uid = 0;
    for (char c : f[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> PeerSocketOwner(int fd, PeerTable table) {
  sockaddr_storage peer{}, self{};
  socklen_t plen = sizeof peer, slen = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) {
    return std::nullopt;
  }
  End client, server;
  if (!EndOf(peer, client) || !EndOf(self, server) || client.family != server.family) {
    return std::nullopt;
  }
  // The client's socket: from its end to ours.
  if (table != PeerTable::kProc) {
    if (std::optional<uid_t> uid = AskSockDiag(client, server)) return uid;
    if (table == PeerTable::kSockDiag) return std::nullopt;
  }
  return AskProc(client, server);
}

}  // namespace nimbo::server
