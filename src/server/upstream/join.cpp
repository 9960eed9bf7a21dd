#include "server/upstream/join.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/writer.h"
#include "server/upstream/forward.h"

namespace qel::upstream {

Collected collect_body_text(int status, const std::string& body) {
  Collected c;
  c.status = status;
  if (body.size() > kCollectCap) return c;
  auto v = read_json(body);
  if (v) c.value = std::move(*v);
  return c;
}

boost::asio::awaitable<Collected> collect_upstream_body(http::Response response) {
  if (!response.is_streamed()) co_return collect_body_text(response.status, response.body);
  std::string body;
  try {
    while (auto chunk = co_await response.stream()) {
      if (chunk->size() > kCollectCap - body.size()) co_return Collected{response.status, std::nullopt};
      body += *chunk;
    }
  } catch (const std::exception&) {
    co_return Collected{response.status, std::nullopt};
  }
  co_return collect_body_text(response.status, body);
}

bool row_is_live(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("source");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "live";
}

const Json* reply_bars(const Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("bars");
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

void sort_rows_by_t(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(row_time(rows[i]).value_or(INT64_MIN), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(rows.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

http::Request copy_head(const http::Request& req) {
  http::Request out(req.method(), req.target());
  out.set_version(req.version());
  for (const auto& h : req.headers()) out.headers().add(h.name, h.value);
  return out;
}

namespace {

bool is_2xx(int s) { return s >= 200 && s <= 299; }

http::Response json_answer(int status, const Json& value) { return http::Response::json(status, to_json_text(value)); }

void set_member(Json& object, std::string_view key, Json value) { object[std::string(key)] = std::move(value); }

}  // namespace

boost::asio::awaitable<BothSides> run_both_sides(const UpstreamClient& client, http::Request& req, std::string body,
                                                 const http::Handler& next) {
  using namespace boost::asio::experimental::awaitable_operators;
  http::Request head = copy_head(req);
  std::string server_body = body;
  req.set_body(std::move(body));
  auto local = [&]() -> boost::asio::awaitable<http::Response> {
    try {
      co_return co_await next(req);
    } catch (const std::exception&) {
      co_return http::Response::empty(500);  // a failed local side counts as no live answer
    }
  };
  auto server = [&]() -> boost::asio::awaitable<http::Response> {
    co_return co_await fetch_upstream_branch(client, head, std::move(server_body));
  };
  auto [l, s] = co_await (local() && server());
  co_return BothSides{std::move(l), std::move(s)};
}

http::Response decide_footprint_join(Collected local, Collected server) {
  const Json* live_bars = local.value ? reply_bars(*local.value) : nullptr;
  bool live = is_2xx(local.status) && local.value && row_is_live(*local.value) && live_bars && !live_bars->empty();
  auto only_live = [&]() {
    set_member(*local.value, "source", Json(kOnlyLiveSource));
    return json_answer(200, *local.value);
  };
  if (!server.value) {
    if (!live) return upstream_unavailable_reply(kNeitherAnswered);
    return only_live();
  }
  bool usable = is_2xx(server.status) && reply_bars(*server.value) != nullptr;
  if (!usable) {
    if (live) return only_live();
    return json_answer(server.status, *server.value);
  }
  if (!live) return json_answer(200, *server.value);

  Json& s = *server.value;
  Json live_rows = std::move((*local.value)["bars"]);
  std::optional<std::int64_t> from = row_time(live_rows.front());
  std::optional<std::int64_t> to = row_time(live_rows.back());
  Json rows = drop_rows_in_window(std::move(s["bars"]), from, to);
  std::size_t history = rows.size();
  std::size_t live_count = live_rows.size();
  auto& arr = rows.get_ref<Json::array_t&>();
  arr.reserve(arr.size() + live_count);
  for (auto& row : live_rows) arr.push_back(std::move(row));
  sort_rows_by_t(rows);

  Json joined = Json::object();
  joined["history_bars"] = history;
  joined["live_bars"] = live_count;
  joined["live_from_t"] = from ? Json(*from) : Json(nullptr);
  joined["live_to_t"] = to ? Json(*to) : Json(nullptr);
  set_member(s, "bars", std::move(rows));
  set_member(s, "source", Json(kJoinedSource));
  set_member(s, "joined", std::move(joined));
  return json_answer(200, s);
}

boost::asio::awaitable<http::Response> join_live_and_history(const UpstreamClient& client, http::Request& req,
                                                             std::string body, const http::Handler& next) {
  auto both = co_await run_both_sides(client, req, std::move(body), next);
  Collected local = co_await collect_upstream_body(std::move(both.local));
  Collected server = co_await collect_upstream_body(std::move(both.server));
  co_return decide_footprint_join(std::move(local), std::move(server));
}

}  // namespace qel::upstream
