/*
 * Tests load_orderflow_marks_settings and load_divergence_settings, which read weights.toml from a
 * directory and return settings plus an optional warning. A missing or unparsable file gives the
 * built-in defaults, with a warning that names the path. Otherwise each key falls back on its own,
 * and the warning lists the missing or refused keys in lookup order. The fixture gives every test
 * its own temporary directory, in which it writes the file.
 */
#include "analysis/signals/settings.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qel {
namespace {

class WeightsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so separate runs and tests get
    // separate files. Leftovers from an earlier run are removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-signals-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call opens the file anew and replaces its contents, so a loop can rewrite it for every
  // case.
  void write(const std::string& text) { std::ofstream(dir_ / "weights.toml") << text; }
  std::string path() const { return (dir_ / "weights.toml").string(); }
  std::filesystem::path dir_;
};

// Every orderflow_marks key with a distinct value, but no [oi_state] section, so the loader falls
// back on the three oi_state keys.
constexpr const char* kFullMarks = R"(
[orderflow_marks]
oi_approach_bars = 1
oi_hold_bars = 2
oi_spike_multiple = 3.5
baseline_bars = 4
flush_multiple = 5.5
flush_dominance = 6.5
imbalance_ratio = 4
imbalance_min_volume = 0.25
imbalance_min_rows = 2.5
imbalance_zone_bars = 7
)";

TEST_F(WeightsDir, MissingFileGivesDefaultsAndNamesThePath) {
  auto marks = load_orderflow_marks_settings(dir_);
  EXPECT_EQ(marks.settings, default_orderflow_marks_settings());
  // Both loaders name the same path, each in its own sentence.
  EXPECT_EQ(marks.warning, path() + " could not be read, so the order-flow marks use their own defaults");
  auto div = load_divergence_settings(dir_);
  EXPECT_EQ(div.settings, default_divergence_settings());
  EXPECT_EQ(div.warning, path() +
                             " could not be read, so divergences are being detected with the detector's own "
                             "defaults instead of your settings.");
}

TEST_F(WeightsDir, InvalidTomlCountsAsUnreadable) {
  // The unclosed header makes the TOML unparsable, which gives the same defaults and message start
  // as a missing file.
  write("[orderflow_marks\nx = ");
  EXPECT_EQ(load_orderflow_marks_settings(dir_).settings, default_orderflow_marks_settings());
  EXPECT_TRUE(load_divergence_settings(dir_).warning->starts_with(path() + " could not be read"));
}

TEST_F(WeightsDir, MarksWithoutOiStateListExactlyItsThreeKeys) {
  write(kFullMarks);
  auto got = load_orderflow_marks_settings(dir_);
  const OrderflowMarksSettings& s = got.settings;
  EXPECT_EQ(s.oi_approach_bars, 1u);
  EXPECT_EQ(s.oi_hold_bars, 2u);
  EXPECT_EQ(s.oi_spike_multiple, 3.5);
  EXPECT_EQ(s.baseline_bars, 4u);
  EXPECT_EQ(s.flush_multiple, 5.5);
  EXPECT_EQ(s.flush_dominance, 6.5);
  EXPECT_EQ(s.imbalance_ratio, 4.0);  // an integer is taken as a float
  EXPECT_EQ(s.imbalance_min_volume, 0.25);
  EXPECT_EQ(s.imbalance_min_rows, 3u);  // 2.5 rounds away from zero
  EXPECT_EQ(s.imbalance_zone_bars, 7u);
  // price_flat_band_pct is absent from the file, so its default of 0.02 is kept.
  EXPECT_EQ(s.price_flat_band_pct, 0.02);
  EXPECT_EQ(got.warning,
            "The weights file is missing oi_state.price_flat_band_pct, oi_state.oi_flat_band_pct, "
            "oi_state.cvd_flat_band_pct, so the order-flow marks use their defaults for those.");
}

TEST_F(WeightsDir, MarkValuesThatAreRefusedOrRounded) {
  struct Case {
    std::string value;
    std::uint64_t rows;
    bool listed;
  };
  // Each case gives the expected imbalance_min_rows and whether that key is listed in the warning.
  // Its default is 3, used when the value is negative, a string, NaN, infinity or a boolean.
  // Accepted numbers round half away from zero, and a result below 1 becomes 1, so 0, 0.4 and −0.0
  // give 1. 1e30 saturates at the uint64 maximum.
  const Case cases[] = {
      {"2.5", 3, false}, {"0", 1, false},  {"0.4", 1, false},  {"-1", 3, true},
      {"\"3\"", 3, true}, {"nan", 3, true}, {"inf", 3, true},   {"1e30", std::numeric_limits<std::uint64_t>::max(), false},
      {"-0.0", 1, false}, {"true", 3, true},
  };
  for (const Case& c : cases) {
    write("[orderflow_marks]\nimbalance_min_rows = " + c.value +
          "\nimbalance_ratio = \"3.5\"\n[oi_state]\nprice_flat_band_pct = 1\noi_flat_band_pct = 2\ncvd_flat_band_pct = 3\n");
    auto got = load_orderflow_marks_settings(dir_);
    EXPECT_EQ(got.settings.imbalance_min_rows, c.rows) << c.value;
    EXPECT_EQ(got.settings.imbalance_ratio, 3.0) << c.value;  // a string is refused
    ASSERT_TRUE(got.warning) << c.value;
    const bool listed = got.warning->find("orderflow_marks.imbalance_min_rows") != std::string::npos;
    EXPECT_EQ(listed, c.listed) << c.value;
    // lookup order: the ratio comes before the rows
    EXPECT_TRUE(got.warning->starts_with("The weights file is missing orderflow_marks.oi_approach_bars, "))
        << *got.warning;
  }
}

TEST_F(WeightsDir, CompleteFileGivesNoWarning) {
  // With both sections complete, no warning is produced and the oi_state values are read.
  write(std::string(kFullMarks) + "[oi_state]\nprice_flat_band_pct = 1\noi_flat_band_pct = 2\ncvd_flat_band_pct = 3\n");
  auto got = load_orderflow_marks_settings(dir_);
  EXPECT_FALSE(got.warning);
  EXPECT_EQ(got.settings.cvd_flat_band_pct, 3.0);
}

TEST_F(WeightsDir, DivergenceTable) {
  struct Case {
    std::string text;
    DivergenceSettings want;
    std::optional<std::string> warning;
  };
  // partial changes only atr_period, and every other field equals a default-constructed
  // DivergenceSettings.
  DivergenceSettings partial;
  partial.atr_period = 21;
  DivergenceSettings full;
  // Unlike the marks, counts below 1 become 1 rather than being refused, even −5. Zone limits are
  // taken as written, even outside 0 to 100.
  full.atr_period = 1;           // 0 -> 1
  full.min_swing_atr = 1.5;
  full.max_span = 1;             // -5 -> 1
  full.price_equal_band_pct = 0.5;
  full.oscillator_equal_band_pct = 1e300;
  full.flow_equal_bars = 4;
  full.regular_oversold = -10;   // taken unchanged
  full.regular_overbought = 70;
  full.hidden_bull_max = 45;
  full.hidden_bear_min = 55;
  DivergenceSettings truncated;
  // Here atr_period 14.9 truncates to 14, where the marks would round, and max_span 1e30
  // saturates. rest holds the default values, so the other fields match a default object.
  truncated.atr_period = 14;
  truncated.max_span = std::numeric_limits<std::uint64_t>::max();
  const std::string rest =
      "min_swing_atr = 2.0\nprice_equal_band_pct = 0.02\noscillator_equal_band_pct = 2.0\nflow_equal_bars = 3\n"
      "regular_oversold = 35\nregular_overbought = 65\nhidden_bull_max = 50\nhidden_bear_min = 50\n";
  // A file without a [divergence] table gets its own sentence. A top-level key named divergence
  // that is not a table instead gives the per-key message, with all ten keys listed as missing.
  const Case cases[] = {
      {"[divergence]\natr_period = 21\n", partial,
       "[divergence] is missing min_swing_atr, max_span, price_equal_band_pct, oscillator_equal_band_pct, "
       "flow_equal_bars, regular_oversold, regular_overbought, hidden_bull_max, hidden_bear_min, so the detector's "
       "defaults are used for those and your settings for the rest."},
      {"[divergence]\natr_period = 0\nmin_swing_atr = 1.5\nmax_span = -5\nprice_equal_band_pct = 0.5\n"
       "oscillator_equal_band_pct = 1e300\nflow_equal_bars = 4\nregular_oversold = -10\nregular_overbought = 70\n"
       "hidden_bull_max = 45\nhidden_bear_min = 55\n",
       full, std::nullopt},
      {"[divergence]\natr_period = 14.9\nmax_span = 1e30\n" + rest, truncated, std::nullopt},
      {"[other]\nx = 1\n", DivergenceSettings{},
       "The weights file has no [divergence] section, so divergences are being detected with the detector's own "
       "defaults."},
      {"divergence = 3\n", DivergenceSettings{},
       "[divergence] is missing atr_period, min_swing_atr, max_span, price_equal_band_pct, oscillator_equal_band_pct, "
       "flow_equal_bars, regular_oversold, regular_overbought, hidden_bull_max, hidden_bear_min, so the detector's "
       "defaults are used for those and your settings for the rest."},
  };
  for (const Case& c : cases) {
    write(c.text);
    auto got = load_divergence_settings(dir_);
    EXPECT_EQ(got.settings, c.want) << c.text;
    // No case turns zone_filters off.
    EXPECT_TRUE(got.settings.zone_filters);
    EXPECT_EQ(got.warning, c.warning) << c.text;
  }
}

TEST_F(WeightsDir, DivergenceNanCountsBecomeOne) {
  // NaN for a count gives 1, as a count below 1 does.
  write("[divergence]\natr_period = nan\nmax_span = nan\n");
  auto got = load_divergence_settings(dir_);
  EXPECT_EQ(got.settings.atr_period, 1u);
  EXPECT_EQ(got.settings.max_span, 1u);
}

}  // namespace
}  // namespace qel
