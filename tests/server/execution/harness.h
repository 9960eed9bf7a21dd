/*
 * The execution tests alias or derive from this fixture. Its constructor builds one
 * ExecutionConfig. Its helpers write weights.toml and .env, count the requests all three venue
 * accounts receive, and run the order, arming and status routes to completion on the fixture's
 * io_context. Routes reach the config through a non-owning pointer, so the fixture must outlive
 * every state it hands out.
 */
#pragma once
// An execution config over a temporary configuration folder and ".env" folder, its venues at
// in-process stand-ins (Blofin live, Blofin demo, Bitunix on ports of their own), an
// environment the test sets, and a client with a short time limit on the test's context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "server/execution/gate.h"
#include "server/execution/routes.h"
#include "support/run_async.h"
#include "support/temp_files.h"
#include "support/venue_accounts.h"

namespace qel::execution::test {

namespace fs = std::filesystem;
using qel::store_test::read_file;
using qel::store_test::write_file;
using qel::test::unique_temp_dir;

class ExecutionHarness : public ::testing::Test {
 protected:
  ExecutionHarness() {
    platform::HttpClientOptions o;
    // 400 ms is short enough that the 1500 ms stall in the fault table runs past the client's time
    // limit.
    o.time_limit = std::chrono::milliseconds(400);
    config_.env_dir = dir_ / "work";
    config_.config_dir = dir_ / "config";
    fs::create_directories(config_.env_dir);
    fs::create_directories(config_.config_dir);
    // value() assumes creation succeeds. The client is bound to ioc_, which is declared before
    // config_ and so is destroyed after it.
    config_.client = platform::HttpClient::create(ioc_.get_executor(), o).value();
    // Starts disarmed; tests arm by storing into this shared flag.
    config_.armed = std::make_shared<std::atomic<bool>>(false);
    config_.endpoints.blofin_live = live_.base();
    config_.endpoints.blofin_demo = demo_.base();
    config_.endpoints.bitunix = bitunix_.base();
    // Captures this and returns environment_ by value on each call, so a test can change
    // environment_ at any point and the next read sees the change.
    config_.environment = [this] { return environment_; };
  }
  // Removes the configuration folder, the .env folder and any decision log under data in one go.
  ~ExecutionHarness() override { fs::remove_all(dir_); }

  void safety(const std::string& mode, const std::string& venue) {
    write_file(config_.config_dir / "weights.toml",
          "[safety]\nmode = \"" + mode + "\"\nexecution_venue = \"" + venue + "\"\n");
  }
  void weights(const std::string& text) { write_file(config_.config_dir / "weights.toml", text); }
  void dotenv(const std::string& text) { write_file(config_.env_dir / ".env", text); }
  // The key values end in distinct four-character tails, which the status test checks in masked
  // form.
  void all_keys() {
    dotenv("BLOFIN_API_KEY=blofin-live-key-0001\nBLOFIN_API_SECRET=blofin-live-secret\n"
           "BLOFIN_API_PASSPHRASE=blofin-pass\nBLOFIN_DEMO_API_KEY=blofin-demo-key-0001\n"
           "BLOFIN_DEMO_API_SECRET=blofin-demo-secret\nBITUNIX_API_KEY=bitunix-key-00001\n"
           "BITUNIX_API_SECRET=bitunix-secret\n");
  }
  // The total number of requests the three accounts received; tests compare it with zero to show
  // that nothing was sent.
  std::size_t sent() const { return live_.count() + demo_.count() + bitunix_.count(); }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return qel::test::run_async(ioc_, std::move(a));
  }

  // The aliasing shared_ptr with an empty owner points at config_ without owning it. now_ms is
  // fixed, so decisions and signed timestamps carry 1700000000000.
  std::shared_ptr<const ExecutionRoutesState> routes_state() {
    return std::make_shared<const ExecutionRoutesState>(ExecutionRoutesState{
        .config = std::shared_ptr<const ExecutionConfig>(std::shared_ptr<void>(), &config_),
        .data_dir = dir_ / "data",
        .now_ms = [] { return std::int64_t{1'700'000'000'000}; }});
  }

  http::Response post(const std::string& target, const std::string& body,
                      const char* content_type = "application/json") {
    auto state = routes_state();
    http::Request req("POST", target);
    if (content_type) req.headers().add("Content-Type", content_type);
    req.set_body(body);
    // Only /api/order goes to post_order; every other target is handled as the arming route.
    return run(target == "/api/order" ? post_order(*state, req) : post_execution_arm(*state, req));
  }
  Json status_json() {
    auto state = routes_state();
    http::Request req("GET", "/api/execution");
    return Json::parse(run(get_execution(*state, req)).body);
  }
  // Concatenates every file in the anonymous tenant's decisions folder. It returns an empty string
  // when the folder does not exist, so "no decision written" compares equal to "".
  std::string decisions() const {
    std::string all;
    const fs::path d = dir_ / "data" / "tenants" / "anonymous" / "decisions";
    if (!fs::exists(d)) return all;
    for (auto& e : fs::directory_iterator(d)) all += read_file(e.path());
    return all;
  }

  // Declared first, so it is initialised before the constructor body uses it for both folders.
  fs::path dir_ = unique_temp_dir("execution");
  boost::asio::io_context ioc_;
  qel::test::VenueAccounts live_, demo_, bitunix_;
  EnvPairs environment_;
  ExecutionConfig config_;
};

}  // namespace qel::execution::test
