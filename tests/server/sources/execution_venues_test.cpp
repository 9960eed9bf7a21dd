/*
 * Checks the fixed execution venue table: nineteen rows with members in a set order, the first two
 * wired connectors and the rest probed, plus spot checks of single fields.
 */
#include "server/sources/execution_venues.h"

#include <gtest/gtest.h>

namespace qel::sources {
namespace {

TEST(ExecutionVenues, NineteenRowsTheTwoWiredFirstKeysInOrder) {
  const Json all = execution_venues_json();
  ASSERT_EQ(all.size(), 19u);
  std::vector<std::string> keys;
  // The expected key list is not alphabetical, so this asserts that the Json type keeps insertion
  // order.
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "integration", "wired", "name", "instrument", "size_unit",
                                            "environments", "orders", "stop", "stop_trigger_selectable", "note",
                                            "verified"}));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["wired"], i < 2) << i;
    EXPECT_EQ(all[i]["integration"], i < 2 ? "connector" : "probed") << i;
  }
  EXPECT_EQ(all[0]["id"], "bitunix");
  EXPECT_EQ(all[1]["environments"].dump(), R"(["live","demo"])");
  EXPECT_EQ(all[1]["size_unit"], "contracts (0.001 BTC)");
  EXPECT_EQ(all[1]["stop_trigger_selectable"], false);
  EXPECT_EQ(all[18]["id"], "bitmex");
  EXPECT_EQ(all[15]["stop"], "not wired");
  EXPECT_EQ(all[2]["verified"], "not yet \xE2\x80\x94 no execution client in this build");
}

}  // namespace
}  // namespace qel::sources
