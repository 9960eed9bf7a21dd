#include "server/upstream/middleware.h"

#include <array>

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
  if (!is_cloud_route(path)) co_return co_await next(req);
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
