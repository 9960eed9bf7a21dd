// The catalogue of market-data sources, one fixed table: what each source provides and lacks,
// what it costs, how it authenticates and how far it is integrated.
#include <initializer_list>
#include <optional>
#include <string_view>

#include "server/sources/recorder.h"

namespace qel::sources {

namespace {

enum class Integration { Connector, Probed, Blocked };

// The switch covers every enumerator, so the final return is reached only for a value outside
// them.
std::string_view integration_text(Integration i) {
  switch (i) {
    case Integration::Connector:
      return "connector";
    case Integration::Probed:
      return "probed";
    case Integration::Blocked:
      return "blocked";
  }
  return "probed";
}

// One source's row in the catalogue. data_sources_json() copies each field into a string; none is
// interpreted.
struct DataSource {
  std::string_view id;
  std::string_view name;
  // An empty list becomes an empty JSON array.
  std::initializer_list<std::string_view> provides;
  std::initializer_list<std::string_view> does_not_provide;
  std::string_view cost;
  std::string_view auth;
  Integration integration;
  // nullopt becomes JSON null in the output.
  std::optional<std::string_view> venue;  // the venue id under which the terminal records it
  std::string_view note;
  std::string_view reference;
  // Emitted as text; nothing parses or checks it.
  std::string_view verified;  // YYYY-MM-DD
};

// The array's order is the order of the "providers" array in the output.
const DataSource kSources[] = {
    {"binance-usdm",
     "Binance USD-M Futures",
     {"tick trades with aggressor side (footprint source)", "order book diffs at 100ms + REST snapshot (heatmap source)",
      "liquidations (forceOrder)"},
     {"liquidation history \u2014 must be self-recorded from here on"},
     "free",
     "none for public market data",
     Integration::Connector,
     "binance-usdm",
     "The only venue recorded at tick level. @aggTrade, @markPrice and @kline connect but deliver nothing, so @trade "
     "is used (E-002).",
     "DATA_SOURCES.md A-1",
     "2026-08-21"},
    {"coinalyze",
     "Coinalyze",
     {"aggregated open interest across 28 exchanges", "aggressor-split bar volume (bv/btx) \u2014 aggregated CVD and delta",
      "funding, predicted funding, long/short ratio", "liquidation history, long/short split"},
     {"order book of any kind", "footprint \u2014 bv is per bar, not per price level",
      "history beyond roughly one day at 1-minute resolution"},
     "free at the operator's current tier",
     "api_key header",
     Integration::Probed,
     std::nullopt,
     "The cross-exchange backbone for OI and CVD. Rate-limited per minute with no headers on success; a 429 carries "
     "Retry-After in fractional seconds and honouring it is the only reliable pacing.",
     "DATA_SOURCES.md A0-1",
     "2026-08-21"},
    {"coinglass",
     "Coinglass",
     {},
     {"everything \u2014 all 12 endpoints refuse at this plan"},
     "no free tier; $29/month entry",
     "key present and authenticates",
     Integration::Blocked,
     std::nullopt,
     "The key authenticates but the plan grants no data: every endpoint returns {\"code\":401,\"msg\":\"Upgrade plan\"}, "
     "including the predictive liquidation heatmap. Nothing may be designed around this until a plan is bought.",
     "DATA_SOURCES.md A0-2",
     "2026-08-21"},
    {"bybit",
     "Bybit v5",
     {"tick trades", "order book", "open interest", "funding"},
     {},
     "free",
     "none for public market data",
     Integration::Probed,
     std::nullopt,
     "Second venue in the operator's backtest corpus, so a direct connector matters for reproducing those results "
     "rather than approximating them through an aggregator.",
     "DATA_SOURCES.md A-2",
     "2026-08-21"},
    {"blofin",
     "Blofin",
     {"tick trades with side", "candles", "books", "funding", "account positions (signed)",
      "order placement (signed, gated)"},
     {},
     "free",
     "public market data needs none; the account endpoints are signed",
     Integration::Connector,
     "blofin",
     "The execution venue. Trades are recorded at tick level and drawn as their own footprint. One contract is 0.001 "
     "BTC and `side` is the aggressor \u2014 both measured against the venue, not read off a doc. The signed endpoints "
     "work: a real credential returned code 0 on 2026-08-27. Orders are built but refuse to send while safety.mode is "
     "paper.",
     "DATA_SOURCES.md A0-3",
     "2026-08-27"},
    {"coinbase",
     "Coinbase Exchange",
     {"true L3 order book", "tick trades"},
     {},
     "free today; market-data pricing change announced for 2026-09-15",
     "none for public market data",
     Integration::Probed,
     std::nullopt,
     "The pricing change could not be confirmed \u2014 Coinbase help pages return 403 to automated fetch (E-001). Needs "
     "a human to check before it is depended on.",
     "DATA_SOURCES.md A-3, P-3",
     "2026-08-21"},
    {"kraken",
     "Kraken (spot + derivatives)",
     {"tick trades", "order book", "futures OI and funding"},
     {},
     "free",
     "none for public market data",
     Integration::Probed,
     std::nullopt,
     "Reachable; no connector yet.",
     "DATA_SOURCES.md A-4",
     "2026-08-21"},
};

// Emitted verbatim as "coverage_note"; it is not derived from kSources, so editing the table does
// not update it.
constexpr std::string_view kCoverageNote =
    "One venue (Binance USD-M) is recorded at tick level, which is what footprint and heatmap require. Coinalyze "
    "covers 28 exchanges for open interest and aggressor-split bar volume, but has no order book and no per-price "
    "footprint. Direct connectors for the remaining venues are not written yet.";

// Copies each view into an owned string; an empty list gives [].
Json texts(std::initializer_list<std::string_view> list) {
  Json out = Json::array();
  for (std::string_view s : list) out.push_back(std::string(s));
  return out;
}

}  // namespace

// Builds an object with "providers", one object per row with eleven keys, and "coverage_note".
// Integration is written as its lowercase word, and every other field is copied unchanged.
Json data_sources_json() {
  Json providers = Json::array();
  for (const DataSource& s : kSources) {
    Json row = Json::object();
    row["id"] = std::string(s.id);
    row["name"] = std::string(s.name);
    row["provides"] = texts(s.provides);
    row["does_not_provide"] = texts(s.does_not_provide);
    row["cost"] = std::string(s.cost);
    row["auth"] = std::string(s.auth);
    row["integration"] = std::string(integration_text(s.integration));
    // Absent venue is written as null rather than left out, so every row has the same keys.
    row["venue"] = s.venue ? Json(std::string(*s.venue)) : Json(nullptr);
    row["note"] = std::string(s.note);
    row["reference"] = std::string(s.reference);
    row["verified"] = std::string(s.verified);
    providers.push_back(std::move(row));
  }
  Json out = Json::object();
  out["providers"] = std::move(providers);
  out["coverage_note"] = std::string(kCoverageNote);
  return out;
}

}  // namespace qel::sources
