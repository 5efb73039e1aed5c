/*
 * Routes requests by method and path. Handle stores each pattern split into segments, in
 * registration order. Find splits the request path the same way and keeps the routes whose
 * segments line up. Among those with the wanted method it picks the most specific; if none has
 * that method, the other methods are gathered into an Allow list.
 */
#include "internal/server/router.h"

#include <algorithm>
#include <utility>

namespace nimbo::server {

void Router::Handle(std::string_view method, std::string_view path, RouteHandler handler) {
  // For example, "/sessions/{id}" is stored as ["sessions", "{id}"].
  Route r{.method = std::string(method), .segments = split(path), .handler = std::move(handler)};
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  // A path that is empty or lacks a leading slash returns a Match with no handler and an empty
  // allow.
  if (path.empty() || path.front() != '/') return m;
  const std::vector<std::string> segs = split(path);
  const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  const Route* best = nullptr;
  std::vector<std::string> methods;
  for (const Route& r : routes_) {
    if (!matches(r, segs)) continue;
    if (r.method == want) {
      // On a tie, the earlier registration stays, since moreSpecific returns false for equal
      // shapes.
      if (best == nullptr || moreSpecific(r, *best)) best = &r;
    } else {
      methods.push_back(r.method);
      if (r.method == "GET") methods.push_back("HEAD");
    }
  }
  if (best != nullptr) {
    m.handler = &best->handler;
    for (size_t i = 0; i < best->segments.size(); ++i) {
      // Takes the request's segment at the pattern's "{id}" position; with several, the last one
      // wins.
      if (best->segments[i] == kParam) m.id = segs[i];
    }
    return m;
  }
  // Sorted and deduplicated; for example, GET and DELETE routes on one path give "DELETE, GET,
  // HEAD".
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  for (const std::string& x : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += x;
  }
  return m;
}

std::vector<std::string> Router::split(std::string_view path) {
  std::vector<std::string> out;
  // A trailing slash yields an empty last segment: "/a/" becomes ["a", ""] and "/" becomes [""].
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool Router::matches(const Route& r, const std::vector<std::string>& segs) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (r.segments[i] == kParam) {
      // "/sessions/" therefore never matches "/sessions/{id}".
      if (segs[i].empty()) return false;
    } else if (r.segments[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size(); ++i) {
    bool pa = a.segments[i] == kParam;
    bool pb = b.segments[i] == kParam;
    // Only routes that both matched reach here, so both have the same segment count as the path.
    if (pa != pb) return pb;
  }
  return false;
}

}  // namespace nimbo::server
