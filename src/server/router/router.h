#pragma once
// The route table: which handler answers a request, by method and path.
//
// Patterns are literal paths ("/api/health"), paths with parameter segments
// ("/api/config/{name}", one non-empty segment each) and a trailing rest segment
// ("/api/{*rest}", at least one more character). Where several match, a literal segment wins
// over a parameter and both over the rest, segment by segment from the left. The query never
// takes part. A GET route answers HEAD too. A path whose routes do not serve the method is
// answered 405 with an empty body and "Allow" naming its methods in the order they were added
// (HEAD after GET); the route's layer does not run then. A path no pattern matches goes to the
// fallback.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/handler.h"

namespace qel::router {

// Wraps the rest of the chain: it may answer itself or pass the request on to `next`.
using Layer =
    std::function<boost::asio::awaitable<http::Response>(http::Request&, const http::Handler& next)>;

// A route answered for every method.
inline constexpr std::string_view kAnyMethod = "*";

struct Route {
  std::string method;  // "GET", "POST", ... or kAnyMethod
  std::string pattern;
  http::Handler handler;
};

// The routes of one concern, merged into a router as a unit, optionally behind a layer.
class RouteGroup {
 public:
  RouteGroup& route(std::string method, std::string pattern, http::Handler handler);
  RouteGroup& get(std::string pattern, http::Handler h) { return route("GET", std::move(pattern), std::move(h)); }
  RouteGroup& post(std::string pattern, http::Handler h) { return route("POST", std::move(pattern), std::move(h)); }
  RouteGroup& put(std::string pattern, http::Handler h) { return route("PUT", std::move(pattern), std::move(h)); }

  const std::vector<Route>& routes() const { return routes_; }
  bool empty() const { return routes_.empty(); }

 private:
  std::vector<Route> routes_;
};

// The raw (undecoded) values of the matched pattern's parameter segments, put into the
// request's extensions before the route's layer and handler run.
struct RouteParams {
  std::vector<std::pair<std::string, std::string>> values;
  // The raw value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds every route of `group`; when `layer` is set each of them runs behind it, and only for
  // requests that the route itself matched.
  Router& merge(const RouteGroup& group, Layer layer = nullptr);
  Router& route(std::string method, std::string pattern, http::Handler handler);
  // Answers requests whose path no pattern matches (default: 404, empty body).
  Router& fallback(http::Handler handler);

  // The finished router as one handler. Adding a malformed pattern or a method twice on one
  // pattern throws std::logic_error: both are wiring faults, found when the router is built.
  http::Handler build() const;

  struct Table;  // internal

 private:
  std::unique_ptr<Table> table_;
};

// `inner` behind `layer`.
http::Handler with_layer(Layer layer, http::Handler inner);

}  // namespace qel::router
