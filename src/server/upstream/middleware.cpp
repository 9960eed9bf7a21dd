#include "server/upstream/middleware.h"

#include <array>
#include <string>
#include <vector>

#include "json/writer.h"
#include "server/upstream/client.h"
#include "server/upstream/fill.h"
#include "server/upstream/forward.h"
#include "server/upstream/join.h"

namespace qel::upstream {
namespace {

constexpr std::array<std::string_view, 27> kCloudPrefixes = {
    "/api/analysis/",  "/api/basis",     "/api/battlefield", "/api/calendar",     "/api/cme/",
    "/api/confluences", "/api/control",  "/api/cot",         "/api/edgelab",      "/api/footprint",
    "/api/funding",    "/api/gamma",     "/api/heatmap/",    "/api/levels",       "/api/liquidity/targets",
    "/api/news",       "/api/options",   "/api/positioning", "/api/replay",       "/api/scan",
    "/api/sentiment/", "/api/sources",   "/api/spot/coinbase", "/api/spotperp",   "/api/spx/",
    "/api/structure",  "/api/venues",
};

// 1 for a "." segment, 2 for "..", 0 otherwise; a dot may also be written "%2e" or "%2E", as
// URL parsers read it.
int dot_segment(std::string_view seg) {
  auto dot_at = [&](std::size_t& i) {
    if (i < seg.size() && seg[i] == '.') return ++i, true;
    if (i + 2 < seg.size() && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E'))
      return i += 3, true;
    return false;
  };
  std::size_t i = 0;
  int dots = 0;
  while (dots < 3 && dot_at(i)) ++dots;
  return i == seg.size() && dots <= 2 ? dots : 0;
}

// The segments of a path ("/a/b" gives "a", "b").
template <class F>
void for_each_segment(std::string_view path, F&& f) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    f(path.substr(0, slash), slash == std::string_view::npos);
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

bool has_dot_segment(std::string_view path) {
  bool found = false;
  for_each_segment(path, [&](std::string_view seg, bool) { found = found || dot_segment(seg) != 0; });
  return found;
}

// The path with its dot segments resolved, as the outgoing URL's parser resolves them; empty
// when a ".." climbs above the path's root, where it would eat into the base URL's own path.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool above_root = false;
  for_each_segment(path, [&](std::string_view seg, bool last) {
    int dots = dot_segment(seg);
    if (dots == 2) {
      if (kept.empty()) above_root = true;
      else kept.pop_back();
    }
    if (dots == 0) kept.push_back(seg);
    else if (last) kept.push_back({});
  });
  if (above_root) return {};
  std::string out;
  for (std::string_view seg : kept) (out += '/') += seg;
  return out.empty() ? "/" : out;
}

// Whether the request goes to the data server: its path must be in the set both as received and
// as the data server will see it (without a "#" part, dot segments resolved), so
// "/api/news/../../token/refresh" cannot reach the data server's other endpoints with the
// session's token.
bool forwards_to_cloud(std::string_view path) {
  if (!is_cloud_route(path)) return false;
  std::string_view sent = path.substr(0, path.find('#'));
  return !has_dot_segment(sent) || is_cloud_route(remove_dot_segments(sent));
}

}  // namespace

bool is_cloud_route(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  for (std::string_view prefix : kCloudPrefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

boost::asio::awaitable<http::Response> merge_fill(http::Request& req, const http::Handler& next) {
  UpstreamClient* raw = upstream_client();
  if (!raw) co_return co_await next(req);
  auto client = raw->shared_from_this();
  if (client->is_fill) co_return co_await fill_mode_decision(*client, req, next);
  std::string_view path = req.path();
  if (!forwards_to_cloud(path)) co_return co_await next(req);
  auto body = co_await req.read_all(kForwardBodyCap);
  if (!body) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("error", "The request could not be read (" + body.error().message + ").");
    w.end_object();
    co_return http::Response::json(400, std::move(out));
  }
  if (req.method() == "GET" && req.path() == "/api/footprint")
    co_return co_await join_live_and_history(*client, req, std::move(*body), next);
  co_return co_await forward_upstream(*client, req, std::move(*body));
}

router::Layer upstream_middleware() {
  return [](http::Request& req, const http::Handler& next) { return merge_fill(req, next); };
}

}  // namespace qel::upstream
