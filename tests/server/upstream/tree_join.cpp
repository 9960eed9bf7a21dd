/*
 * Joins a local live footprint reply with the data server's history by working on fully parsed
 * JSON trees. tree_collect keeps a reply's status and parses its body, leaving the value empty
 * when the body is too large or does not parse. tree_footprint_join chooses between the live reply
 * alone, the server's answer passed through, an unavailable reply, or a merge. A merge drops
 * history rows whose time falls within the live span, appends the live rows, sorts the rows by
 * time and records the counts under "joined".
 */
#include "tree_join.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "json/writer.h"
#include "server/upstream/forward.h"
#include "server/upstream/join.h"

namespace qel::upstream::test {
namespace {

bool is_2xx(int s) { return s >= 200 && s <= 299; }

// A reply is live only when "source" is exactly the string "live".
bool tree_row_is_live(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("source");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "live";
}

const Json* tree_reply_bars(const Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("bars");
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

// Rows are dropped only when both bounds are known, and the range is inclusive; a row without a
// time is kept. With live rows from 120 to 180, history at 60, 120, 180 and 240 keeps only 60 and
// 240.
Json tree_drop_rows(Json&& rows, std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  Json out = Json::array();
  for (auto& row : rows) {
    if (from && to) {
      if (auto t = row_time(row); t && *from <= *t && *t <= *to) continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

http::Response json_answer(int status, const Json& value) { return http::Response::json(status, to_json_text(value)); }

void set_member(Json& object, std::string_view key, Json value) { object[std::string(key)] = std::move(value); }

}  // namespace

TreeCollected tree_collect(int status, const std::string& body) {
  TreeCollected c;
  c.status = status;
  // An oversized body is never parsed, so it is treated like a reply with no usable body.
  if (body.size() > kCollectCap) return c;
  auto v = read_json(body);
  if (v) c.value = std::move(*v);
  return c;
}

http::Response tree_footprint_join(TreeCollected local, TreeCollected server) {
  const Json* live_bars = local.value ? tree_reply_bars(*local.value) : nullptr;
  // Non-empty bars are required because the merge reads the first and last live rows.
  bool live = is_2xx(local.status) && local.value && tree_row_is_live(*local.value) && live_bars && !live_bars->empty();
  auto only_live = [&]() {
    set_member(*local.value, "source", Json(kOnlyLiveSource));
    return json_answer(200, *local.value);
  };
  // No usable server body: the live bars alone, or an unavailable reply when there are none.
  if (!server.value) {
    if (!live) return upstream_unavailable_reply(kNeitherAnswered);
    return only_live();
  }
  bool usable = is_2xx(server.status) && tree_reply_bars(*server.value) != nullptr;
  // The server answered but without 2xx bars: live bars win; otherwise the server's own status and
  // body pass through.
  if (!usable) {
    if (live) return only_live();
    return json_answer(server.status, *server.value);
  }
  if (!live) return json_answer(200, *server.value);

  Json& s = *server.value;
  Json live_rows = std::move((*local.value)["bars"]);
  // The live span's bounds come from the first and last live rows; either is empty when that row
  // has no time.
  std::optional<std::int64_t> from = row_time(live_rows.front());
  std::optional<std::int64_t> to = row_time(live_rows.back());
  Json rows = tree_drop_rows(std::move(s["bars"]), from, to);
  std::size_t history = rows.size();
  std::size_t live_count = live_rows.size();
  auto& arr = rows.get_ref<Json::array_t&>();
  for (auto& row : live_rows) arr.push_back(std::move(row));
  // Live rows are appended after the history, so sorting puts the joined rows back in time order.
  sort_rows_by_t(rows);

  Json joined = Json::object();
  joined["history_bars"] = history;
  joined["live_bars"] = live_count;
  // Written as null when the live row had no time.
  joined["live_from_t"] = from ? Json(*from) : Json(nullptr);
  joined["live_to_t"] = to ? Json(*to) : Json(nullptr);
  set_member(s, "bars", std::move(rows));
  set_member(s, "source", Json(kJoinedSource));
  set_member(s, "joined", std::move(joined));
  return json_answer(200, s);
}

}  // namespace qel::upstream::test
