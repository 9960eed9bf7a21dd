#include "server/upstream/middleware.h"

#include <array>
#include <string>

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

bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The path with its "." and ".." segments resolved, as the outgoing URL's parser resolves them.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  auto pop = [&] {
    auto at = out.rfind('/');
    out.erase(at == std::string::npos ? 0 : at);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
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
