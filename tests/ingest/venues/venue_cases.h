#pragma once
// Table-driven checks of one venue frame decoder: each case is a frame and either the exact
// trades it gives (possibly none) or the kind of failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ingest/decode_error.h"
#include "ingest/trade.h"

namespace qel::test {

inline constexpr std::int64_t kReceiveNs = 1'700'000'000'500'000'000;

struct Want {
  std::int64_t exchange_ns;
  std::int64_t price;  // 1e-9 units
  std::int64_t size;   // 1e-9 units
  std::uint64_t id;
  std::string symbol;
  Side side;
};

struct Case {
  std::string name;
  std::string frame;
  std::vector<Want> trades;  // expected when `fails` is empty
  std::optional<VenueDecodeErrorKind> fails = std::nullopt;
};

inline std::optional<VenueDecodeErrorKind> fails(VenueDecodeErrorKind k) { return k; }

// `from` replaced once by `to` in `text` (the case table's variants of one base frame).
inline std::string sub(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

using FrameDecoder = Expected<std::vector<Trade>, VenueDecodeError> (*)(std::string_view, std::int64_t) noexcept;

inline void check_cases(FrameDecoder decode, Venue venue, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.frame);
    auto r = decode(c.frame, kReceiveNs);
    if (c.fails) {
      ASSERT_FALSE(r) << "gave " << r->size() << " trades";
      EXPECT_EQ(r.error().kind, *c.fails) << venue_decode_error_text(r.error());
      continue;
    }
    ASSERT_TRUE(r) << venue_decode_error_text(r.error());
    ASSERT_EQ(r->size(), c.trades.size());
    for (std::size_t i = 0; i < c.trades.size(); ++i) {
      const Trade& t = (*r)[i];
      const Want& w = c.trades[i];
      EXPECT_EQ(t.exchange_ns, w.exchange_ns) << i;
      EXPECT_EQ(t.receive_ns, kReceiveNs) << i;
      EXPECT_EQ(t.price.units, w.price) << i;
      EXPECT_EQ(t.size.units, w.size) << i;
      EXPECT_EQ(t.trade_id, w.id) << i;
      EXPECT_EQ(t.instrument.venue, venue) << i;
      EXPECT_EQ(t.instrument.symbol.view(), w.symbol) << i;
      EXPECT_EQ(t.side, w.side) << i;
    }
  }
}

}  // namespace qel::test
