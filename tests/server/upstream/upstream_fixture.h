/*
 * Sets up each test with its own temporary folder, debug logging captured in a string stream, a
 * settable clock `now` and a sleep that only records its length and advances that clock. make
 * builds a client over a given base URL from these and, by default, installs it as the
 * process-wide upstream client. run drives the io_context until no work remains, so detached tasks
 * the code under test starts have finished when it returns. TearDown uninstalls the client and
 * deletes the folder.
 */
#pragma once
// A data-server client over a loopback stub, with an injected clock and a sleep that returns at
// once (advancing the clock), and the log lines captured.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/log/log.h"
#include "server/upstream/client.h"
#include "support/http_stub.h"

namespace qel::upstream::test {
namespace asio = boost::asio;
using qel::test::HttpStub;
using qel::test::StubReply;
using qel::test::StubRequest;

struct UpstreamFixture : ::testing::Test {
  asio::io_context ioc;
  std::int64_t now = 1'800'000'000;
  std::vector<std::int64_t> sleeps;
  std::filesystem::path dir;
  std::ostringstream log_lines;

  void SetUp() override {
    // The process id together with a counter keeps folders apart across tests and across parallel
    // test processes.
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("qel-upstream-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines);
    log::install_logging(log::LogSettings{log::LogFilter::parse("debug"), false}, sink);
  }
  void TearDown() override {
    testing::set_upstream_client(nullptr);
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<UpstreamClient> make(std::string base, bool fill = false, bool install = true) {
    UpstreamOptions o;
    o.clock = [this] { return now; };
    // Nothing actually waits: each sleep is recorded in `sleeps` and added to `now`, so expiry and
    // polling play out instantly.
    o.sleep = [this](std::chrono::seconds s) -> asio::awaitable<void> {
      sleeps.push_back(s.count());
      now += s.count();
      co_return;
    };
    o.time_limit = std::chrono::seconds(60);  // a 32 MiB body under the sanitizers on a busy machine
    auto c = make_upstream_client(base, fill, dir, ioc.get_executor(), o).value();
    // With install false the client is built but the process-wide one stays unset.
    if (install) testing::set_upstream_client(c);
    return c;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    // The io_context stops after each run, so restart is needed before it can run again. run
    // returns only when every task spawned onto it, detached ones included, has finished.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    ioc.restart();
    ioc.run();
    return std::move(*out);
  }
  void run(asio::awaitable<void> a) {
    asio::co_spawn(ioc, std::move(a), asio::detached);
    ioc.restart();
    ioc.run();
  }

  std::string logs() {
    // Flushed first so that lines still buffered by the logger appear in the text.
    log::flush_logging();
    return log_lines.str();
  }
  std::filesystem::path account() const { return dir / "account.json"; }
  void write_account(const std::string& text) {
    std::filesystem::create_directories(dir);
    FILE* f = fopen(account().c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::optional<std::string> read_account() const {
    // Yields nullopt when the file cannot be opened, for instance when it does not exist.
    FILE* f = fopen(account().c_str(), "rb");
    if (!f) return std::nullopt;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
};

}  // namespace qel::upstream::test

#ifndef QEL_TEST_DOMAIN
// The build may define its own domain; otherwise this default is used.
#define QEL_TEST_DOMAIN "tessaly.example"
#endif
