// Method-and-path routing for the HTTP API (private to the server).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::server {

struct Request;
class ResponseWriter;

using RouteHandler = std::function<void(ResponseWriter&, const Request&)>;

// "{id}" stands for one non-empty segment, a path matches only with exactly
// the pattern's segments, and a literal segment beats "{id}" whatever the
// order of registration. GET patterns serve HEAD.
class Router {
 public:
  struct Match {
    const RouteHandler* handler = nullptr;
    std::string id;
    std::string allow;  // when no handler: the methods the path has, if any
  };

  void Handle(std::string_view method, std::string_view path, RouteHandler handler);
  Match Find(std::string_view method, std::string_view path) const;

 private:
  static constexpr std::string_view kParam = "{id}";

  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };

  static std::vector<std::string> split(std::string_view path);
  static bool matches(const Route& r, const std::vector<std::string>& segs);
  // At the first position where one has a literal and the other "{id}", the
  // literal wins.
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace nimbo::server
