#pragma once
// Footprint bars: per-price rows of bid and ask volume, built from trades, and the analysis of
// one bar (point of control, value area, diagonal imbalances and stacked runs). Pure values;
// nothing here reads files, locks or logs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/expected.h"
#include "core/identity.h"

namespace qel {

// One price row of a bar. "b" = sells and trades of unknown side, "a" = buys.
struct FootprintLevel {
  Decimal bid_volume;
  Decimal ask_volume;
  std::uint32_t trades = 0;
  friend bool operator==(const FootprintLevel&, const FootprintLevel&) = default;
};

// The rows of a bar, ascending by price, one entry per price. A sorted flat vector: bars hold a
// few hundred rows at most, are walked in order far more often than they grow, and copy cheaply.
class LevelRows {
 public:
  struct Row {
    Decimal price;
    FootprintLevel level;
    friend bool operator==(const Row&, const Row&) = default;
  };
  using const_iterator = std::vector<Row>::const_iterator;

  // The row at `price`, created with zero volumes when missing.
  FootprintLevel& at_or_insert(Decimal price);
  const FootprintLevel* find(Decimal price) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  void reserve(std::size_t n) { rows_.reserve(n); }
  // No rows, the room kept.
  void clear() {
    rows_.clear();
    last_ = 0;
  }
  // Appends a row whose price is above every row held (callers that walk in order).
  void push_back_ordered(Decimal price, const FootprintLevel& level);
  // Adds every row of `from` to the row of the same price (volumes saturating at the signed
  // 64-bit limits, trades at the unsigned 32-bit maximum), in one ordered pass.
  void add_rows(const LevelRows& from);
  // The rows alone (the last-touched hint is no part of a bar's value).
  friend bool operator==(const LevelRows& a, const LevelRows& b) { return a.rows_ == b.rows_; }

 private:
  std::vector<Row> rows_;
  std::size_t last_ = 0;  // index of the last row touched: trades cluster around one price
};

struct LiveBar {
  std::int64_t open_ns = 0;
  std::int64_t end_ns = 0;
  Decimal open, high, low, close;
  LevelRows levels;
  std::uint32_t trades = 0;
  Instrument instrument;
  friend bool operator==(const LiveBar&, const LiveBar&) = default;
};

enum class TradeAggressor : std::uint8_t { Buy, Sell, Unknown };

// The facts of one trade that bars are built from.
struct TradeFill {
  std::int64_t time_ns = 0;  // exchange time
  Decimal price;
  Decimal size;
  TradeAggressor side = TradeAggressor::Unknown;
};

struct BarAccumulator {
  std::vector<LiveBar> completed;
  std::optional<LiveBar> open_bar;
  std::int64_t row_step = 100'000'000;
  std::int64_t bar_ns = 60'000'000'000;
};

// Fresh accumulator for bars of `bar_seconds` (saturating to nanoseconds) and rows of 0.1.
BarAccumulator new_bar_accumulator(std::int64_t bar_seconds);

// Adds one trade; `instrument` is copied into a bar the trade opens.
void accumulate_fill(BarAccumulator& acc, const TradeFill& fill, const Instrument& instrument);
// Completed bars in order, then the open bar.
std::vector<LiveBar> accumulated_bars(const BarAccumulator& acc);

// Floor of x to a multiple of a positive step, rounding toward minus infinity, saturating.
std::int64_t floor_to_step(std::int64_t x, std::int64_t step);

LevelRows regroup_levels(const LiveBar& bar, Decimal tick, std::uint32_t rows);
__int128 ask_total(const LiveBar& bar);
__int128 bid_total(const LiveBar& bar);
std::optional<Decimal> point_of_control(const LiveBar& bar);
std::optional<std::pair<Decimal, Decimal>> value_area(const LiveBar& bar, std::int64_t permille);

enum class ImbalanceSide : std::uint8_t { Buy = 0, Sell = 1 };
struct Imbalance {
  Decimal price;
  ImbalanceSide side;
  friend bool operator==(const Imbalance&, const Imbalance&) = default;
};
struct ImbalanceMark {
  ImbalanceSide side = ImbalanceSide::Buy;
  bool stacked = false;
  friend bool operator==(const ImbalanceMark&, const ImbalanceMark&) = default;
};
using ImbalanceMarks = std::map<Decimal, ImbalanceMark>;

std::vector<Imbalance> find_imbalances(const LiveBar& bar, std::uint64_t ratio_milli,
                                       Decimal min_volume, Decimal step);
ImbalanceMarks imbalance_marks(const LiveBar& bar, std::uint64_t ratio_milli, Decimal min_volume,
                               Decimal step, std::uint64_t stack);

// The built-in imbalance settings: 3.0, 0.5 BTC, runs of 3.
inline constexpr std::uint64_t kDefaultImbalanceRatioMilli = 3000;
inline constexpr Decimal kDefaultImbalanceMinVolume{500'000'000};
inline constexpr std::uint64_t kDefaultImbalanceStack = 3;
inline constexpr std::int64_t kDefaultValueAreaPermille = 700;

// Percent (0..100) to thousandths of a percent, halves away from zero.
Expected<std::uint64_t, std::string> parse_value_area_percent(double percent);

// Folds a bar of the same open time into another: the later end gives close and end (equal
// favours `from`), highs/lows widen, trades and rows add with saturation; open, open_ns and
// instrument stay.
void merge_live_bar(LiveBar& into, const LiveBar& from);

// Saturating helpers shared by the footprint code.
std::uint32_t add_saturating_u32(std::uint32_t a, std::uint32_t b);
// a + b, or a unchanged when the sum would overflow.
Decimal add_or_keep(Decimal a, Decimal b);
Decimal add_saturating(Decimal a, Decimal b);
__int128 add_saturating_i128(__int128 a, __int128 b);

}  // namespace qel
