#include <gtest/gtest.h>

#include <future>

#include "server/app/background.h"
#include "server/app/footprint_source.h"
#include "server/http/runtime.h"
#include "server/own/blocking.h"
#include "spawn.h"
#include "support/http_stub.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundWork, ThreadsAndTasksRunUntilTheStopFlag) {
  http::Runtime runtime(1, 1);
  BackgroundWork work(runtime.executor(), /*offline=*/true);
  EXPECT_TRUE(work.offline());

  // Everything the detached work touches is shared with it, so it may outlive this test.
  auto thread_done = std::make_shared<std::promise<int>>();
  auto thread_passes = std::make_shared<std::atomic<int>>(0);
  work.start_thread([thread_done, thread_passes](const StopFlag& stop) {
    do {
      ++*thread_passes;
    } while (stop.sleep_for(1ms));
    thread_done->set_value(thread_passes->load());
  });

  auto task_done = std::make_shared<std::promise<int>>();
  auto task_passes = std::make_shared<std::atomic<int>>(0);
  work.start_task([task_done, task_passes](std::shared_ptr<const StopFlag> stop) -> boost::asio::awaitable<void> {
    do {
      ++*task_passes;
    } while (co_await stop->async_sleep_for(1ms));
    task_done->set_value(task_passes->load());
  });
  EXPECT_EQ(work.threads_started(), 1);
  EXPECT_EQ(work.tasks_started(), 1);

  // Both keep going until asked to stop.
  while (thread_passes->load() < 3 || task_passes->load() < 3) std::this_thread::sleep_for(1ms);
  auto t = thread_done->get_future();
  auto k = task_done->get_future();
  work.stop_flag()->request_stop();
  ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(k.wait_for(10s), std::future_status::ready);
  EXPECT_GE(t.get(), 3);
  EXPECT_GE(k.get(), 3);
}

TEST(BackgroundWork, ATaskThatThrowsDoesNotTakeTheRuntimeDown) {
  http::Runtime runtime(1, 1);
  BackgroundWork work(runtime.executor(), false);
  work.start_task([](std::shared_ptr<const StopFlag>) -> boost::asio::awaitable<void> {
    throw std::runtime_error("pass failed");
    co_return;
  });
  auto after = runtime.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(after, 7);
}

// The work start-up launches over a fresh shared state: the chart source's thread only for a
// live source, the warm-up and the two venue-list threads always, the archive top-up thread
// and the funding poller only when work may leave the machine, the calendar refresh then or
// when its feed is a loopback stand-in (here always, so that nothing leaves the machine).
TEST(StartBackgroundWork, ThreadsByChartSourceAndTheFundingPollerUnlessOffline) {
  struct Case {
    bool live;
    bool offline;
    int threads;
    int tasks;
    bool calendar_url = true;
  };
  // The venue account poll is a task in every case.
  const Case cases[] = {{false, true, 3, 1, false}, {true, true, 4, 1, false}, {false, true, 3, 2},
                        {false, false, 4, 3},       {true, false, 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.live ? "live" : "static") + (c.offline ? " offline" : " online") +
                 (c.calendar_url ? " with a calendar stand-in" : ""));
    testing_support::TempDir dir;
    if (c.live) std::filesystem::create_directories(live_capture_dir(dir / "data"));
    http::Runtime runtime(1, 1);
    // The calendar's file jobs run on this runtime's pool, which the runtime joins before its
    // workers' context goes, so a job still running at the end completes into a live context.
    own::use_blocking_pool(runtime.blocking_pool());
    ServerArgs args;
    args.config_dir = dir / "config";
    args.data_dir = dir / "data";
    auto state = build_app_state(
        args, AppStateInputs{.refresh_ms = 100,
                             .risk_brackets_path = {},
                             .chart_source = choose_chart_source(dir / "fp.json", args.data_dir, 100ms),
                             .executor = runtime.executor(),
                             .venues = history::VenueEndpoints::all_at("http://127.0.0.1:9"),
                             .execution_endpoints = {.blofin_live = "http://127.0.0.1:9",
                                                     .blofin_demo = "http://127.0.0.1:9",
                                                     .bitunix = "http://127.0.0.1:9"},
                             .calendar_url = c.calendar_url ? std::optional<std::string>(
                                                                  "http://127.0.0.1:" + std::to_string(test::closed_port()))
                                                            : std::nullopt});
    BackgroundWork work(runtime.executor(), c.offline);
    start_background_work(state, work, WorkPeriods{.venue_refresh = 10ms});
    EXPECT_EQ(work.threads_started(), c.threads);
    EXPECT_EQ(work.tasks_started(), c.tasks);
    // Let the loops take a pass, then stop them; whatever they hold is shared with them. The
    // calendar's first pass (nothing answers its feed) ends with its cache file written; after
    // that it only waits, so nothing of it is in flight when the runtime goes.
    std::this_thread::sleep_for(20ms);
    const auto cache = dir / "data" / "calendar" / "events.json";
    for (int i = 0; c.calendar_url && i < 2000 && !std::filesystem::exists(cache); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(std::filesystem::exists(cache), c.calendar_url);
    work.stop_flag()->request_stop();
  }
}

}  // namespace
}  // namespace qel::app
