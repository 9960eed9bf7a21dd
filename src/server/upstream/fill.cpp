/*
 * Decides where a GET from a client in fill mode is answered. News and sentiment history go
 * straight to the data server. Three heatmap paths run this machine's handler and the server side
 * by side and join their JSON. Every other request goes to the next handler. For the join, both
 * answers are collected as parsed JSON and each is tested with fill_reply_usable; decide_fill_join
 * then picks one or merges their "columns" arrays by time through merge_columns_reply, and the
 * "source" text tells the page whose record it sees.
 */
#include "server/upstream/fill.h"

#include <algorithm>
#include <vector>

#include "json/writer.h"
#include "server/upstream/forward.h"

namespace qel::upstream {
namespace {

// Texts written into "source"; the three PC texts are chosen in decide_fill_join by how the server
// answered.
constexpr std::string_view kPcUnreachable = "This is this PC's record. The server could not be reached.";
constexpr std::string_view kPcRefused = "This is this PC's record. The server refused this window.";
constexpr std::string_view kPcNothing = "This is this PC's record. The server had nothing for this window.";
constexpr std::string_view kServerOnly = "This is the server's record. This PC has not recorded this window.";
constexpr std::string_view kServerRecord = "This is the server's record.";
constexpr std::string_view kMerged = "This is the server's record, filled in from this PC where the server has none.";
constexpr std::string_view kNeither = "Neither this PC nor the server answered.";

// |a - b| clamped to INT64_MAX: a subtraction that overflows, or one landing on INT64_MIN whose
// negation would overflow, both give INT64_MAX, so a far-off time never counts as near. Example: a
// = 100, b = 160 gives 60.
std::int64_t sat_abs_diff(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return INT64_MAX;
  if (d == INT64_MIN) return INT64_MAX;
  return d < 0 ? -d : d;
}

// Yields an empty array for a non-object or a missing or non-array "columns", so the merge can
// iterate either side without checks.
Json columns_of(const Json& v) {
  if (v.is_object()) {
    auto it = v.find("columns");
    if (it != v.end() && it->is_array()) return *it;
  }
  return Json::array();
}

}  // namespace

bool is_sentiment_or_news_path(std::string_view path) {
  return path == "/api/sentiment/history" || path == "/api/news";
}

bool is_book_heatmap_path(std::string_view path) {
  return path == "/api/heatmap/book" || path == "/api/heatmap/liquidity" || path == "/api/heatmap/hyperliquid";
}

// A true boolean is required, so an "available" of 1 or "true" as a string is refused like false.
std::optional<Json> fill_reply_usable(const CollectedJson& answer) {
  if (answer.status < 200 || answer.status > 299 || !answer.value || !answer.value->is_object()) return std::nullopt;
  const Json& v = *answer.value;
  auto available = v.find("available");
  if (available == v.end() || !available->is_boolean() || !available->get<bool>()) return std::nullopt;
  auto columns = v.find("columns");
  if (columns == v.end() || !columns->is_array() || columns->empty()) return std::nullopt;
  return v;
}

Json set_row_source(Json value, std::string_view text) {
  if (value.is_object()) value["source"] = std::string(text);
  return value;
}

// Keeps every server column and adds a PC column only when no server time lies less than one
// bucket from its time; PC columns without a time are dropped. Example: bucket 60, server times 0
// and 120, PC times 30 and 200: 30 is 30 from 0 and is dropped, 200 is 80 from 120 and is kept.
Json merge_columns_reply(const Json& server, const Json& pc) {
  Json server_cols = columns_of(server);
  Json pc_cols = columns_of(pc);
  // A missing "bucket_secs", a non-integer, or an unsigned value above INT64_MAX leaves the
  // default of 60.
  std::int64_t bucket = 60;
  if (server.is_object()) {
    auto it = server.find("bucket_secs");
    if (it != server.end()) {
      if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) bucket = it->get<std::int64_t>();
      } else if (it->is_number_integer()) {
        bucket = it->get<std::int64_t>();
      }
    }
  }
  // Zero or negative buckets become 1, so only a PC column at exactly a server time is dropped,
  // since the difference must be below 1.
  if (bucket < 2) bucket = 1;

  // Sorted for binary search; server columns without a time stay in the reply but take part in no
  // comparison.
  std::vector<std::int64_t> server_times;
  for (const auto& c : server_cols)
    if (auto t = row_time(c)) server_times.push_back(*t);
  std::sort(server_times.begin(), server_times.end());

  std::optional<std::int64_t> pc_newest;
  Json kept = Json::array();
  for (const auto& c : pc_cols) {
    auto t = row_time(c);
    if (!t) continue;
    // The newest PC time decides below whose top-level fields the reply carries.
    pc_newest = pc_newest ? std::max(*pc_newest, *t) : *t;
    // The nearest server times sit next to t's place in the sorted list.
    auto it = std::lower_bound(server_times.begin(), server_times.end(), *t);
    // Either neighbour within the bucket marks the PC column as a duplicate. With server times 0
    // and 120 and t = 100, lower_bound points at 120; the difference 20 is below 60, so it is
    // near.
    bool near = (it != server_times.end() && sat_abs_diff(*it, *t) < bucket) ||
                (it != server_times.begin() && sat_abs_diff(*std::prev(it), *t) < bucket);
    if (!near) kept.push_back(c);
  }
  // These counts go into "joined": every server column, and only the PC columns that survived.
  std::size_t server_count = server_cols.size();
  std::size_t pc_count = kept.size();
  Json columns = std::move(server_cols);
  for (auto& c : kept) columns.push_back(std::move(c));
  // The stable sort keeps server columns ahead of PC columns of equal time; untimed columns sort
  // first.
  sort_rows_by_t(columns);

  // When the PC's newest column is later than the server's newest, the PC's object is the base, so
  // its other fields describe the reply; with no timed PC column the server's object is used.
  bool pc_newer = pc_newest && (server_times.empty() || *pc_newest > server_times.back());
  Json base = pc_newer ? pc : server;
  // A non-object base comes back unchanged, without merged columns.
  if (!base.is_object()) return base;
  base["columns"] = std::move(columns);
  base["source"] = std::string(kMerged);
  Json joined = Json::object();
  joined["server_columns"] = server_count;
  joined["pc_columns"] = pc_count;
  base["joined"] = std::move(joined);
  return base;
}

// The server's answer picks the PC's source text. No parsed server value means unreachable, a 4xx
// means refused, and a 2xx that failed the usable test means it had nothing. Any other status
// keeps unreachable.
http::Response decide_fill_join(std::string_view path, CollectedJson pc, CollectedJson server) {
  auto answer = [](int status, const Json& v) { return http::Response::json(status, to_json_text(v)); };
  std::string_view pc_text = kPcUnreachable;
  if (server.value) {
    if (server.status >= 400 && server.status <= 499) pc_text = kPcRefused;
    else if (server.status >= 200 && server.status <= 299) pc_text = kPcNothing;
  }
  auto us = fill_reply_usable(server);
  auto up = fill_reply_usable(pc);
  // With neither usable, the PC's parsed answer is relayed with its own status, else the 502 from
  // upstream_unavailable_reply.
  if (!us && !up) {
    if (pc.value) return answer(pc.status, *pc.value);
    return upstream_unavailable_reply(kNeither);
  }
  if (!us) return answer(200, set_row_source(std::move(*up), pc_text));
  // The liquidity view never merges: a usable server answer is returned alone even when the PC's
  // is usable too.
  if (path == "/api/heatmap/liquidity") return answer(200, set_row_source(std::move(*us), kServerRecord));
  if (!up) return answer(200, set_row_source(std::move(*us), kServerOnly));
  // Both usable: the merge is sent as 200, whichever 2xx statuses the two had.
  return answer(200, merge_columns_reply(*us, *up));
}

boost::asio::awaitable<http::Response> join_pc_and_server(const UpstreamClient& client, http::Request& req,
                                                          const http::Handler& next) {
  // When the read yields nothing, the body forwarded to both sides is empty.
  auto read = co_await req.read_all(kFillBodyCap);
  std::string body = read ? std::move(*read) : std::string();
  // Without a session only the local handler answers, with the consumed body put back on the
  // request first.
  if (!read_session(client)) {
    req.set_body(std::move(body));
    co_return co_await next(req);
  }
  // Copied now because req is handed to both sides and the path is needed after they finish.
  std::string path(req.path());
  auto both = co_await run_both_sides(client, req, std::move(body), next);
  // Collected one after the other once both sides have answered; a body that cannot be read or
  // parsed gives no value.
  CollectedJson pc = co_await collect_upstream_json(std::move(both.local));
  CollectedJson server = co_await collect_upstream_json(std::move(both.server));
  co_return decide_fill_join(path, std::move(pc), std::move(server));
}

boost::asio::awaitable<http::Response> fill_mode_decision(const UpstreamClient& client, http::Request& req,
                                                          const http::Handler& next) {
  // Non-GET requests are never routed to the data server here.
  if (req.method() != "GET") co_return co_await next(req);
  std::string_view path = req.path();
  // News and sentiment history are forwarded with an empty body.
  if (is_sentiment_or_news_path(path)) co_return co_await forward_upstream(client, req, std::string());
  if (is_book_heatmap_path(path)) co_return co_await join_pc_and_server(client, req, next);
  co_return co_await next(req);
}

}  // namespace qel::upstream
