/*
 * Fetches the weekly calendar feed, turns its rows into events with absolute UTC milliseconds, and
 * keeps them in one JSON cache file. fetch_calendar sorts a failed exchange into one of three
 * sentences and hands a good body to parse_feed. store_calendar reads the held file, merges a
 * successful fetch in with merge_events or records only the failure sentence, then rewrites the
 * file through a temporary file and a rename. Every call reads or writes disk afresh; no state
 * lives between calls.
 */
#include "server/calendar/calendar.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <algorithm>
#include <utility>

#include "core/civil_time.h"
#include "core/http_status.h"
#include "core/text.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "store/doc_store.h"
#include "store/file_io.h"

namespace qel::calendar {

namespace fs = std::filesystem;

fs::path calendar_path(const fs::path& data_dir) { return data_dir / "calendar" / "events.json"; }

Expected<std::shared_ptr<platform::HttpClient>, std::string> make_calendar_client(boost::asio::any_io_executor ex) {
  platform::HttpClientOptions o;
  o.time_limit = kFeedTimeLimit;
  o.user_agent = std::string(platform::kWebUserAgent);
  o.reply_cap = kFeedReplyCap;
  return platform::HttpClient::create(std::move(ex), std::move(o));
}

// ---- The feed

boost::asio::awaitable<FetchOutcome> fetch_calendar(platform::HttpClient& client, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes were stripped above, so a base with or without a final slash gives the same
  // URL and kFeedPath's leading slash is not doubled.
  platform::HttpRequest request;
  request.url = std::string(base_url) + std::string(kFeedPath);
  auto reply = co_await client.send(std::move(request));
  auto outside_2xx = [](int status) { return status < 200 || status > 299; };
  if (!reply) {
    const platform::HttpFailure& f = reply.error();
    // A head outside 2xx decides, whatever became of its body; no head at all means no answer.
    if (f.status != 0 && outside_2xx(f.status)) {
      co_return unexpected("The calendar feed answered with HTTP " + status_line_text(f.status) + ".");
    }
    // A failure with no status that is not TooLarge counts as no answer; a TooLarge failure, or
    // one carrying a 2xx status, falls through to the could-not-be-read sentence.
    if (f.status == 0 && f.kind != platform::HttpFailure::Kind::TooLarge) {
      co_return unexpected("The calendar feed did not answer (" + f.text + ").");
    }
    co_return unexpected("The calendar feed's reply could not be read (" + f.text + ").");
  }
  if (outside_2xx(reply->status)) {
    co_return unexpected("The calendar feed answered with HTTP " + status_line_text(reply->status) + ".");
  }
  const std::string text = utf8_lossy(std::move(reply->body));
  co_return parse_feed(text);
}

FetchOutcome parse_feed(std::string_view text) {
  // One malformed row or a missing required field fails the whole decode; only a row whose date
  // does not parse is dropped on its own.
  auto rows = decode_json<std::vector<Row>>(text);
  if (!rows) return unexpected("The calendar feed changed shape and could not be read (" + rows.error().text() + ").");
  std::vector<Event> events;
  events.reserve(rows->size());
  for (Row& row : *rows) {
    auto at = parse_feed_date(row.date);
    if (!at) continue;
    events.push_back(Event{.at_ms = *at,
                           .title = std::move(row.title),
                           .country = std::move(row.country),
                           .impact = std::move(row.impact),
                           .forecast = std::move(row.forecast),
                           .previous = std::move(row.previous)});
  }
  return events;
}

namespace {

// One numeric field of the date: its whole range as a decimal integer with at most one leading
// sign; nothing for an empty field, a lone sign or any other byte.
std::optional<std::int64_t> date_field(std::string_view s) {
  // Examples: "08" gives 8, "+5" gives 5, "-0" gives 0, while "-", "" and "0a" give nothing.
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');  // at most four digits
  }
  return negative ? -v : v;
}

// True when the result fits in int64; on overflow the caller discards the wrapped value and
// returns no time.
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

// Exactly 25 bytes, "-" at 4 and 7, "T" at 10 (the colons at 13, 16 and 22 are not looked at).
// Fields: year [0,4), month [5,7), day [8,10), hour [11,13), minute [14,16), second [17,19),
// the offset's sign at 19, its hours [20,22) and minutes [23,25). Month 1-12, day 1-31 (not
// checked against its month), hour < 24, minute < 60, second < 61, no lower bounds on the
// time of day and no bounds on the offset. Any overflow gives no time.
std::optional<std::int64_t> parse_feed_date(std::string_view t) {
  // Positions are fixed: a 24- or 26-byte string, or a space in place of the T, gives no time.
  if (t.size() != 25 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
  auto year = date_field(t.substr(0, 4));
  auto month = date_field(t.substr(5, 2));
  auto day = date_field(t.substr(8, 2));
  auto hour = date_field(t.substr(11, 2));
  auto minute = date_field(t.substr(14, 2));
  auto second = date_field(t.substr(17, 2));
  auto off_hours = date_field(t.substr(20, 2));
  auto off_minutes = date_field(t.substr(23, 2));
  if (!year || !month || !day || !hour || !minute || !second || !off_hours || !off_minutes) return std::nullopt;
  // The sign byte must be + or -; a Z or any other byte there gives no time.
  std::int64_t sign = 0;
  if (t[19] == '+') {
    sign = 1;
  } else if (t[19] == '-') {
    sign = -1;
  } else {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  if (*hour >= 24 || *minute >= 60 || *second >= 61) return std::nullopt;
  // The day count for the civil date, scaled to seconds below; each step is checked, so an extreme
  // year yields no time rather than a wrapped value.
  const std::int64_t days =
      civil_to_days(*year, static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day));
  std::int64_t secs = 0, part = 0, offset = 0, offset_min = 0;
  if (!mul(days, kSecondsPerDay, secs)) return std::nullopt;
  if (!mul(*hour, 3600, part) || !add(secs, part, secs)) return std::nullopt;
  if (!mul(*minute, 60, part) || !add(secs, part, secs)) return std::nullopt;
  if (!add(secs, *second, secs)) return std::nullopt;
  if (!mul(*off_hours, 3600, offset) || !mul(*off_minutes, 60, offset_min) || !add(offset, offset_min, offset)) {
    return std::nullopt;
  }
  // Local minus offset gives UTC: for 08:30:00-05:00 the offset is 5·3600 = 18000 s, times sign -1
  // is -18000, and subtracting it adds five hours, giving 13:30:00 UTC.
  if (!mul(offset, sign, offset) || __builtin_sub_overflow(secs, offset, &secs)) return std::nullopt;
  std::int64_t ms = 0;
  if (!mul(secs, 1000, ms)) return std::nullopt;
  return ms;
}

// ---- Merge

std::vector<Event> merge_events(std::vector<Event> held, std::vector<Event> fresh) {
  // Nothing fresh leaves the held list as is, so a feed with no datable rows never erases held
  // weeks.
  if (fresh.empty()) return held;
  const auto [lo_it, hi_it] =
      std::minmax_element(fresh.begin(), fresh.end(), [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  const std::int64_t lo = lo_it->at_ms;
  const std::int64_t hi = hi_it->at_ms;
  std::vector<Event> out;
  out.reserve(held.size() + fresh.size());
  // Held events inside the fresh span are dropped: held at 1, 5 and 9 with fresh at 4 and 6 keeps
  // 1 and 9, and the result sorts to 1, 4, 6, 9.
  for (Event& e : held) {
    if (e.at_ms < lo || e.at_ms > hi) out.push_back(std::move(e));
  }
  for (Event& e : fresh) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
    if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
    return a.title < b.title;  // byte order: char_traits<char> compares as unsigned char
  });
  // Impact, forecast and previous are ignored, so of two adjacent events differing only there the
  // first is kept.
  auto same = [](const Event& a, const Event& b) {
    return a.at_ms == b.at_ms && a.title == b.title && a.country == b.country;
  };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

// ---- The cache file

Expected<Stored, LoadFault> read_calendar(const fs::path& path) {
  // Any read failure becomes a LoadFault; only a missing file sets `missing`, which store_calendar
  // treats as an empty start.
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) {
    const IoError& e = bytes.error();
    // No such file, also when a folder on the way is missing or is a file.
    if (e.kind == IoError::Kind::Os && (e.code == ENOENT || e.code == ENOTDIR)) {
      return unexpected(LoadFault{.missing = true, .why = e.message});
    }
    return unexpected(LoadFault{.missing = false, .why = e.message});
  }
  auto stored = decode_json<Stored>(*bytes);
  // A file that reads but does not decode as Stored is reported as not missing, with the decoder's
  // detail.
  if (!stored) return unexpected(LoadFault{.missing = false, .why = stored.error().detail()});
  return std::move(*stored);
}

Stored load_calendar(const fs::path& path) {
  auto stored = read_calendar(path);
  return stored ? std::move(*stored) : Stored{};
}

void write_json(JsonWriter& w, const Event& e) {
  w.begin_object();
  w.field("at_ms", e.at_ms);
  w.field("title", e.title);
  w.field("country", e.country);
  w.field("impact", e.impact);
  w.field("forecast", e.forecast);
  w.field("previous", e.previous);
  w.end_object();
}

std::string calendar_text(const Stored& stored) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  w.begin_object();
  w.field("fetched_at_ms", stored.fetched_at_ms);
  w.field("last_error", stored.last_error);
  w.key("events");
  w.begin_array();
  for (const Event& e : stored.events) {
    write_json(w, e);
  }
  w.end_array();
  w.end_object();
  return out;
}

Expected<void, std::string> store_calendar(const fs::path& path, const FetchOutcome& outcome, std::int64_t now_ms) {
  Stored stored;
  // A missing file starts from an empty Stored; a readable one is the base the fetch is merged
  // into.
  if (auto held = read_calendar(path)) {
    stored = std::move(*held);
  } else if (!held.error().missing) {
    // The held weeks cannot be read back: keep the file as it is, beside the new one.
    fs::path aside = path;
    aside += ".unreadable-" + std::to_string(now_ms);
    // If the damaged file cannot be moved aside, nothing is written and it stays in place.
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return unexpected("replacing " + path.string() + ": " + std::string(std::strerror(errno)));
    }
    log::warn("the economic calendar cache could not be read; it is kept aside and a new one is written",
              log::field("path", aside), log::field("why", held.error().why));
  }
  if (outcome) {
    stored.events = merge_events(std::move(stored.events), *outcome);
    stored.fetched_at_ms = now_ms;
    stored.last_error.reset();
  } else {
    // A failed fetch keeps the held events and fetched_at_ms; only last_error changes, and the
    // file is still rewritten to record it.
    stored.last_error = outcome.error();
  }
  // Each failing step of the write gets its own sentence below, naming the folder, the temporary
  // file or the target.
  auto written = write_atomic_steps(path, calendar_text(stored));
  if (!written) {
    const AtomicWriteError& e = written.error();
    switch (e.step) {
      case AtomicWriteStep::Folders:
        return unexpected("creating " + path.parent_path().string() + ": " + io_error_text(e.error));
      case AtomicWriteStep::Temporary:
        return unexpected("writing " + temp_path_for(path).string() + ": " + io_error_text(e.error));
      case AtomicWriteStep::Rename:
        return unexpected("replacing " + path.string() + ": " + io_error_text(e.error));
    }
  }
  return {};
}

}  // namespace qel::calendar
