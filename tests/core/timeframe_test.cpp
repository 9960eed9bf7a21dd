/*
 * Tests parse_timeframe and format_timeframe, which turn text such as "4h", "D" or "3M" into a
 * Timeframe of unit and count and back. Hours, days and weeks are stored as minutes, and each
 * accepted length has one canonical spelling that formatting reproduces exactly. Refusals come as
 * sentences. Another spelling gets the preferred one, and lengths over 52 weeks or 12 months are
 * too wide. Sub-minute lengths must be 10s to 50s in steps of ten, and anything else is unknown.
 */
#include "core/timeframe.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

struct Accepted {
  std::string text;
  TimeUnit unit;
  std::int64_t count;
};

TEST(ParseTimeframe, AcceptedSpellings) {
  // A spelling is accepted only when its count is not a whole multiple of the next unit up, so 61m
  // and 25h stay while 60m and 24h are refused. 524159m is one minute under 52W, since 52 × 10080
  // = 524160.
  const Accepted cases[] = {
      {"10s", TimeUnit::Seconds, 10},     {"50s", TimeUnit::Seconds, 50},
      {"1m", TimeUnit::Minutes, 1},       {"59m", TimeUnit::Minutes, 59},
      {"61m", TimeUnit::Minutes, 61},     {"524159m", TimeUnit::Minutes, 524159},
      {"1h", TimeUnit::Minutes, 60},      {"2h", TimeUnit::Minutes, 120},
      {"23h", TimeUnit::Minutes, 1380},   {"25h", TimeUnit::Minutes, 1500},
      {"D", TimeUnit::Minutes, 1440},     {"2D", TimeUnit::Minutes, 2880},
      {"6D", TimeUnit::Minutes, 8640},    {"8D", TimeUnit::Minutes, 11520},
      {"W", TimeUnit::Minutes, 10080},    {"2W", TimeUnit::Minutes, 20160},
      {"52W", TimeUnit::Minutes, 524160}, {"M", TimeUnit::Months, 1},
      {"3M", TimeUnit::Months, 3},        {"12M", TimeUnit::Months, 12},
  };
  for (const auto& c : cases) {
    auto r = parse_timeframe(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, (Timeframe{c.unit, c.count})) << c.text;
    EXPECT_EQ(format_timeframe(*r), c.text) << "one canonical spelling";
  }
}

struct Refused {
  std::string text;
  std::string message;
};

TEST(ParseTimeframe, RefusalSentences) {
  const std::string not_allowed =
      " is not allowed. Bars shorter than a minute are built from ten-second bars, so it must be "
      "10s, 20s, 30s, 40s or 50s.";
  // A respelling names only the next unit up, so 1440m suggests 24h even though 24h is itself
  // refused. 600000m is reported as a respelling before its width. The int64 maximum as a count is
  // too wide, but one more is unknown.
  const Refused cases[] = {
      // Another spelling: only the next unit up is suggested.
      {"60s", "The timeframe \"60s\" is written \"1m\"."},
      {"120s", "The timeframe \"120s\" is written \"2m\"."},
      {"60m", "The timeframe \"60m\" is written \"1h\"."},
      {"1440m", "The timeframe \"1440m\" is written \"24h\"."},
      {"24h", "The timeframe \"24h\" is written \"D\"."},
      {"48h", "The timeframe \"48h\" is written \"2D\"."},
      {"168h", "The timeframe \"168h\" is written \"7D\"."},
      {"1D", "The timeframe \"1D\" is written \"D\"."},
      {"7D", "The timeframe \"7D\" is written \"W\"."},
      {"14D", "The timeframe \"14D\" is written \"2W\"."},
      {"364D", "The timeframe \"364D\" is written \"52W\"."},
      {"1W", "The timeframe \"1W\" is written \"W\"."},
      {"1M", "The timeframe \"1M\" is written \"M\"."},
      {"600000m", "The timeframe \"600000m\" is written \"10000h\"."},  // spelling before width
      // Too wide.
      {"53W", "The timeframe \"53W\" is wider than 52 weeks."},
      {"365D", "The timeframe \"365D\" is wider than 52 weeks."},
      {"8737h", "The timeframe \"8737h\" is wider than 52 weeks."},
      {"524161m", "The timeframe \"524161m\" is wider than 52 weeks."},
      {"9223372036854775807W", "The timeframe \"9223372036854775807W\" is wider than 52 weeks."},
      {"9223372036854775807h", "The timeframe \"9223372036854775807h\" is wider than 52 weeks."},
      {"13M", "The timeframe \"13M\" is wider than 12 months."},
      // Sub-minute lengths that are not built.
      {"5s", "The timeframe \"5s\"" + not_allowed},
      {"15s", "The timeframe \"15s\"" + not_allowed},
      {"70s", "The timeframe \"70s\"" + not_allowed},
      {"90s", "The timeframe \"90s\"" + not_allowed},
      // Unknown.
      {"", "unknown timeframe \"\""},
      {"s", "unknown timeframe \"s\""},
      {"m", "unknown timeframe \"m\""},
      {"h", "unknown timeframe \"h\""},
      {"0m", "unknown timeframe \"0m\""},
      {"05m", "unknown timeframe \"05m\""},
      {"+5m", "unknown timeframe \"+5m\""},
      {"-5m", "unknown timeframe \"-5m\""},
      {"5 m", "unknown timeframe \"5 m\""},
      {" 5m", "unknown timeframe \" 5m\""},
      {"5m ", "unknown timeframe \"5m \""},
      {"5d", "unknown timeframe \"5d\""},
      {"5H", "unknown timeframe \"5H\""},
      {"5S", "unknown timeframe \"5S\""},
      {"w", "unknown timeframe \"w\""},
      {"5x", "unknown timeframe \"5x\""},
      {"1.5h", "unknown timeframe \"1.5h\""},
      {"9223372036854775808m", "unknown timeframe \"9223372036854775808m\""},
      {"5m\n", "unknown timeframe \"5m\\n\""},
      {"5\xc3\xa9", "unknown timeframe \"5\xc3\xa9\""},
      {"5\xc3", "unknown timeframe \"5\\xc3\""},
  };
  for (const auto& c : cases) {
    auto r = parse_timeframe(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
}

// Every accepted minute length has exactly one spelling, and that spelling parses back.
TEST(ParseTimeframe, EveryMinuteCountHasOneSpelling) {
  // Steps by one up to 20000 and then by 37 through kMaxTimeframeMinutes, keeping the loop short
  // while still sampling the whole range.
  for (std::int64_t n = 1; n <= kMaxTimeframeMinutes; n += (n < 20000 ? 1 : 37)) {
    Timeframe tf{TimeUnit::Minutes, n};
    auto back = parse_timeframe(format_timeframe(tf));
    ASSERT_TRUE(back) << n << " " << back.error();
    ASSERT_EQ(*back, tf);
  }
}

// The daily bucket holding 1714570000 starts at 1714521600, a multiple of 86400, and ends at
// 1714521600 + 86400 = 1714608000. 4h is 4 × 3600 = 14400 seconds, and 20s stays 20.
TEST(Timeframe, BucketsThroughTheTimeframe) {
  auto d = *parse_timeframe("D");
  EXPECT_EQ(bucket_start(d, 1714570000), 1714521600);  // 2024-05-01 13:26:40 -> midnight
  EXPECT_EQ(bucket_end(d, 1714570000), 1714608000);
  EXPECT_EQ(timeframe_seconds(*parse_timeframe("4h")), 14400);
  EXPECT_EQ(timeframe_seconds(*parse_timeframe("20s")), 20);
}

}  // namespace
}  // namespace qel
