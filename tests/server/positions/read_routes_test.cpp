/*
 * Exercises the read-only position and trade routes against journals and decision logs written by
 * hand. get_positions turns journal lines into a book with today and week windows anchored on the
 * harness clock, and get_trades combines recorded manual orders with positions closed in the last
 * week. Other tests pin refusal before anything is read, the order of rows streamed from dated log
 * files, the answer when the blocking pool drops the job, and saturation of the week start.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "harness.h"
#include "server/own/blocking.h"
#include "server/positions/decisions.h"
#include "server/positions/trades.h"
#include "server/tenant/tenant.h"
#include "support/footprint_log_sink.h"

namespace qel::positions::test {
namespace {

// One day and seven days in milliseconds.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 604'800'000;

// Every opened line uses attempt second and stop 90, which is why each book entry below shows
// those values.
std::string opened(const std::string& id, std::int64_t at = 1, const char* dir = "long") {
  return R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at) +
         R"(,"kind":"opened","instrument":"BTC","direction":")" + dir + R"(","attempt":"second","stop":90})" + "\n";
}
// extra is pasted raw before the closing brace, so it must begin with a comma.
std::string event(const std::string& id, const char* kind, const char* qty, const char* price, std::int64_t at,
                  const char* source = "operator", const char* extra = "") {
  return R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at) + R"(,"kind":")" + kind +
         R"(","price":)" + price + R"(,"qty":)" + qty + R"(,"source":")" + source + "\"" + extra + "}\n";
}

using ReadRoutes = TradingHarness;

TEST_F(ReadRoutes, EmptyJournalAnswersAnEmptyBook) {
  const http::Response r = get_book();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            R"({"readable":true,"unreadable_lines":0,"positions":[],"realised_today":{"pnl":0.0,"closed":0,"consecutive_losses":0},"realised_week":{"pnl":0.0,"closed":0}})");
  // Reading an empty book must not create the data directory.
  EXPECT_FALSE(fs::exists(state_.data_dir));
}

// Trace: today is a long of 2 at 100 reduced at 99, realised -2, closed exactly one day before now
// and still counted today, so the today window includes its start. older is a short of 1 from 100
// to 90, +10, closed one millisecond earlier, so it falls only in the week: 8 over 2 closes. sim
// is simulated, reports real false and keeps its -50 out of both windows. back closes and fills
// again, so it is open with entry 101.25. waiting never filled.
TEST_F(ReadRoutes, PositionsWithTheirStateAndTheWindows) {
  const std::int64_t now = now_;
  write_file(journal(), opened("waiting") +                                                           //
                       opened("today", 2) + event("today", "filled", "2", "100", 3) +            //
                       event("today", "reduced", "2", "99", now - kDay, "operator", R"(,"level_id":"L1")") +
                       opened("older", 4, "short") + event("older", "filled", "1", "100", 5) +   //
                       event("older", "reduced", "1", "90", now - kDay - 1) +                    //
                       opened("sim", 6) + event("sim", "filled", "1", "100", 7, "simulated") +   //
                       event("sim", "reduced", "1", "50", now, "simulated") +                    //
                       opened("back", 8) + event("back", "filled", "1", "100", 9) +              //
                       event("back", "reduced", "1", "100", 10) + event("back", "filled", "0.5", "101.25", 11) +
                       "not json\n");
  // The non-JSON last line only raises unreadable_lines to 1; the book stays readable.
  EXPECT_EQ(get_book().body,
            R"({"readable":true,"unreadable_lines":1,"positions":[)"
            R"({"id":"waiting","instrument":"BTC","direction":"long","attempt":"second","open_qty":0.0,"average_entry":0.0,"stop":90.0,"realised":0.0,"real":false,"levels_taken":[],"retainer_spent":false,"open":false,"closed_ms":null},)"
            R"({"id":"today","instrument":"BTC","direction":"long","attempt":"second","open_qty":0.0,"average_entry":100.0,"stop":90.0,"realised":-2.0,"real":true,"levels_taken":["L1"],"retainer_spent":false,"open":false,"closed_ms":1699913600000},)"
            R"({"id":"older","instrument":"BTC","direction":"short","attempt":"second","open_qty":0.0,"average_entry":100.0,"stop":90.0,"realised":10.0,"real":true,"levels_taken":[],"retainer_spent":false,"open":false,"closed_ms":1699913599999},)"
            R"({"id":"sim","instrument":"BTC","direction":"long","attempt":"second","open_qty":0.0,"average_entry":100.0,"stop":90.0,"realised":-50.0,"real":false,"levels_taken":[],"retainer_spent":false,"open":false,"closed_ms":1700000000000},)"
            R"({"id":"back","instrument":"BTC","direction":"long","attempt":"second","open_qty":0.5,"average_entry":101.25,"stop":90.0,"realised":0.0,"real":true,"levels_taken":[],"retainer_spent":false,"open":true,"closed_ms":null}],)"
            R"("realised_today":{"pnl":-2.0,"closed":1,"consecutive_losses":1},"realised_week":{"pnl":8.0,"closed":2}})");
}

TEST_F(ReadRoutes, AnUnreadableJournalSaysWhy) {
  // A reduced event for a position never opened makes the whole book unreadable, and the answer
  // carries the reason instead of any positions.
  write_file(journal(), opened("p") + event("q", "reduced", "1", "1", 2) + "junk\n");
  EXPECT_EQ(get_book().body,
            R"({"readable":false,"reason":"A reduced event arrived for position q, which was never opened. Either its Opened event was lost or the id is wrong. In both cases the book no longer describes the account."})");
}

TEST_F(ReadRoutes, RejectedTenantIsAnsweredBeforeAnythingIsRead) {
  write_file(journal(), "whatever\n");
  http::Request req("GET", "/api/positions");
  // A malformed token gets 401 on both routes although the journal holds garbage, so
  // authentication comes before any reading.
  req.headers().add("Authorization", "Bearer x.y.z");
  const http::Response r = run_handler([this](http::Request& q) { return get_positions(state_, q); }, req);
  EXPECT_EQ(r.status, 401);
  http::Request trades("GET", "/api/trades");
  trades.headers().add("Authorization", "Bearer x.y.z");
  EXPECT_EQ(run_handler([this](http::Request& q) { return get_trades(state_, q); }, trades).status, 401);
}

// ---- Trades

class TradeRecord : public TradingHarness {
 protected:
  TenantStore store(const std::string& id = "t-1") {
    // open_tenant_store returns a pair; only the store in its second member is used here.
    return tenant::open_tenant_store(state_.data_dir, CurrentTenant{id}).second;
  }
  void order(std::int64_t at, Json context, const char* kind = "manual-order") {
    // The kind defaults to manual-order; passing another text checks that only that exact kind is
    // listed. The summary carries the time and becomes the outcome when the context gives none.
    ASSERT_TRUE(record_decision(store(), Decision{0, "operator", kind, "summary " + std::to_string(at), {}, context}, at));
  }
};

// The week's counts with nothing to count; best and worst are null rather than zero.
const char* kEmptyWeek =
    R"("orders_placed":0,"orders_sent":0,"orders_refused":0,"longs":0,"shorts":0,"notional_sent":0.0,"closed_real":0,"wins":0,"losses":0,"breakeven":0,"realised_pnl":0.0,"best":null,"worst":null,"closed_simulated":0,"simulated_pnl":0.0,"open_now":0,"closed":[]})";

TEST_F(TradeRecord, EmptyRecord) {
  now_ = 1'000;  // the window start saturates nowhere near here: 1000 - 7 days
  // The local subject is reported as the operator's account, any other subject as account.
  for (const auto& [sub, account] : {std::pair{"t-1", "account"}, std::pair{"local", "operator"}}) {
    // from_ms is 1000 - 604,800,000 = -604,799,000; a negative start is kept as is.
    EXPECT_EQ(get_trade_record(sub).body, std::string(R"({"available":true,"account":")") + account +
                                              R"(","orders":[],"week":{"from_ms":-604799000,"to_ms":1000,)" +
                                              kEmptyWeek + R"(,"positions_readable":true,"positions_reason":null})");
  }
}

// The window starts at 1,700,000,000,000 - 604,800,000 = 1,699,395,200,000 and includes that
// start, so the order at from - 1 is listed but not counted. Five orders fall inside: placed 5,
// sent 2, refused 3. Sides are lowered and buy counts with long, giving longs 2 and shorts 1. Only
// sent orders add notional, so notional_sent is 500.5.
TEST_F(TradeRecord, OrdersAndTheWeek) {
  const std::int64_t to = now_;
  const std::int64_t from = to - kWeek;
  order(from - 1, Json::parse(R"({"side":"buy","price":1,"notional":1000,"sent":true})"));  // listed, not counted
  order(from, Json::parse(R"({"side":"BUY","price":65000,"notional":500.5,"reduce_only":false,"sent":true,"outcome":"placed"})"));
  order(to - 5, Json::parse(R"({"side":"Long","sent":true})"));                       // sent, no notional
  order(to - 5, Json::parse(R"({"side":"SHORT","notional":70,"sent":false})"));      // same time: log order kept
  order(to - 3, Json::parse(R"({"price":"x","reduce_only":1})"));                    // no side
  order(to - 2, Json::parse(R"([1,2])"));                                              // not an object
  order(to - 1, Json::parse(R"({"side":"sell"})"), "Manual-Order");                   // not an order
  // Closed real positions: win +3, loss (a short from 100 to 105) -5, flat 0, so realised -2, best
  // 3, worst -5. sim adds -2 to simulated_pnl only, old closed at from - 1 falls outside, and live
  // is the one still open.
  write_file(journal(), opened("win", 1) + event("win", "filled", "1", "100", 2) + event("win", "reduced", "1", "103", to - 10) +
                       opened("loss", 3, "short") + event("loss", "filled", "1", "100", 4) +
                       event("loss", "reduced", "1", "105", to - 20) + opened("flat", 5) +
                       event("flat", "filled", "1", "100", 6) + event("flat", "reduced", "1", "100", to - 10) +
                       opened("sim", 7) + event("sim", "filled", "2", "100", 8, "simulated") +
                       event("sim", "reduced", "2", "99", to, "simulated") + opened("old", 9) +
                       event("old", "filled", "1", "100", 10) + event("old", "reduced", "1", "200", from - 1) +
                       opened("live", 11) + event("live", "filled", "1", "100", 12));
  // Orders are listed newest first, keeping log order between equal times; a missing side becomes
  // "?", a non-numeric price null and a non-boolean reduce_only false. Closed positions are listed
  // by closing time, latest first.
  EXPECT_EQ(
      get_trade_record().body,
      R"({"available":true,"account":"account","orders":[)"
      R"({"at_ms":1699999999998,"side":"?","price":null,"notional":null,"reduce_only":false,"sent":false,"outcome":"summary 1699999999998"},)"
      R"({"at_ms":1699999999997,"side":"?","price":null,"notional":null,"reduce_only":false,"sent":false,"outcome":"summary 1699999999997"},)"
      R"({"at_ms":1699999999995,"side":"long","price":null,"notional":null,"reduce_only":false,"sent":true,"outcome":"summary 1699999999995"},)"
      R"({"at_ms":1699999999995,"side":"short","price":null,"notional":70.0,"reduce_only":false,"sent":false,"outcome":"summary 1699999999995"},)"
      R"({"at_ms":1699395200000,"side":"buy","price":65000.0,"notional":500.5,"reduce_only":false,"sent":true,"outcome":"placed"},)"
      R"({"at_ms":1699395199999,"side":"buy","price":1.0,"notional":1000.0,"reduce_only":false,"sent":true,"outcome":"summary 1699395199999"}],)"
      R"("week":{"from_ms":1699395200000,"to_ms":1700000000000,"orders_placed":5,"orders_sent":2,"orders_refused":3,"longs":2,"shorts":1,"notional_sent":500.5,)"
      R"("closed_real":3,"wins":1,"losses":1,"breakeven":1,"realised_pnl":-2.0,"best":3.0,"worst":-5.0,"closed_simulated":1,"simulated_pnl":-2.0,"open_now":1,"closed":[)"
      R"({"id":"sim","direction":"long","opened_ms":7,"closed_ms":1700000000000,"average_entry":100.0,"realised":-2.0,"real":false},)"
      R"({"id":"win","direction":"long","opened_ms":1,"closed_ms":1699999999990,"average_entry":100.0,"realised":3.0,"real":true},)"
      R"({"id":"flat","direction":"long","opened_ms":5,"closed_ms":1699999999990,"average_entry":100.0,"realised":0.0,"real":true},)"
      R"({"id":"loss","direction":"short","opened_ms":3,"closed_ms":1699999999980,"average_entry":100.0,"realised":-5.0,"real":true}]},)"
      R"("positions_readable":true,"positions_reason":null})");
}

TEST_F(TradeRecord, AnUnreadableBookKeepsTheOrders) {
  order(now_ - 1, Json::parse(R"({"side":"sell","sent":true,"notional":5})"));
  // Opening p a second time breaks the book, yet the orders and their counts are still reported;
  // only the position figures fall back to empty.
  write_file(journal(), opened("p", 1) + event("p", "filled", "1", "1", 2) + opened("p", 3));
  EXPECT_EQ(get_trade_record().body,
            R"({"available":true,"account":"account","orders":[{"at_ms":1699999999999,"side":"sell","price":null,"notional":5.0,"reduce_only":false,"sent":true,"outcome":"summary 1699999999999"}],)"
            R"("week":{"from_ms":1699395200000,"to_ms":1700000000000,"orders_placed":1,"orders_sent":1,"orders_refused":0,"longs":0,"shorts":1,"notional_sent":5.0,"closed_real":0,"wins":0,"losses":0,"breakeven":0,"realised_pnl":0.0,"best":null,"worst":null,"closed_simulated":0,"simulated_pnl":0.0,"open_now":0,"closed":[]},)"
            R"("positions_readable":false,"positions_reason":"Position p was opened twice."})");
}

TEST_F(TradeRecord, RowsStreamedFromTheLogMatchTheSortedRecords) {
  const auto line = [](std::int64_t at, const char* outcome) {
    return R"({"at":)" + std::to_string(at) + R"(,"actor":"operator","kind":"manual-order","summary":"s","context":{"outcome":")" +
           outcome + "\"}}\n";
  };
  // Decisions live in one file per day under the tenant's directory; the lines inside each file
  // are not in time order.
  const fs::path decisions = state_.data_dir / "tenants" / "t-1" / "decisions";
  write_file(decisions / "2024-05-02.jsonl", line(100, "b") + line(7, "c") + line(300, "d"));
  write_file(decisions / "2024-05-01.jsonl", line(100, "a") + line(-5, "negative") + line(300, "e"));
  std::vector<std::string> streamed, sorted;
  // read_order_rows streams the rows, while collect_order_rows sorts those of read_decisions_since
  // from 0; both must agree.
  for (const OrderRow& r : read_order_rows(store())) streamed.push_back(r.outcome);
  for (const OrderRow& r : collect_order_rows(read_decisions_since(store(), 0))) sorted.push_back(r.outcome);
  // Newest first: the two rows at 300, then the two at 100, then 7; at equal times the row from
  // the earlier-named file comes first. The row at -5 is in neither list.
  EXPECT_EQ(streamed, (std::vector<std::string>{"e", "d", "a", "b", "c"}));
  EXPECT_EQ(streamed, sorted);
}

TEST_F(TradeRecord, AJobThatNeverRanAnswersUnavailableAndLogsOneWarning) {
  order(now_ - 1, Json::parse(R"({"side":"buy","sent":true})"));
  qel::testing::KeptLog log;
  // A pool that is shut down before it runs the job: the job is dropped, never run.
  boost::asio::thread_pool& previous = own::blocking_pool();
  // Stopped and joined before anything is posted, so work posted later never runs.
  std::optional<boost::asio::thread_pool> stopped(std::in_place, 1);
  stopped->stop();
  stopped->join();
  // The trades route runs its reading on whatever pool is installed here.
  own::use_blocking_pool(*stopped);
  http::Request req = request("GET", "/api/trades", "t-1");
  boost::asio::io_context ioc;
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await get_trades(state_, req)); },
      boost::asio::detached);
  // poll runs ready handlers without blocking, which is enough for the handler to post its job and
  // suspend.
  ioc.poll();  // up to the job waiting in the pool
  // Destroying the pool with the job still queued ends the wait; the handler then finishes under
  // run().
  stopped.reset();
  ioc.run();
  // Restoring the previous pool keeps later tests off the dead one.
  own::use_blocking_pool(previous);

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  // The task id in the middle varies, so only the two ends of the reason are compared.
  const std::string prefix = R"({"available":false,"reason":"The record could not be read (task )";
  EXPECT_TRUE(out->body.starts_with(prefix) && out->body.ends_with(R"( was cancelled)."})")) << out->body;
  // The answer is unchanged by the failure; the operator still learns of it in the log.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN trades summary failed tenant=t-1 error=task ")) << lines[0];
}

TEST(TradeWeek, WindowStartSaturates) {
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // to_ms is five above the lowest int64, so subtracting a week would overflow; from_ms clamps to
  // the lowest value instead.
  WeekSummary s = summarise_trade_week({}, {}, lowest + 5);
  EXPECT_EQ(s.from_ms, lowest);
}

}  // namespace
}  // namespace qel::positions::test
