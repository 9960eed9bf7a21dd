#pragma once
// The data-server layer: the innermost global layer of the router. While a data-server client
// is installed it answers the data server's routes from the data server (forwarded whole, or
// joined with this machine's live bars for GET /api/footprint) and hands everything else on.
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/handler.h"
#include "server/router/router.h"

namespace qel::upstream {

// Cap on the page's body of a forwarded or joined request.
inline constexpr std::size_t kForwardBodyCap = std::size_t{32} << 20;

// Whether the path begins with one of the data server's 27 route prefixes. Allocation-free.
bool is_cloud_route(std::string_view path);

// The decision for one request; `next` runs the router.
boost::asio::awaitable<http::Response> merge_fill(http::Request& req, const http::Handler& next);

// The global layer for the router's slot.
router::Layer upstream_middleware();

}  // namespace qel::upstream
