/*
 * Builds a fresh automatic-risk context for each test over a unique temporary directory and runs
 * one pass at a time on its own io_context. The position read, the clock and the alarm sink are
 * lambdas over the fixture's read_, now_ and alarms_, so a test changes what the pass sees by
 * setting those fields before calling pass(). Footprint reads fail every time, so passes fall back
 * to the mark price. status(), record() and decisions() read back what a pass left in the block
 * and in the local store.
 */
#pragma once
// The automatic risk context over a temporary data and configuration directory, the fake venue,
// a scripted position read, a footprint reader that has no bars, and an alarm list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_venue.h"
#include "server/auto_risk/pass.h"
#include "server/auto_risk/state.h"
#include "server/positions/decisions.h"
#include "support/temp_files.h"

namespace qel::auto_risk::test {

namespace fs = std::filesystem;
using qel::store_test::write_file;
using qel::test::unique_temp_dir;

// Reads the whole file byte for byte, with no newline translation, so it can be compared exactly
// with a saved document.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A long 1 BTC at 100000, mark 101000, liquidation 90000.
inline HeldPosition held_long() {
  HeldPosition h;
  h.plan.side = PositionSide::Long;
  h.plan.entry = 100000;
  h.plan.mark = 101000;
  h.plan.liquidation = 90000;
  h.plan.updated_ms = 1'000'000;
  h.size = 1;
  h.size_unit = "BTC";
  h.sentence = "long 1 BTC at 100000.0, mark 101000.0, 10x — unrealised 1000.00, liquidation 90000.0";
  h.view = Json{{"instrument", "BTCUSDT"}, {"side", "long"}};
  return h;
}

class PassHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sizing limit must be present and in (0, 1] or the pass reports blocked; 0.7 is a valid
    // value, so passes get past planning unless a test rewrites this file.
    write_file(dir_ / "config" / "weights.toml", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n");
    venue_ = std::make_shared<FakeVenue>();
    ctx_.config_dir = dir_ / "config";
    ctx_.data_dir = dir_ / "data";
    ctx_.local_store = open_local_tenant(ctx_.data_dir);
    ctx_.block = new_auto_risk_block(AutoRiskSettings{});
    ctx_.stop_lane = std::make_shared<StopLane>();
    ctx_.venue = venue_;
    ctx_.read_footprint = [](std::string_view, std::optional<std::int64_t>, std::optional<std::uint32_t>)
        -> Expected<FootprintDoc, std::string> { return unexpected(std::string("no footprint here")); };
    // Returns whatever read_ holds at the moment of the call, so set_position between passes
    // changes the next pass's input; an empty read_ means the venue was never polled.
    ctx_.read_position = [this]() -> boost::asio::awaitable<std::optional<PositionReadCopy>> { co_return read_; };
    ctx_.push_alarm = [this](AlarmDraft a) { alarms_.push_back(std::move(a)); };
    ctx_.now_ms = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  void set_position(std::int64_t read_at, HeldPosition h = held_long()) {
    // The copy's sentence is taken from the held position, so both carry the same text.
    read_ = PositionReadCopy{read_at, PositionReadCopy::Kind::Position, std::move(h), ""};
    read_->sentence = read_->position->sentence;
  }
  void settings(const AutoRiskSettings& s) { ctx_.block->lock()->settings = s; }

  // A new io_context per pass: run() returns only once the pass coroutine and everything it queued
  // have finished, so every check after pass() sees a completed pass.
  void pass(std::int64_t now) {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, run_auto_risk_pass(ctx_, now), boost::asio::detached);
    ioc.run();
  }
  Json status() { return ctx_.block->lock()->status.value_or(Json()); }
  LastActionRecord record() { return ctx_.block->lock()->record; }
  std::vector<positions::Decision> decisions() { return positions::read_decisions_since(ctx_.local_store, 0); }

  fs::path dir_ = unique_temp_dir("auto-risk");
  std::shared_ptr<FakeVenue> venue_;
  AutoRiskContext ctx_;
  std::optional<PositionReadCopy> read_;
  std::vector<AlarmDraft> alarms_;
  std::int64_t now_ = 1'700'000'000'000;
};

}  // namespace qel::auto_risk::test
