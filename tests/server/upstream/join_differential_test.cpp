// The footprint join on spans against the same join on documents (tree_join.h): the same
// status and the same JSON value on every input, and the same bytes where the bodies were
// written compact and canonical.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "server/own/blocking.h"
#include "server/upstream/forward.h"
#include "server/upstream/join.h"
#include "tree_join.h"
#include "whole_body.h"

namespace qel::upstream::test {
namespace {

// One answer as both collectors receive it: an HTTP status and a raw body text.
struct Side {
  int status;
  std::string body;
};

// Parts this long in the tests, so that answers of a few hundred KB are read in parts.
constexpr std::size_t kPartBytes = 16 << 10;

// Runs both joins and compares them; `label` names the case in failures. With `parts`, the
// server's answer is read in parts side by side, as a long one is in the server.
void expect_same_join(const Side& l, const Side& s, const std::string& label, std::size_t parts = 0) {
  // Wraps `own::run_side_by_side` in the callable form that `collect_body_text` takes for reading
  // parts.
  auto side_by_side = [](std::vector<std::function<void()>>& jobs) { own::run_side_by_side(jobs); };
  // Only the server's answer is ever read in parts. The local answer is always collected in one
  // pass.
  Collected server = parts > 0 ? collect_body_text(s.status, s.body, parts, side_by_side, kPartBytes)
                               : collect_body_text(s.status, s.body);
  http::Response spans = decide_footprint_join(collect_body_text(l.status, l.body), std::move(server));
  // Gathers the body of a streamed reply into one string, so it can be compared with the tree
  // join's body.
  spans.body = whole_body(spans);
  http::Response tree = tree_footprint_join(tree_collect(l.status, l.body), tree_collect(s.status, s.body));
  // If the statuses differ, nothing else about the two replies is worth comparing, so the case
  // stops here.
  ASSERT_EQ(spans.status, tree.status) << label;
  EXPECT_EQ(spans.headers.get("Content-Type"), tree.headers.get("Content-Type")) << label;
  auto a = read_json(spans.body);
  auto b = read_json(tree.body);
  ASSERT_TRUE(a) << label << ": " << spans.body.substr(0, 400);
  ASSERT_TRUE(b) << label;
  EXPECT_EQ(*a, *b) << label << "\nspans: " << spans.body.substr(0, 400) << "\ntree:  " << tree.body.substr(0, 400);
  // A body that does not parse counts as canonical. Otherwise it must equal its own compact
  // rewrite. Byte equality is checked only when both inputs pass this test; otherwise only the
  // parsed values must match.
  auto canonical = [](const std::string& body) {
    auto v = read_json(body);
    return !v || to_json_text(*v) == body;
  };
  if (canonical(l.body) && canonical(s.body)) {
    EXPECT_EQ(spans.body, tree.body) << label;
  }
}

// A random JSON text generator: random member order, white space, escapes and number kinds.
class Gen {
 public:
  // A fixed seed makes each case reproducible from the seed printed in the failure label.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Returns a value from 0 to n - 1, so n must not be 0. Callers pass `history_n + 1` for that
  // reason.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  // True for 0 to percent - 1 out of 100. For example, `chance(30)` is true about 30 times in 100.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  void set_spacing(bool on) { spacing_ = on; }

  // With spacing off, no white space is added at all. With it on, white space is added at about
  // 30% of the places.
  std::string ws() {
    if (!spacing_ || !chance(30)) return "";
    static const char* kinds[] = {" ", "\n", "\t", "\r\n  ", "  "};
    return kinds[pick(5)];
  }

  // Each string needs escapes or non-ASCII bytes to be read. The escaped spelling of "live" lets
  // the same text appear both plain and escaped.
  std::string string_value() {
    static const char* texts[] = {"live",     "\\u006cive", "a b",     "x\\\"y",  "\\\\",
                                  "caf\xc3\xa9", "\\u00e9\\n",  "\\ud83d\\ude00", "",       "history"};
    return "\"" + std::string(texts[pick(10)]) + "\"";
  }

  // Covers negative integers, fractions, an exponent, negative zero, and 18446744073709551615.
  // That last value is beyond any signed 64-bit integer.
  std::string number() {
    switch (pick(8)) {
      case 0: return std::to_string(static_cast<std::int64_t>(pick(200000)) - 100000);
      case 1: return std::to_string(pick(1000)) + "." + std::to_string(pick(1000) + 1);
      case 2: return "1.5e3";
      case 3: return "-0";
      case 4: return "18446744073709551615";
      case 5: return "0.1";
      case 6: return "65000.5";
      default: return std::to_string(pick(100));
    }
  }

  std::string scalar() {
    switch (pick(5)) {
      case 0: return string_value();
      case 1: return "null";
      case 2: return chance(50) ? "true" : "false";
      default: return number();
    }
  }

  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{" + ws();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += "," + ws();
      out += members[i].first + ws() + ":" + ws() + members[i].second + ws();
    }
    return out + "}";
  }

  std::string array(const std::vector<std::string>& items) {
    std::string out = "[" + ws();
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," + ws() : "") + items[i] + ws();
    return out + "]";
  }

  // One time in 20 each, `t` is written with `.0`, as a quoted string or as null. Otherwise it is
  // the plain integer.
  std::string t_value(std::int64_t t) {
    switch (pick(20)) {
      case 0: return std::to_string(t) + ".0";
      case 1: return "\"" + std::to_string(t) + "\"";
      case 2: return "null";
      default: return std::to_string(t);
    }
  }

  // 3% of rows are not objects, 5% of objects have no `t`, and 10% of `t` keys are spelled with an
  // escape. The tag makes each row's `k` distinct, so rows can be told apart in failures.
  std::string row(std::int64_t t, const std::string& tag) {
    if (chance(3)) return chance(50) ? number() : "[" + number() + "]";
    std::vector<std::pair<std::string, std::string>> m;
    if (!chance(5)) m.emplace_back(chance(10) ? "\"\\u0074\"" : "\"t\"", t_value(t));
    m.emplace_back("\"k\"", "\"" + tag + "\"");
    m.emplace_back("\"o\"", number());
    if (chance(50)) m.emplace_back("\"note\"", string_value());
    std::vector<std::string> levels;
    for (std::uint64_t i = 0, n = pick(4); i < n; ++i) levels.push_back(object({{"\"p\"", number()}, {"\"b\"", number()}}));
    m.emplace_back("\"levels\"", array(levels));
    return object(m);
  }

  // Times of n rows from `start` by `step`, sometimes shuffled or with repeats.
  std::vector<std::int64_t> times(std::size_t n, std::int64_t start, std::int64_t step) {
    std::vector<std::int64_t> ts;
    for (std::size_t i = 0; i < n; ++i) ts.push_back(start + static_cast<std::int64_t>(i) * step);
    if (chance(15)) std::shuffle(ts.begin(), ts.end(), rng_);
    // Copies one entry over another, which can give two rows the same time. With n = 1 this is
    // skipped.
    if (chance(15) && n > 1) ts[pick(n)] = ts[pick(n)];
    if (chance(10)) std::reverse(ts.begin(), ts.end());
    return ts;
  }

  std::string rows(const std::vector<std::int64_t>& ts, const std::string& tag) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < ts.size(); ++i) items.push_back(row(ts[i], tag + std::to_string(i)));
    return array(items);
  }

  // An empty `source` or `bars` leaves that member out entirely. `extras` adds other members,
  // sometimes a `joined` member and a key spelled with an escape. White space may surround the
  // whole answer.
  std::string answer(std::string source, std::string bars, bool extras) {
    std::vector<std::pair<std::string, std::string>> m;
    if (!source.empty()) m.emplace_back("\"source\"", source);
    if (!bars.empty()) m.emplace_back("\"bars\"", bars);
    if (extras) {
      m.emplace_back("\"instrument\"", object({{"\"venue\"", "\"binance-usdm\""}, {"\"symbol\"", "\"BTCUSDT\""}}));
      m.emplace_back("\"native_tick\"", number());
      m.emplace_back("\"aggregation\"", number());
      if (chance(15)) m.emplace_back("\"joined\"", "{\"old\":1}");
      if (chance(15)) m.emplace_back("\"sourc\\u0065s\"", scalar());
    }
    return ws() + object(m) + ws();
  }

 private:
  std::mt19937_64 rng_;
  bool spacing_ = false;
};

// Runs 1000 seeds. The local answer is 200 in 85% of cases and otherwise 500 or 204. The server's
// status comes from a list weighted toward 200. Each side's source and bars may be absent or of
// the wrong kind.
TEST(FootprintJoinDifferential, SeededRandomAnswers) {
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
    Gen g(seed);
    g.set_spacing(g.chance(50));
    // History: up to 40 rows from 0 by 60; live: up to 12 rows placed to cover none, some or
    // all of the history's window.
    const std::size_t history_n = g.pick(41);
    const std::size_t live_n = g.pick(13);
    // `history_n` rows cover times 0 to 60·(`history_n` - 1). A start of 60·k + 30 puts the live
    // rows halfway between two history rows.
    std::int64_t live_start = 0;
    switch (g.pick(4)) {
      case 0: live_start = -10000; break;                                     // before all
      case 1: live_start = 60 * static_cast<std::int64_t>(history_n) + 600; break;  // after all
      case 2: live_start = 60 * static_cast<std::int64_t>(g.pick(history_n + 1)); break;
      default: live_start = 60 * static_cast<std::int64_t>(g.pick(history_n + 1)) + 30; break;  // between rows
    }
    const std::int64_t live_step = g.chance(20) ? 600 : 60;

    std::string l_source = g.chance(85) ? (g.chance(20) ? R"("\u006cive")" : R"("live")") : g.string_value();
    std::string l_bars = g.chance(90) ? g.rows(g.times(live_n, live_start, live_step), "L") : (g.chance(50) ? "" : "7");
    std::string s_source = g.chance(80) ? R"("history")" : "";
    std::string s_bars = g.chance(90) ? g.rows(g.times(history_n, 0, 60), "S") : (g.chance(50) ? "" : "{}");

    Side l{g.chance(85) ? 200 : static_cast<int>(g.pick(2) ? 500 : 204), g.answer(l_source, l_bars, g.chance(30))};
    static const int s_statuses[] = {200, 200, 200, 201, 404, 500, 502};
    Side s{s_statuses[g.pick(7)], g.answer(s_source, s_bars, g.chance(80))};
    // Halving the body cuts the JSON off partway, so it no longer parses.
    if (g.chance(4)) s.body = s.body.substr(0, s.body.size() / 2);  // cut off: not JSON
    if (g.chance(4)) l.body = "not json";
    // Wrapping the answer in brackets makes it an array, so it is still JSON but no longer an
    // object.
    if (g.chance(3)) s.body = "[" + s.body + "]";
    expect_same_join(l, s, "seed " + std::to_string(seed) + "\nL " + std::to_string(l.status) + " " + l.body +
                               "\nS " + std::to_string(s.status) + " " + s.body);
    // Stops at the first seed whose status differs, so that its label is the one reported.
    if (HasFatalFailure()) return;
  }
}

// Answers long enough to be read in parts and answered in chunks: the same value and bytes.
TEST(FootprintJoinDifferential, LongAnswersReadInPartsAndStreamed) {
  // The history has 4000 rows, so its body exceeds `kStreamedReplyBytes` and the server's answer
  // is collected in 4 parts. The 30 live rows start at a random history time.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    Gen g(seed);
    g.set_spacing(seed % 2 == 0);
    const std::size_t history_n = 4000;
    Side s{200, g.answer(R"("history")", g.rows(g.times(history_n, 0, 60), "S"), true)};
    Side l{200, g.answer(R"("live")", g.rows(g.times(30, 60 * static_cast<std::int64_t>(g.pick(history_n)), 60), "L"),
                         false)};
    ASSERT_GT(s.body.size(), kStreamedReplyBytes);
    const std::string label = "long, seed " + std::to_string(seed);
    expect_same_join(l, s, label, 4);
    if (HasFatalFailure()) return;
    // Both answers are collected whole here, and the join's reply is still expected to be
    // streamed.
    auto r = decide_footprint_join(collect_body_text(l.status, l.body), collect_body_text(s.status, s.body));
    EXPECT_TRUE(r.is_streamed()) << label;
    // Damaged in the middle of a part: no value, as in one pass.
    Side damaged = s;
    // A 0xFF byte is not valid UTF-8, so the damaged answer must fail in parts exactly as it does
    // in one pass.
    damaged.body[damaged.body.size() / 2] = '\xff';
    expect_same_join(l, damaged, label + ", damaged", 4);
  }
}

// Rows from `from` to `to` inclusive, 60 apart. For example, 960..1560 gives 11 rows.
std::string range_rows(int from, int to, std::string tag) {
  std::string out = "[";
  for (int t = from; t <= to; t += 60)
    out += (out.size() > 1 ? "," : "") + std::string(R"({"t":)") + std::to_string(t) + R"(,"k":")" + tag + "\"}";
  return out + "]";
}

TEST(FootprintJoinDifferential, EdgeCasesAndRefusedBodies) {
  const std::string unavailable = upstream_unavailable_reply("connect failed").body;
  const std::string live_rows = range_rows(960, 1560, "L");
  const std::string history = R"({"instrument":"x","source":"history","bars":)" + range_rows(0, 1800, "S") + "}";
  auto live = [](std::string rows) { return R"({"source":"live","bars":)" + rows + "}"; };
  std::string deep = R"({"source":"live","bars":[{"t":1,"x":)";
  // The answer object, the `bars` array and the bar object make 3 levels, and 125 arrays make 128.
  // `too_deep` adds one more bracket pair for 129. The two asserts pin the reader's limit between
  // them.
  for (int i = 0; i < 125; ++i) deep += "[";  // 128 levels with the answer, "bars" and the bar
  deep += "1";
  for (int i = 0; i < 125; ++i) deep += "]";
  deep += "}]}";
  std::string too_deep = deep;
  // An extra `[` goes before the first `[[` and an extra `]` before the last `]]`, so the brackets
  // stay balanced.
  too_deep.insert(too_deep.find("[["), "[");
  too_deep.insert(too_deep.rfind("]]"), "]");
  ASSERT_TRUE(read_json(deep));
  ASSERT_FALSE(read_json(too_deep));

  struct Case {
    std::string name;
    Side l, s;
  } cases[] = {
      {"window 960..1560 over 0..1800", {200, live(live_rows)}, {200, history}},
      {"live first bar without t", {200, live(R"([{"x":1},{"t":1200}])")}, {200, history}},
      {"live last bar without t", {200, live(R"([{"t":1200},{"x":1}])")}, {200, history}},
      {"from > to", {200, live(R"([{"t":1500},{"t":1000}])")}, {200, history}},
      {"S without bars", {200, live(live_rows)}, {200, R"({"source":"history"})"}},
      {"S without bars, L not live", {404, R"({"error":"no route"})"}, {200, R"({"source":"history","n":1})"}},
      {"S bars empty", {200, live(live_rows)}, {200, R"({"bars":[],"source":"h"})"}},
      {"L another source", {200, R"({"source":"static export","bars":[{"t":1}]})"}, {200, history}},
      {"L live without bars", {200, R"({"source":"live"})"}, {200, history}},
      {"L live, bars empty", {200, live("[]")}, {200, history}},
      {"server down, L live", {200, live(live_rows)}, {502, unavailable}},
      {"server down, L not live", {500, ""}, {502, unavailable}},
      {"S 404, L live", {200, live(live_rows)}, {404, R"({"error":"gone"})"}},
      {"S 404, L not live", {404, "{}"}, {404, R"( {"error" : "gone"} )"}},
      {"S 201", {200, live(live_rows)}, {201, history}},
      {"S 201, L not live", {500, "{}"}, {201, history}},
      {"S duplicate key", {200, live(live_rows)}, {200, R"({"bars":[],"bars":[]})"}},
      {"S duplicate key in a row", {500, ""}, {200, R"({"bars":[{"t":1,"t":2}]})"}},
      {"L duplicate key in a row", {200, R"({"source":"live","bars":[{"t":1,"k":1,"k":2}]})"}, {200, history}},
      {"L 128 levels", {200, deep}, {200, history}},
      {"L 129 levels", {200, too_deep}, {200, history}},
      {"S 129 levels", {200, live(live_rows)}, {200, R"({"bars":[],"x":)" + too_deep + "}"}},
      {"S invalid UTF-8", {200, live(live_rows)}, {200, "{\"bars\":[],\"x\":\"\xff\"}"}},
      {"S trailing bytes", {200, live(live_rows)}, {200, history + " x"}},
      {"S trailing bytes, L not live", {404, ""}, {200, history + "}"}},
      {"S number out of range", {200, live(live_rows)}, {200, R"({"bars":[{"t":1,"v":1e999}]})"}},
  };
  // Each case covers one edge. These include windows with `from` > `to` or missing `t`, a server
  // answer without bars or with empty bars, non-live local answers, other server statuses,
  // duplicate keys, excess depth, invalid UTF-8, trailing bytes and numbers out of range.
  for (const auto& c : cases) expect_same_join(c.l, c.s, c.name);

  // Over the collector's cap: no value, as for a body that is not JSON.
  std::string over(kCollectCap + 1, ' ');
  over.replace(0, history.size(), history);
  EXPECT_EQ(decide_footprint_join(collect_body_text(200, live(live_rows)), collect_body_text(200, over)).body,
            decide_footprint_join(collect_body_text(200, live(live_rows)), Collected{200, std::string(), std::nullopt})
                .body);
  expect_same_join({404, ""}, {200, over}, "S over the cap, L not live");
}

}  // namespace
}  // namespace qel::upstream::test
