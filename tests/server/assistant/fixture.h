#pragma once
// A provider over a temporary data directory whose program is the fake assistant program, runs
// on two threads of their own, and helpers to read a run's events and files.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "platform/child/child.h"
#include "server/assistant/provider.h"
#include "support/source_dir.h"
#include "support/temp_files.h"

namespace qel::assistant::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kStartMs = 1'765'500'000'123;

using qel::store_test::read_file;

inline fs::path canned_run() { return test::source_path("tools/fake-claude/canned-overview.jsonl"); }

// Whether the process is gone or a zombie (killed, waiting for its new parent), waiting up to
// 20 s for it.
inline bool process_ends(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AssistantFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignore_sigpipe();  // as the server does
    root_ = fs::temp_directory_path() / ("qel-assistant-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "record");
    env_["QEL_CLAUDE_BIN"] = QEL_FAKE_CLAUDE_EXE;
  }
  void TearDown() override {
    provider_.reset();
    pool_.join();
    fs::remove_all(root_);
  }

  fs::path data_dir() const { return root_ / "data"; }
  fs::path record_dir() const { return root_ / "record"; }
  fs::path run_dir(Mode mode = Mode::Overview) const {
    return data_dir() / "assistant" / "runs" / (std::to_string(kStartMs) + "-" + std::string(mode_name(mode)));
  }
  fs::path work_dir() const { return data_dir() / "assistant" / "work"; }

  // The provider, made on first use with the timings and environment of the test.
  ClaudeCodeLocal& provider() {
    if (!provider_) {
      ClaudeCodeOptions options;
      options.env = [env = env_](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      };
      options.now_ms = [] { return kStartMs; };
      options.timings = timings_;
      provider_ = std::make_shared<ClaudeCodeLocal>(data_dir(), executor_ ? *executor_ : pool_.get_executor(),
                                                    std::move(options));
    }
    return *provider_;
  }

  static void steps(const std::string& s) { ::setenv("FAKE_CLAUDE_STEPS", s.c_str(), 1); }

  RunRequest request(Mode mode = Mode::Overview, std::optional<std::string> resume = std::nullopt) const {
    return RunRequest{.system_prompt = "You are the desk's analyst.",
                      .prompt = "The snapshot.\n",
                      .resume = std::move(resume),
                      .effort = mode == Mode::Overview ? "xhigh" : "high",
                      .mode = mode};
  }

  // Starts a run and hands back its body.
  http::ChunkSource start(RunRequest req) {
    StartOutcome outcome = provider().start_run(std::move(req));
    EXPECT_TRUE(std::holds_alternative<Started>(outcome));
    if (!std::holds_alternative<Started>(outcome)) return {};
    return assistant_event_stream(std::move(std::get<Started>(outcome).events));
  }

  // The next line of the body, or none at its end; fails the test after 60 s.
  std::optional<std::string> next(http::ChunkSource& body) {
    auto f = boost::asio::co_spawn(pool_, body(), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no line within 60 s";
      std::abort();
    }
    return f.get();
  }

  // Every event of the body up to its end, as JSON values.
  std::vector<Json> read_all(http::ChunkSource& body) {
    std::vector<Json> out;
    while (auto line = next(body)) {
      EXPECT_EQ(line->back(), '\n');
      auto j = read_json(*line);
      EXPECT_TRUE(j) << *line;
      if (j) out.push_back(std::move(*j));
    }
    return out;
  }

  // The events other than ticks.
  static std::vector<Json> without_ticks(const std::vector<Json>& events) {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["type"] != "tick") out.push_back(e);
    return out;
  }

  // Waits (up to 20 s) for the busy flag to clear after a run's stream ended.
  bool busy_clears() {
    for (int i = 0; i < 2000; ++i) {
      if (!provider().busy()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  RunTimings timings_{.tick = std::chrono::milliseconds(60'000), .deadline = std::chrono::milliseconds(120'000),
                      .final_wait = std::chrono::milliseconds(10'000)};
  boost::asio::thread_pool pool_{2};
  std::optional<boost::asio::any_io_executor> executor_;  // where runs go; the pool when none
  std::shared_ptr<ClaudeCodeLocal> provider_;
};

}  // namespace qel::assistant::testing
