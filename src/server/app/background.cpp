#include "server/app/background.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/calendar/refresh.h"
#include "server/execution/poll.h"
#include "server/auto_risk/pass.h"
#include "server/footprint/topup.h"
#include "server/history/funding_poll.h"
#include "server/live/loops.h"
#include "server/positions/journal.h"
#include "server/log/log.h"
#include "server/upstream/client.h"

namespace qel::app {

void StopFlag::request_stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  flag_ = true;
  cv_.notify_all();
}

bool StopFlag::stop_requested() const {
  std::lock_guard lock(m_);
  return stop_;
}

bool StopFlag::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(m_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

boost::asio::awaitable<bool> StopFlag::async_sleep_for(std::chrono::nanoseconds d) const {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

WorkPeriods work_periods(int refresh_ms) {
  WorkPeriods p;
  p.venue_refresh = std::chrono::milliseconds(std::max(refresh_ms, 1000));
  return p;
}

BackgroundWork::BackgroundWork(boost::asio::any_io_executor executor, bool offline)
    : executor_(std::move(executor)), offline_(offline) {}

void BackgroundWork::start_thread(std::function<void(const StopFlag&)> body) {
  // An exception leaving a thread would end the process: it is logged and the thread ends.
  std::thread([stop = stop_, body = std::move(body)] {
    try {
      body(*stop);
    } catch (const std::exception& e) {
      log::error("background thread failed", log::field("e", std::string(e.what())));
    } catch (...) {
      log::error("background thread failed");
    }
  }).detach();
  ++threads_;
}

namespace {

// Keeps the body (and whatever it captured) alive for as long as its task runs.
boost::asio::awaitable<void> run_task(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const StopFlag>)> body,
    std::shared_ptr<const StopFlag> stop) {
  co_await body(std::move(stop));
}

}  // namespace

void BackgroundWork::start_task(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const StopFlag>)> body) {
  boost::asio::co_spawn(executor_, run_task(std::move(body), stop_), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("background task failed", log::field("e", std::string(ex.what())));
    } catch (...) {
      log::error("background task failed");
    }
  });
  ++tasks_;
}

bool offline_from_env() {
  const char* v = std::getenv("QEL_OFFLINE");
  return v && *v;
}

namespace {

// The funding poller over the shared state: every cycle while the process is the data server's
// client (a client installed, not in fill mode); it ends when a stop is asked.
history::FundingPollConfig funding_poll_config(const AppState& state, std::shared_ptr<const StopFlag> stop) {
  history::FundingPollConfig c;
  c.funding_dir = state.data_dir / "funding";
  c.client = state.web_client;
  c.venues = state.history->venues;
  c.latest = state.funding_latest;
  c.client_mode = [] {
    const upstream::UpstreamClient* client = upstream::upstream_client();
    return client && !client->is_fill;
  };
  c.sleep = [stop](std::chrono::nanoseconds d) { return stop->async_sleep_for(d); };
  return c;
}

}  // namespace

void start_background_work(const AppStatePtr& state, BackgroundWork& work, const WorkPeriods& periods,
                           NotifyDelivery delivery) {
  // Alarm delivery, the first task; it runs while its queue is open.
  if (delivery.receiver && delivery.notifier) {
    work.start_task([work_dir = state->work_dir, delivery, settings = state->notify_env->delivery](
                        std::shared_ptr<const StopFlag>) {
      return notify::alarm_delivery_task(work_dir, delivery.receiver, delivery.notifier, settings);
    });
  }
  // The chart source's thread, only for a live source: refresh it every refresh period.
  if (state->chart_source->kind == FootprintSource::Kind::Live && state->chart_source->live) {
    work.start_thread([source = state->chart_source](const StopFlag& stop) {
      live_refresh_loop(*source->live, source->live->refresh_period, stop.flag());
    });
  }
  // Warm the hourly rollup once, so that the first chart request finds it built.
  work.start_thread([candles = state->candles](const StopFlag&) { history::rollup_warmup_task(*candles); });
  // The two venue-source lists, each refreshed by its own thread.
  // Each thread holds its own copy of the list (the sources are shared), not the whole state.
  for (const VenueSourceList* list : {&state->sources_60s, &state->sources_10s}) {
    work.start_thread([list = *list, period = periods.venue_refresh](const StopFlag& stop) {
      refresh_sources_forever(list, period, stop.flag());
    });
  }
  // The archive top-up runs the sibling archiver tools, which fetch from the vendor: not offline.
  if (!work.offline()) {
    work.start_thread([data_dir = state->data_dir, root = state->work_dir](const StopFlag& stop) {
      footprint::archive_topup_task(data_dir, root, [&stop](std::chrono::seconds d) { return stop.sleep_for(d); });
    });
  }
  // The venue account poll; offline it reads only a venue whose URL a test override names.
  work.start_task([config = state->execution, slot = state->polled_position, period = periods.position_poll,
                   offline = work.offline()](std::shared_ptr<const StopFlag> stop) {
    execution::PositionPollSettings s;
    s.config = config;
    s.slot = slot;
    s.period = period;
    s.offline = offline;
    s.now_ms = positions::wall_clock_ms;
    s.sleep = [stop](std::chrono::nanoseconds d) { return stop->async_sleep_for(d); };
    return execution::venue_position_poll_task(std::move(s));
  });
  // The automatic risk pass, in every mode; with no position read it only reports "unpolled".
  work.start_task([ctx = auto_risk_context(*state)](std::shared_ptr<const StopFlag> stop) {
    return auto_risk::auto_risk_task(ctx, [stop](std::chrono::milliseconds d) { return stop->async_sleep_for(d); });
  });
  // The economic calendar's hourly refresh, in every mode; offline only when its feed is a
  // loopback stand-in named by QEL_CALENDAR_URL.
  if (!work.offline() || state->calendar_url) {
    calendar::log_calendar_refresh_start();
    work.start_task([state](std::shared_ptr<const StopFlag> stop) {
      calendar::CalendarRefreshConfig c;
      c.path = calendar::calendar_path(state->data_dir);
      if (state->calendar_url) c.base_url = *state->calendar_url;
      c.sleep = [stop](std::chrono::nanoseconds d) { return stop->async_sleep_for(d); };
      return calendar::calendar_refresh_task(std::move(c));
    });
  }
  if (work.offline()) {
    log::info("offline: background work that would leave this machine is not started",
              log::field("variable", "QEL_OFFLINE"));
    return;
  }
  history::log_funding_poll_start();
  work.start_task([state](std::shared_ptr<const StopFlag> stop) {
    return history::funding_poll_task(funding_poll_config(*state, std::move(stop)));
  });
}

}  // namespace qel::app
