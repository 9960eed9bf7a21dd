/*
 * Serves premium-index basis bars. A timeframe is mapped to a kline interval, the newest page is
 * fetched, and it is merged with older rows kept for 30 minutes, or gathered by paging back when
 * none are kept. Holes between them are mended from the previous answer or by further paging. The
 * JSON answer is cached per interval for 60 seconds, and the answer-cache lock is held across
 * every fetch of the call, so concurrent requests wait and then find the stored answer.
 */
#include "server/history/basis.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/timeframe.h"
#include "server/router/extract.h"

namespace qel::history {

namespace {

struct IntervalRow {
  std::int64_t minutes;
  std::string_view text;
  std::int64_t seconds;
};
// Coarsest first. basis_interval takes the first row whose minute count divides the timeframe's
// count: a count of 45 fails 1440 down to 30 and gets "15m".
constexpr IntervalRow kIntervals[] = {
    {1440, "1d", 86400}, {720, "12h", 43200}, {480, "8h", 28800}, {360, "6h", 21600},
    {240, "4h", 14400},  {120, "2h", 7200},   {60, "1h", 3600},   {30, "30m", 1800},
    {15, "15m", 900},    {5, "5m", 300},      {3, "3m", 180},     {1, "1m", 60},
};

constexpr auto kAnswerTtl = std::chrono::seconds(60);
constexpr auto kOlderTtl = std::chrono::seconds(1800);

// oldest t (seconds) × 1000 − 1, saturating; the smallest value stays as it is.
std::int64_t end_before(std::int64_t t) {
  // For example, t = 1000 gives 999,999 ms, so endTime asks for klines before that second.
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(t, std::int64_t{1000}, &ms)) {
    ms = t < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  // The smallest value is kept as it is rather than having 1 subtracted, which would overflow.
  return ms == std::numeric_limits<std::int64_t>::min() ? ms : ms - 1;
}

// Saturates so that the running total can only climb to the cap.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

std::string unavailable(std::string_view interval, std::string_view reason) {
  std::string out;
  JsonWriter w(out, history_json_options());
  w.begin_object();
  w.field("available", false);
  w.field("interval", interval);
  w.field("reason", reason);
  w.end_object();
  return out;
}

std::string available(std::string_view interval, const std::vector<BasisRow>& bars) {
  std::string out;
  out.reserve(64 + bars.size() * 96);
  JsonWriter w(out, history_json_options());
  w.begin_object();
  w.field("available", true);
  w.field("interval", interval);
  w.field("interval_secs", interval_seconds(interval));
  w.field("source", kBasisSource);
  w.key("bars");
  w.begin_array();
  for (const auto& b : bars) {
    w.begin_object();
    w.field("t", b.t);
    w.field("o", b.o);
    w.field("h", b.h);
    w.field("l", b.l);
    w.field("c", b.c);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Older rows that end before the first fresh row leave a hole mid-chart: the klines that left
// the newest page since the older rows were gathered. Fill it from the interval's previous
// answer, and where that does not reach, by paging back from the newest page until the rows
// meet. Gives the rows to add.
boost::asio::awaitable<std::vector<BasisRow>> fill_gap(HistoryState& state, std::string_view interval,
                                                       std::int64_t secs, const std::vector<BasisRow>& older,
                                                       const std::vector<BasisRow>& fresh,
                                                       const std::vector<BasisRow>* previous) {
  std::vector<BasisRow> fill;
  // A hole needs both sides, so either side being empty leaves nothing to mend.
  if (older.empty() || fresh.empty()) co_return fill;
  std::int64_t newest_older = std::numeric_limits<std::int64_t>::min();
  for (const auto& r : older) newest_older = std::max(newest_older, r.t);
  const std::int64_t first_fresh = fresh.front().t;
  // The gap is open while one interval past `reach` still falls before the first fresh row; an
  // overflow counts as closed. With secs 60, reach 600 and first fresh 720, 660 < 720 is open.
  auto open_gap = [&](std::int64_t reach) {
    std::int64_t next = 0;
    return !__builtin_add_overflow(reach, secs, &next) && next < first_fresh;
  };
  if (!open_gap(newest_older)) co_return fill;
  std::int64_t reach = newest_older;
  // Rows already present are deduplicated later by the merge map in basis_answer.
  if (previous) {
    for (const auto& r : *previous) {
      if (r.t > newest_older && r.t < first_fresh) {
        fill.push_back(r);
        reach = std::max(reach, r.t);
      }
    }
  }
  if (!open_gap(reach)) co_return fill;
  std::size_t total = fresh.size();
  // Paging starts just before the first fresh row and walks back.
  std::int64_t end = end_before(first_fresh);
  while (total < kKlineCap) {
    const std::string url = kline_url(state.venues, interval, end);  // named: no temporaries in co_await
    auto reply = co_await get_json(*state.web_client, url);
    // A failed fetch stops paging, and the fill gathered so far is still returned.
    if (!reply) break;
    auto page = basis_rows(*reply);
    if (page.empty()) break;
    for (const auto& r : page) {
      if (r.t > reach && r.t < first_fresh) fill.push_back(r);
    }
    total = saturating_add(total, page.size());
    // Treats the page's first row as its oldest. Paging stops once the page reaches back to
    // `reach` or comes back short of a full page.
    if (page.front().t <= reach || page.size() < kKlinePage) break;
    end = end_before(page.front().t);
  }
  co_return fill;
}

}  // namespace

std::string basis_interval(std::string_view timeframe) {
  auto tf = parse_timeframe(timeframe);
  // An unparsable or seconds timeframe falls back to "1m", and months map to "1d".
  if (!tf || tf->unit == TimeUnit::Seconds) return "1m";
  if (tf->unit == TimeUnit::Months) return "1d";
  for (const auto& row : kIntervals) {
    if (tf->count % row.minutes == 0) return std::string(row.text);
  }
  return "1m";
}

std::optional<std::int64_t> interval_seconds(std::string_view interval) {
  for (const auto& row : kIntervals) {
    if (row.text == interval) return row.seconds;
  }
  return std::nullopt;
}

std::optional<BasisRow> next_kline_row(Json::const_iterator& it, Json::const_iterator end) {
  for (; it != end;) {
    const Json& e = *it;
    ++it;
    // Entries that are not arrays of at least five values, or whose values do not parse, are
    // skipped rather than failing the page.
    if (!e.is_array() || e.size() < 5) continue;
    auto t = json_int(&e[0]);
    auto o = json_f64(&e[1]), h = json_f64(&e[2]), l = json_f64(&e[3]), c = json_f64(&e[4]);
    if (!t || !o || !h || !l || !c) continue;
    // Floors milliseconds to seconds, so -1500 ms becomes -2 s.
    std::int64_t secs = *t / 1000;
    if (*t % 1000 != 0 && *t < 0) --secs;
    // Every price is multiplied by 10000.
    return BasisRow{secs, *o * 10000.0, *h * 10000.0, *l * 10000.0, *c * 10000.0};
  }
  return std::nullopt;
}

std::vector<BasisRow> basis_rows(const Json& reply) {
  std::vector<BasisRow> out;
  if (!reply.is_array()) return out;
  out.reserve(reply.size());
  auto it = reply.cbegin();
  while (auto row = next_kline_row(it, reply.cend())) out.push_back(*row);
  return out;
}

std::string kline_url(const VenueEndpoints& v, std::string_view interval, std::optional<std::int64_t> end_ms) {
  std::string url = v.binance + "/fapi/v1/premiumIndexKlines?symbol=BTCUSDT&interval=" + std::string(interval) +
                    "&limit=" + std::to_string(kKlinePage);
  if (end_ms) url += "&endTime=" + std::to_string(*end_ms);
  return url;
}

boost::asio::awaitable<std::string> basis_answer(HistoryState& state, std::string_view timeframe) {
  const std::string interval = basis_interval(timeframe);
  auto answers = co_await state.basis_cache.lock();
  auto found = answers->find(interval);
  // A stored answer younger than 60 seconds is returned with no fetch.
  if (found != answers->end() && is_fresh(found->second.stored_at, state.clocks.monotonic(), kAnswerTtl)) {
    co_return found->second.answer;
  }
  // The previous answer's bars, to mend a hole between kept older rows and the newest page.
  std::vector<BasisRow> previous;
  // The previous bars are kept even when stale, since they only fill holes.
  if (found != answers->end()) previous = found->second.bars;

  BasisAnswerEntry entry;
  const std::string newest_url = kline_url(state.venues, interval, std::nullopt);
  auto newest = co_await get_json(*state.web_client, newest_url);
  if (!newest) {
    // The fetch error becomes the reason. This unavailable answer is stored too and served for the
    // same 60 seconds.
    entry.answer = unavailable(interval, newest.error());
  } else {
    const std::vector<BasisRow> fresh = basis_rows(*newest);
    // The history cache is locked while the answer cache is still held.
    auto kept = co_await state.basis_history_cache.lock();
    auto older_it = kept->find(interval);
    std::vector<BasisRow> older;
    if (older_it != kept->end() && is_fresh(older_it->second.stored_at, state.clocks.monotonic(), kOlderTtl)) {
      auto fill = co_await fill_gap(state, interval, interval_seconds(interval).value_or(60), older_it->second.rows,
                                    fresh, found != answers->end() ? &previous : nullptr);
      if (!fill.empty()) {
        // The fill is appended unsorted and its storage time is left unchanged. The merge map
        // below orders the rows.
        older_it->second.rows.insert(older_it->second.rows.end(), fill.begin(), fill.end());  // stored_at kept
      }
      older = older_it->second.rows;
    } else {
      // Pages back from just before the newest page until a short page, a failed fetch or
      // kKlineCap rows. The result is stored even when empty.
      std::vector<BasisRow> gathered;
      std::size_t total = fresh.size();
      bool more = !fresh.empty();
      std::int64_t end = fresh.empty() ? 0 : end_before(fresh.front().t);
      while (more && total < kKlineCap) {
        const std::string url = kline_url(state.venues, interval, end);  // named: no temporaries in co_await
    auto reply = co_await get_json(*state.web_client, url);
        if (!reply) break;
        auto page = basis_rows(*reply);
        more = page.size() >= kKlinePage;
        if (!page.empty()) end = end_before(page.front().t);
        total = saturating_add(total, page.size());
        gathered.insert(gathered.end(), page.begin(), page.end());
      }
      (*kept)[interval] = BasisRowsEntry{state.clocks.monotonic(), gathered};
      older = std::move(gathered);
    }
    // Keyed by time, so a fresh row replaces an older row of the same time, and the bars come out
    // ascending.
    std::map<std::int64_t, BasisRow> merged;
    for (const auto& r : older) merged[r.t] = r;
    for (const auto& r : fresh) merged[r.t] = r;
    entry.bars.reserve(merged.size());
    for (const auto& [t, r] : merged) entry.bars.push_back(r);
    entry.answer = available(interval, entry.bars);
  }
  entry.stored_at = state.clocks.monotonic();
  std::string answer = entry.answer;
  (*answers)[interval] = std::move(entry);
  co_return answer;
}

boost::asio::awaitable<http::Response> get_basis(HistoryState& state, const http::Request& req) {
  auto query = router::query_map(req);
  if (!query) co_return std::move(query.error());
  auto it = query->find("timeframe");
  // With no timeframe given, "15m" is used.
  const std::string timeframe = it == query->end() ? "15m" : it->second;
  co_return http::Response::json(200, co_await basis_answer(state, timeframe));
}

}  // namespace qel::history
