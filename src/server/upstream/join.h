#pragma once
// Joining this machine's answer with the data server's: the footprint join (live bars over the
// server's history) and the accessors both joins use.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/reader.h"
#include "server/http/handler.h"
#include "server/upstream/client.h"

namespace qel::upstream {

inline constexpr std::size_t kCollectCap = std::size_t{64} << 20;

inline constexpr std::string_view kJoinedSource =
    "Live data comes straight from the venues and the history comes from the cloud.";
inline constexpr std::string_view kOnlyLiveSource =
    "Only live data straight from the venues is shown, because the cloud's history was unavailable.";
inline constexpr std::string_view kNeitherAnswered = "Neither the local capture nor the cloud answered.";

// A response reduced to its status and its body as JSON (none when the body cannot be read,
// is over 64 MiB or is not JSON).
struct Collected {
  int status = 0;
  std::optional<Json> value;
};

boost::asio::awaitable<Collected> collect_upstream_body(http::Response response);
// The same for a body already in memory.
Collected collect_body_text(int status, const std::string& body);

// An object whose "source" is the string "live".
bool row_is_live(const Json& value);
// The "bars" array of an object, or null.
const Json* reply_bars(const Json& value);
// Sorts rows by their time ascending (rows without one first), keeping the order of equals.
void sort_rows_by_t(Json& rows);

// The answer of GET /api/footprint while serving as the data server's client.
boost::asio::awaitable<http::Response> join_live_and_history(const UpstreamClient& client, http::Request& req,
                                                             std::string body, const http::Handler& next);

// The pure decision of the join over two collected answers (L this machine's, S the server's).
http::Response decide_footprint_join(Collected local, Collected server);

// Runs this machine's side (through next, with the body) and the data server's side at the
// same time and waits for both.
struct BothSides {
  http::Response local;
  http::Response server;
};
boost::asio::awaitable<BothSides> run_both_sides(const UpstreamClient& client, http::Request& req, std::string body,
                                                 const http::Handler& next);

// A new request with the head of `req` (method, target, version, headers) and no body.
http::Request copy_head(const http::Request& req);

}  // namespace qel::upstream
