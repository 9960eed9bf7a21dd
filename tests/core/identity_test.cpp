/*
 * Tests the identity helpers: tenant id validation, the two fixed identities, the venue table, and
 * instruments built from a venue and a symbol. A tenant id is refused for being empty, over 64
 * bytes, starting or ending with a hyphen, or holding a character outside [a-z0-9-]. Each refusal
 * carries an error kind plus a fixed sentence from tenant_id_error_text. Venues map both ways
 * between a one-byte id, a name and an enum value, and instruments compare and hash on venue and
 * symbol bytes.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace qel {
namespace {

TEST(TenantId, Valid) {
  // 64 bytes is still accepted, and hyphens may appear anywhere except the two ends, so a run of
  // 62 hyphens between 'a' and '9' passes. "local" and "anonymous" are ordinary valid ids here.
  const std::string ids[] = {"a", "0", "abc-123", "a--b", "local", "anonymous",
                             std::string(64, 'z'), "a" + std::string(62, '-') + "9"};
  for (const auto& id : ids) {
    auto r = validate_tenant_id(id);
    ASSERT_TRUE(r) << id << ": " << tenant_id_error_text(r.error());
    EXPECT_EQ(*r, id);
  }
}

TEST(TenantId, RefusedInCheckOrder) {
  struct Case {
    std::string text;
    TenantIdErrorKind kind;
    std::string message;
  } cases[] = {
      {"", TenantIdErrorKind::Empty, "tenant id is empty"},
      {std::string(65, 'a'), TenantIdErrorKind::TooLong, "tenant id is 65 bytes; the limit is 64"},
      {"-" + std::string(99, 'A'), TenantIdErrorKind::TooLong, "tenant id is 100 bytes; the limit is 64"},
      // 22 three-byte characters: 66 bytes, counted in bytes.
      {[] { std::string s; for (int i = 0; i < 22; ++i) s += "\xe2\x82\xac"; return s; }(),
       TenantIdErrorKind::TooLong, "tenant id is 66 bytes; the limit is 64"},
      {"-", TenantIdErrorKind::EdgeHyphen, "tenant id must not start or end with '-'"},
      {"-abc", TenantIdErrorKind::EdgeHyphen, "tenant id must not start or end with '-'"},
      {"abc-", TenantIdErrorKind::EdgeHyphen, "tenant id must not start or end with '-'"},
      {"-abC", TenantIdErrorKind::EdgeHyphen, "tenant id must not start or end with '-'"},
      {"Abc", TenantIdErrorKind::BadChar, "tenant id contains 'A'; only [a-z0-9-] is allowed"},
      {"a_b", TenantIdErrorKind::BadChar, "tenant id contains '_'; only [a-z0-9-] is allowed"},
      {"a b", TenantIdErrorKind::BadChar, "tenant id contains ' '; only [a-z0-9-] is allowed"},
      {"a'b", TenantIdErrorKind::BadChar, "tenant id contains '\\''; only [a-z0-9-] is allowed"},
      {"a\tb", TenantIdErrorKind::BadChar, "tenant id contains '\\t'; only [a-z0-9-] is allowed"},
      {"a.b", TenantIdErrorKind::BadChar, "tenant id contains '.'; only [a-z0-9-] is allowed"},
      {"a/b", TenantIdErrorKind::BadChar, "tenant id contains '/'; only [a-z0-9-] is allowed"},
      {"\xc3\xa9t\xc3\xa9", TenantIdErrorKind::BadChar,
       "tenant id contains '\xc3\xa9'; only [a-z0-9-] is allowed"},
      {"a\x7f", TenantIdErrorKind::BadChar, "tenant id contains '\\u{7f}'; only [a-z0-9-] is allowed"},
  };
  // The cases show which rule wins. "-" plus 99 'A' breaks three rules but reports TooLong, so
  // length is checked before edges. "-abC" reports EdgeHyphen over its 'C', so edges are checked
  // before characters. A multi-byte character appears whole in the message, while 0x7f, quotes and
  // tabs are escaped.
  for (const auto& c : cases) {
    auto r = validate_tenant_id(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(tenant_id_error_text(r.error()), c.message) << c.text;
  }
}

TEST(TenantId, FixedIdentities) {
  EXPECT_EQ(display_tenant(anonymous_identity()), "anonymous");
  EXPECT_EQ(display_tenant(local_identity()), "local");
  EXPECT_TRUE(local_identity().is_local());
  EXPECT_TRUE(anonymous_identity().is_anonymous());
  // The fixed identity names are not venue names, so venue_from_name refuses both.
  EXPECT_FALSE(venue_from_name("local"));
  EXPECT_FALSE(venue_from_name("anonymous"));
}

TEST(Venue, NameTable) {
  const char* names[] = {"binance-spot", "binance-usdm", "binance-coinm", "bybit-spot", "bybit-linear",
                         "bybit-inverse", "coinbase-exchange", "kraken-spot", "kraken-futures", "okx",
                         "deribit", "blofin", "bitunix", "mexc", "bitget",
                         "bitfinex", "bingx", "crypto-com", "hyperliquid", "gate-futures",
                         "htx-swap", "phemex", "okx-spot", "bitget-spot", "bitstamp",
                         "cboe", "cftc", "coinalyze", "coingecko", "cme-globex"};
  // Ids 0 through 29 are all mapped and round-trip through display_venue and venue_from_name. 30
  // and 255 are unmapped, name lookup is case-sensitive, and Venue fits in one byte.
  for (std::uint8_t id = 0; id < 30; ++id) {
    auto v = venue_from_id(id);
    ASSERT_TRUE(v);
    EXPECT_EQ(display_venue(*v), names[id]);
    EXPECT_EQ(venue_from_name(names[id]), v);
  }
  EXPECT_FALSE(venue_from_id(30));
  EXPECT_FALSE(venue_from_id(255));
  EXPECT_FALSE(venue_from_name("Binance-usdm"));
  EXPECT_EQ(display_venue(Venue::BinanceUsdm), "binance-usdm");
  EXPECT_EQ(display_venue(Venue::CmeGlobex), "cme-globex");
  EXPECT_EQ(sizeof(Venue), 1u);
}

TEST(Instrument, SymbolRules) {
  // 32 bytes is the longest symbol accepted, and any printable ASCII byte counts, even '~' or '!'.
  const std::string max_symbol(32, '~');
  auto ok = make_instrument(Venue::Okx, "BTC-USDT-SWAP");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->venue, Venue::Okx);
  EXPECT_EQ(display_symbol(ok->symbol), "BTC-USDT-SWAP");
  auto full = make_instrument(Venue::KrakenFutures, max_symbol);
  ASSERT_TRUE(full);
  EXPECT_EQ(display_symbol(full->symbol), max_symbol);
  EXPECT_TRUE(make_instrument(Venue::BinanceUsdm, "!"));

  struct Case {
    std::string text;
    SymbolErrorKind kind;
  } refused[] = {
      {"", SymbolErrorKind::Empty},
      {std::string(33, 'A'), SymbolErrorKind::TooLong},
      {std::string(16, 'A') + " " + std::string(16, 'B'), SymbolErrorKind::TooLong},  // not examined
      {"BTC USDT", SymbolErrorKind::NotPrintable},
      {"BTC\tUSDT", SymbolErrorKind::NotPrintable},
      {"BTC\x7f", SymbolErrorKind::NotPrintable},
      {"BTC\xc3\xa9", SymbolErrorKind::NotPrintable},
      {std::string("A\0B", 3), SymbolErrorKind::NotPrintable},
  };
  for (const auto& c : refused) {
    auto r = make_instrument(Venue::BybitLinear, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // An Empty error carries no text to compare, while every other error echoes the input and
    // TooLong also records the byte length. The 33-byte text with a space reports TooLong, so
    // length is checked before any byte is examined.
    if (c.kind != SymbolErrorKind::Empty) {
      EXPECT_EQ(r.error().text, c.text);
    }
    if (c.kind == SymbolErrorKind::TooLong) {
      EXPECT_EQ(r.error().length, c.text.size());
    }
  }
}

TEST(Instrument, EqualityAndHashingUseBytesAndLength) {
  auto a = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
  auto b = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
  auto shorter = *make_instrument(Venue::BinanceUsdm, "BTCUSD");
  auto other_venue = *make_instrument(Venue::BybitLinear, "BTCUSDT");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shorter);
  EXPECT_NE(a, other_venue);
  // a and b are equal, so the set keeps 3 of its 4 instruments. shorter differs only by length and
  // other_venue only by venue.
  std::unordered_set<Instrument> set{a, b, shorter, other_venue};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace qel
