/*
 * Sends a page's request on to the data server and turns its reply, or its failure, into a
 * response for the page. Builds the 502 answer used whenever the server cannot be reached. Holds
 * the row helpers the joins share: a row's time and a filter that drops rows inside a time window.
 * forward_upstream is the one sender, and fetch_upstream_branch is the join's entry to it.
 */
#include "server/upstream/forward.h"

#include "json/reader.h"
#include "json/writer.h"

#ifndef QEL_DATA_SERVICE_DOMAIN
#define QEL_DATA_SERVICE_DOMAIN "tessaly.example"
#endif

namespace qel::upstream {
namespace {

// Accepts only printable ASCII and tab, so a relayed Content-Type cannot carry control or
// non-ASCII bytes into the page's headers.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

http::Response upstream_unavailable_reply(std::string_view reason) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("available", false);
  w.field("error", "The data server cannot be reached.");
  w.field("reason", reason);
  // The hint names the data service domain, joined into the literal at compile time.
  w.field("hint", "History and the cross-venue views come from " QEL_DATA_SERVICE_DOMAIN ". Check the connection.");
  w.end_object();
  return http::Response::json(502, std::move(out));
}

boost::asio::awaitable<http::Response> forward_upstream(const UpstreamClient& client, const http::Request& head,
                                                        std::string body, std::shared_ptr<platform::BodySink> sink) {
  platform::HttpRequest out;
  out.method = head.method();
  std::string_view path = head.path();
  out.url = client.base;
  // An empty path becomes "/", so the URL never ends at the base alone.
  out.url += path.empty() ? std::string_view("/") : path;
  if (auto q = head.query()) {
    out.url += '?';
    out.url += *q;
  }
  if (auto ct = head.headers().get("Content-Type")) out.headers.emplace_back("Content-Type", std::string(*ct));
  if (auto session = read_session(client)) out.headers.emplace_back("Authorization", "Bearer " + session->token);
  out.body = std::move(body);
  out.reply_cap = client.forward_reply_cap;
  out.body_sink = std::move(sink);
  auto reply = co_await client.http->send(std::move(out));
  if (!reply) {
    // A reply over the client's forward_reply_cap gets its own reason; any other failure passes on
    // the client's error text.
    if (reply.error().kind == platform::HttpFailure::Kind::TooLarge)
      co_return upstream_unavailable_reply("the data server's reply is larger than 256 MiB");
    co_return upstream_unavailable_reply(reply.error().text);
  }
  http::Response r;
  // A status outside 100..999 from the server is replaced by 502.
  r.status = (reply->status >= 100 && reply->status <= 999) ? reply->status : 502;
  const std::string* ct = reply->header("Content-Type");
  // A missing Content-Type, or one that fails visible_ascii, is sent as application/octet-stream.
  r.headers.set("Content-Type", ct && visible_ascii(*ct) ? *ct : std::string("application/octet-stream"));
  r.body = std::move(reply->body);
  co_return r;
}

boost::asio::awaitable<http::Response> fetch_upstream_branch(const UpstreamClient& client, const http::Request& head,
                                                             std::string body,
                                                             std::shared_ptr<platform::BodySink> sink) {
  co_return co_await forward_upstream(client, head, std::move(body), std::move(sink));
}

std::optional<std::int64_t> row_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("t");
  if (it == row.end()) return std::nullopt;
  return json_as_i64(*it);
}

std::vector<RowSpan> drop_rows_in_window(const std::vector<RowSpan>& rows, std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to) {
  // Without both bounds nothing is dropped, and rows without a time are always kept. Example: with
  // from 100 and to 200, rows at 100, 150 and 200 go, while 99 and 201 stay.
  if (!from || !to) return rows;
  std::vector<RowSpan> out;
  out.reserve(rows.size());
  for (const RowSpan& row : rows) {
    if (row.t && *from <= *row.t && *row.t <= *to) continue;
    out.push_back(row);
  }
  return out;
}

}  // namespace qel::upstream
