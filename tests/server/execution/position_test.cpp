/*
 * Covers reading the account's open position. read_blofin_positions and read_bitunix_positions
 * turn a venue's JSON answer into a PositionRead, a variant that keeps a found position apart from
 * no position, missing credentials, a refusal and failures to reach or read the venue.
 * describe_position_read and position_view render that read. The Poll fixture drives
 * poll_venue_position_once against the venue accounts; each poll resolves the read target, sends
 * one signed request and stores the whole read with its time in a shared PolledSlot. The tests
 * check that each failure is stored as its own kind rather than as no position.
 */
#include "server/execution/position.h"

#include "harness.h"
#include "server/execution/poll.h"

namespace qel::execution::test {
namespace {

VenuePosition short_half() {
  VenuePosition p;
  p.instrument = "BTCUSDT";
  p.side = PositionSide::Short;
  p.size = 0.5;
  p.size_unit = "BTC";
  p.entry = 100.04;
  p.mark = 99.96;
  p.leverage = 10;
  p.unrealised = 0.004;
  p.liquidation = 120.26;
  return p;
}

TEST(PositionRead, Sentences) {
  EXPECT_EQ(describe_position_read({short_half()}),
            "short 0.5 BTC at 100.0, mark 100.0, 10x \xE2\x80\x94 unrealised 0.00, liquidation 120.3");
  // Without a liquidation price the sentence says so instead, and a whole size prints with no
  // decimals (3, not 3.0).
  VenuePosition p = short_half();
  p.liquidation.reset();
  p.size = 3;
  EXPECT_EQ(describe_position_read({p}),
            "short 3 BTC at 100.0, mark 100.0, 10x \xE2\x80\x94 unrealised 0.00, no liquidation price published");
  // NoCredentials lists the unset variable names and states that an unknown position is not flat.
  EXPECT_EQ(describe_position_read({PositionRead::NoCredentials{{"A", "B"}}}),
            "No venue credentials are set up (A, B unset), so the account's position is unknown. Unknown is not the "
            "same as flat.");
  EXPECT_EQ(describe_position_read({PositionRead::Refused{"1", "m"}}), "The venue refused the request (1 m).");
  EXPECT_EQ(describe_position_read({PositionRead::NoPosition{}}), "the venue reports no open position");
}

// position_view has 11 keys and writes a NaN mark and an absent liquidation as null. It appends
// venue_position_id as a twelfth, last key only when that field is set.
TEST(PositionRead, View) {
  VenuePosition p = short_half();
  p.mark = std::nan("");
  p.liquidation.reset();
  Json v = position_view(p);
  EXPECT_EQ(v.size(), 11u);
  EXPECT_TRUE(v["mark"].is_null());
  EXPECT_TRUE(v["liquidation"].is_null());
  p.venue_position_id = "9";
  v = position_view(p);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(std::prev(v.end()).key(), "venue_position_id");
}

// Maps the variant's index to a name, so the array must stay in the order of PositionRead's
// alternatives.
std::string kind(const PositionRead& r) {
  static const char* names[] = {"position", "none", "no-credentials", "refused", "unreachable", "unreadable"};
  return names[r.v.index()];
}

// Only a single BTC row with a non-zero size is a position. No rows, rows for other instruments or
// a zero size give none. Two BTC rows, a row missing fields, a missing code or data field, or text
// that is not JSON give unreadable. A non-zero code gives refused.
TEST(PositionListings, EveryAnswerKindGivesItsRead) {
  const std::string blofin_row =
      R"({"instId":"BTC-USDT","positionId":"p1","positionSide":"net","positions":"-12.5","averagePrice":"65000","markPrice":"64000.5","leverage":"5","liquidationPrice":"","unrealizedPnl":"12.5","margin":"160","updateTime":"1700000000123"})";
  const std::vector<std::pair<std::string, std::string>> blofin = {
      {R"({"code":"0","data":[)" + blofin_row + "]}", "position"},
      {R"({"code":"0","data":[]})", "none"},
      {R"({"code":"0","data":[{"instId":"ETH-USDT","positions":"3"},{"instId":"BTC-USDT","positions":"0"}]})", "none"},
      {R"({"code":"0","data":[)" + blofin_row + "," + blofin_row + "]}", "unreadable"},
      {R"({"code":"0","data":[{"instId":"BTC-USDT","positions":"1"}]})", "unreadable"},
      {R"({"code":"152409","msg":"kyc"})", "refused"},
      {R"({"msg":"?"})", "unreadable"},
      {R"({"code":"0"})", "unreadable"},
      {"<html>", "unreadable"},
      {"{", "unreadable"},
  };
  for (const auto& [answer, want] : blofin) EXPECT_EQ(kind(read_blofin_positions(answer)), want) << answer;
  // The net row's -12.5 becomes a short of 12.5 contracts, and an empty liquidationPrice becomes
  // no liquidation rather than zero.
  const PositionRead b = read_blofin_positions(R"({"code":"0","data":[)" + blofin_row + "]}");
  const VenuePosition& bp = *b.position_if();
  EXPECT_EQ(bp.side, PositionSide::Short);
  EXPECT_EQ(bp.size, 12.5);
  EXPECT_EQ(bp.size_unit, "contracts");
  EXPECT_EQ(bp.mark, 64000.5);
  EXPECT_EQ(bp.liquidation, std::nullopt);
  EXPECT_EQ(bp.updated_ms, 1700000000123);
  EXPECT_EQ(bp.venue_position_id, "p1");

  // Bitunix answers with a numeric code and an explicit LONG or SHORT side; any other side, such
  // as UP, or a null data field is unreadable.
  const std::string bitunix_row =
      R"({"positionId":"12345678","symbol":"BTCUSDT","qty":"0.5","side":"LONG","leverage":100,"margin":"300","unrealizedPNL":"1.5","liqPrice":"22209","avgOpenPrice":"60000","mtime":1691382137448})";
  const std::vector<std::pair<std::string, std::string>> bitunix = {
      {R"({"code":0,"data":[)" + bitunix_row + "]}", "position"},
      {R"({"code":0,"data":[]})", "none"},
      {R"({"code":0,"data":[)" + bitunix_row + "," + bitunix_row + "]}", "unreadable"},
      {R"({"code":0,"data":[{"symbol":"BTCUSDT","qty":"0.5","side":"UP"}]})", "unreadable"},
      {R"({"code":10007,"msg":"sig"})", "refused"},
      {R"({"code":0,"data":null})", "unreadable"},
      {"<html>", "unreadable"},
  };
  for (const auto& [answer, want] : bitunix) EXPECT_EQ(kind(read_bitunix_positions(answer)), want) << answer;
  const PositionRead u = read_bitunix_positions(R"({"code":0,"data":[)" + bitunix_row + "]}");
  const VenuePosition& up = *u.position_if();
  EXPECT_EQ(up.side, PositionSide::Long);
  // The row has no mark, so the mark is rebuilt from the entry: 60000 + 1.5 / 0.5 = 60003 for a
  // long.
  EXPECT_EQ(up.mark, 60003.0);  // the entry moved by 1.5 USDT over 0.5 BTC
  EXPECT_EQ(up.liquidation, 22209.0);
  EXPECT_EQ(up.venue_position_id, "12345678");
}

// Builds poll settings over the fixture's config and a slot the fixture keeps, so a test can
// inspect what each poll stored.
class Poll : public ExecutionHarness {
 protected:
  PositionPollSettings settings(bool offline) {
    PositionPollSettings s;
    // A non-owning pointer to config_, built the same way as in the harness's routes_state.
    s.config = std::shared_ptr<const ExecutionConfig>(std::shared_ptr<void>(), &config_);
    s.slot = slot_;
    s.offline = offline;
    // Each call advances the clock by one, so the first time a poll reads is 1001; the nonce and
    // read_at_ms below show this.
    s.now_ms = [this] { return ++now_; };
    return s;
  }
  // try_lock is dereferenced without a check, so this assumes no poll holds the slot. It returns a
  // copy of the stored optional.
  std::optional<PolledPosition> last() {
    auto g = slot_->try_lock();
    return **g;
  }
  std::shared_ptr<PolledSlot> slot_ = std::make_shared<PolledSlot>();
  std::int64_t now_ = 1000;
};

// The three scripted replies are used in order: a position, an HTML 503 stored as unreadable, and
// a dropped connection stored as unreachable, with each poll returning true. Paper mode still
// reads the live Bitunix account.
TEST_F(Poll, StoresEachWholeReadAndNeverTurnsAFailureIntoFlat) {
  all_keys();
  safety("paper", "bitunix");
  bitunix_.script("/api/v1/futures/position/get_pending_positions", [](const qel::test::StubRequest&) {
    return qel::test::stub_json(
        200, R"({"code":0,"data":[{"positionId":"9","symbol":"BTCUSDT","qty":"0.5","side":"SHORT","leverage":10,"margin":"1","unrealizedPNL":"0","avgOpenPrice":"100","mtime":5}]})");
  });
  bitunix_.script("/api/v1/futures/position/get_pending_positions",
                  [](const qel::test::StubRequest&) { return qel::test::html_reply(503); });
  bitunix_.script("/api/v1/futures/position/get_pending_positions",
                  [](const qel::test::StubRequest&) { return qel::test::dropped_reply(); });
  EXPECT_TRUE(run(poll_venue_position_once(settings(false))));
  EXPECT_EQ(kind(last()->read), "position");
  EXPECT_EQ(last()->read_at_ms, 1001);
  EXPECT_TRUE(run(poll_venue_position_once(settings(false))));
  EXPECT_EQ(kind(last()->read), "unreadable");
  EXPECT_TRUE(run(poll_venue_position_once(settings(false))));
  EXPECT_EQ(kind(last()->read), "unreachable");
  const auto reqs = bitunix_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/futures/position/get_pending_positions?symbol=BTCUSDT");
  // The Bitunix nonce is the clock value followed by positions; the Blofin nonce below puts a
  // hyphen between them.
  EXPECT_EQ(qel::test::first_value(reqs[0], "nonce"), "1001positions");
  EXPECT_TRUE(qel::test::bitunix_request_signed(reqs[0], "bitunix-key-00001", "bitunix-secret"));
  // With no keys, the poll stores a NoCredentials read without sending anything, so the count
  // stays at three.
  dotenv("");
  EXPECT_TRUE(run(poll_venue_position_once(settings(false))));
  EXPECT_EQ(describe_position_read(last()->read),
            "No venue credentials are set up (BITUNIX_API_KEY, BITUNIX_API_SECRET unset), so the account's position "
            "is unknown. Unknown is not the same as flat.");
  EXPECT_EQ(bitunix_.count(), 3u);
}

// Testnet with Blofin reads through the demo account, signed with the demo secret, and the demo
// account's default answer is read as no position.
TEST_F(Poll, BlofinTestnetReadsTheDemoAccount) {
  all_keys();
  safety("testnet", "blofin");
  EXPECT_TRUE(run(poll_venue_position_once(settings(false))));
  EXPECT_TRUE(last()->read.is_no_position());
  const auto q = demo_.requests().at(0);
  EXPECT_EQ(q.target, "/api/v1/account/positions?instId=BTC-USDT");
  EXPECT_EQ(qel::test::first_value(q, "ACCESS-NONCE"), "1001-positions");
  EXPECT_TRUE(qel::test::blofin_request_signed(q, "blofin-demo-secret"));
}

// Offline, a poll against a venue whose endpoint is not overridden returns false, sends nothing
// and leaves the slot empty. Once bitunix_overridden is set, the same call sends one request.
TEST_F(Poll, OfflineReadsOnlyAnOverriddenVenue) {
  all_keys();
  safety("live", "bitunix");
  EXPECT_FALSE(run(poll_venue_position_once(settings(true))));
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(last().has_value());
  config_.endpoints.bitunix_overridden = true;
  EXPECT_TRUE(run(poll_venue_position_once(settings(true))));
  EXPECT_EQ(bitunix_.count(), 1u);
}

}  // namespace
}  // namespace qel::execution::test
