/*
 * Tests the HTTP handlers for reading and replacing the automatic-risk settings and for the manual
 * stop, each run to completion on its own io_context over the PassHarness context. GET returns
 * settings, status, venue facts and fixed choices; PUT validates a full replacement, saves it to
 * auto-risk.json in the data directory, puts it in the block and logs a decision only when it
 * changed. POST stop checks the last read, the sizing limit, the price and the resting stop before
 * moving or placing one stop. StopRace interleaves a pass and a manual stop on one context by
 * parking the FakeVenue's next send, to check they take turns on the stop lane.
 */
#include "server/auto_risk/routes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "json/plain_number.h"
#include "pass_harness.h"
#include "server/auto_risk/settings_file.h"
#include "server/positions/sizing_limit.h"
#include "server/tenant/tenant.h"
#include "server/tenant/token/token.h"
#include "server/upstream/client.h"
#include "support/token_minter.h"

namespace qel::auto_risk::test {
namespace {

using http::Request;
using http::Response;

class Routes : public PassHarness {
 protected:
  void SetUp() override {
    PassHarness::SetUp();
    // With the token key cleared, requests without credentials resolve to the anonymous tenant
    // whose store tenant_decisions reads.
    upstream::testing::set_upstream_client(nullptr);
    tenant::testing::set_token_key(nullptr);
  }
  void TearDown() override {
    tenant::testing::set_token_key(nullptr);
    PassHarness::TearDown();
  }

  template <class F>
  Response run(F&& handler, Request& req) {
    boost::asio::io_context ioc;
    std::optional<Response> out;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await handler(req)); }, boost::asio::detached);
    ioc.run();
    return std::move(*out);
  }

  Response get() {
    Request req("GET", "/api/auto-risk");
    return run([this](Request& r) { return get_auto_risk(ctx_, r); }, req);
  }
  Response put(const std::string& body, const char* content_type = "application/json") {
    Request req("PUT", "/api/auto-risk");
    if (content_type) req.headers().add("Content-Type", content_type);
    req.set_body(body);
    return run([this](Request& r) { return put_auto_risk(ctx_, r); }, req);
  }
  Response stop(const std::string& body, const char* content_type = "application/json") {
    Request req("POST", "/api/auto-risk/stop");
    if (content_type) req.headers().add("Content-Type", content_type);
    req.set_body(body);
    return run([this](Request& r) { return post_auto_risk_stop(ctx_, r); }, req);
  }

  static Json body_of(const Response& r) { return Json::parse(r.body); }
  // Handlers log to the tenant store, opened fresh on each call here, not to ctx_.local_store that
  // the pass uses.
  std::vector<positions::Decision> tenant_decisions(const std::string& tenant = "anonymous") {
    return positions::read_decisions_since(
        tenant::open_tenant_store(ctx_.data_dir, CurrentTenant{tenant}).second, 0);
  }
  // The file PUT writes; its .tmp sibling is what AFailedSaveLeavesTheOldSettingsInForce blocks.
  fs::path settings_path() const { return ctx_.data_dir / "auto-risk.json"; }
};

TEST_F(Routes, GetShowsTheSettingsTheStatusAndTheChoices) {
  const Response r = get();
  ASSERT_EQ(r.status, 200);
  const Json b = body_of(r);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // The key order is pinned too.
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "status", "venue", "venue_label", "mode", "armed", "effective",
                                            "trigger_selectable", "choices"}));
  EXPECT_EQ(b["settings"], auto_settings_view(AutoRiskSettings{}));
  EXPECT_TRUE(b["status"].is_null());
  EXPECT_EQ(b["venue"], "bitunix");
  EXPECT_EQ(b["venue_label"], "Bitunix");
  EXPECT_EQ(b["mode"], "paper");
  EXPECT_EQ(b["trigger_selectable"], true);
  // In paper mode and unarmed the settings are not effective; live and armed below turns this
  // true.
  EXPECT_EQ(b["effective"], false);
  EXPECT_NE(r.body.find(R"("choices":{"timeframes":["10s","30s","1m","3m","5m","10m","15m","24m","30m","1h","2h","3h","4h"],"min_move_pct":[0.5,1.0,2.0],"fib":[1.05,0.95,0.85],"share_pct":[5.0,10.0,20.0]})"),
            std::string::npos)
      << r.body;

  // The GET asks the venue for its name, mode and armed flag each time, so changing the FakeVenue
  // changes the next answer.
  venue_->blofin = true;
  venue_->mode = "live";
  venue_->is_armed = true;
  const Json live = body_of(get());
  EXPECT_EQ(live["venue"], "blofin");
  // trigger_selectable goes false with the blofin venue flag.
  EXPECT_EQ(live["trigger_selectable"], false);
  EXPECT_EQ(live["effective"], true);

  // A broken lock answers the defaults and no status.
  ctx_.block->lock()->settings.trailing.on = true;
  ctx_.block->lock()->status = Json{{"state", "idle"}};
  // The GET still answers, but with the default settings and a null status rather than what the
  // block held before it broke.
  ctx_.block->mark_broken();
  const Json broken = body_of(get());
  EXPECT_EQ(broken["settings"], auto_settings_view(AutoRiskSettings{}));
  EXPECT_TRUE(broken["status"].is_null());
}

TEST_F(Routes, PutReplacesStoresAndAuditsAChange) {
  // A PUT body is a whole settings document; every field it omits takes its default.
  const Response r = put(R"({"trailing":{"on":true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  AutoRiskSettings expect;
  expect.trailing.on = true;
  EXPECT_EQ(body_of(r), Json({{"ok", true}, {"settings", auto_settings_view(expect)}}));
  // The saved file matches auto_settings_document byte for byte.
  EXPECT_EQ(read_file(settings_path()), auto_settings_document(expect));
  EXPECT_EQ(ctx_.block->lock()->settings, expect);
  auto logged = tenant_decisions();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].actor, "operator");
  EXPECT_EQ(logged[0].kind, "auto-risk-settings");
  EXPECT_EQ(logged[0].at, now_);
  EXPECT_EQ(logged[0].summary, "Automatic risk management is on for trailing.");
  EXPECT_EQ(logged[0].context["before"], auto_settings_view(AutoRiskSettings{}));
  EXPECT_EQ(logged[0].context["after"], auto_settings_view(expect));
  // The same settings again: no record.
  EXPECT_EQ(put(R"({"trailing":{"on":true}})").status, 200);
  // Identical settings are not a change, so the log still has one entry.
  EXPECT_EQ(tenant_decisions().size(), 1u);
  // A missing group falls back to its defaults, not to the settings in force.
  EXPECT_EQ(put(R"({"smart":{"on":true}})").status, 200);
  EXPECT_FALSE(ctx_.block->lock()->settings.trailing.on);
  EXPECT_EQ(tenant_decisions().back().summary, "Automatic risk management is on for smart stops.");
  // An empty object resets every group to its default, which is a change, so a third decision is
  // logged.
  EXPECT_EQ(put("{}").status, 200);
  EXPECT_EQ(tenant_decisions().back().summary, "Every automatic risk system is off.");
  EXPECT_EQ(tenant_decisions().size(), 3u);
  // A load of the file brings the saved settings back.
  EXPECT_EQ(load_auto_risk_settings(open_local_tenant(ctx_.data_dir)), AutoRiskSettings{});
}

TEST_F(Routes, PutRefusalsChangeNothing) {
  struct Row {
    const char* body;
    const char* content_type;
    int status;
    std::string starts;
  };
  // 400 for a value out of range or a body that doesn't parse, 422 for JSON of the wrong shape (a
  // string fee, a null group, a trigger spelled Mark, a duplicate key), 415 for a content type
  // other than JSON.
  const Row rows[] = {
      {R"({"fees_pct":3})", "application/json", 400,
       R"({"error":"The round-trip fees must be between 0 and 2. The value given was 3."})"},
      {R"({"take_profit":{"share_pct":0.5}})", "application/json", 400,
       R"({"error":"The take-profit share must be between 1 and 100. The value given was 0.5."})"},
      {R"({"fees_pct":"1"})", "application/json", 422, "Failed to deserialize the JSON body into the target type: fees_pct: "},
      {R"({"smart":null})", "application/json", 422, "Failed to deserialize the JSON body into the target type: smart: "},
      {R"({"trigger":"Mark"})", "application/json", 422, "Failed to deserialize the JSON body into the target type: trigger: "},
      {R"({"fees_pct":1,"fees_pct":1})", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"({"fees_pct":)", "application/json", 400, "Failed to parse the request body as JSON"},
      {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const Row& row : rows) {
    const Response r = put(row.body, row.content_type);
    EXPECT_EQ(r.status, row.status) << row.body;
    // Only the start of each body is pinned; the deserialisation messages carry more after the
    // field name.
    EXPECT_EQ(r.body.rfind(row.starts, 0), 0u) << r.body;
  }
  // None of the refused PUTs left a file, changed the block or logged anything.
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(ctx_.block->lock()->settings, AutoRiskSettings{});
  EXPECT_TRUE(tenant_decisions().empty());

  // A credential this server cannot verify is refused before the body is read.
  Request req("PUT", "/api/auto-risk");
  // The token key was cleared in SetUp, so no bearer credential can be verified and the answer is
  // 401.
  req.headers().add("Authorization", "Bearer x");
  req.headers().add("Content-Type", "application/json");
  req.set_body(R"({"trailing":{"on":true}})");
  EXPECT_EQ(run([this](Request& r) { return put_auto_risk(ctx_, r); }, req).status, 401);

  // Once the block is broken, PUT answers 500 with a fixed message instead of changing the
  // settings.
  ctx_.block->mark_broken();
  const Response poisoned = put(R"({"trailing":{"on":true}})");
  EXPECT_EQ(poisoned.status, 500);
  EXPECT_EQ(poisoned.body,
            R"({"error":"The automatic risk settings could not be changed because their lock is poisoned."})");
}

TEST_F(Routes, AFailedSaveLeavesTheOldSettingsInForce) {
  fs::create_directories(ctx_.data_dir / "auto-risk.json.tmp");  // the temporary file cannot be made
  const Response r = put(R"({"trailing":{"on":true}})");
  EXPECT_EQ(r.status, 500);
  // The save failure surfaces as a 500 whose error starts with the storage prefix, and the
  // settings and log stay as they were.
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("state storage: ", 0), 0u) << r.body;
  EXPECT_EQ(body_of(get())["settings"], auto_settings_view(AutoRiskSettings{}));
  EXPECT_TRUE(tenant_decisions().empty());
}

TEST_F(Routes, TheFiveSentences) {
  EXPECT_EQ(settings_reasoning(AutoRiskSettings{}),
            (std::vector<std::string>{
                "Stops trigger on the mark price and round-trip fees are 0.00%.",
                "Stop to entry is off on 5m closes with a minimum move of 0.50%.",
                "The trailing stop is off at 0.50% with a minimum move of 0.50%.",
                "Smart stops are off in standard mode at fib 0.95 with a minimum move of 0.50%.",
                "Take profit is off at standard strictness, closing 10% each time it fires, with a minimum move of 0.50%.",
            }));
  AutoRiskSettings s;
  s.stop_to_entry.on = s.trailing.on = s.smart.on = s.take_profit.on = true;
  EXPECT_EQ(settings_summary(s), "Automatic risk management is on for stop to entry, trailing, smart stops, take profit.");
  // Shares are shown as whole percents: 12.5 shows as 12 and 13.5 as 14, consistent with rounding
  // halves to even.
  for (const auto& [share, text] : {std::pair{12.5, "12"}, std::pair{13.5, "14"}}) {
    s.take_profit.share_pct = share;
    EXPECT_NE(settings_reasoning(s)[4].find(std::string("closing ") + text + "% each time"), std::string::npos);
  }
}

class StopRoute : public Routes {
 protected:
  void SetUp() override {
    Routes::SetUp();
    // A resting stop at 95000 as order 1, so a manual stop modifies it rather than placing a new
    // one.
    venue_->orders[1] = 95000;
  }
};

TEST_F(StopRoute, RefusalsSendAndRecordNothing) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    double price;
    std::string outcome;
  };
  // Every row is refused with status 200, ok false and no write: the manual stop allows a read up
  // to 60 s old (60'001 is refused for age before its flat kind is looked at), needs the sizing
  // limit, a positive price below the mark for a long, and a readable resting stop.
  const Row rows[] = {
      {"unpolled", [this] { read_.reset(); }, 95000, "The venue has not been polled yet."},
      {"old", [this] { set_position(now_ - 60'001); }, 95000,
       "The last position read is over a minute old, so nothing was sent."},
      {"old and flat",
       [this] {
         read_ = PositionReadCopy{now_ - 60'001, PositionReadCopy::Kind::NoPosition, std::nullopt,
                                  "the venue reports no open position"};
       },
       95000, "The last position read is over a minute old, so nothing was sent."},
      {"flat",
       [this] {
         read_ = PositionReadCopy{now_, PositionReadCopy::Kind::NoPosition, std::nullopt,
                                  "the venue reports no open position"};
       },
       95000, "There is no open position to protect (the venue reports no open position)."},
      {"no limit", [this] { write_file(ctx_.config_dir / "weights.toml", "[sizing]\n"); }, 95000,
       positions::kSizingLimitMissing},
      {"limit above one",
       [this] { write_file(ctx_.config_dir / "weights.toml", "[sizing]\nmax_stop_fraction_to_liquidation = 2\n"); },
       95000, "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"above the mark", [] {}, 101500, "A stop on a long position must sit below the mark price of 101000.0."},
      {"zero", [] {}, 0, "The stop 0 is not a valid price."},
      {"negative", [] {}, -1, "The stop -1 is not a valid price."},
      {"unreadable", [this] { venue_->unreadable = "timeout"; }, 96000,
       "The resting stop could not be read, so nothing was sent and no second stop was placed (timeout)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a valid limit, a readable venue and a fresh read, then its setup breaks
    // one thing.
    write_file(ctx_.config_dir / "weights.toml", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n");
    venue_->unreadable.reset();
    set_position(now_);
    row.setup();
    const Response r = stop(R"({"price":)" + format_plain_double(row.price) + "}");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), Json({{"ok", false}, {"outcome", row.outcome}}));
    EXPECT_EQ(venue_->writes(), 0);
  }
  EXPECT_TRUE(tenant_decisions().empty());
  // A read exactly a minute old is used.
  venue_->unreadable.reset();
  set_position(now_ - 60'000);
  // A read exactly 60'000 ms old is within the limit, so this stop goes through.
  EXPECT_EQ(body_of(stop(R"({"price":96000.5})"))["ok"], true);
}

TEST_F(StopRoute, AMoveIsSentRecordedAndAnswered) {
  set_position(now_);
  const Response r = stop(R"({"price":96000.5})");
  EXPECT_EQ(body_of(r),
            Json({{"ok", true}, {"check_the_venue", false}, {"outcome", "The venue accepted the order (order 7)."}}));
  ASSERT_EQ(venue_->stop_calls.size(), 1u);
  // Manual stops use their own id prefix with now_, apart from the pass's ar prefix.
  EXPECT_EQ(venue_->stop_calls[0].client_id, "stop" + std::to_string(now_));
  EXPECT_EQ(venue_->stop_calls[0].resting_id, "1");
  EXPECT_EQ(venue_->stop_calls[0].price, 96000.5);
  auto logged = tenant_decisions();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "stop-set");
  EXPECT_EQ(logged[0].actor, "operator");
  EXPECT_EQ(logged[0].summary,
            "A stop at 96000.5 on the mark price was requested. The venue accepted the order (order 7).");
  EXPECT_EQ(logged[0].reasoning,
            (std::vector<std::string>{"The position is long 1 BTC from 100000.0 and the mark is 101000.0.",
                                      "The resting stop was at 95000.0 and is being moved."}));
  EXPECT_EQ(logged[0].context["previous"]["state"], "order");
  EXPECT_EQ(logged[0].context["trigger"], "mark");

  // No verdict: check the venue. The gate's refusal: not sent, recorded.
  struct Row {
    OrderVerdict::Kind kind;
    std::string sentence;
    bool check;
  };
  // An Unknown verdict sets check_the_venue and a Blocked one does not; both still log a decision,
  // giving 3 in all.
  for (const Row& row : {Row{OrderVerdict::Kind::Unknown, "The venue gave no verdict, so check the venue (timeout).", true},
                         Row{OrderVerdict::Kind::Blocked, "The order was not sent (Execution was blocked. x).", false}}) {
    venue_->stop_verdict = row.kind;
    venue_->stop_sentence = row.sentence;
    EXPECT_EQ(body_of(stop(R"({"price":96000.5})")),
              Json({{"ok", false}, {"check_the_venue", row.check}, {"outcome", row.sentence}}));
  }
  EXPECT_EQ(tenant_decisions().size(), 3u);

  // Without a resting order a new stop is placed; a broken settings lock triggers on the mark.
  venue_->orders.clear();
  // Trigger Last is set and then the block broken: the stop falls back to the mark trigger, as
  // with default settings.
  ctx_.block->lock()->settings.trigger = StopTrigger::Last;
  ctx_.block->mark_broken();
  venue_->stop_verdict = OrderVerdict::Kind::Accepted;
  stop(R"({"price":96000.5})");
  // With no resting order, the stop is sent without a resting id, so a new stop is placed.
  EXPECT_FALSE(venue_->stop_calls.back().resting_id);
  EXPECT_EQ(venue_->stop_calls.back().trigger, StopTrigger::Mark);
  EXPECT_EQ(tenant_decisions().back().reasoning.back(), "No stop was resting, so a new one is placed.");
}

TEST_F(StopRoute, BodyRefusals) {
  // A non-JSON content type gives 415, a string or missing price 422; none reach the venue.
  EXPECT_EQ(stop(R"({"price":96000})", "text/plain").status, 415);
  EXPECT_EQ(stop(R"({"price":"96000"})").status, 422);
  EXPECT_EQ(stop(R"({})").status, 422);
  EXPECT_EQ(venue_->writes(), 0);
}

// The pass and the manual stop share one stop lane: whichever sends first, the other acts on a
// fresh read, so the stop never ends looser and one stop remains.
class StopRace : public StopRoute {
 protected:
  void SetUp() override {
    StopRoute::SetUp();
    // Resting stop 99000 as order 1 and next id 2, so the ids in the final order maps show which
    // send replaced which.
    venue_->orders = {{1, 99000}};
    venue_->next_id = 2;
    AutoRiskSettings s;
    s.trailing.on = true;  // plans 100495
    settings(s);
    set_position(now_);
  }

  // req and out are captured by reference and must outlive the run of ioc.
  void spawn_stop(boost::asio::io_context& ioc, Request& req, std::optional<Response>& out) {
    req.headers().add("Content-Type", "application/json");
    req.set_body(R"({"price":100800})");
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await post_auto_risk_stop(ctx_, req)); },
        boost::asio::detached);
  }
  template <class Pred>
  static void run_until(boost::asio::io_context& ioc, Pred pred) {
    while (!pred())
      if (ioc.run_one() == 0) break;
  }
};

TEST_F(StopRace, AManualStopLandingWhileThePassSends) {
  boost::asio::io_context ioc;
  // park_next holds the next venue send until release(), leaving the pass mid-send while it holds
  // the lane.
  venue_->park_next = true;
  boost::asio::co_spawn(ioc, run_auto_risk_pass(ctx_, now_), boost::asio::detached);
  run_until(ioc, [&] { return venue_->parked; });
  Request req("POST", "/api/auto-risk/stop");
  std::optional<Response> answer;
  spawn_stop(ioc, req, answer);
  // poll runs only handlers already ready, so the manual stop gets as far as waiting for the lane
  // and no further.
  ioc.poll();
  EXPECT_EQ(venue_->stop_calls.size(), 1u);  // the manual stop waits for the lane
  venue_->release();
  ioc.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer)["ok"], true);
  // The pass's move took id 2 and the manual stop then replaced it as id 3 at 100800, so one stop
  // remains, at the tighter price.
  EXPECT_EQ(venue_->orders, (std::map<int, double>{{3, 100800}}));
}

TEST_F(StopRace, ThePassSendingAfterAManualStopLanded) {
  boost::asio::io_context ioc;
  venue_->park_next = true;
  Request req("POST", "/api/auto-risk/stop");
  std::optional<Response> answer;
  // Here the manual stop goes first and parks while holding the lane.
  spawn_stop(ioc, req, answer);
  run_until(ioc, [&] { return venue_->parked; });
  // The pass reads the old stop and plans on it while the manual stop is on its way.
  boost::asio::co_spawn(ioc, run_auto_risk_pass(ctx_, now_), boost::asio::detached);
  // reads == 2 means the pass has read the resting stop as well as the manual stop; it then waits
  // on the lane behind the parked send.
  run_until(ioc, [&] { return venue_->reads == 2; });
  venue_->release();
  ioc.run();
  // The manual stop's order 2 at 100800 stands; the pass, finding the lane changed, sends nothing.
  EXPECT_EQ(venue_->orders, (std::map<int, double>{{2, 100800}}));
  EXPECT_EQ(venue_->stop_calls.size(), 1u);
  const Json s = status();
  // The pass notes the lane change last, leaves last_stop empty, and logs and raises nothing.
  EXPECT_EQ(s["note"].back(), kLaneChangedNote);
  EXPECT_TRUE(s["last_stop"].is_null());
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(alarms_.empty());
}

TEST_F(StopRace, GetAndPutAnswerWhileAStopIsParked) {
  boost::asio::io_context ioc;
  venue_->park_next = true;
  boost::asio::co_spawn(ioc, run_auto_risk_pass(ctx_, now_), boost::asio::detached);
  run_until(ioc, [&] { return venue_->parked; });
  std::optional<Response> got, put_answer;
  Request get_req("GET", "/api/auto-risk");
  Request put_req("PUT", "/api/auto-risk");
  put_req.headers().add("Content-Type", "application/json");
  put_req.set_body(R"({"smart":{"on":true}})");
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { got.emplace(co_await get_auto_risk(ctx_, get_req)); },
      boost::asio::detached);
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { put_answer.emplace(co_await put_auto_risk(ctx_, put_req)); },
      boost::asio::detached);
  // GET and PUT both finish while the send is still parked, so neither waits on the stop lane.
  run_until(ioc, [&] { return got && put_answer; });
  EXPECT_TRUE(venue_->parked);
  ASSERT_TRUE(got && put_answer);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(put_answer->status, 200);
  venue_->release();
  ioc.run();
}

}  // namespace
}  // namespace qel::auto_risk::test
