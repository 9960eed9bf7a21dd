// The history read while it arrives: whatever the body and however it is split into pieces,
// reading it with the parts read ahead gives what one pass gives; part jobs keep the bytes
// they read alive after everyone else has let go.
#include "server/upstream/read_ahead.h"

#include <functional>
#include <latch>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "server/own/blocking.h"
#include "server/upstream/join.h"
#include "whole_body.h"

namespace qel::upstream::test {
namespace {

constexpr std::size_t kPart = 2048;

std::string rows(int n, const std::string& extra) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"t":)") + std::to_string(i * 60) + extra + R"(,"levels":[{"p":1.5,"b":2}]})";
  }
  return out;
}

// Feeds `body` in pieces of random sizes (after announcing its length when `announce`), then
// reads it with the parts read ahead and compares with one pass.
void expect_one_pass_answer(const std::string& body, bool announce, std::uint64_t seed, const std::string& label,
                            std::size_t announced = 0) {
  boost::asio::thread_pool pool(3);
  auto sink = std::make_shared<ReadAheadBody>(pool, kPart, kCollectCap);
  if (announce) sink->expect(announced != 0 ? announced : body.size());
  std::mt19937_64 rng(seed);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 3000);
    sink->append(std::string_view(body).substr(at, n));
    at += n;
  }
  std::vector<JsonArrayPart> ahead;
  const std::string taken = sink->take(ahead);
  ASSERT_EQ(taken, body) << label;
  auto side_by_side = [&pool](std::vector<std::function<void()>>& jobs) { own::run_side_by_side(pool, jobs); };
  auto split = read_json_spans(taken, "bars", 3, side_by_side, kPart, ahead);
  auto one = read_json_spans(body, "bars");
  ASSERT_EQ(split.has_value(), one.has_value()) << label;
  if (!one) {
    EXPECT_EQ(split.error().text(), one.error().text()) << label;
    return;
  }
  ASSERT_EQ(split->elements.size(), one->elements.size()) << label;
  for (std::size_t i = 0; i < one->elements.size(); ++i) {
    EXPECT_EQ(split->elements[i].text.begin, one->elements[i].text.begin) << label;
    EXPECT_EQ(split->elements[i].text.size, one->elements[i].text.size) << label;
    EXPECT_EQ(split->elements[i].time(), one->elements[i].time()) << label;
  }
  ASSERT_EQ(split->members.size(), one->members.size()) << label;
  for (std::size_t i = 0; i < one->members.size(); ++i) {
    EXPECT_EQ(split->members[i].key, one->members[i].key) << label;
    EXPECT_EQ(split->members[i].value.size, one->members[i].value.size) << label;
  }
}

TEST(ReadAhead, AnyBodyInAnyPiecesGivesTheOnePassAnswer) {
  const std::string bars = rows(400, R"(,"o":65000.5,"k":"a\"b")");
  struct Case {
    std::string name, body;
  } cases[] = {
      {"history", R"({"instrument":{"venue":"v"},"source":"history","bars":[)" + bars + R"(],"n":1})"},
      {"spaced", R"({ "bars" : [ )" + rows(300, R"(, "o" : 1 )") + " ] }"},
      {"marks before the bars", R"({"x":[)" + rows(200, "") + R"(],"bars":[)" + bars + "]}"},
      {"marks after the bars", R"({"bars":[)" + bars + R"(],"x":[)" + rows(200, "") + "]}"},
      {"bars nested", R"({"o":{"bars":[)" + bars + "]}}"},
      {"marks inside rows", R"({"bars":[)" + rows(300, R"(,"x":[{"t":1},{"t":2},{"t":3}])") + "]}"},
      {"top-level array", "[" + bars + "]"},
      {"repeated key in a row", R"({"bars":[)" + bars + R"(,{"t":1,"t":2},)" + bars + "]}"},
      {"invalid UTF-8 in a row", R"({"bars":[)" + bars + ",{\"t\":\"\xff\"}," + bars + "]}"},
      {"repeated top-level key", R"({"bars":[)" + bars + R"(],"bars":1})"},
      {"cut off", R"({"bars":[)" + bars},
      {"trailing bytes", R"({"bars":[)" + bars + "]} x"},
  };
  std::uint64_t seed = 1;
  for (const auto& c : cases) {
    expect_one_pass_answer(c.body, true, seed++, c.name);
    expect_one_pass_answer(c.body, false, seed++, c.name + ", no length");
    // Longer than announced: what comes past the room is kept apart and still given whole.
    expect_one_pass_answer(c.body, true, seed++, c.name + ", longer than announced", c.body.size() - 100);
    if (HasFatalFailure()) return;
  }
}

TEST(ReadAhead, PartsAreReadWhileTheBodyArrives) {
  boost::asio::thread_pool pool(2);
  auto sink = std::make_shared<ReadAheadBody>(pool, kPart, kCollectCap);
  const std::string body = R"({"source":"history","bars":[)" + rows(500, "") + "]}";
  sink->expect(body.size());
  sink->append(body);
  std::vector<JsonArrayPart> ahead;
  EXPECT_EQ(sink->take(ahead), body);
  ASSERT_GT(ahead.size(), 3u);
  for (std::size_t k = 0; k < ahead.size(); ++k) {
    EXPECT_TRUE(ahead[k].ok) << k;
    EXPECT_FALSE(ahead[k].elements.empty()) << k;
    if (k > 0) EXPECT_EQ(ahead[k - 1].limit + 1, ahead[k].begin);
  }
}

TEST(ReadAhead, QueuedPartsKeepTheBytesTheyRead) {
  boost::asio::thread_pool pool(1);
  std::latch hold(1);
  boost::asio::post(pool, [&hold] { hold.wait(); });  // the pool is busy until released
  {
    auto sink = std::make_shared<ReadAheadBody>(pool, kPart, kCollectCap);
    const std::string body = R"({"bars":[)" + rows(500, "") + "]}";
    sink->expect(body.size());
    sink->append(body);
  }  // the request is gone; its parts are still queued
  hold.count_down();
  pool.join();
}

}  // namespace
}  // namespace qel::upstream::test
