/*
 * Tests the venue census reader. latest_census picks the newest recorder line among gzipped JSONL
 * files. normalise_venue_name builds the keys that join lists from different sources.
 * read_venue_census combines the CoinGecko derivatives and spot lists with the Coinalyze exchange
 * and BTC perpetual lists. venues_answer renders the result, or a reason when no census is
 * available. Each test writes its files into its own temporary directory through census_file and
 * the fixture helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/reader.h"
#include "server/sources/census.h"
#include "store/temp_dir.h"
#include "support/fpc_writer.h"

namespace qel::sources {
namespace {

using store_test::TempDir;
using store_test::write_file;
using ::testing::ElementsAre;

// A census file of recorder lines (timestamp, tab, payload).
void census_file(const std::filesystem::path& p, const std::vector<std::string>& payloads) {
  std::string text;
  // Stamps start at a fixed nanosecond value and rise by one per line; the reader hands back only
  // the payload, so their values do not matter here.
  std::int64_t ts = 1'767'225'600'000'000'000;
  for (const auto& payload : payloads) text += std::to_string(ts++) + "\t" + payload + "\n";
  // The text is gzip-compressed because only .jsonl.gz names are read. An empty payload list
  // yields a compressed empty text, which stands for a file with no lines.
  write_file(p, testing::gzip_member(text));
}

class Census : public ::testing::Test {
 protected:
  // Files sit under <source dir>/<kind>/instruments/<rel>, where rel supplies the sub-folder and
  // file name.
  std::filesystem::path file(const std::filesystem::path& dir, const char* kind, const char* rel) {
    return dir / kind / "instruments" / rel;
  }
  // One census line (the payload's own line feeds are taken out).
  void derivatives(std::string payload) {
    // census_file ends every payload with a line feed. Without this erase, a multi-line raw string
    // would be split into several recorder lines.
    std::erase(payload, '\n');
    census_file(file(dirs_.coingecko, "DERIVATIVES", "2026-01-01/census.jsonl.gz"), {payload});
  }
  Json answer() {
    // read_json returns an optional-like value that is dereferenced directly, so the tests can
    // index members of the answer.
    return *read_json(venues_answer(read_venue_census(dirs_)));
  }
  TempDir dir_;
  // dirs_ is built from dir_.path(), so dir_ must stay declared above it; members are initialised
  // in declaration order.
  CensusDirs dirs_ = census_dirs(dir_.path());
};

TEST_F(Census, FoldersOfTheDataDirectory) {
  EXPECT_EQ(dirs_.coingecko, dir_.path() / "raw" / "coingecko");
  EXPECT_EQ(dirs_.coinalyze, dir_.path() / "raw" / "coinalyze");
}

TEST_F(Census, TheLastLineOfTheLastFileThatHasOne) {
  const auto& base = dirs_.coingecko;
  // A kind whose folder does not exist gives nullopt, not an error.
  EXPECT_EQ(latest_census(base, "SPOT"), std::nullopt);  // no folder
  census_file(file(base, "SPOT", "a/x.jsonl.gz"), {"[1]", "[2]"});
  EXPECT_EQ(latest_census(base, "SPOT"), "[2]");
  // Folder b sorts after a, so its file is searched first; with no lines in it, the search falls
  // back to a.
  census_file(file(base, "SPOT", "b/x.jsonl.gz"), {});  // b is newer but empty
  EXPECT_EQ(latest_census(base, "SPOT"), "[2]");
  census_file(file(base, "SPOT", "b/x.jsonl.gz"), {"[3]"});
  EXPECT_EQ(latest_census(base, "SPOT"), "[3]");
  // Component order: "a/z" sorts before "a.b/x" ("a" < "a.b"), though as plain text "a.b/x" < "a/z".
  census_file(file(base, "SPOT", "c/z.jsonl.gz"), {"[4]"});
  // Component by component, "c" < "c.b", so c.b/x.jsonl.gz is the last file and its "[5]" wins.
  census_file(file(base, "SPOT", "c.b/x.jsonl.gz"), {"[5]"});
  EXPECT_EQ(latest_census(base, "SPOT"), "[5]");
  // Only names ending exactly in ".jsonl.gz", one level below "instruments", count; a file
  // that cannot be read is passed over.
  census_file(file(base, "SPOT", "d/x.JSONL.GZ"), {"[6]"});
  census_file(file(base, "SPOT", "d/x.jsonl.gz.tmp"), {"[6]"});
  census_file(file(base, "SPOT", "d/deeper/x.jsonl.gz"), {"[6]"});
  census_file(file(base, "SPOT", "top.jsonl.gz"), {"[6]"});
  // A directory named like a census file is passed over, just as an unreadable file is.
  std::filesystem::create_directories(file(base, "SPOT", "e/x.jsonl.gz"));
  EXPECT_EQ(latest_census(base, "SPOT"), "[5]");
  EXPECT_EQ(latest_census(base, "DERIVATIVES"), std::nullopt);
}

TEST_F(Census, VenueKeys) {
  // The expected keys show the rules. Names are lowercased by Unicode rules, and anything left
  // non-ASCII is dropped along with spaces and punctuation. Words such as futures and derivatives
  // are removed in a single pass. Some names map to another key: Gate becomes gateio and HTX
  // becomes huobi.
  const std::pair<const char*, const char*> cases[] = {
      {"Binance (Futures)", "binance"},
      {"Gate.io", "gateio"},
      {"Gate Futures", "gateio"},
      {"HTX Futures", "huobi"},
      {"Bybit Derivatives", "bybit"},
      {"\xC4\xB0" "ndex", "index"},                 // İ lowers to i and a combining dot
      {"\xE2\x84\xAA" "raken", "kraken"},           // the Kelvin sign lowers to k
      {"\xC3\x89" "change 24", "change24"},          // É lowers to é, not ASCII
      {"FUTURESfutures", ""},
      {"fufuturestures", "futures"},                // one pass
      {"Deri-futures-vatives", "derivatives"},      // "futures" goes first, then the rest is no word
      {"OKX_2", "okx2"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(normalise_venue_name(in), key) << in;
}

TEST_F(Census, NoCensusAndAnUnreadableOne) {
  // With no derivatives file, the answer is this fixed unavailable object.
  EXPECT_EQ(answer(), *read_json(R"({"available":false,"reason":"No venue census has been recorded yet. qel-venues writes one at startup."})"));
  // An object where a list is expected makes the census unreadable. The reason carries the
  // parser's message, and the column is matched loosely.
  derivatives(R"({"name":"x"})");
  const Json a = answer();
  EXPECT_EQ(a["available"], false);
  EXPECT_THAT(a["reason"].get<std::string>(),
              ::testing::MatchesRegex(R"(The derivatives census could not be read \(invalid type: map, expected a sequence at line 1 column [0-9]+\)\.)"));
  derivatives("[1,");
  EXPECT_THAT(answer()["reason"].get<std::string>(), ::testing::StartsWith("The derivatives census could not be read ("));
}

TEST_F(Census, AnEmptyCensus) {
  derivatives("[]");
  // The exact text is compared to pin member order, float spelling such as 0.0 and 6.0, and the
  // bounds and low-trust threshold echoed in the answer.
  EXPECT_EQ(venues_answer(read_venue_census(dirs_)),
            R"({"available":true,"census":{"listed":0,"credible":0,"covered":0,"listed_oi_btc":0.0,)"
            R"("credible_oi_btc":0.0,"covered_oi_btc":0.0,"coverage_of_credible":0.0,"min_turnover":0.15,)"
            R"("max_turnover":6.0,"low_trust_below":6,"venues":[]}})");
}

TEST_F(Census, RowsMarksAndTotals) {
  // Turnover is volume divided by OI. Low gives 149/1000 = 0.149, below 0.15, so it is
  // implausible. Edge Low gives exactly 0.15 and Gate Futures 12000/2000 = 6.0, both inside the
  // bounds. High gives 6.001, so it is implausible. Zero OI has no turnover. The entry without a
  // name and the bare 7 both become "(unnamed)" rows.
  derivatives(R"([
    {"name":"Low","open_interest_btc":1000,"trade_volume_24h_btc":149},
    {"name":"Edge Low","open_interest_btc":1000,"trade_volume_24h_btc":150,"number_of_perpetual_pairs":12,"country":"SC"},
    {"name":"Gate Futures","open_interest_btc":2000,"trade_volume_24h_btc":"12000"},
    {"name":"High","open_interest_btc":1000,"trade_volume_24h_btc":6001},
    {"name":"Zero OI","open_interest_btc":0,"trade_volume_24h_btc":50},
    {"open_interest_btc":"5","trade_volume_24h_btc":"lots","number_of_perpetual_pairs":1.5},
    7
  ])");
  census_file(file(dirs_.coingecko, "SPOT", "s/x.jsonl.gz"),
              {R"([{"name":"Edge Low","trust_score":5},{"name":"gate","trust_score":6},{"name":"High","trust_score":"9"}])"});
  census_file(file(dirs_.coinalyze, "EXCHANGES", "s/x.jsonl.gz"),
              {R"([{"code":"G","name":"Gate.io"},{"code":"H","name":"High"},{"code":"L","name":"Low"},{"code":"E","name":"Edge Low"}])"});
  census_file(file(dirs_.coinalyze, "BTC-PERPS", "s/x.jsonl.gz"),
              {R"([{"exchange":"G","base_asset":"BTC","is_perpetual":true,"has_buy_sell_data":true},)"
               R"({"exchange":"H","base_asset":"BTC","is_perpetual":true,"has_buy_sell_data":true},)"
               R"({"exchange":"L","base_asset":"BTC","is_perpetual":true,"has_buy_sell_data":false},)"
               R"({"exchange":"E","base_asset":"ETH","is_perpetual":true,"has_buy_sell_data":true},)"
               R"({"exchange":"Z","base_asset":"BTC","is_perpetual":true,"has_buy_sell_data":true}])"});
  auto census = read_venue_census(dirs_);
  ASSERT_TRUE(census) << census.error();
  std::vector<std::string> order;
  for (const auto& r : census->venues) order.push_back(r.name);
  // Largest OI first; equal OI keeps the census order.
  EXPECT_THAT(order, ElementsAre("Gate Futures", "Low", "Edge Low", "High", "Zero OI", "(unnamed)", "(unnamed)"));
  const Json a = answer();
  const Json& v = a["census"]["venues"];
  EXPECT_EQ(v[0], *read_json(R"({"name":"Gate Futures","open_interest_btc":2000.0,"volume_24h_btc":12000.0,"turnover":6.0,)"
                             R"("trust_score":6,"low_trust":false,"implausible":false,"covered":true,"perpetual_pairs":0,"country":""})"));
  EXPECT_EQ(v[1]["implausible"], true);   // 0.149
  EXPECT_EQ(v[2]["implausible"], false);  // exactly 0.15
  EXPECT_EQ(v[2]["turnover"], 0.15);
  EXPECT_EQ(v[2]["trust_score"], 5);
  EXPECT_EQ(v[2]["low_trust"], true);
  EXPECT_EQ(v[2]["perpetual_pairs"], 12);
  EXPECT_EQ(v[2]["country"], "SC");
  EXPECT_EQ(v[3]["implausible"], true);   // 6.001
  EXPECT_EQ(v[3]["covered"], true);       // covered, but its OI is not credible
  EXPECT_EQ(v[3]["trust_score"], nullptr);  // a text score is no score
  EXPECT_EQ(v[4]["turnover"], nullptr);   // no OI: no turnover, never implausible
  EXPECT_EQ(v[4]["implausible"], false);
  EXPECT_EQ(v[5]["open_interest_btc"], 0.0);  // OI as text is not a number
  EXPECT_EQ(v[5]["volume_24h_btc"], 0.0);     // a text that spells no number
  EXPECT_EQ(v[5]["perpetual_pairs"], 0);
  const Json& c = a["census"];
  // listed counts all 7 rows. credible drops the implausible Low and High, leaving 5. listed OI is
  // 2000 + 3 × 1000 = 5000, while credible OI is Gate 2000 + Edge Low 1000 = 3000. covered OI
  // counts only credible covered venues, so High's 1000 is left out and it is 2000.
  EXPECT_EQ(c["listed"], 7);
  EXPECT_EQ(c["credible"], 5);
  EXPECT_EQ(c["covered"], 2);
  EXPECT_EQ(c["listed_oi_btc"], 5000.0);
  EXPECT_EQ(c["credible_oi_btc"], 3000.0);
  EXPECT_EQ(c["covered_oi_btc"], 2000.0);
  EXPECT_EQ(c["coverage_of_credible"], 2000.0 / 3000.0);
}

TEST_F(Census, TurnoverBoundsAndVolumeTexts) {
  struct Case {
    const char* volume;
    bool implausible;
  };
  // OI is 1000, so turnover is volume/1000 and both bounds count as plausible: 150 and 6000 pass,
  // 149 and 6001 fail. Texts such as "6e3" and "+150" read as numbers. A trailing space, an empty
  // text or null give no volume, so the turnover falls below the bound.
  const Case cases[] = {{"150", false}, {"149", true}, {"6000", false}, {"6001", true},
                        {"\"6e3\"", false}, {"\"+150\"", false}, {"\"150 \"", true}, {"\"\"", true}, {"null", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    // Each case rewrites the same file, so every read sees only the current volume.
    derivatives(std::string(R"([{"name":"V","open_interest_btc":1000,"trade_volume_24h_btc":)") + c.volume + "}]");
    auto census = read_venue_census(dirs_);
    ASSERT_TRUE(census);
    EXPECT_EQ(census->venues[0].implausible, c.implausible);
  }
}

TEST_F(Census, NoCredibleOpenInterest) {
  // A turns over 1/100 = 0.01, so it is implausible and not credible even though it is covered. B
  // has no OI, so it is never implausible and counts as credible with zero OI.
  derivatives(R"([{"name":"A","open_interest_btc":100,"trade_volume_24h_btc":1},{"name":"B","open_interest_btc":0}])");
  census_file(file(dirs_.coinalyze, "EXCHANGES", "s/x.jsonl.gz"), {R"([{"code":"A","name":"A"}])"});
  census_file(file(dirs_.coinalyze, "BTC-PERPS", "s/x.jsonl.gz"),
              {R"([{"exchange":"A","base_asset":"BTC","is_perpetual":true,"has_buy_sell_data":true}])"});
  auto census = read_venue_census(dirs_);
  ASSERT_TRUE(census);
  EXPECT_EQ(census->credible, 1u);  // B, with no OI
  EXPECT_EQ(census->covered, 1u);
  EXPECT_EQ(census->covered_oi_btc, 0.0);
  // With zero credible OI the coverage ratio is reported as 0 rather than divided by zero.
  EXPECT_EQ(census->coverage_of_credible, 0.0);
}

}  // namespace
}  // namespace qel::sources
