#pragma once
// GET and PUT /api/plan and /api/canvas. Both documents belong to the installation: every
// request the signed-in layer lets through reads and writes the same two files. Saves answer
// their refusals in plain text with status 400.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"
#include "store/doc_store.h"

namespace qel::chart_docs {

struct ChartDocsContext {
  DocHandle plan;    // open_plan_store
  DocHandle canvas;  // open_canvas_store
  // The wall clock in ms since 1970 (0 before), which replaces a saved document's `at_ms`.
  std::function<std::int64_t()> now_ms;
};
using ChartDocsContextPtr = std::shared_ptr<const ChartDocsContext>;

boost::asio::awaitable<http::Response> get_plan(ChartDocsContextPtr ctx, http::Request& req);
boost::asio::awaitable<http::Response> put_plan(ChartDocsContextPtr ctx, http::Request& req);
boost::asio::awaitable<http::Response> get_canvas(ChartDocsContextPtr ctx, http::Request& req);
boost::asio::awaitable<http::Response> put_canvas(ChartDocsContextPtr ctx, http::Request& req);

// The four routes, for the group that runs behind the signed-in layer.
void add_chart_doc_routes(router::RouteGroup& group, ChartDocsContextPtr ctx);

}  // namespace qel::chart_docs
