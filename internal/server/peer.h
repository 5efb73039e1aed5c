// Who is on the other end of a loopback connection (private to the server).
//
// Every account of the machine reaches 127.0.0.1, and the API runs tools,
// the shell among them, as the user who started it. The kernel knows which
// user made the client's socket: its socket table holds both ends of a
// loopback connection, the client's end with its owner.
#pragma once

#include <sys/types.h>

#include <optional>

namespace nimbo::server {

// Where the socket table is read: the netlink sock_diag interface, the
// /proc/net/tcp{,6} text, or the first that answers (kernels built without
// sock_diag, sandboxes that refuse netlink).
enum class PeerTable { kAny, kSockDiag, kProc };

// The user who owns the socket at the other end of the connected loopback
// socket `fd`. nullopt when it cannot be found, which the caller takes as
// someone else.
std::optional<uid_t> PeerSocketOwner(int fd, PeerTable table = PeerTable::kAny);

}  // namespace nimbo::server
