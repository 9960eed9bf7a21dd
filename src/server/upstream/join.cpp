#include "server/upstream/join.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/writer.h"

namespace qel::upstream {
namespace {

bool is_2xx(int s) { return s >= 200 && s <= 299; }

// The body of a response read whole, or none when it cannot be read or is over the cap.
boost::asio::awaitable<std::optional<std::string>> collect_bytes(http::Response response) {
  if (!response.is_streamed()) {
    if (response.body.size() > kCollectCap) co_return std::nullopt;
    co_return std::move(response.body);
  }
  std::string body;
  if (auto length = response.headers.get("Content-Length")) {
    std::size_t n = 0;
    auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    if (r.ec == std::errc() && r.ptr == length->data() + length->size() && n <= kCollectCap) body.reserve(n);
  }
  try {
    while (auto chunk = co_await response.stream()) {
      if (chunk->size() > kCollectCap - body.size()) co_return std::nullopt;
      body += *chunk;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return body;
}

// One member written in place of the one of the same key (or after the others).
struct MemberEdit {
  std::string_view key;
  std::function<void(std::string&)> write;
};

void write_key(std::string& out, std::string_view key) {
  write_json_string(out, key);
  out.push_back(':');
}

// The object of `answer`, compact, with the edited members replaced where they stand and the
// others appended in the order given.
void write_edited_object(std::string& out, const Collected& answer, const std::vector<MemberEdit>& edits) {
  std::vector<bool> done(edits.size(), false);
  out.push_back('{');
  bool first = true;
  auto separator = [&]() {
    if (!first) out.push_back(',');
    first = false;
  };
  for (const JsonMemberSpan& m : answer.spans->members) {
    separator();
    write_key(out, m.key);
    auto edit = std::find_if(edits.begin(), edits.end(), [&](const MemberEdit& e) { return e.key == m.key; });
    if (edit == edits.end()) {
      append_compact_json(out, m.value.in(answer.body));
    } else {
      done[static_cast<std::size_t>(edit - edits.begin())] = true;
      edit->write(out);
    }
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (done[i]) continue;
    separator();
    write_key(out, edits[i].key);
    edits[i].write(out);
  }
  out.push_back('}');
}

http::Response whole_answer(int status, const Collected& answer) {
  std::string out;
  out.reserve(answer.body.size());
  append_compact_json(out, answer.body);
  return http::Response::json(status, std::move(out));
}

http::Response only_live(const Collected& local) {
  std::string out;
  out.reserve(local.body.size() + kOnlyLiveSource.size() + 16);
  write_edited_object(out, local, {{"source", [](std::string& o) { write_json_string(o, kOnlyLiveSource); }}});
  return http::Response::json(200, std::move(out));
}

void write_optional_int(std::string& out, std::optional<std::int64_t> v) {
  if (!v) {
    out += "null";
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, *v);
  out.append(buf, r.ptr);
}

}  // namespace

Collected collect_body_text(int status, std::string body) {
  Collected c;
  c.status = status;
  if (body.size() > kCollectCap) return c;
  c.body = std::move(body);
  auto spans = read_json_spans(c.body, "bars");
  if (spans) c.spans = std::move(*spans);
  return c;
}

boost::asio::awaitable<Collected> collect_upstream_body(http::Response response) {
  const int status = response.status;
  auto bytes = co_await collect_bytes(std::move(response));
  if (!bytes) co_return Collected{status, std::string(), std::nullopt};
  co_return collect_body_text(status, std::move(*bytes));
}

CollectedJson collect_json_text(int status, const std::string& body) {
  CollectedJson c;
  c.status = status;
  if (body.size() > kCollectCap) return c;
  auto v = read_json(body);
  if (v) c.value = std::move(*v);
  return c;
}

boost::asio::awaitable<CollectedJson> collect_upstream_json(http::Response response) {
  const int status = response.status;
  auto bytes = co_await collect_bytes(std::move(response));
  if (!bytes) co_return CollectedJson{status, std::nullopt};
  co_return collect_json_text(status, *bytes);
}

bool row_is_live(const Collected& answer) {
  if (!answer.spans || answer.spans->kind != JsonKind::Object) return false;
  const JsonMemberSpan* source = answer.spans->member("source");
  return source && source->kind == JsonKind::String && json_string_equals(source->value.in(answer.body), "live");
}

std::optional<std::vector<RowSpan>> reply_bars(const Collected& answer) {
  if (!answer.spans || answer.spans->element_member == JsonSpans::npos) return std::nullopt;
  std::vector<RowSpan> rows;
  rows.reserve(answer.spans->elements.size());
  for (const JsonElementSpan& e : answer.spans->elements) rows.push_back(RowSpan{e.text.in(answer.body), e.time()});
  return rows;
}

void sort_rows_by_t(std::vector<RowSpan>& rows) {
  auto less = [](const RowSpan& a, const RowSpan& b) {
    return a.t.value_or(INT64_MIN) < b.t.value_or(INT64_MIN);
  };
  auto split = std::is_sorted_until(rows.begin(), rows.end(), less);
  if (split == rows.end()) return;
  if (std::is_sorted(split, rows.end(), less)) {
    std::inplace_merge(rows.begin(), split, rows.end(), less);  // stable: the first run wins ties
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), less);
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
  std::optional<std::vector<RowSpan>> live_rows;
  if (is_2xx(local.status) && row_is_live(local)) live_rows = reply_bars(local);
  const bool live = live_rows && !live_rows->empty();
  if (!server.has_value()) {
    if (!live) return upstream_unavailable_reply(kNeitherAnswered);
    return only_live(local);
  }
  std::optional<std::vector<RowSpan>> history_rows;
  if (is_2xx(server.status)) history_rows = reply_bars(server);
  if (!history_rows) {
    if (live) return only_live(local);
    return whole_answer(server.status, server);
  }
  if (!live) return whole_answer(200, server);

  const std::optional<std::int64_t> from = live_rows->front().t;
  const std::optional<std::int64_t> to = live_rows->back().t;
  std::vector<RowSpan> rows = drop_rows_in_window(*history_rows, from, to);
  history_rows.reset();
  const std::size_t history = rows.size();
  const std::size_t live_count = live_rows->size();
  rows.reserve(history + live_count);
  rows.insert(rows.end(), live_rows->begin(), live_rows->end());
  live_rows.reset();
  sort_rows_by_t(rows);

  std::string out;
  out.reserve(server.body.size() + local.body.size() + kJoinedSource.size() + 160);
  const std::vector<MemberEdit> edits = {
      {"bars",
       [&](std::string& o) {
         o.push_back('[');
         for (std::size_t i = 0; i < rows.size(); ++i) {
           if (i != 0) o.push_back(',');
           append_compact_json(o, rows[i].text);
         }
         o.push_back(']');
       }},
      {"source", [](std::string& o) { write_json_string(o, kJoinedSource); }},
      {"joined",
       [&](std::string& o) {
         o += "{\"history_bars\":";
         o += std::to_string(history);
         o += ",\"live_bars\":";
         o += std::to_string(live_count);
         o += ",\"live_from_t\":";
         write_optional_int(o, from);
         o += ",\"live_to_t\":";
         write_optional_int(o, to);
         o.push_back('}');
       }},
  };
  write_edited_object(out, server, edits);
  return http::Response::json(200, std::move(out));
}

boost::asio::awaitable<http::Response> join_live_and_history(const UpstreamClient& client, http::Request& req,
                                                             std::string body, const http::Handler& next) {
  auto both = co_await run_both_sides(client, req, std::move(body), next);
  Collected local = co_await collect_upstream_body(std::move(both.local));
  Collected server = co_await collect_upstream_body(std::move(both.server));
  co_return decide_footprint_join(std::move(local), std::move(server));
}

}  // namespace qel::upstream
