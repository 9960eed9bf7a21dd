/*
 * Tests the automatic risk job's inputs and planning. closed_bars_start_ms, load_closed_bars and
 * drop_unclosed_bars decide which footprint bars count as closed. read_tpo_settings validates the
 * [tpo] TOML section and reports only the first problem. evaluate_risk_systems_task plans from a
 * RiskJobInput built on the PassHarness fixture. Footprint access goes through recording_reader,
 * which logs each requested timeframe and start second and answers with synthetic bars, so the
 * tests check both which reads happen and what the job derives from them.
 */
#include "server/auto_risk/job.h"

#include <gtest/gtest.h>

#include "pass_harness.h"
#include "server/positions/sizing_limit.h"

namespace qel::auto_risk::test {
namespace {

// The fixed current time in milliseconds since 1970; kMinute is one minute in milliseconds.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// One footprint request: its timeframe and its start time in seconds, if any.
struct Call {
  std::string timeframe;
  std::optional<std::int64_t> since_s;
};

// A reader that notes every call and answers bars of the timeframe at the given open times.
FootprintReader recording_reader(std::vector<Call>& calls, std::vector<std::int64_t> opens_s = {},
                                 double close = 101500) {
  // calls is captured by reference and must outlive the reader; opens_s and close are copied.
  // Every bar spans close±10, every timeframe and start get the same bars, and the third argument
  // is ignored.
  return [&calls, opens_s, close](std::string_view tf, std::optional<std::int64_t> since,
                                  std::optional<std::uint32_t>) -> Expected<FootprintDoc, std::string> {
    calls.push_back(Call{std::string(tf), since});
    Json bars = Json::array();
    for (std::int64_t t : opens_s) bars.push_back(Json{{"t", t}, {"h", close + 10}, {"l", close - 10}, {"c", close}});
    return FootprintDoc::from_json(Json{{"bars", bars}});
  };
}

TEST(ClosedBars, TheWindowReachesBackAtLeast200AndAtMost5000Bars) {
  const std::int64_t five = 5 * kMinute;
  // The window reaches back the span to the third argument plus 10 bars, clamped to 200–5000 bars.
  // In the first case 180 min is 36 bars, plus 10 gives 46, which rises to 200 bars, or 1000 min.
  // In the second, 240 bars plus 10 gives 250 bars. In the third, 30 days is 8640 bars, which is
  // capped at 5000 bars, or 25000 min.
  EXPECT_EQ(closed_bars_start_ms("5m", kNow, kNow - 3 * 60 * kMinute), kNow - 1000 * kMinute);
  EXPECT_EQ(closed_bars_start_ms("5m", kNow, kNow - 20 * 60 * kMinute), kNow - 20 * 60 * kMinute - 10 * five);
  EXPECT_EQ(closed_bars_start_ms("5m", kNow, kNow - 30LL * 24 * 60 * kMinute), kNow - 25000 * kMinute);
  // For 10 s bars, 200 bars reach back 2000 s.
  EXPECT_EQ(closed_bars_start_ms("10s", kNow, kNow), kNow - 2000 * 1000);
  // An unsupported timeframe gives no window.
  EXPECT_FALSE(closed_bars_start_ms("2m", kNow, kNow));
  // A start that would fall below the smallest int64 saturates at that minimum instead of
  // overflowing.
  EXPECT_EQ(closed_bars_start_ms("1h", std::numeric_limits<std::int64_t>::min() + 1, 0),
            std::numeric_limits<std::int64_t>::min());

  std::vector<Call> calls;
  // With no window, nothing is loaded and the reader is never called.
  EXPECT_TRUE(load_closed_bars(recording_reader(calls, {1}), "2m", kNow, kNow).empty());
  EXPECT_TRUE(calls.empty());
}

TEST(ClosedBars, TheFormingBarIsNeverReturnedAndTheStartRoundsUpToSeconds) {
  std::vector<Call> calls;
  const std::int64_t now_s = kNow / 1000;
  // Opens 10 and 5 minutes ago close by now; the one opened a minute ago is still forming.
  const auto bars = load_closed_bars(recording_reader(calls, {now_s - 600, now_s - 300, now_s - 60}), "5m",
                                     kNow + 1, kNow);
  // Here now is kNow+1. A 5m bar opened 300 s before kNow closes exactly at kNow, which is not
  // after now, so it is kept. The bar opened 60 s ago closes 240 s later, so it is dropped.
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1].t_ms, kNow - 300'000);
  ASSERT_EQ(calls.size(), 1u);
  // The start of kNow+1 minus 1000 min is not a whole second, so it rounds up to the next second
  // rather than down.
  EXPECT_EQ(calls[0].since_s, (kNow + 1 - 1000 * kMinute) / 1000 + 1);
  // A bar exactly closed at now is kept.
  EXPECT_EQ(drop_unclosed_bars(bars, "5m", kNow).size(), 2u);
  // One millisecond before kNow, the newer bar is not yet closed.
  EXPECT_EQ(drop_unclosed_bars(bars, "5m", kNow - 1).size(), 1u);
  // An unsupported timeframe drops every bar.
  EXPECT_TRUE(drop_unclosed_bars(bars, "7m", kNow).empty());
}

TEST(TpoSettings, FirstFailureWins) {
  struct Row {
    const char* toml;
    std::string error;  // empty: read
  };
  // Each row adds one more key to the previous one, so the expected error is the first check that
  // fails, in this order. An empty error means the section was read.
  const Row rows[] = {
      {"", "Your settings have no TPO section."},
      {"[tpo]\nrow_height_ticks = -1\n", "The TPO setting row_height_ticks is missing or is not a whole number."},
      {"[tpo]\nrow_height_ticks = 1.5\n", "The TPO setting row_height_ticks is missing or is not a whole number."},
      {"[tpo]\nrow_height_ticks = 10\n", "The TPO value area percentage (value_area_pct) is missing."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 120\n",
       "The TPO value area percentage must be from 0 to 100, but it is 120."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\n",
       "The TPO setting period_minutes is missing or is not a whole number."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\n", "Your settings define no TPO sessions."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\nsessions = [{label = \"x\"}]\n",
       "A TPO session in your settings has no id."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\nsessions = [{id = \"ny\"}]\n",
       "The TPO session ny has no day start (day_start_utc_minutes)."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\n"
       "sessions = [{id = \"ny\", day_start_utc_minutes = 1440}]\n",
       "The TPO session ny starts its day at minute 1440, but the day start must be under 1440."},
      {"[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\n"
       "sessions = [{id = \"ny\", day_start_utc_minutes = 1439, colour = 3}]\n",
       ""},
  };
  for (const Row& row : rows) {
    auto doc = toml::parse(row.toml);
    auto read = read_tpo_settings(doc);
    EXPECT_EQ(read ? std::string() : read.error(), row.error) << row.toml;
    if (read) {
      // The label defaults to the id. A non-string colour falls back to the default colour, and 70
      // percent is stored as 70'000 thousandths.
      EXPECT_EQ(read->sessions.at(0).label, "ny");
      EXPECT_EQ(read->sessions.at(0).colour, "#4c8dff");
      EXPECT_EQ(read->value_area_thousandths, 70'000u);
    }
  }
}

class PlanningJob : public PassHarness {
 protected:
  // Each call rewrites weights.toml and hands the fixture's held long plan, a resting stop at
  // 99000, kNow and a reader logging into calls_. The log grows across evaluations until it is
  // cleared.
  RiskJobInput input(const std::string& weights) {
    write_file(ctx_.config_dir / "weights.toml", weights);
    RiskJobInput in;
    in.position = held_long().plan;
    in.resting = RestingStop{RestingStop::Kind::Stop, 99000, ""};
    in.config_dir = ctx_.config_dir;
    in.read_footprint = recording_reader(calls_);
    in.now_ms = kNow;
    return in;
  }
  std::vector<Call> calls_;
};

// The smallest weights file that passes the sizing check.
constexpr const char* kSizing = "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n";

TEST_F(PlanningJob, TheSizingLimitIsTheOnlyInputThatStopsIt) {
  // A missing sizing limit fails before any footprint is read; a limit of 0 and malformed TOML
  // also fail.
  auto missing = evaluate_risk_systems_task(input("[sizing]\n"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), positions::kSizingLimitMissing);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(evaluate_risk_systems_task(input("[sizing]\nmax_stop_fraction_to_liquidation = 0\n")));
  EXPECT_FALSE(evaluate_risk_systems_task(input("[sizing\n")));
}

TEST_F(PlanningJob, NotesReferenceAndSlippage) {
  RiskJobInput in = input(kSizing);
  // The Last trigger makes the job look for a last price in the one-minute footprint.
  in.settings.trigger = StopTrigger::Last;
  auto out = evaluate_risk_systems_task(in);
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0].timeframe, "1m");
  // The first read is the one-minute footprint starting ten minutes before now.
  EXPECT_EQ(calls_[0].since_s, (kNow - 600'000) / 1000);
  // The recording reader has no bars: no last price.
  EXPECT_EQ(out->notes,
            (std::vector<std::string>{
                "The footprint has no last price, so the mark price is used instead.",
                "Smart stops cannot count single prints because the TPO row height is unavailable (Your settings have "
                "no TPO section.).",
                "Lightning is not part of this build, so take profit counts one fewer confluence.",
                "The weights file has no [divergence] section, so divergences are being detected with the detector's "
                "own defaults.",
                "The Edge Identifier could not be read, so no confluence counts."}));
  // With no footprint bar, the reference falls back to the mark price, and slippage defaults to
  // 0.05.
  EXPECT_EQ(out->reference, 101000);
  EXPECT_EQ(out->move_pct, 1.0);
  EXPECT_EQ(out->slippage_pct, 0.05);

  struct Row {
    const char* entry;
    double slippage;
  };
  // market_slippage_pct is taken only as a number within range: 0.2 and the integer 1 are used,
  // while 1.5, a negative value and a string fall back to 0.05.
  for (const Row& row : {Row{"market_slippage_pct = 0.2", 0.2}, Row{"market_slippage_pct = 1.5", 0.05},
                         Row{"market_slippage_pct = -0.1", 0.05}, Row{"market_slippage_pct = \"0.2\"", 0.05},
                         Row{"market_slippage_pct = 1", 1.0}}) {
    auto o = evaluate_risk_systems_task(input(std::string(kSizing) + "[entry]\n" + row.entry + "\n"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->slippage_pct, row.slippage) << row.entry;
  }
}

TEST_F(PlanningJob, TheLastPriceComesFromTheOneMinuteFootprint) {
  RiskJobInput in = input(std::string(kSizing) +
                          "[tpo]\nrow_height_ticks = 10\nvalue_area_pct = 70\nperiod_minutes = 30\nsessions = []\n");
  // A one-minute bar opened 120 s ago closed 60 s ago, so its close of 101500 becomes the last
  // price.
  in.read_footprint = recording_reader(calls_, {kNow / 1000 - 120}, 101500);
  in.settings.trigger = StopTrigger::Last;
  auto out = evaluate_risk_systems_task(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->reference, 101500);
  // With a last price and a readable row height, the fallback and single-print notes are gone, so
  // the Lightning note comes first.
  EXPECT_EQ(out->notes.front(), "Lightning is not part of this build, so take profit counts one fewer confluence.");
}

TEST_F(PlanningJob, DivergencesAreReadOnlyForTakeProfitAndItsTimeframes) {
  RiskJobInput in = input(kSizing);
  in.settings.take_profit.on = true;
  in.settings.take_profit.strictness = Strictness::Lenient;
  ASSERT_TRUE(evaluate_risk_systems_task(in));
  std::vector<std::string> read;
  for (const Call& c : calls_) read.push_back(c.timeframe);
  // With take profit on, four higher timeframes are read after the one-minute footprint.
  EXPECT_EQ(read, (std::vector<std::string>{"1m", "30m", "1h", "2h", "4h"}));
  // The 30m read starts 300 bars of 30 minutes before now.
  EXPECT_EQ(calls_[1].since_s, (kNow - 30 * kMinute * 300) / 1000);

  calls_.clear();
  in.settings.take_profit.on = false;
  ASSERT_TRUE(evaluate_risk_systems_task(in));
  // With take profit off, only the one-minute read remains.
  EXPECT_EQ(calls_.size(), 1u);
}

}  // namespace
}  // namespace qel::auto_risk::test
