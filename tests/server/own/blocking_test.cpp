/*
 * Tests run_side_by_side, which spreads a batch of jobs over a thread pool and returns once all
 * have run, and run_blocking, which runs one job on a pool for a coroutine and yields an Expected
 * whose failure text names the job by a number. run_async drives a coroutine to its result on the
 * calling thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/own/blocking.h"
#include "server/router/run_async.h"

namespace qel::own {
namespace {

using testing_support::run_async;
using ::testing::MatchesRegex;

TEST(RunSideBySide, RunsEveryJobOnceAndWaitsForAll) {
  boost::asio::thread_pool pool(3);
  std::vector<std::atomic<int>> runs(40);
  std::vector<std::function<void()>> jobs;
  for (auto& r : runs) jobs.emplace_back([&r] { r.fetch_add(1); });
  run_side_by_side(pool, jobs);
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

  // Called from the pool's only thread: the caller runs what is queued behind it.
  boost::asio::thread_pool single(1);
  std::atomic<int> inner{0};
  // The outer job occupies the single pool thread, so a result of 5 means the nested batch
  // finished with no other worker.
  auto done = run_async(run_blocking(single, [&] {
    std::vector<std::function<void()>> parts(5, [&inner] { inner.fetch_add(1); });
    run_side_by_side(single, parts);
    return inner.load();
  }));
  EXPECT_EQ(done.value(), 5);
}

TEST(RunSideBySide, AFailureIsThrownAfterEveryJobHasRun) {
  boost::asio::thread_pool pool(2);
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> jobs;
  for (int k = 0; k < 6; ++k) {
    jobs.emplace_back([k, &ran] {
      ran.fetch_add(1);
      if (k == 2) throw std::runtime_error("part 2 failed");
    });
  }
  // Job 2 throws, yet ran reaches 6: the failure is raised only after the remaining jobs have also
  // run.
  EXPECT_THROW(run_side_by_side(pool, jobs), std::runtime_error);
  EXPECT_EQ(ran.load(), 6);

  // A pool that no longer runs anything: the caller runs every job itself.
  boost::asio::thread_pool stopped(1);
  stopped.stop();
  stopped.join();
  std::vector<std::function<void()>> alone(3, [&ran] { ran.fetch_add(1); });
  run_side_by_side(stopped, alone);
  // The stopped pool's three jobs, run by the caller, take the count from 6 to 9.
  EXPECT_EQ(ran.load(), 9);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  boost::asio::thread_pool pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id job_thread;
  auto task = [&]() -> boost::asio::awaitable<std::pair<int, std::thread::id>> {
    auto r = co_await run_blocking(pool, [&] {
      job_thread = std::this_thread::get_id();
      return 42;
    });
    co_return std::pair{r.value(), std::this_thread::get_id()};
  };
  const auto [value, resumed_on] = run_async(task());
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, caller);
  // The job ran on a thread other than the caller's, and the coroutine resumed on the caller's
  // thread.
  EXPECT_EQ(resumed_on, caller);

  bool ran = false;
  // A void job gives a success with no value, which converts to true.
  auto v = run_async(run_blocking(pool, [&] { ran = true; }));
  EXPECT_TRUE(v);
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, FailuresSayWhatBecameOfTheNumberedJob) {
  boost::asio::thread_pool pool(1);
  struct Odd {};
  // Messages from a std::exception and from a thrown std::string are quoted, with quotes and
  // newline escaped; a type with no message gets the bare sentence.
  const std::pair<std::function<int()>, const char*> cases[] = {
      {[]() -> int { throw std::runtime_error("bad \"day\"\n"); },
       R"(task [0-9]+ panicked with message "bad \\"day\\"\\n")"},
      {[]() -> int { throw Odd{}; }, "task [0-9]+ panicked"},
      {[]() -> int { throw std::string("text"); }, R"(task [0-9]+ panicked with message "text")"},
  };
  for (const auto& [job, pattern] : cases) {
    SCOPED_TRACE(pattern);
    auto r = run_async(run_blocking(pool, job));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, MatchesRegex(pattern));
  }
  // Numbers come from one counter: two jobs in a row get two different, rising numbers.
  auto a = run_async(run_blocking(pool, []() -> int { throw Odd{}; }));
  auto b = run_async(run_blocking(pool, []() -> int { throw Odd{}; }));
  // The text starts with the five characters "task ", so the number is parsed from index 5.
  const auto number = [](const std::string& t) { return std::stoull(t.substr(5)); };
  EXPECT_LT(number(a.error().text), number(b.error().text));
}

TEST(RunBlocking, AJobDroppedByAStoppedPoolIsCancelled) {
  auto pool = std::make_unique<boost::asio::thread_pool>(1);
  pool->stop();
  pool->join();
  boost::asio::io_context ctx;
  bool ran = false;
  std::optional<Expected<int, BlockingFailure>> got;
  auto task = [&]() -> boost::asio::awaitable<void> {
    got.emplace(co_await run_blocking(*pool, [&] {
      ran = true;
      return 1;
    }));
  };
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  // poll runs the coroutine up to its await; the stopped pool never runs the job, so no result has
  // arrived.
  ctx.poll();
  EXPECT_FALSE(got);
  // Destroying the pool drops the queued job, and running the context then delivers a cancelled
  // failure without the job having run.
  pool.reset();
  ctx.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_THAT(got->error().text, MatchesRegex("task [0-9]+ was cancelled"));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qel::own
