/*
 * Builds a route table and turns it into one request handler. merge() parses each pattern once and
 * groups entries by exact pattern text. build() copies the table and computes each pattern's Allow
 * text. It indexes all-literal patterns by path in a hash map and sorts the rest most specific
 * first, then returns a closure that shares this frozen copy. For each request, dispatch() finds
 * the pattern and picks the entry for the method. It stores parameters in the request's extensions
 * and runs the entry's layer around its handler. Changes made to the Router after build() do not
 * reach handlers already built.
 */
#include "server/router/router.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace qel::router {
namespace {

// The numeric order matters: more_specific compares kinds with <, so literal sorts before param
// and param before rest.
enum class SegKind { Literal = 0, Param = 1, Rest = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // literal text, or the parameter's name
};

struct Entry {
  std::string method;
  http::Handler handler;
  Layer layer;
};

struct Pattern {
  std::string text;
  std::vector<Segment> segments;
  std::vector<Entry> entries;  // in the order added
  std::string allow;           // "GET,HEAD,PUT"
  bool any_method = false;
};

// Splits after the leading "/". "/api/{*rest}" gives Literal "api" and Rest "rest", and "/" gives
// one empty Literal. A malformed pattern throws before merge stores it.
std::vector<Segment> parse_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must begin with \"/\": " + pattern);
  }
  std::vector<Segment> segs;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = pattern.find('/', pos);
    const std::string part =
        pattern.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Only a segment fully wrapped in braces is a parameter; "{x" falls to the literal branch and
    // is rejected there.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      if (part[1] == '*') {
        // Size under 4 rejects "{*}", a rest segment without a name.
        if (slash != std::string::npos || part.size() < 4) {
          throw std::logic_error("a rest segment must end the pattern: " + pattern);
        }
        segs.push_back({SegKind::Rest, part.substr(2, part.size() - 3)});
      } else {
        if (part.size() < 3) throw std::logic_error("unnamed parameter: " + pattern);
        segs.push_back({SegKind::Param, part.substr(1, part.size() - 2)});
      }
    } else {
      if (part.find_first_of("{}") != std::string::npos) {
        throw std::logic_error("braces inside a segment: " + pattern);
      }
      segs.push_back({SegKind::Literal, part});
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return segs;
}

bool is_literal(const Pattern& p) {
  return std::all_of(p.segments.begin(), p.segments.end(),
                     [](const Segment& s) { return s.kind == SegKind::Literal; });
}

// Segment by segment: literal before parameter before rest; a longer pattern before its prefix.
bool more_specific(const Pattern& a, const Pattern& b) {
  // Compares kinds over the shared prefix, e.g. "/a/{id}" beats "/a/{*rest}" at the second
  // segment. Equal prefixes go to the longer pattern; patterns equal in both are unordered, so
  // stable_sort keeps their add order.
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

// Matches `path` (beginning with "/") against a pattern with parameters; fills `params`.
bool match_pattern(const Pattern& p, std::string_view path, RouteParams& params) {
  // Cleared on every call so a failed attempt leaves no values for the next pattern.
  params.values.clear();
  std::size_t pos = 1;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const Segment& seg = p.segments[i];
    // Only an empty path starts with pos past its end; dispatch turns an empty path into "/".
    if (pos > path.size()) return false;
    if (seg.kind == SegKind::Rest) {
      // A rest segment needs at least one character: "/api/" fails "/api/{*rest}", while
      // "/api/a/b" gives rest "a/b".
      if (pos >= path.size()) return false;
      params.values.emplace_back(seg.text, std::string(path.substr(pos)));
      return true;
    }
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (seg.kind == SegKind::Literal) {
      if (part != seg.text) return false;
    } else {
      // An empty parameter never matches: "/config/" fails "/config/{name}".
      if (part.empty()) return false;
      params.values.emplace_back(seg.text, std::string(part));
    }
    const bool last = i + 1 == p.segments.size();
    // The last segment must consume the whole path, so "/a/b/" fails "/a/{x}" (end 4, size 5).
    if (last) return end == path.size();
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
  // Reached only for a pattern with no segments, which parse_pattern never produces.
  return false;
}

http::Response not_found_empty() { return http::Response::empty(404); }

// Lets the literal paths be looked up by the request's path without a copy.
struct PathHash {
  using is_transparent = void;
  // Together with std::equal_to<>, is_transparent lets find() take the request's string_view
  // without building a string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Router::Table {
  std::vector<Pattern> patterns;
  http::Handler fallback;
  // Built by build():
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> literal;  // path -> pattern
  std::vector<std::size_t> ordered;                      // the others, most specific first
};

// Linear search that returns the first pair with this name.
const std::string* RouteParams::find(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return &v;
  }
  return nullptr;
}

RouteGroup& RouteGroup::route(std::string method, std::string pattern, http::Handler handler) {
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
  return *this;
}

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Patterns are deduplicated by verbatim text, so "/a/{x}" and "/a/{y}" become two patterns. A
// duplicate method throws mid-group, and the group's earlier routes stay added.
Router& Router::merge(const RouteGroup& group, Layer layer) {
  for (const Route& r : group.routes()) {
    auto it = std::find_if(table_->patterns.begin(), table_->patterns.end(),
                           [&](const Pattern& p) { return p.text == r.pattern; });
    if (it == table_->patterns.end()) {
      table_->patterns.push_back({r.pattern, parse_pattern(r.pattern), {}, {}, false});
      it = std::prev(table_->patterns.end());
    }
    for (const Entry& e : it->entries) {
      if (e.method == r.method) {
        throw std::logic_error("route added twice: " + r.method + " " + r.pattern);
      }
    }
    // Each entry keeps its own copy of the group's layer.
    it->entries.push_back({r.method, r.handler, layer});
  }
  return *this;
}

Router& Router::route(std::string method, std::string pattern, http::Handler handler) {
  RouteGroup g;
  g.route(std::move(method), std::move(pattern), std::move(handler));
  return merge(g);
}

Router& Router::fallback(http::Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

namespace {

boost::asio::awaitable<http::Response> dispatch(std::shared_ptr<const Router::Table> table,
                                                http::Request& req);

}  // namespace

http::Handler Router::build() const {
  // The copy keeps later route() or merge() calls on this Router away from the returned handler.
  auto t = std::make_shared<Table>(*table_);
  for (std::size_t i = 0; i < t->patterns.size(); ++i) {
    Pattern& p = t->patterns[i];
    std::string allow;
    for (const Entry& e : p.entries) {
      if (e.method == kAnyMethod) p.any_method = true;
      if (!allow.empty()) allow += ',';
      allow += e.method;
      // HEAD follows its GET directly: entries POST then GET give "POST,GET,HEAD".
      if (e.method == "GET") allow += ",HEAD";
    }
    p.allow = std::move(allow);
    if (is_literal(p)) {
      std::string path;
      // Rejoins segments into the exact path: ["api","health"] gives "/api/health", "/" stays "/",
      // and "/a/" keeps its trailing slash.
      for (const Segment& s : p.segments) path += "/" + s.text;
      t->literal.emplace(std::move(path), i);
    } else {
      t->ordered.push_back(i);
    }
  }
  // Stable, so of two equally specific patterns the one added first is tried first.
  std::stable_sort(t->ordered.begin(), t->ordered.end(), [&](std::size_t a, std::size_t b) {
    return more_specific(t->patterns[a], t->patterns[b]);
  });
  if (!t->fallback) {
    t->fallback = [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return not_found_empty();
    };
  }
  return [t = std::shared_ptr<const Table>(std::move(t))](http::Request& req) {
    return dispatch(t, req);
  };
}

namespace {

// An exact method wins wherever it sits. Failing that, HEAD uses GET's entry before any "*" entry,
// so entries "*" and GET answer HEAD with GET's handler.
const Entry* find_entry(const Pattern& p, std::string_view method) {
  const Entry* any = nullptr;
  for (const Entry& e : p.entries) {
    if (e.method == method) return &e;
    if (e.method == kAnyMethod) any = &e;
  }
  if (method == "HEAD") {
    for (const Entry& e : p.entries) {
      if (e.method == "GET") return &e;
    }
  }
  return any;
}

boost::asio::awaitable<http::Response> dispatch(std::shared_ptr<const Router::Table> table,
                                                http::Request& req) {
  std::string_view path = req.path();
  if (path.empty()) path = "/";
  const Pattern* found = nullptr;
  RouteParams params;
  // A literal match skips all parameter patterns, so "/api/health" beats "/api/{x}".
  if (auto it = table->literal.find(path); it != table->literal.end()) {
    found = &table->patterns[it->second];
  } else {
    for (std::size_t i : table->ordered) {
      if (match_pattern(table->patterns[i], path, params)) {
        found = &table->patterns[i];
        break;
      }
    }
  }
  // The fallback runs behind no route layer.
  if (!found) co_return co_await table->fallback(req);
  const Entry* entry = find_entry(*found, req.method());
  if (!entry) {
    // The route's layer is skipped here; the Allow text was computed in build().
    http::Response r = http::Response::empty(405);
    r.headers.set("allow", found->allow);
    co_return r;
  }
  // Literal matches carry no values, so nothing is inserted for them.
  if (!params.values.empty()) req.extensions().insert(std::move(params));
  // The route's own handler is passed as the layer's next.
  if (entry->layer) co_return co_await entry->layer(req, entry->handler);
  co_return co_await entry->handler(req);
}

struct Layered {
  Layer layer;
  http::Handler inner;
};

// The coroutine holds its own shared_ptr, so layer and inner live until it finishes even if the
// returned handler is destroyed.
boost::asio::awaitable<http::Response> run_layered(std::shared_ptr<const Layered> self,
                                                   http::Request& req) {
  co_return co_await self->layer(req, self->inner);
}

}  // namespace

http::Handler with_layer(Layer layer, http::Handler inner) {
  auto self = std::make_shared<const Layered>(Layered{std::move(layer), std::move(inner)});
  return [self](http::Request& req) { return run_layered(self, req); };
}

}  // namespace qel::router
