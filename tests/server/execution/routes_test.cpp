/*
 * Drives the execution HTTP routes end to end through the fixture. post_order parses the body,
 * passes the gate, builds and sends one rung and writes a decision. post_execution_arm changes the
 * shared armed flag, logs the change and writes a decision. get_execution reports the mode, venue,
 * host and readiness of each venue. The table tests cross every safety setting, venue, opt-in and
 * key combination, and every venue fault, through the order route, place_orders and
 * place_or_modify_stop, counting the requests each account receives; the last tests check the
 * secrets in every output and the tenant guard.
 */
#include "server/execution/routes.h"

#include "harness.h"
#include "server/execution/ladders.h"
#include "server/execution/stop.h"
#include "support/footprint_log_sink.h"

namespace qel::execution::test {
namespace {

using qel::test::StubReply;
using qel::test::StubRequest;

class Routes : public ExecutionHarness {};

// A side of " Long " is accepted after trimming and case folding, yet the decision keeps the text
// as sent. The client id tp-1 reaches the venue as tp1, and the fixed now_ms appears both as the
// request timestamp and as the decision time.
TEST_F(Routes, OrderAnswersAndItsDecision) {
  all_keys();
  safety("live", "bitunix");
  config_.armed->store(true);
  const http::Response r = post("/api/order", R"({"side":" Long ","price":65000,"notional":650,"client_id":"tp-1"})");
  EXPECT_EQ(r.status, 200);
  // The detail field is the debug form of the outcome, including the order id u-1 that the account
  // assigns.
  EXPECT_EQ(r.body,
            R"({"ok":true,"check_the_venue":false,"outcome":"1 of 1 rungs were accepted on Bitunix live ()" +
                bitunix_.base() + R"().","detail":"Sent { venue: \"Bitunix live ()" + bitunix_.base() +
                R"()\", exec: Bitunix, rungs: [Accepted { order_id: \"u-1\", client_id: \"tp1\" }] }"})");
  const auto q = bitunix_.requests().at(0);
  EXPECT_EQ(Json::parse(q.body)["clientId"], "tp1");
  EXPECT_EQ(qel::test::first_value(q, "timestamp"), "1700000000000");
  const Json d = Json::parse(decisions());
  EXPECT_EQ(d["kind"], "manual-order");
  EXPECT_EQ(d["at"], 1700000000000);
  // The two spaces come from inserting the raw side " Long " into the sentence.
  EXPECT_EQ(d["reasoning"][0], "A  Long  order on BTC-USDT at 65000 for 650 USDT after leverage.");
  // Price and notional are stored as floating-point numbers, so 65000 dumps as 65000.0.
  EXPECT_EQ(d["context"].dump(),
            R"({"side":" Long ","price":65000.0,"notional":650.0,"reduce_only":false,"sent":true,"outcome":"1 of 1 rungs were accepted on Bitunix live ()" +
                bitunix_.base() + R"()."})");
}

// An unknown side gets ok false and writes no decision. A body missing client_id or a four-element
// array gives 422, a non-JSON content type gives 415 and broken JSON gives 400; none of them
// reaches a venue.
TEST_F(Routes, SideRefusalsBodiesAndSkips) {
  all_keys();
  safety("live", "blofin");
  config_.armed->store(true);
  http::Response r = post("/api/order", R"({"side":"Up ","price":1,"notional":1,"client_id":"x"})");
  EXPECT_EQ(r.body, R"({"ok":false,"outcome":"The side \"up\" is not recognised. Use long or short."})");
  EXPECT_EQ(decisions(), "");
  EXPECT_EQ(post("/api/order", R"({"side":"buy","price":1,"notional":1})").status, 422);
  EXPECT_EQ(post("/api/order", R"(["buy",1,1,"x"])").status, 422);
  EXPECT_EQ(post("/api/order", R"({"side":"buy","price":1,"notional":1,"client_id":"x"})", "text/plain").status, 415);
  EXPECT_EQ(post("/api/order", "{").status, 400);
  EXPECT_EQ(sent(), 0u);
  // The array form takes five elements, the last being reduce_only (null here). The zero price
  // then fails sizing and is reported as skipped.
  r = post("/api/order", R"(["sell",0,650,"x",null])");
  EXPECT_EQ(Json::parse(r.body)["outcome"],
            "Execution was skipped. That price and size do not make one whole contracts at Blofin.");
  // In paper the gate refuses before sizing is tried, so the same zero price is reported as
  // blocked, not skipped.
  safety("paper", "blofin");
  r = post("/api/order", R"({"side":"sell","price":0,"notional":650,"client_id":"x"})");
  EXPECT_TRUE(Json::parse(r.body)["outcome"].get<std::string>().starts_with("Execution was blocked. "));
  EXPECT_EQ(sent(), 0u);
  // An unwritable decision log changes no answer.
  write_file(dir_ / "data" / "tenants" / "anonymous" / "decisions", "a file where the folder goes");
  // The answer must match the previous one byte for byte even though the decision write fails.
  const http::Response again = post("/api/order", R"({"side":"sell","price":0,"notional":650,"client_id":"x"})");
  EXPECT_EQ(again.body, r.body);
}

// Arming in live reports effective true and logs one warning. A non-boolean armed value gives 422
// and leaves the flag as it was, and the array form [false] disarms.
TEST_F(Routes, ArmingAnswersLogsAndDecisions) {
  safety("live", "blofin");
  qel::testing::KeptLog log;
  http::Response r = post("/api/execution/arm", R"({"armed":true})");
  EXPECT_EQ(r.body,
            R"({"armed":true,"mode":"live","venue":"blofin","venue_label":"Blofin","effective":true,"note":"Live execution is armed and orders will reach the venue."})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN LIVE EXECUTION ARMED by the operator"});
  EXPECT_EQ(post("/api/execution/arm", R"({"armed":"yes"})").status, 422);
  EXPECT_TRUE(config_.armed->load());
  r = post("/api/execution/arm", R"([false])");
  EXPECT_EQ(Json::parse(r.body)["note"], "Execution is disarmed.");
  // With QEL_TRADING_MODE set in the process environment, a disarm request still reports armed
  // true, because the opt-in from the environment still holds.
  environment_ = {{"QEL_TRADING_MODE", "live"}};
  r = post("/api/execution/arm", R"({"armed":false})");
  EXPECT_EQ(Json::parse(r.body)["armed"], true);
  EXPECT_EQ(log.lines().size(), 2u);
  environment_.clear();
  safety("paper", "bitunix");
  r = post("/api/execution/arm", R"({"armed":true})");
  EXPECT_EQ(Json::parse(r.body)["note"], "Execution is armed, but the safety mode is not live, so nothing will be sent.");
  // Each accepted arming request writes one decision line and the 422 wrote none, so four lines
  // remain; the paper line records effective false and the venue.
  std::vector<Json> lines;
  std::istringstream in(decisions());
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["summary"], "Live execution is armed and orders will reach Blofin.");
  EXPECT_EQ(lines[1]["summary"], "Live execution is disarmed.");
  EXPECT_EQ(lines[1]["reasoning"][0], "The safety mode is live and this session is not armed.");
  EXPECT_EQ(lines[2]["kind"], "disarm-live");
  EXPECT_EQ(lines[3]["summary"], "Arming was requested, but the safety mode is paper, so nothing will be sent.");
  EXPECT_EQ(lines[3]["context"].dump(), R"({"armed":true,"mode":"paper","effective":false,"venue":"bitunix"})");
}

// With no weights.toml, the status shows paper, Bitunix and no host, and each venue without keys
// names the variables to add. With keys, live Blofin and the flag set, the host is the live
// account and the key shows only its first four and last four characters around an ellipsis.
TEST_F(Routes, ExecutionStatus) {
  Json s = status_json();
  EXPECT_EQ(s["mode"], "paper");
  EXPECT_EQ(s["venue"], "bitunix");
  EXPECT_TRUE(s["host"].is_null());
  EXPECT_EQ(s["venues"][0]["ready"], false);
  EXPECT_EQ(s["venues"][1]["note"], "This venue is not set up yet. Add BITUNIX_API_KEY, BITUNIX_API_SECRET to the .env file.");
  EXPECT_EQ(s["exchange"].size(), 19u);
  EXPECT_EQ(s["stop_trigger_selectable"], true);
  all_keys();
  safety("live", "blofin");
  config_.armed->store(true);
  s = status_json();
  EXPECT_EQ(s["effective"], true);
  EXPECT_EQ(s["host"], live_.base());
  EXPECT_EQ(s["venues"][0]["key"], "blof\xE2\x80\xA6" "0001");
  EXPECT_EQ(s["venues"][0]["secret_loaded"], true);
  // stop_trigger_selectable is true for Bitunix in paper and false for Blofin in live.
  EXPECT_EQ(s["stop_trigger_selectable"], false);
  safety("testnet", "bitunix");
  // Bitunix has no testnet, so testnet with Bitunix reports no host.
  EXPECT_TRUE(status_json()["host"].is_null());
}

// Every combination of safety setting, venue, opt-in and keys, through the three senders: a
// request reaches a live host only with live mode, an opt-in of the flag or the process
// environment and keys; the demo host only in testnet with Blofin and demo keys.
TEST_F(Routes, SafetyTable) {
  // file is the exact weights.toml text, absent when there is no file; effective is the mode the
  // gate must arrive at.
  struct Mode {
    const char* name;
    std::optional<std::string> file;
    SafetyMode effective;
  };
  // The garbage row gives an explicit length so the bytes after the embedded NUL are kept, which
  // the plain C-string constructor would drop; its bytes that are not UTF-8 make the whole file
  // paper.
  const std::vector<Mode> modes = {
      {"paper", "[safety]\nmode = \"paper\"\n", SafetyMode::Paper},
      {"testnet", "[safety]\nmode = \"testnet\"\n", SafetyMode::Testnet},
      {"live", "[safety]\nmode = \"live\"\n", SafetyMode::Live},
      {"LIVE quoted", "[safety]\nmode = \"LIVE \"\n", SafetyMode::Live},
      {"garbage", std::string("[safety]\nmode = \"live\"\n\xff\xfe\x00 not toml", 32), SafetyMode::Paper},
      {"unquoted live", "[safety]\nmode = live\n", SafetyMode::Paper},
      {"no file", std::nullopt, SafetyMode::Paper},
  };
  // DotEnvOnly writes the opt-in variable into .env, where it must not count.
  enum class OptIn { None, Flag, Env, DotEnvOnly };
  for (const Mode& m : modes) {
    for (TradingVenue venue : {TradingVenue::Blofin, TradingVenue::Bitunix}) {
      for (OptIn opt : {OptIn::None, OptIn::Flag, OptIn::Env, OptIn::DotEnvOnly}) {
        for (bool keys : {true, false}) {
          // Fresh accounts for each row so every count starts at zero, with the endpoints
          // repointed to them.
          qel::test::VenueAccounts live, demo, bitunix;
          config_.endpoints.blofin_live = live.base();
          config_.endpoints.blofin_demo = demo.base();
          config_.endpoints.bitunix = bitunix.base();
          fs::remove(config_.config_dir / "weights.toml");
          if (m.file) weights(*m.file + "execution_venue = \"" + std::string(account::venue_id(venue)) + "\"\n");
          if (!m.file) weights("[safety]\nexecution_venue = \"" + std::string(account::venue_id(venue)) + "\"\n");
          std::string env = keys ? "BLOFIN_API_KEY=k\nBLOFIN_API_SECRET=s\nBLOFIN_DEMO_API_KEY=dk\n"
                                   "BLOFIN_DEMO_API_SECRET=ds\nBITUNIX_API_KEY=k\nBITUNIX_API_SECRET=s\n"
                                 : "";
          if (opt == OptIn::DotEnvOnly) env += "QEL_TRADING_MODE=live\n";
          dotenv(env);
          config_.armed->store(opt == OptIn::Flag);
          environment_.clear();
          if (opt == OptIn::Env) environment_ = {{"QEL_TRADING_MODE", "live"}};
          // Deleting the file written above leaves no weights.toml, so the gate falls back to
          // paper and Bitunix.
          if (!m.file) fs::remove(config_.config_dir / "weights.toml");
          // Without the file the venue is Bitunix.
          const TradingVenue v = m.file ? venue : TradingVenue::Bitunix;

          // 1. place_orders after resolve_execution_target.
          auto target = resolve_execution_target(config_, read_execution_venue(config_));
          // Only a resolved target is passed on, so a refusal here sends nothing from this path.
          if (target) {
            auto rung = build_venue_order(v, OrderSide::Buy, 65000, 650, "s1", false);
            run(place_orders({*rung}, target->base_url, 1, config_, target->credentials, target->opt_in, target->mode, v));
          }
          // 2. the stop.
          VenuePosition p;
          p.instrument = std::string(account::venue_instrument(v));
          p.size = 1;
          p.venue_position_id = "1";
          // The stop sender resolves its own target from config_, so it is checked independently
          // of the first path.
          run(place_or_modify_stop(config_, p, 60000, TriggerKind::Last, std::nullopt, "s2", 1));
          // 3. the route.
          post("/api/order", R"({"side":"buy","price":65000,"notional":650,"client_id":"s3"})");

          // Each allowed path sends one request, so a permitted row shows three requests on one
          // account and zero on the others.
          const bool opted = opt == OptIn::Flag || opt == OptIn::Env;
          const bool live_ok = m.effective == SafetyMode::Live && opted && keys;
          const bool demo_ok = m.effective == SafetyMode::Testnet && v == TradingVenue::Blofin && keys;
          const std::string row = std::string(m.name) + " " + std::string(account::venue_label(v)) + " opt-in " +
                                  std::to_string(static_cast<int>(opt)) + " keys " + std::to_string(keys);
          EXPECT_EQ(live.count(), live_ok && v == TradingVenue::Blofin ? 3u : 0u) << row;
          EXPECT_EQ(bitunix.count(), live_ok && v == TradingVenue::Bitunix ? 3u : 0u) << row;
          EXPECT_EQ(demo.count(), demo_ok ? 3u : 0u) << row;
          // Each request carries ACCESS-KEY (Blofin) or api-key (Bitunix), only one of them. Their
          // concatenation must therefore equal the key of the account the request reached: dk for
          // demo, k otherwise.
          for (auto* stub : {&live, &demo, &bitunix})
            for (const auto& r : stub->requests())
              EXPECT_EQ(qel::test::first_value(r, "ACCESS-KEY") + qel::test::first_value(r, "api-key"),
                        stub == &demo ? "dk" : "k");
        }
      }
    }
  }
}

// Faults at the venue, for an order, a stop and (Blofin) the cancel of a resting stop: each is
// an unknown outcome with a detail, after at most one request, never retried.
TEST_F(Routes, FaultTable) {
  using Reply = std::function<StubReply(const StubRequest&)>;
  // closed_port points the endpoints at a port with nothing listening, bad_key puts a line feed
  // inside the key, and no_id marks a success reply that carries no order id.
  struct Fault {
    const char* name;
    Reply reply;  // empty: the venue's port is closed / the key is bad
    bool closed_port = false;
    bool bad_key = false;
    bool no_id = false;
  };
  const std::vector<Fault> faults = {
      {"refused connection", {}, true},
      {"stall", [](const StubRequest&) { return qel::test::slow_json(std::chrono::milliseconds(1500), "{}"); }},
      {"html", [](const StubRequest&) { return qel::test::html_reply(200); }},
      {"not json", [](const StubRequest&) { return qel::test::stub_json(200, "garbage"); }},
      {"cut body", [](const StubRequest&) {
         // Content-Length promises 100 bytes but the body stops after a few, so the reply ends
         // short.
         return StubReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"code\":\"0\""};
       }},
      {"drop", [](const StubRequest&) { return qel::test::dropped_reply(); }},
      {"success without id", [](const StubRequest&) { return qel::test::stub_json(200, R"({"code":"0","data":[{}]})"); },
       false, false, true},
      {"no code", [](const StubRequest&) { return qel::test::stub_json(200, R"({"msg":"ok","data":{"orderId":"1","tpslId":"2"}})"); }},
      {"key with a line feed", {}, false, true},
  };
  enum class What { Order, Stop, Cancel };
  for (TradingVenue venue : {TradingVenue::Blofin, TradingVenue::Bitunix}) {
    for (What what : {What::Order, What::Stop, What::Cancel}) {
      // Only Blofin has a separate cancel of the resting stop in this table.
      if (what == What::Cancel && venue == TradingVenue::Bitunix) continue;
      for (const Fault& f : faults) {
        if (f.no_id && what == What::Cancel) continue;  // a confirmed cancel without an id goes on
        const std::string row = std::string(account::venue_label(venue)) + " " + std::to_string(int(what)) + " " + f.name;
        qel::test::VenueAccounts stub;
        // Only the request for the operation under test is faulted; script_all gives that fault to
        // every request on that path.
        const std::string path = what == What::Cancel                                ? "/api/v1/trade/cancel-tpsl"
                                 : what == What::Stop && venue == TradingVenue::Blofin ? "/api/v1/trade/order-tpsl"
                                 : what == What::Stop  ? "/api/v1/futures/tpsl/position/place_order"
                                 : venue == TradingVenue::Blofin ? "/api/v1/trade/batch-orders"
                                                                 : "/api/v1/futures/trade/place_order";
        // An empty reply leaves the path unscripted, which is the case for the closed-port and
        // bad-key rows.
        if (f.reply) stub.script_all(path, f.reply);
        const std::string base = f.closed_port ? "http://127.0.0.1:" + std::to_string(qel::test::closed_port()) : stub.base();
        config_.endpoints.blofin_live = base;
        config_.endpoints.bitunix = base;
        safety("live", std::string(account::venue_id(venue)));
        config_.armed->store(true);
        dotenv(f.bad_key ? "BLOFIN_API_KEY=\"k\\ney\"\nBLOFIN_API_SECRET=s\nBITUNIX_API_KEY=\"k\\ney\"\nBITUNIX_API_SECRET=s\n"
                         : "BLOFIN_API_KEY=k\nBLOFIN_API_SECRET=s\nBITUNIX_API_KEY=k\nBITUNIX_API_SECRET=s\n");
        // The bad key is also put in the process environment, so the non-empty environment value
        // is the one used.
        if (f.bad_key) environment_ = {{"BLOFIN_API_KEY", "k\ney"}, {"BITUNIX_API_KEY", "k\ney"}};
        else environment_.clear();
        if (what == What::Order) {
          const http::Response r = post("/api/order", R"({"side":"buy","price":65000,"notional":650,"client_id":"f1"})");
          const Json j = Json::parse(r.body);
          EXPECT_EQ(j["ok"], false) << row;
          // An order fault gives ok false with check_the_venue true, and the outcome mentions
          // UNKNOWN.
          EXPECT_EQ(j["check_the_venue"], true) << row << " " << r.body;
          EXPECT_NE(j["outcome"].get<std::string>().find("UNKNOWN"), std::string::npos) << row;
        } else {
          VenuePosition p;
          p.instrument = std::string(account::venue_instrument(venue));
          p.size = 1;
          p.venue_position_id = "1";
          std::optional<ProtectiveOrder> resting;
          // With a resting stop, the Blofin path cancels it first. A fault there must stop the
          // flow before the new stop is placed, which the request limit below confirms.
          if (what == What::Cancel) resting = ProtectiveOrder{.order_id = "t-1"};
          const OrderOutcome o = run(place_or_modify_stop(config_, p, 60000, TriggerKind::Last, resting, "f2", 1));
          ASSERT_TRUE(o.is_unknown()) << row << " " << debug_order_outcome(o);
          EXPECT_FALSE(o.unknown_if()->detail.empty()) << row;
          if (what == What::Cancel) EXPECT_TRUE(o.unknown_if()->detail.starts_with("The cancellation of the resting stop got no answer")) << row;
        }
        // At most one request and no retry; a closed port or a key with a line feed sends none.
        EXPECT_LE(stub.count(), f.closed_port || f.bad_key ? 0u : 1u) << row;
      }
    }
  }
}

// Distinctive keys through every flow and fault: no answer, log line or decision shows the
// secret or the passphrase, and the key only masked.
TEST_F(Routes, KeysNeverLeak) {
  // The key is long enough that its masked form differs from it, and the fixture's own accounts
  // serve as both hosts.
  const std::string key = "KEYzzqq1234567890", secret = "SECRETxxyy987", pass = "PASSPHRASEvv42";
  dotenv("BLOFIN_API_KEY=" + key + "\nBLOFIN_API_SECRET=" + secret + "\nBLOFIN_API_PASSPHRASE=" + pass +
         "\nBITUNIX_API_KEY=" + key + "\nBITUNIX_API_SECRET=" + secret + "\n");
  qel::testing::KeptLog log;
  std::string seen;
  config_.armed->store(true);
  for (const char* venue : {"blofin", "bitunix"}) {
    safety("live", venue);
    for (int fault = 0; fault < 4; ++fault) {
      for (auto* stub : {&live_, &bitunix_}) {
        for (const char* p : {"/api/v1/trade/batch-orders", "/api/v1/trade/order-tpsl", "/api/v1/trade/cancel-tpsl",
                              "/api/v1/futures/trade/place_order", "/api/v1/futures/tpsl/position/modify_order"}) {
          // Four replies for each path: a good answer, an HTML 500, a refusal whose message echoes
          // the first three characters of the secret, and a dropped connection.
          stub->script(p, [fault, &secret](const StubRequest& r) {
            if (fault == 0) return qel::test::VenueAccounts::good(r);
            if (fault == 1) return qel::test::html_reply(500);
            // Only three characters are echoed, so the whole secret can appear in the output only
            // if the code itself writes it.
            if (fault == 2) return qel::test::stub_json(200, R"({"code":"1","msg":"echo )" + secret.substr(0, 3) + R"("})");
            return qel::test::dropped_reply();
          });
        }
      }
      seen += post("/api/order", R"({"side":"buy","price":65000,"notional":650,"client_id":"l1"})").body;
      VenuePosition p;
      p.instrument = venue == std::string("blofin") ? "BTC-USDT" : "BTCUSDT";
      p.size = 1;
      p.venue_position_id = "1";
      seen += debug_order_outcome(run(place_or_modify_stop(config_, p, 60000, TriggerKind::Last,
                                                           ProtectiveOrder{.order_id = "t"}, "l2", 1)));
      auto read = run(pending_stops(config_, p, 1));
      seen += protective_order_view(read).dump();
      seen += post("/api/execution/arm", R"({"armed":true})").body;
      seen += status_json().dump();
    }
  }
  // Log lines and decision files are searched too, not only the answers.
  for (const auto& l : log.lines()) seen += l;
  seen += decisions();
  EXPECT_EQ(seen.find(secret), std::string::npos);
  EXPECT_EQ(seen.find(pass), std::string::npos);
  EXPECT_EQ(seen.find(key), std::string::npos);
  // The masked key must appear, so the check cannot pass merely because nothing was written.
  EXPECT_NE(seen.find("KEYz\xE2\x80\xA6" "7890"), std::string::npos);
}

}  // namespace
}  // namespace qel::execution::test

#include "server/tenant/tenant.h"
#include "server/tenant/token/token.h"
#include "support/token_minter.h"

namespace qel::execution::test {
namespace {

// Public mode: the trading layer refuses the order and the arming, whoever asks; nothing is
// sent and the flag keeps its value.
TEST_F(Routes, PublicModeRefusesOrdersAndArming) {
  all_keys();
  safety("live", "bitunix");
  qel::test::TokenMinter minter;
  // Installing a token key turns the tenant guard on; it is cleared again at the end.
  tenant::testing::set_token_key(tenant::decoding_key_from_pem(minter.public_pem()).value());
  auto state = routes_state();
  // With no Authorization header and with a signed bearer token alike, require_local_trading
  // answers 403 on both routes. The flag, the accounts and the decision log stay unchanged.
  for (const std::string& auth : {std::string(), "Bearer " + minter.claims_token("local", 4'000'000'000)}) {
    for (const char* target : {"/api/order", "/api/execution/arm"}) {
      http::Request req("POST", target);
      req.headers().add("Content-Type", "application/json");
      if (!auth.empty()) req.headers().add("Authorization", auth);
      req.set_body(std::string(target) == "/api/order"
                       ? R"({"side":"buy","price":65000,"notional":650,"client_id":"p"})"
                       : R"({"armed":true})");
      // This is the handler the guard would call on success; it captures state by value, so the
      // lambda keeps that state alive.
      const http::Handler handler = [state, t = std::string(target)](http::Request& r) {
        return t == "/api/order" ? post_order(*state, r) : post_execution_arm(*state, r);
      };
      const http::Response r = run(tenant::require_local_trading(req, handler));
      EXPECT_EQ(r.status, 403) << target;
    }
  }
  // Reset so that later tests see no token key.
  tenant::testing::set_token_key(nullptr);
  EXPECT_FALSE(config_.armed->load());
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(decisions(), "");
}

}  // namespace
}  // namespace qel::execution::test
