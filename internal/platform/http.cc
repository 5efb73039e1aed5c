/*
 * Makes HTTP requests through libcurl, which is opened with dlopen on the first transfer. CurlLib
 * resolves every curl function once, and the macros after it send this file's curl_* calls to
 * those pointers. HttpClient::Do either lets curl follow redirects within one Exchange or, when a
 * host check is set, follows them itself, checking each hop's host and, through OpenCheckedSocket,
 * every address it connects to. Exchange builds the easy handle and runs it on a multi handle,
 * polled in a loop that a context cancel can wake through Waker. It returns what Transfer gathered
 * from the header and write callbacks. TransportError rewords curl failures, and the file also
 * holds header lookup, status phrases, the capped error body and URL escaping.
 */
#include "internal/platform/http.h"

// Turns off curl's type-checking wrapper macros, so curl_easy_setopt and curl_easy_getinfo can be
// redefined below like the other names.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include "internal/platform/mutex.h"
#include "internal/platform/strings.h"

// libcurl and its ~25 dependent libraries are loaded on the first transfer,
// not at process start: most commands never touch the network, and loading
// them costs more than everything else nimbo does to print its help.
namespace nimbo::platform {
namespace {

// Holds pointers for every curl call the file makes. ok is set only after all of them resolve, and
// error says why otherwise.
struct CurlApi {
  bool ok = false;
  std::string error;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

template <typename F>
bool Sym(void* lib, const char* name, F& out) {
  // dlsym returns a void pointer; the cast gives it the exact type of the curl function it stands
  // for.
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Opens the library on the first call and resolves every symbol once. The result is a
// function-local static, so concurrent first calls wait for a single load, and a failure is
// remembered rather than retried. RTLD_LOCAL keeps curl's symbols out of the global namespace, and
// the handle is never closed, so the pointers stay valid for the life of the process.
const CurlApi& CurlLib() {
  static const CurlApi api = [] {
    CurlApi api;
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      api.error = e != nullptr ? e : "libcurl.so.4 not found";
      return api;
    }
    // Set before the lookups so any early return below carries it; it is cleared only once all
    // lookups succeed.
    api.error = "libcurl.so.4 lacks a needed function";
    if (!Sym(lib, "curl_easy_cleanup", api.easy_cleanup)) return api;
    if (!Sym(lib, "curl_easy_getinfo", api.easy_getinfo)) return api;
    if (!Sym(lib, "curl_easy_init", api.easy_init)) return api;
    if (!Sym(lib, "curl_easy_setopt", api.easy_setopt)) return api;
    if (!Sym(lib, "curl_easy_strerror", api.easy_strerror)) return api;
    if (!Sym(lib, "curl_free", api.free)) return api;
    if (!Sym(lib, "curl_global_init", api.global_init)) return api;
    if (!Sym(lib, "curl_multi_add_handle", api.multi_add_handle)) return api;
    if (!Sym(lib, "curl_multi_cleanup", api.multi_cleanup)) return api;
    if (!Sym(lib, "curl_multi_info_read", api.multi_info_read)) return api;
    if (!Sym(lib, "curl_multi_init", api.multi_init)) return api;
    if (!Sym(lib, "curl_multi_perform", api.multi_perform)) return api;
    if (!Sym(lib, "curl_multi_poll", api.multi_poll)) return api;
    if (!Sym(lib, "curl_multi_remove_handle", api.multi_remove_handle)) return api;
    if (!Sym(lib, "curl_multi_strerror", api.multi_strerror)) return api;
    if (!Sym(lib, "curl_multi_wakeup", api.multi_wakeup)) return api;
    if (!Sym(lib, "curl_slist_append", api.slist_append)) return api;
    if (!Sym(lib, "curl_slist_free_all", api.slist_free_all)) return api;
    if (!Sym(lib, "curl_url", api.url)) return api;
    if (!Sym(lib, "curl_url_cleanup", api.url_cleanup)) return api;
    if (!Sym(lib, "curl_url_get", api.url_get)) return api;
    if (!Sym(lib, "curl_url_set", api.url_set)) return api;
    api.ok = true;
    api.error.clear();
    return api;
  }();
  return api;
}

}  // namespace
}  // namespace nimbo::platform

#undef curl_easy_cleanup
// From here on each curl_* name in this file is the loaded pointer, fetched through CurlLib() at
// each use. Code below therefore checks CurlLib().ok before its first curl call.
#define curl_easy_cleanup (CurlLib().easy_cleanup)
#undef curl_easy_getinfo
#define curl_easy_getinfo (CurlLib().easy_getinfo)
#undef curl_easy_init
#define curl_easy_init (CurlLib().easy_init)
#undef curl_easy_setopt
#define curl_easy_setopt (CurlLib().easy_setopt)
#undef curl_easy_strerror
#define curl_easy_strerror (CurlLib().easy_strerror)
#undef curl_free
#define curl_free (CurlLib().free)
#undef curl_global_init
#define curl_global_init (CurlLib().global_init)
#undef curl_multi_add_handle
#define curl_multi_add_handle (CurlLib().multi_add_handle)
#undef curl_multi_cleanup
#define curl_multi_cleanup (CurlLib().multi_cleanup)
#undef curl_multi_info_read
#define curl_multi_info_read (CurlLib().multi_info_read)
#undef curl_multi_init
#define curl_multi_init (CurlLib().multi_init)
#undef curl_multi_perform
#define curl_multi_perform (CurlLib().multi_perform)
#undef curl_multi_poll
#define curl_multi_poll (CurlLib().multi_poll)
#undef curl_multi_remove_handle
#define curl_multi_remove_handle (CurlLib().multi_remove_handle)
#undef curl_multi_strerror
#define curl_multi_strerror (CurlLib().multi_strerror)
#undef curl_multi_wakeup
#define curl_multi_wakeup (CurlLib().multi_wakeup)
#undef curl_slist_append
#define curl_slist_append (CurlLib().slist_append)
#undef curl_slist_free_all
#define curl_slist_free_all (CurlLib().slist_free_all)
#undef curl_url
#define curl_url (CurlLib().url)
#undef curl_url_cleanup
#define curl_url_cleanup (CurlLib().url_cleanup)
#undef curl_url_get
#define curl_url_get (CurlLib().url_get)
#undef curl_url_set
#define curl_url_set (CurlLib().url_set)

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace nimbo::platform {
namespace {

void GlobalInit() {
  // curl_global_init runs once per process, on the first transfer, through the static's
  // initialiser.
  static const bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);  // once
  (void)done;
}

// The URL as errors may show it: no query or fragment (API keys travel
// there) and no password.
std::string RedactURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  size_t scheme = out.find("://");
  size_t auth_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t auth_end = out.find('/', auth_start);
  if (auth_end == std::string::npos) auth_end = out.size();
  size_t at = out.rfind('@', auth_end);
  if (at != std::string::npos && at >= auth_start) {
    size_t colon = out.find(':', auth_start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  }
  return out;
}

// Upper-cases only the first letter of the method: "POST" gives "Post" and "get" gives "Get".
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

// CR, LF and NUL would end or split the header line curl writes, so such names and values are
// refused before any request.
bool ValidHeaderText(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Holds per-transfer state that curl's header and write callbacks share through the same pointer.
// With sink null the body is buffered into resp, capped through error_body for failure statuses;
// otherwise each chunk goes to the sink.
struct Transfer {
  const BodySink* sink = nullptr;
  HttpResponse resp;
  ErrorBody error_body;  // a whole body under a failure status
  bool body_started = false;
  bool response_sent = false;
  bool stopped = false;  // the sink asked to stop

  // Calls on_response once; false when the sink wants no more.
  bool SendResponse() {
    // Only the first call reaches on_response; later calls just report whether the sink stopped
    // the transfer.
    if (response_sent) return !stopped;
    response_sent = true;
    if (sink != nullptr && sink->on_response && !sink->on_response(resp)) stopped = true;
    return !stopped;
  }

  void HeaderLine(std::string_view line) {
    if (body_started) return;  // trailers
    std::string_view t = TrimASCIISpace(line);
    // Trace for "HTTP/1.1 404 Not Found\r\n": code 404, reason "Not Found", status "404 Not
    // Found". For "HTTP/2 200" the reason comes from StatusText, giving "200 OK". An unknown code
    // with no reason, such as 599, gives just "599". Digits stop at the first non-digit, and a
    // missing code leaves 0.
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new header block (redirects, 100 Continue);
      // the last block is the response.
      resp.headers.clear();
      resp.status_code = 0;
      size_t sp = t.find(' ');
      std::string_view rest = sp == std::string_view::npos ? "" : TrimASCIISpace(t.substr(sp + 1));
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      std::string_view reason =
          sp2 == std::string_view::npos ? "" : TrimASCIISpace(rest.substr(sp2 + 1));
      int c = 0;
      for (char ch : code) {
        if (ch < '0' || ch > '9') break;
        c = c * 10 + (ch - '0');
      }
      resp.status_code = c;
      if (reason.empty()) reason = StatusText(c);
      resp.status = reason.empty() ? std::to_string(c) : fmt::format("{} {}", c, reason);
      return;
    }
    // The blank line that ends a header block is skipped.
    if (t.empty()) return;
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      resp.headers.back().second += " ";
      resp.headers.back().second += t;  // obsolete line folding
      return;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return;
    resp.headers.emplace_back(std::string(TrimASCIISpace(t.substr(0, colon))),
                              std::string(TrimASCIISpace(t.substr(colon + 1))));
  }

  bool Data(std::string_view chunk) {
    // The first body chunk is the point where the final header block is known, so it triggers
    // on_response before any data is passed on.
    body_started = true;
    if (!SendResponse()) return false;
    if (sink == nullptr) {
      // Buffered failure bodies are capped. Once ErrorBody is full the transfer is stopped, and
      // Exchange still treats it as a finished response.
      if (resp.status_code >= 400) {
        if (error_body.Append(chunk)) return true;
        // The rest of an error page is not worth the wait.
        stopped = true;
        return false;
      }
      resp.body.append(chunk);
      return true;
    }
    if (sink->on_data && !sink->on_data(chunk)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  static_cast<Transfer*>(ud)->HeaderLine(std::string_view(p, size * n));
  // Always consumes the whole line, so header parsing never aborts a transfer.
  return size * n;
}

size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
  size_t len = size * n;
  // A count other than len makes curl abort with CURLE_WRITE_ERROR. For an empty chunk 0 would
  // equal len, so 1 is returned instead.
  if (!static_cast<Transfer*>(ud)->Data(std::string_view(p, len))) return len == 0 ? 1 : 0;
  return len;
}

// Shared with the context's cancel callback, which may still be running
// after RemoveCallback returned: the wake-up is made under the lock, and
// never after the multi handle is gone.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}

  platform::Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
  bool canceled GUARDED_BY(mu) = false;

  // Wakes curl_multi_poll so the loop in Exchange sees the cancel at once instead of after its
  // one-second wait; once Close has run, only the flag is set.
  void Cancel() {
    platform::MutexLock lock(mu);
    canceled = true;
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  bool Canceled() {
    platform::MutexLock lock(mu);
    return canceled;
  }
  // Runs before the multi handle is cleaned up; after it, a late Cancel cannot touch the handle.
  void Close() {
    platform::MutexLock lock(mu);
    multi = nullptr;
  }
};

struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // Detaches the easy handle from the multi before either is cleaned, and frees the header list
  // last, once curl no longer refers to it.
  ~CurlHandles() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

// Uses the connected address when curl has one; otherwise it takes the URL's host with its
// explicit or scheme-default port. IPv6 is bracketed once: a raw address from curl gets brackets
// and a URL host already has them, giving for example "[::1]:443".
std::string HostPort(CURL* easy, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  std::string host = ip != nullptr ? ip : "";
  if (host.empty() || port == 0) {
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* h = nullptr;
      char* p = nullptr;
      if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
      if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        port = std::strtol(p, nullptr, 10);
      }
      curl_free(h);
      curl_free(p);
    }
    curl_url_cleanup(u);
    if (!host.empty() && host.front() == '[') return fmt::format("{}:{}", host, port);
  }
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string LocalRemote(CURL* easy, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
  std::string remote = HostPort(easy, url);
  // Without a local address only the remote side is shown; otherwise local and remote are joined
  // with "->".
  if (ip == nullptr || *ip == '\0') return remote;
  std::string local = std::strchr(ip, ':') != nullptr ? fmt::format("[{}]:{}", ip, port)
                                                      : fmt::format("{}:{}", ip, port);
  return local + "->" + remote;
}

// Returns an empty string when the URL does not parse or has no host.
std::string UrlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
  }
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

// Transport failures worded as callers classify them ("connection refused",
// "connection reset by peer", "timeout").
Error TransportError(CURL* easy, CURLcode code, const std::string& url, const char* errbuf,
                     bool have_status, std::chrono::milliseconds client_timeout) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf != nullptr && *errbuf != '\0' ? errbuf : curl_easy_strerror(code);
  // Cases that break out fall through to curl's own text with the query removed.
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      // The OS error text is preferred. ECONNREFUSED, or a curl message that mentions a refusal,
      // becomes "connection refused", and the first letter is lowered to fit after "connect: ".
      std::string why = os_errno != 0 ? std::strerror(static_cast<int>(os_errno)) : "";
      if (os_errno == ECONNREFUSED || detail.find("refused") != std::string::npos) {
        why = "connection refused";
      }
      if (why.empty()) why = detail;
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Error(fmt::format("dial tcp {}: connect: {}", HostPort(easy, url), why));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", UrlHost(url)));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t total_us = 0;
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total_us);
      // Example: with a 60000 ms client timeout and 30002 ms elapsed, 30002 + 100 < 60000, so this
      // is the 30 s connect limit set in Exchange. A timeout with no client limit (0) also lands
      // here.
      if (client_timeout.count() == 0 || total_us / 1000 + 100 < client_timeout.count()) {
        // Not the client's limit: the connect phase's own.
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        // A nonzero connect time means TCP was up, so the time ran out during the TLS handshake.
        if (connected > 0) return Error("net/http: TLS handshake timeout", ErrorCode::kTimeout);
        return Error(fmt::format("dial tcp {}: i/o timeout", HostPort(easy, url)),
                     ErrorCode::kTimeout);
      }
      // have_status tells whether headers arrived, which picks the body-reading wording over the
      // awaiting-headers one.
      return Error(have_status
                       ? "context deadline exceeded (Client.Timeout or context cancellation "
                         "while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                         "headers)",
                   ErrorCode::kTimeout);
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
      // Reset by the peer and broken pipe are named with the local and remote addresses; other
      // receive or send errors keep curl's text.
      if (os_errno == ECONNRESET || detail.find("reset by peer") != std::string::npos) {
        return Error(
            fmt::format("{} tcp {}: {}: connection reset by peer", op, LocalRemote(easy, url), op));
      }
      if (os_errno == EPIPE) {
        return Error(fmt::format("{} tcp {}: {}: broken pipe", op, LocalRemote(easy, url), op));
      }
      break;
    }
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_TOO_MANY_REDIRECTS: {
      long n = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &n);
      return Error(fmt::format("stopped after {} redirects", n));
    }
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Copies the quoted scheme, quotes included, out of curl's message; without two quotes
      // curl's text is used as it is.
      size_t q1 = detail.find('"');
      size_t q2 = q1 == std::string::npos ? q1 : detail.find('"', q1 + 1);
      if (q2 != std::string::npos) {
        return Error(fmt::format("unsupported protocol scheme {}", detail.substr(q1, q2 - q1 + 1)));
      }
      break;
    }
    default:
      if (os_errno == ECONNRESET) {
        return Error(
            fmt::format("read tcp {}: read: connection reset by peer", LocalRemote(easy, url)));
      }
      break;
  }
  // curl's own texts name hosts, not queries, but make sure.
  size_t q = url.find('?');
  // Removes every occurrence of the query text from the detail; a URL ending in a bare '?' has
  // nothing to remove.
  if (q != std::string::npos && q + 1 < url.size()) {
    std::string query = url.substr(q + 1);
    for (size_t at; (at = detail.find(query)) != std::string::npos;) detail.erase(at, query.size());
  }
  return Error(detail);
}

std::string NoProxyList() {
  // Loopback never goes through a proxy (the test services live there).
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list.insert(0, ",").insert(0, v);
      break;
    }
  }
  return list;
}

}  // namespace

// Returns the first header whose name matches, ignoring ASCII case; a missing header and an empty
// one both give "".
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Gives the standard reason phrases and "" for any code not listed, which HeaderLine then shows as
// the bare number.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Keeps at most kMaxErrorBody bytes. It returns false from the chunk that overflows and from every
// call after it, which is the caller's signal to stop reading.
bool ErrorBody::Append(std::string_view chunk) {
  if (truncated_) return false;
  const size_t room = kMaxErrorBody - body_.size();
  if (chunk.size() <= room) {
    body_.append(chunk);
    return true;
  }
  body_.append(chunk.substr(0, room));
  // Back off to the start of a character so the text stays valid UTF-8.
  size_t end = body_.size();
  size_t start = end;
  while (start > 0 && end - start < 4 &&
         (static_cast<unsigned char>(body_[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start > 0) {
    const auto lead = static_cast<unsigned char>(body_[start - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > end - start + 1) body_.resize(start - 1);
  }
  truncated_ = true;
  return false;
}

std::string ErrorBody::Text() const {
  // kTruncatedMark is added only when bytes were dropped.
  if (!truncated_) return body_;
  return body_ + std::string(kTruncatedMark);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  // An empty sink means the whole body is buffered into the response.
  return Do(ctx, req, BodySink{});
}

namespace {

// The host a transfer goes to, for the check of each connection's address.
struct HostGuard {
  const HttpClientOptions* opts = nullptr;
  std::string host;
  // Holds the refusal from the socket callback, which Exchange reports instead of curl's connect
  // error.
  std::optional<Error> refused;
};

// curl calls this for each address it is about to connect to, including after redirects it follows
// itself. The address is turned into text and checked together with the transfer's host. A refusal
// is recorded, and CURL_SOCKET_BAD makes curl fail the connect. A family other than IPv4 or IPv6
// is checked with an empty address.
curl_socket_t OpenCheckedSocket(void* clientp, curlsocktype /*purpose*/, struct curl_sockaddr* a) {
  auto* g = static_cast<HostGuard*>(clientp);
  char text[INET6_ADDRSTRLEN] = {0};
  if (a->family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, text,
                sizeof text);
  } else if (a->family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, text,
                sizeof text);
  }
  if (auto st = g->opts->check_host(g->host, {std::string(text)}); !st) {
    g->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  // The socket is opened close-on-exec, so child processes do not inherit it.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The numeric addresses `host` resolves to here; none when it does not.
std::vector<std::string> LookupHost(std::string host) {
  std::vector<std::string> out;
  // "a.b.c.d." is the address, written as a name that ends at the root: a
  // proxy takes it so, and the resolver would not.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // A name that does not resolve gives an empty list, and check_host sees that list.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (const struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // Each address is written as numeric text, with no reverse lookup.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

struct UrlParts {
  std::string scheme, host;
};

// Lowers the scheme and takes the brackets off an IPv6 host, so "[::1]" compares as "::1" in
// check_host and between hops. Returns false when curl cannot parse the URL or find its scheme or
// host.
bool ParseUrl(const std::string& url, UrlParts& out) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    out.scheme = ToLower(scheme);
    out.host = host;
    if (out.host.size() > 2 && out.host.front() == '[') {
      out.host = out.host.substr(1, out.host.size() - 2);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

// `location` taken relative to `base`, as a browser follows it.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  char* out = nullptr;
  std::optional<std::string> next;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
    next = out;
  }
  curl_free(out);
  curl_url_cleanup(u);
  return next;
}

bool IsRedirect(const HttpResponse& r) {
  const int c = r.status_code;
  // Only these codes count, and only with a non-empty Location; a 3xx without one is returned like
  // any other response.
  return (c == 301 || c == 302 || c == 303 || c == 307 || c == 308) &&
         !HeaderValue(r.headers, "Location").empty();
}

// One transfer: curl follows redirects itself when `follow` is set; with
// a guard, every connection's address is checked first.
Result<HttpResponse> Exchange(const HttpClientOptions& opts, const Context& ctx,
                              const HttpRequest& req, const BodySink& sink, bool follow,
                              HostGuard* guard);

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    const BodySink& sink) const {
  // Without a host check, curl follows redirects itself. With one, redirects are followed here, so
  // every hop's host and every connected address go through check_host first.
  if (!opts_.check_host) return Exchange(opts_, ctx, req, sink, /*follow=*/true, nullptr);
  if (!CurlLib().ok) {
    return FailWrap(fmt::format("{} \"{}\"", OpName(req.method), RedactURL(req.url)),
                    Error("libcurl is not available: " + CurlLib().error));
  }
  const bool streamed = sink.on_response || sink.on_data;
  HttpRequest cur = req;
  // hop counts the redirects already followed: with max_redirects 2, hops 0 and 1 may redirect,
  // and a redirect at hop 2 fails with "stopped after 2 redirects".
  for (int hop = 0;; ++hop) {
    const std::string op = fmt::format("{} \"{}\"", OpName(cur.method), RedactURL(cur.url));
    UrlParts u;
    if (!ParseUrl(cur.url, u)) return FailWrap(op, Error("invalid URL"));
    if (u.scheme != "http" && u.scheme != "https") {
      return FailWrap(op, Error(fmt::format("unsupported protocol scheme \"{}\"", u.scheme)));
    }
    // The host is first checked against the addresses it resolves to here; the guard then checks
    // the address each connection actually uses.
    if (auto st = opts_.check_host(u.host, LookupHost(u.host)); !st) {
      return FailWrap(op, st.error());
    }
    HostGuard guard{.opts = &opts_, .host = u.host, .refused = std::nullopt};
    // For a streamed request the redirect response never reaches the caller's callbacks:
    // on_response returns false for it, which stops the hop before any body is passed on.
    BodySink hop_sink{
        .on_response =
            [&](const HttpResponse& r) {
              if (IsRedirect(r)) return false;  // followed below, body unread
              return sink.on_response ? sink.on_response(r) : true;
            },
        .on_data = sink.on_data,
    };
    // A request that is not streamed uses an empty sink, so the redirect's body is buffered and
    // dropped along with that response.
    auto resp =
        Exchange(opts_, ctx, cur, streamed ? hop_sink : BodySink{}, /*follow=*/false, &guard);
    // Errors and final responses go back as they are.
    if (!resp || !IsRedirect(*resp)) return resp;
    if (hop >= opts_.max_redirects) {
      return FailWrap(op, Error(fmt::format("stopped after {} redirects", opts_.max_redirects)));
    }
    auto next = ResolveLocation(cur.url, HeaderValue(resp->headers, "Location"));
    if (!next) return FailWrap(op, Error("invalid redirect location"));
    UrlParts to;
    // Only the host is compared, so a change of scheme or port on the same host keeps these
    // headers.
    if (ParseUrl(*next, to) && to.host != u.host) {
      // Credentials meant for one host do not follow a redirect elsewhere.
      std::erase_if(cur.headers, [](const auto& h) {
        return EqualFoldASCII(h.first, "Authorization") || EqualFoldASCII(h.first, "Cookie");
      });
    }
    // 303, and 301 or 302 after a POST, go on as a GET without a body.
    if (resp->status_code == 303 ||
        ((resp->status_code == 301 || resp->status_code == 302) && cur.method == "POST")) {
      // HEAD keeps its method; the body is dropped in either case.
      if (cur.method != "HEAD") cur.method = "GET";
      cur.body.clear();
    }
    cur.url = std::move(*next);
  }
}

namespace {

Result<HttpResponse> Exchange(const HttpClientOptions& opts, const Context& ctx,
                              const HttpRequest& req, const BodySink& sink, bool follow,
                              HostGuard* guard) {
  const bool streamed = sink.on_response || sink.on_data;
  const std::string op = fmt::format("{} \"{}\"", OpName(req.method), RedactURL(req.url));
  // A context that is already done fails the request before curl is loaded or any handle is made.
  if (auto err = ctx.Err()) return FailWrap(op, *err);

  if (!CurlLib().ok) return FailWrap(op, Error("libcurl is not available: " + CurlLib().error));
  GlobalInit();
  CurlHandles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (h.easy == nullptr || h.multi == nullptr) return FailWrap(op, Error("curl: out of memory"));
  CURL* e = h.easy;

  bool have_ct = false, have_ae = false;
  for (const auto& [k, v] : req.headers) {
    // Names must be non-empty, free of colons and free of CR, LF and NUL. The first bad header
    // fails the whole request before anything is sent.
    if (!ValidHeaderText(k) || k.empty() || k.find(':') != std::string::npos) {
      return FailWrap(op, Error("net/http: invalid header field name \"" + k + "\""));
    }
    if (!ValidHeaderText(v)) {
      return FailWrap(op, Error("net/http: invalid header field value for \"" + k + "\""));
    }
    if (EqualFoldASCII(k, "Content-Type")) have_ct = true;
    if (EqualFoldASCII(k, "Accept-Encoding")) have_ae = true;
    // curl drops a header given as "Name:"; "Name;" sends it empty.
    std::string line = k + (v.empty() ? ";" : ": ");
    line += v;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // Neither of curl's defaults is wanted: a form content type the caller did
  // not ask for, and a 100-continue round trip on large bodies.
  if (!have_ct && (req.method == "POST" || !req.body.empty()))
    h.headers = curl_slist_append(h.headers, "Content-Type:");
  h.headers = curl_slist_append(h.headers, "Expect:");

  Transfer t;
  // A sink with neither callback counts as none, so the body is buffered.
  t.sink = streamed ? &sink : nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = NoProxyList();

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl writes its detailed failure text here; the buffer lives until TransportError reads it.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Allows only http and https, also for redirects curl follows.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to the caller when follow is off or max_redirects is 0; the 3xx response
  // then comes back as the result.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow && opts.max_redirects > 0 ? 1L : 0L);
  if (guard != nullptr) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, guard);
  }
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // gzip is requested only when the caller sent no Accept-Encoding; curl then decodes the body,
  // while a caller's own header leaves the body encoded.
  if (!have_ae) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // As long as other clients wait for a connection and its TLS handshake;
  // without it a silent peer would hold a request for curl's five minutes.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // A timeout of 0 or less sets no overall limit, so only the connect limit applies.
  if (opts.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  }
  // HEAD asks for headers only, and a GET without a body keeps curl's defaults. PUT with a body
  // gets a custom verb and POSTFIELDS, DELETE without one gets only the verb, and POST gets only
  // POSTFIELDS. POSTFIELDS points into req.body without copying, which holds because the transfer
  // ends before Exchange returns.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // POSTFIELDS makes the body; a custom verb other than POST is kept
    // as given (and POST stays POST-to-GET on 301-303, like other clients).
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  // Shared with the cancel callback, so it outlives Exchange if that callback is still running.
  auto waker = std::make_shared<Waker>(h.multi);
  curl_multi_add_handle(h.multi, e);
  Context::CallbackId cb = ctx.OnCancel([waker] { waker->Cancel(); });

  std::optional<CURLcode> result;
  std::string multi_err;
  // Each pass runs curl, collects the DONE result and stops on a result, on nothing running or on
  // cancel. Otherwise it waits up to 1000 ms for socket activity or a wakeup from Waker::Cancel. A
  // multi error ends the loop and keeps its text.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      multi_err = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || running == 0 || waker->Canceled()) break;
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_err = curl_multi_strerror(mc);
      break;
    }
  }
  // Close comes first, so a cancel callback still running after RemoveCallback cannot wake the
  // multi handle that CurlHandles is about to clean up.
  waker->Close();
  ctx.RemoveCallback(cb);
  // A refusal from the socket check wins over whatever error curl reported for that connect.
  if (guard != nullptr && guard->refused) return FailWrap(op, *guard->refused);

  // CURLE_WRITE_ERROR with stopped set came from the sink or the error-body cap, not the network,
  // so the response so far is returned.
  if (result && (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && t.stopped))) {
    // With an empty body no data arrived to trigger on_response, so it is sent here.
    if (streamed && !t.stopped) t.SendResponse();  // empty bodies still get on_response
    // A buffered failure response carries the capped error body, with the truncation mark when it
    // was cut.
    if (!streamed && t.resp.status_code >= 400) t.resp.body = t.error_body.Text();
    return std::move(t.resp);
  }
  // A cancel reports the context's error, or a generic cancel error when the context gives none.
  if (waker->Canceled()) {
    auto err = ctx.Err();
    return FailWrap(op, err ? *err : CanceledError());
  }
  // With no DONE message, the error is the multi error text, or a generic failure when the loop
  // ended without one.
  if (!result)
    return FailWrap(op, Error(multi_err.empty() ? "transfer did not finish" : multi_err));
  // have_status becomes true once a status line has been parsed, and TransportError uses it to
  // word timeouts.
  return FailWrap(
      op, TransportError(e, *result, req.url, errbuf, t.resp.status_code != 0, opts.timeout));
}

}  // namespace

namespace {

enum class EscapeMode { kQuery, kPathSegment };

// Letters, digits and -_.~ are never escaped. Query mode also escapes the reserved set $&+,/:;=?@,
// while path-segment mode escapes only /, ;, , and ? from it. Every other byte, including '%' and
// non-ASCII, is escaped.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// Query mode turns a space into '+', and other escaped bytes become %XX in upper-case hex.
// QueryEscape("a b&c") gives "a+b%26c" and PathEscape("a b/c") gives "a%20b%2Fc".
std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQuery) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQuery); }
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }

}  // namespace nimbo::platform
