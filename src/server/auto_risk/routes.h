#pragma once
// GET and PUT /api/auto-risk (the settings in force with the pass's last status, and their
// replacement) and POST /api/auto-risk/stop (the operator's protective stop). Mounted among the
// trading routes.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/decode.h"
#include "server/auto_risk/settings_file.h"
#include "server/auto_risk/state.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"

namespace qel::auto_risk {

// The body of POST /api/auto-risk/stop.
struct StopRequest {
  double price = 0;
};
constexpr auto json_record(JsonType<StopRequest>) {
  return json_record_spec("StopRequest", json_required("price", &StopRequest::price));
}

boost::asio::awaitable<http::Response> get_auto_risk(const AutoRiskContext& ctx, http::Request& req);
boost::asio::awaitable<http::Response> put_auto_risk(const AutoRiskContext& ctx, http::Request& req);
boost::asio::awaitable<http::Response> post_auto_risk_stop(const AutoRiskContext& ctx, http::Request& req);

// 200 {"ok": false, "outcome": text}.
http::Response stop_route_reply(const std::string& text);

// The audit record's summary and its five sentences about the settings.
std::string settings_summary(const AutoRiskSettings& s);
std::vector<std::string> settings_reasoning(const AutoRiskSettings& s);

router::RouteGroup auto_risk_routes(AutoRiskContextPtr ctx);

}  // namespace qel::auto_risk
