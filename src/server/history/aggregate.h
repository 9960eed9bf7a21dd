#pragma once
// Streaming bucketing of candles into bars of a timeframe, fed one candle at a time in input
// order; gives the same bars as bucketing a whole list with an ordered map.
#include <cstdint>
#include <vector>

#include "core/timeframe.h"
#include "server/history/candles.h"

namespace qel::history {

class CandleAggregator {
 public:
  explicit CandleAggregator(const Timeframe& tf);
  void add(const Candle& c);
  void reserve(std::size_t bars) { bars_.reserve(bars); }
  // The bars so far, ascending by bucket start.
  const std::vector<Candle>& bars() const { return bars_; }
  std::vector<Candle> take() { return std::move(bars_); }
  // Every candle so far fell in the newest bar or a later one.
  bool ascending() const { return ascending_; }
  // With ascending(): how many candles came before the first candle of the newest bar.
  std::uint64_t newest_bar_first_input() const { return newest_first_; }

 private:
  // The start (ms) of the bucket holding second s, remembered with its range.
  std::int64_t bucket_ms(std::int64_t s);

  Timeframe tf_;
  bool identity_;
  std::vector<Candle> bars_;
  bool ascending_ = true;
  std::uint64_t inputs_ = 0;
  std::uint64_t newest_first_ = 0;
  // The seconds [lo, hi) of the last bucket computed, and its start in ms.
  std::int64_t lo_ = 0, hi_ = 0, start_ms_ = 0;
};

// Merges candle c into bar b (b keeps its open and open time).
void fold_candle(Candle& b, const Candle& c);

}  // namespace qel::history
