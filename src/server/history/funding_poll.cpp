/*
 * One poll cycle reads BTCUSDT funding and open interest from five venues, notes each venue's
 * reading or failure in a snapshot, fills the averages, stores the snapshot as the latest, and
 * appends it as one JSON line to a per-day file. get_json_all runs seven GETs at once, and the
 * Hyperliquid request follows them. funding_poll_task repeats cycles with a sleep between them,
 * which the config can replace and which ends the task by returning false. A cycle does nothing
 * when the client-mode check is absent or false.
 */
#include "server/history/funding_poll.h"


#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/civil_time.h"
#include "core/text.h"
#include "server/history/state.h"
#include "server/log/log.h"
#include "server/own/blocking.h"
#include "store/file_io.h"

namespace qel::history {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// It always returns true, so the default loop never ends on its own.
boost::asio::awaitable<bool> timer_sleep(std::chrono::nanoseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

// Runs the GETs together and waits for all of them; results in the order of the URLs.
boost::asio::awaitable<std::vector<Expected<Json, std::string>>> get_json_all(
    const std::shared_ptr<platform::HttpClient>& client, const std::vector<std::string>& urls) {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Each spawned request holds the shared state through shared_ptr. Slots are optional because
  // requests finish in any order; left counts unfinished requests, and the channel holds one
  // completion signal.
  struct Shared {
    std::vector<std::optional<Expected<Json, std::string>>> results;
    std::atomic<std::size_t> left;
    Channel done;
    Shared(std::size_t n, boost::asio::any_io_executor ex) : results(n), left(n), done(ex, 1) {}
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(urls.size(), ex);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto one = [](std::shared_ptr<platform::HttpClient> c, std::string url, std::shared_ptr<Shared> sh,
                  std::size_t at) -> boost::asio::awaitable<void> {
      // Each request writes only its own slot, so results keep the order of the URLs.
      sh->results[at] = co_await get_json(*c, url);
    };
    boost::asio::co_spawn(ex, one(client, urls[i], shared, i), [shared, i, url = urls[i]](std::exception_ptr e) {
      // An exception still fills the slot with an error text, so every slot is set before the last
      // completion signals.
      if (e) shared->results[i] = unexpected("The request to " + url + " failed (an internal error).");
      // fetch_sub returns the prior value, so only the completion that takes the count from 1 to 0
      // signals: with seven URLs, the seventh to finish.
      if (shared->left.fetch_sub(1) == 1) shared->done.try_send(boost::system::error_code{});
    });
  }
  co_await shared->done.async_receive(boost::asio::use_awaitable);
  std::vector<Expected<Json, std::string>> out;
  out.reserve(urls.size());
  // All slots are set by now, so each optional holds a value.
  for (auto& r : shared->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace

// An outcome has three states: a request error adds its text to failed, a reply that could not be
// read adds a shape message, and a reading is added to venues.
void note_failed_venue(std::vector<VenueFunding>& venues, std::vector<std::string>& failed,
                       std::string_view venue_key, VenueOutcome outcome) {
  if (!outcome) {
    failed.push_back(std::move(outcome.error()));
  } else if (!*outcome) {
    failed.push_back("The " + std::string(venue_key) + " reply changed shape.");
  } else {
    venues.push_back(std::move(**outcome));
  }
}

// Sums start at −0.0, which adding leaves unchanged, so a lone −0.0 rate keeps its sign. Only
// venues with positive open interest count toward the weighted mean; when none have it, the
// weighted values stay unset. APR is the 8-hour rate × 3 × 365, e.g. 0.01 gives 10.95.
void fill_funding_averages(FundingSnapshot& s) {
  if (s.venues.empty()) return;
  double sum = -0.0;
  double oi_sum = -0.0;
  double weighted = -0.0;
  for (const auto& r : s.venues) {
    sum += r.rate_8h_pct;
    if (r.oi_btc && *r.oi_btc > 0) {
      oi_sum += *r.oi_btc;
      weighted += *r.oi_btc * r.rate_8h_pct;
    }
  }
  s.mean_8h_pct = sum / static_cast<double>(s.venues.size());
  if (oi_sum > 0) {
    s.weighted_8h_pct = weighted / oi_sum;
    s.weighted_apr_pct = (3.0 * *s.weighted_8h_pct) * 365.0;
  }
}

// The day of at_ms as text; it names the history file the cycle's line goes into.
std::string funding_day_text(std::int64_t at_ms) { return format_civil_date(days_to_civil(day_of_millis(at_ms))); }

// One line plus a newline appended to <day>.jsonl under dir. OS errors read as os_text formats
// them; other errors give their message.
Expected<void, std::string> append_history_line(const std::filesystem::path& dir, std::string_view day,
                                                std::string_view line) {
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record += '\n';
  auto done = store_detail::append_file(dir / (std::string(day) + ".jsonl"), record, true);
  if (!done) return unexpected(done.error().kind == IoError::Kind::Os ? os_text(done.error().code) : done.error().message);
  return {};
}

boost::asio::awaitable<bool> funding_poll_cycle(const FundingPollConfig& config) {
  // Without client mode the cycle returns false before any request.
  if (!config.client_mode || !config.client_mode()) co_return false;
  auto& client = *config.client;
  const auto& v = config.venues;
  std::vector<std::string> urls;
  for (std::string url : {
      v.binance + "/fapi/v1/premiumIndex?symbol=BTCUSDT",
      v.binance + "/fapi/v1/openInterest?symbol=BTCUSDT",
      v.bybit + "/v5/market/tickers?category=linear&symbol=BTCUSDT",
      v.okx + "/api/v5/public/funding-rate?instId=BTC-USDT-SWAP",
      v.okx + "/api/v5/public/open-interest?instId=BTC-USDT-SWAP",
      v.bitget + "/api/v2/mix/market/current-fund-rate?symbol=BTCUSDT&productType=usdt-futures",
      v.bitget + "/api/v2/mix/market/open-interest?symbol=BTCUSDT&productType=usdt-futures",
  }) {
    urls.push_back(std::move(url));
  }
  auto replies = co_await get_json_all(config.client, urls);
  const auto& bn_premium = replies[0];
  const auto& bn_oi = replies[1];
  const auto& bybit = replies[2];
  const auto& okx_rate = replies[3];
  const auto& okx_oi = replies[4];
  const auto& bitget_rate = replies[5];
  const auto& bitget_oi = replies[6];
  auto hyperliquid = co_await hyperliquid_request(client, v.hyperliquid);

  // A failed main request becomes the venue's failure. Open-interest replies are passed as a
  // pointer that is null when that request failed, leaving that case to the reader.
  auto with = [](const auto& main, auto&& read) -> VenueOutcome {
    if (!main) return unexpected(main.error());
    return read(*main);
  };
  auto oi = [](const Expected<Json, std::string>& r) -> const Json* { return r ? &*r : nullptr; };

  FundingSnapshot s;
  note_failed_venue(s.venues, s.failed, "binance",
                    with(bn_premium, [&](const Json& j) { return read_binance_premium(j, oi(bn_oi)); }));
  note_failed_venue(s.venues, s.failed, "bybit", with(bybit, [](const Json& j) { return read_bybit_ticker(j); }));
  note_failed_venue(s.venues, s.failed, "okx",
                    with(okx_rate, [&](const Json& j) { return read_okx_funding(j, oi(okx_oi)); }));
  note_failed_venue(s.venues, s.failed, "bitget",
                    with(bitget_rate, [&](const Json& j) { return read_bitget_funding(j, oi(bitget_oi)); }));
  note_failed_venue(s.venues, s.failed, "hyperliquid",
                    with(hyperliquid, [](const Json& j) { return read_hyperliquid_ctx(j); }));

  // The config's wall clock is used when it has one, the system clock otherwise.
  s.at_ms = config.wall_ms ? config.wall_ms() : system_wall_ms();
  fill_funding_averages(s);
  // Failures are logged at debug level only, as one quoted list.
  if (!s.failed.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < s.failed.size(); ++i) {
      if (i) list += ", ";
      list += debug_quote(s.failed[i]);
    }
    list += "]";
    log::debug("some venues did not answer the funding poll", log::field("failed", list));
  }
  // The line and day are taken from s before it is moved into the shared latest value.
  std::string line = funding_line(s);
  std::string day = funding_day_text(s.at_ms);
  {
    auto held = config.latest->lock();
    // A broken lock skips the update, but the line is still written.
    if (!held.broken()) *held = std::move(s);
  }
  // A failed write loses this cycle's line only; nothing is logged or retried. The job captures
  // references only: GCC 12 mishandles temporaries with destructors inside a co_await expression.
  const std::filesystem::path& dir = config.funding_dir;
  (void)co_await own::run_blocking([&dir, &day, &line] { return append_history_line(dir, day, line); });
  co_return true;
}

boost::asio::awaitable<void> funding_poll_task(FundingPollConfig config) {
  for (;;) {
    co_await funding_poll_cycle(config);
    // An injected sleep that returns false ends the task after the current cycle.
    const bool go_on = config.sleep ? co_await config.sleep(config.period) : co_await timer_sleep(config.period);
    if (!go_on) co_return;
  }
}

void log_funding_poll_start() {
  log::info("polling funding across Binance, Bybit, OKX, Bitget and Hyperliquid", log::field("cadence_secs", 60));
}

}  // namespace qel::history
