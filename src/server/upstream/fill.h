#pragma once
// Fill mode of the data-server layer: this machine answers for itself; news and sentiment
// history come from the data server, and three heatmap views are joined with the server's
// record first and this machine's where the server has none.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/reader.h"
#include "server/http/handler.h"
#include "server/upstream/client.h"
#include "server/upstream/join.h"

namespace qel::upstream {

inline constexpr std::size_t kFillBodyCap = std::size_t{1} << 20;

bool is_sentiment_or_news_path(std::string_view path);
bool is_book_heatmap_path(std::string_view path);

// A copy of the value when the answer is 2xx with "available": true and a non-empty "columns".
std::optional<Json> fill_reply_usable(const CollectedJson& answer);
// Sets "source" of an object (in place, or appended); other values come back unchanged.
Json set_row_source(Json value, std::string_view text);
// The server's columns plus this machine's where no server column lies within one bucket.
Json merge_columns_reply(const Json& server, const Json& pc);

// The heatmap join.
boost::asio::awaitable<http::Response> join_pc_and_server(const UpstreamClient& client, http::Request& req,
                                                          const http::Handler& next);
// The pure decision of the heatmap join over two collected answers.
http::Response decide_fill_join(std::string_view path, CollectedJson pc, CollectedJson server);

// The layer's decision for a client in fill mode.
boost::asio::awaitable<http::Response> fill_mode_decision(const UpstreamClient& client, http::Request& req,
                                                          const http::Handler& next);

}  // namespace qel::upstream
