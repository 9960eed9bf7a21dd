#include "account/lots.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qel::account {
namespace {

TEST(Lots, EveryLotExactSizeUpToTwentyBtcComesBackWhole) {
  // 0.0001 .. 20 BTC in steps of one lot, each written as the float nearest its decimal.
  for (std::int64_t lots = 1; lots <= 200'000; ++lots) {
    const double btc = static_cast<double>(lots) / 10'000.0;
    ASSERT_EQ(btc_lots(btc), lots) << btc;
    const std::string bitunix = std::to_string(lots / 10'000) + "." +
                                std::string(4 - std::to_string(lots % 10'000).size(), '0') +
                                std::to_string(lots % 10'000);
    ASSERT_EQ(venue_lot_size(TradingVenue::Bitunix, btc), bitunix);
    ASSERT_EQ(venue_lot_size(TradingVenue::Blofin, btc),
              std::to_string(lots / 10) + "." + std::to_string(lots % 10));
  }
}

TEST(Lots, QuotientsOfPriceAndNotionalKeepTheirLastLot) {
  // Floors of the float quotient lose a lot on these.
  EXPECT_EQ(venue_lot_size(TradingVenue::Blofin, 45500.0 / 65000.0), "700.0");
  EXPECT_EQ(venue_lot_size(TradingVenue::Bitunix, 19500.0 / 65000.0), "0.3000");
  EXPECT_EQ(venue_lot_size(TradingVenue::Blofin, 19.5 / 65000.0), "0.3");
  EXPECT_EQ(venue_lot_size(TradingVenue::Blofin, 650.0 / 65000.0), "10.0");
  EXPECT_EQ(venue_lot_size(TradingVenue::Bitunix, 6.5 / 65000.0), "0.0001");
  EXPECT_EQ(venue_lot_size(TradingVenue::Blofin, 6.5 / 65000.0), "0.1");
}

TEST(Lots, SizesThatMakeNoWholeLot) {
  for (double btc : {0.0, -0.01, 0.00009999, 6.4 / 65000.0, 5.0 / 65000.0, std::nan(""),
                     std::numeric_limits<double>::infinity(), 1e10, std::numeric_limits<double>::denorm_min()}) {
    EXPECT_EQ(venue_lot_size(TradingVenue::Bitunix, btc), std::nullopt) << btc;
    EXPECT_EQ(venue_lot_size(TradingVenue::Blofin, btc), std::nullopt) << btc;
  }
  // Just under a lot by less than 1e-9 BTC still is the lot.
  EXPECT_EQ(venue_lot_size(TradingVenue::Bitunix, 0.0001 - 1e-12), "0.0001");
  // 9.2e9 BTC is the largest that fits; above it none.
  EXPECT_EQ(venue_lot_size(TradingVenue::Bitunix, 9.3e9), std::nullopt);
  EXPECT_TRUE(venue_lot_size(TradingVenue::Bitunix, 9.2e9).has_value());
}

}  // namespace
}  // namespace qel::account
