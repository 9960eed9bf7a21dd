/*
 * Test fixture that drives the trading HTTP handlers directly, each call on a fresh io_context.
 * SetUp installs a token key taken from the minter's public key, clears the upstream client and
 * points every path of the shared TradingState into a per-test temp directory; TearDown removes
 * the key and the directory. Helper methods build authenticated requests for a subject and run the
 * matching handler, and journal() names the file the handlers read for that subject.
 */
#pragma once
// The trading handlers over a temporary data directory, in public mode (a test token key), with
// a clock the test sets. Requests act for the tenant named by their token's subject.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/positions/routes.h"
#include "server/tenant/token/token.h"
#include "server/upstream/client.h"
#include "support/temp_files.h"
#include "support/token_minter.h"

namespace qel::positions::test {

namespace fs = std::filesystem;
using qel::store_test::read_file;
using qel::store_test::write_file;
using qel::test::unique_temp_dir;

// Runs one handler to its answer on a context of its own.
template <class F>
http::Response run_handler(F&& handler, http::Request& req) {
  // A private context per call means no pending work carries over between requests.
  boost::asio::io_context ioc;
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await handler(req)); }, boost::asio::detached);
  // run() returns when no work is left, which here is when the handler's coroutine has completed
  // and filled out.
  ioc.run();
  return std::move(*out);
}

// A body that notes whether anybody read it.
class SpyBody final : public http::BodySource {
 public:
  explicit SpyBody(std::string body, bool& read) : body_(std::move(body)), read_(read) {}
  // The size limit is ignored; the body is handed back whole.
  boost::asio::awaitable<Expected<std::string, http::BodyError>> read_all(std::size_t) override {
    // Set before the body is returned, so the flag alone tells a test whether the handler asked
    // for the body.
    read_ = true;
    co_return body_;
  }

 private:
  std::string body_;
  // Refers to a flag owned by the test, which must outlive this body.
  bool& read_;
};

class TradingHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    tenant::testing::set_token_key(tenant::decoding_key_from_pem(minter_.public_pem()).value());
    // No upstream client is installed, so a handler that reaches for one finds none.
    upstream::testing::set_upstream_client(nullptr);
    state_.data_dir = dir_ / "data";
    state_.config_dir = dir_ / "config";
    state_.risk_brackets_path = dir_ / "reference" / "binance-brackets.json";
    // Handlers read time through this lambda, so assigning now_ in a test moves the server's clock
    // without touching the wall clock.
    state_.now_ms = [this] { return now_; };
  }
  void TearDown() override {
    tenant::testing::set_token_key(nullptr);
    fs::remove_all(dir_);
  }

  std::string bearer(const std::string& sub) const {
    // Token expiry uses the real wall clock rather than now_, giving each token an hour from when
    // the test runs.
    const auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return "Bearer " + minter_.claims_token(sub, wall + 3600);
  }

  http::Request request(const char* method, const char* target, const std::string& sub) const {
    http::Request req(method, target);
    req.headers().add("Authorization", bearer(sub));
    return req;
  }

  http::Response post(const std::string& body, const std::string& sub = "t-1",
                      const char* content_type = "application/json") {
    http::Request req = request("POST", "/api/positions", sub);
    if (content_type) req.headers().add("Content-Type", content_type);
    req.set_body(body);
    return run_handler([this](http::Request& r) { return post_positions(state_, r); }, req);
  }
  http::Response get_book(const std::string& sub = "t-1") {
    http::Request req = request("GET", "/api/positions", sub);
    return run_handler([this](http::Request& r) { return get_positions(state_, r); }, req);
  }
  http::Response get_trade_record(const std::string& sub = "t-1") {
    http::Request req = request("GET", "/api/trades", sub);
    return run_handler([this](http::Request& r) { return get_trades(state_, r); }, req);
  }
  // No Authorization header is added: the sizing route is called without a tenant.
  http::Response size(const std::string& body, const char* content_type = "application/json") {
    http::Request req("POST", "/api/position/size");
    if (content_type) req.headers().add("Content-Type", content_type);
    req.set_body(body);
    return run_handler([this](http::Request& r) { return post_position_size(state_, r); }, req);
  }

  // The subject "local" maps to the journal at the top of the data directory; every other subject
  // has one under tenants/<subject>.
  fs::path journal(const std::string& sub = "t-1") const {
    return sub == "local" ? state_.data_dir / "positions.jsonl" : state_.data_dir / "tenants" / sub / "positions.jsonl";
  }

  fs::path dir_ = unique_temp_dir("trading");
  qel::test::TokenMinter minter_;
  TradingState state_;
  // Milliseconds since the epoch; tests subtract days and weeks from it to place events inside or
  // outside the windows.
  std::int64_t now_ = 1'700'000'000'000;
};

}  // namespace qel::positions::test
