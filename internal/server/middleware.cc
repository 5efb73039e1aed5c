// Runs before routing on every request: who may talk to the API, and which
// bodies it takes.
#include "internal/platform/strings.h"
#include "internal/server/server.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <httplib.h>

#include "internal/platform/crypto.h"
#include "internal/server/exchange.h"
#include "internal/server/listener.h"
#include "internal/server/peer.h"

namespace nimbo::server {

namespace {

// Hashing both sides first makes the comparison independent of where the
// texts differ and of the token's length.
bool tokenMatches(std::string_view given, std::string_view want) {
  const std::string a = platform::Sha256(given);
  const std::string b = platform::Sha256(want);
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Whether the client of the request being served made its socket as the
// user this server runs as.
bool fromOwnUser() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  if (c->own_user < 0) {
    const std::optional<uid_t> owner = PeerSocketOwner(c->fd);
    c->own_user = owner && *owner == ::geteuid() ? 1 : 0;
  }
  return c->own_user == 1;
}

}  // namespace

bool carriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

bool Server::corsMiddleware(ResponseWriter& w, const Request& r) const {
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");

  const HttpListener& l = *server_;
  // Without a token a loopback server answers its own user alone: every
  // account of the machine reaches the loopback address, and the API runs
  // tools as us. With one, the token says who may.
  if (l.loopback && options_.auth_token.empty() && !fromOwnUser()) {
    writeError(w, 403, "Forbidden: the connection comes from another user of this machine");
    return true;
  }
  if (l.loopback) {
    const std::string host = r.Header("Host");
    bool ok = std::any_of(l.allowed_hosts.begin(), l.allowed_hosts.end(),
                          [&](const std::string& h) { return platform::EqualFoldASCII(host, h); });
    if (!ok) {
      writeError(w, 403, "Host not allowed");
      return true;
    }
  }

  if (r.HasHeader("Origin")) {
    const std::string origin = r.Header("Origin");
    bool listed = config_.Read([&](const config::Config& c) {
      return std::find(c.server.cors.begin(), c.server.cors.end(), origin) != c.server.cors.end();
    });
    if (!listed) {
      writeError(w, 403, "Origin not allowed");
      return true;
    }
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Vary", "Origin");
  }

  // Preflights carry no credentials; they learn nothing but the headers.
  if (r.Method() == "OPTIONS") {
    w.Write(200, "");
    return true;
  }

  // A token that is set is required everywhere: on loopback every local
  // process, another user's included, could otherwise run tools as us.
  if (!l.loopback || !options_.auth_token.empty()) {
    const std::string header = r.Header("Authorization");
    std::string_view auth = platform::TrimASCIISpace(header);
    constexpr std::string_view kScheme = "Bearer ";
    bool ok =
        auth.size() > kScheme.size() &&
        platform::EqualFoldASCII(auth.substr(0, kScheme.size()), kScheme) &&
        tokenMatches(platform::TrimASCIISpace(auth.substr(kScheme.size())), options_.auth_token);
    if (!ok) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      writeError(w, 401, "Unauthorized");
      return true;
    }
  }

  if (carriesBody(r.raw)) {
    const std::string encoding = r.Header("Content-Encoding");
    if (!encoding.empty() &&
        !platform::EqualFoldASCII(platform::TrimASCIISpace(encoding), "identity")) {
      writeError(w, 415, "Content-Encoding not supported");
      return true;
    }
    const std::string te = r.Header("Transfer-Encoding");
    if (!te.empty() && !platform::EqualFoldASCII(platform::TrimASCIISpace(te), "chunked")) {
      writeError(w, 501, "Transfer-Encoding not supported");
      return true;
    }
    if (r.Method() == "POST" || r.Method() == "PUT") {
      const std::string header = r.Header("Content-Type");
      std::string_view type = header;
      type = platform::TrimASCIISpace(type.substr(0, type.find(';')));
      if (!platform::EqualFoldASCII(type, "application/json")) {
        writeError(w, 415, "Content-Type must be application/json");
        return true;
      }
    }
  }
  return false;
}

}  // namespace nimbo::server
