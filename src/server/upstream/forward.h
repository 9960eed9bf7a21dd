#pragma once
// Forwarding a page's request to the data server, the one answer given when the data server
// cannot be reached, and the row filter the joins share.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/reader.h"
#include "platform/http_client/http_client.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/upstream/client.h"

namespace qel::upstream {

// 502 {"available":false,"error":"The data server cannot be reached.","reason":...,"hint":...}.
http::Response upstream_unavailable_reply(std::string_view reason);

// Sends the page's request (method, path, raw query, first Content-Type, the session's bearer
// token, the body) to base + path and relays status, content type and body. Always an answer.
// With a sink, the reply's body goes to the sink as it arrives and the answer's body is empty.
boost::asio::awaitable<http::Response> forward_upstream(const UpstreamClient& client, const http::Request& head,
                                                        std::string body,
                                                        std::shared_ptr<platform::BodySink> sink = nullptr);
// The data server's side of a join: the same forward, driven to its end once.
boost::asio::awaitable<http::Response> fetch_upstream_branch(const UpstreamClient& client, const http::Request& head,
                                                             std::string body,
                                                             std::shared_ptr<platform::BodySink> sink = nullptr);

// The time of a row: its "t" when it is an object member holding an integer in the signed
// 64-bit range.
std::optional<std::int64_t> row_time(const Json& row);

// A row as written in a collected body, with its time by row_time's rule.
struct RowSpan {
  std::string_view text;
  std::optional<std::int64_t> t;
};

// The rows whose time does not lie in [from, to], in their order; every row when a bound is
// missing.
std::vector<RowSpan> drop_rows_in_window(const std::vector<RowSpan>& rows, std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to);

}  // namespace qel::upstream
