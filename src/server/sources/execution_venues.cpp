/*
 * Holds the compiled-in catalogue of perpetual execution venues and turns it into JSON.
 * execution_venues builds the rows once on first call and returns the same vector afterwards.
 * execution_venues_json walks that vector in order, spelling each row's integration through
 * integration_name and adding a "wired" flag taken from the row's position. The text fields are
 * string_views of string literals, so they stay valid for the whole run, and the JSON copies them
 * into owned strings. Adding, removing or reordering rows changes both the order on the page and
 * which rows are reported wired.
 */
#include "server/sources/execution_venues.h"

namespace qel::sources {

// Gives the lowercase JSON spelling of an integration kind.
std::string_view integration_name(VenueIntegration integration) {
  switch (integration) {
    case VenueIntegration::Connector: return "connector";
    case VenueIntegration::Blocked: return "blocked";
    // Probed breaks out instead of returning, so it shares the final return with any value outside
    // the three enumerators, and all of them read "probed".
    case VenueIntegration::Probed: break;
  }
  return "probed";
}

// A function-local static is initialised once, on the first call, and the language makes that
// initialisation thread-safe; every caller gets a reference to the same vector. The braces fill
// members in declaration order: id, name, instrument, size unit, environments, orders, stop, note,
// verified, integration and whether the stop trigger is selectable. A row that leaves out the last
// two gets Probed and false from their defaults.
const std::vector<ExecutionVenue>& execution_venues() {
  // clang-format off
  static const std::vector<ExecutionVenue> rows = {
      {"bitunix", "Bitunix", "BTCUSDT", "BTC", {"live"},
       "limit and immediate-or-cancel limit, one request per rung; hedge mode",
       "one position-wide TP/SL order, placed once and modified in place (tpsl/position/place_order, modify_order, get_pending_orders)",
       "The execution venue. No demo environment exists, so testnet cannot be selected here. Trade-enabled keys are issued without KYC; whether an unverified account can withdraw is contradicted by Bitunix's own pages.",
       "orders: signature, headers and body proven against the live venue 2026-08-27 (price-band refusal). Stops: paths and names from the published reference 2026-09-18; no TP/SL order placed yet.",
       VenueIntegration::Connector, true},
      {"blofin", "Blofin", "BTC-USDT", "contracts (0.001 BTC)", {"live", "demo"},
       "batch limit and immediate-or-cancel; net position mode",
       "a TP/SL order per position, replaced to move it (order-tpsl, cancel-tpsl, orders-tpsl-pending)",
       "The earlier venue; still wired. Transaction permission is gated behind KYC, and the singular order endpoint refuses this key — the batch one is used. The trigger price type is the venue's own.",
       "orders: batch endpoint accepted the signature 2026-08-27. Stops: order-tpsl and cancel-tpsl accepted the signature 2026-08-27; the request shapes are from the published reference and unverified live.",
       VenueIntegration::Connector, false},
      {"binance-usdm", "Binance USD-M Futures", "BTCUSDT", "BTC", {"live", "testnet"},
       "not wired",
       "not wired (STOP_MARKET / algo orders, reduce-only)",
       "Public market data is recorded from here at tick level; execution needs a client. A public futures testnet exists, so it can be verified without the operator's keys. US IPs are refused for trading.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"bybit", "Bybit", "BTCUSDT", "BTC", {"live", "testnet"},
       "not wired",
       "not wired (position trading-stop, mark/last/index trigger)",
       "Market data probed 2026-08-21. A public testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"okx", "OKX", "BTC-USDT-SWAP", "contracts (0.01 BTC)", {"live", "demo"},
       "not wired",
       "not wired (algo order, mark/last/index trigger)",
       "Demo trading environment exists. US IPs are refused.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"bitget", "Bitget", "BTCUSDT", "BTC", {"live", "demo"},
       "not wired",
       "not wired (position TP/SL, mark/fill trigger)",
       "Market data reachable 2026-08-21. Demo trading exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"hyperliquid", "Hyperliquid", "BTC", "BTC", {"live", "testnet"},
       "not wired",
       "not wired (trigger orders, signed with the wallet key)",
       "On-chain venue; orders are signed with an EVM key rather than an API key. A public testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, false},
      {"mexc", "MEXC", "BTC_USDT", "contracts", {"live"},
       "not wired",
       "not wired (plan orders)",
       "Market data reachable 2026-08-21.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"kucoin", "KuCoin Futures", "XBTUSDTM", "contracts (0.001 BTC)", {"live", "sandbox"},
       "not wired",
       "not wired (stop orders, mark/index/trade trigger)",
       "Market data reachable 2026-08-21.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"bingx", "BingX", "BTC-USDT", "BTC", {"live", "demo"},
       "not wired",
       "not wired (STOP_MARKET, mark/contract trigger)",
       "Market data reachable 2026-08-21.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"gate", "Gate.io", "BTC_USDT", "contracts (0.0001 BTC)", {"live", "testnet"},
       "not wired",
       "not wired (price-triggered orders)",
       "A public futures testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"kraken-futures", "Kraken Futures", "PF_XBTUSD", "BTC", {"live", "demo"},
       "not wired",
       "not wired (stop orders, mark/last trigger)",
       "US-accessible. A demo environment exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"coinbase-intx", "Coinbase International", "BTC-PERP", "BTC", {"live", "sandbox"},
       "not wired",
       "not wired (stop and stop-limit orders)",
       "Perpetuals for non-US customers; US customers have Coinbase Derivatives.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, false},
      {"deribit", "Deribit", "BTC-PERPETUAL", "USD", {"live", "testnet"},
       "not wired",
       "not wired (stop_market, mark/index/last trigger)",
       "Inverse contracts sized in USD. A public testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"phemex", "Phemex", "BTCUSDT", "BTC", {"live", "testnet"},
       "not wired",
       "not wired (stop orders, mark/last trigger)",
       "A public testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
      {"whitebit", "WhiteBIT", "BTC_PERP", "BTC", {"live"},
       "not wired",
       "not wired",
       "Listed among the venues the operator's volume ranking found credible.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, false},
      {"crypto-com", "Crypto.com Exchange", "BTCUSD-PERP", "BTC", {"live", "sandbox"},
       "not wired",
       "not wired (stop-loss orders)",
       "Market data reachable 2026-08-21.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, false},
      {"htx", "HTX (Huobi)", "BTC-USDT", "contracts (0.001 BTC)", {"live"},
       "not wired",
       "not wired (TP/SL orders)",
       "In the Coinalyze panel; no execution probe yet.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, false},
      {"bitmex", "BitMEX", "XBTUSDT", "contracts", {"live", "testnet"},
       "not wired",
       "not wired (Stop / StopLimit, mark/last/index trigger)",
       "A public testnet exists.",
       "not yet — no execution client in this build",
       VenueIntegration::Probed, true},
  };
  // clang-format on
  return rows;
}

Json execution_venues_json() {
  // Created as an array up front, so the result is a JSON array even when the catalogue is empty.
  Json out = Json::array();
  const auto& rows = execution_venues();
  // An index loop rather than range-for, because the position itself decides "wired".
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExecutionVenue& v = rows[i];
    Json o = Json::object();
    // Each string_view is turned into a std::string, so the JSON value holds its own text.
    o["id"] = std::string(v.id);
    o["integration"] = std::string(integration_name(v.integration));
    // Only the first two rows are reported wired, by position alone and not by their integration
    // value; the catalogue keeps its two Connector rows first, so the flag agrees with
    // "integration".
    o["wired"] = i < 2;
    o["name"] = std::string(v.name);
    o["instrument"] = std::string(v.instrument);
    o["size_unit"] = std::string(v.size_unit);
    Json envs = Json::array();
    // Environments become an array of strings in the row's order, e.g. ["live", "testnet"]; a row
    // with no environments gives an empty array.
    for (std::string_view e : v.environments) envs.push_back(std::string(e));
    o["environments"] = std::move(envs);
    o["orders"] = std::string(v.orders);
    o["stop"] = std::string(v.stop);
    // Written as a JSON boolean, unlike the descriptive text fields around it.
    o["stop_trigger_selectable"] = v.stop_trigger_selectable;
    o["note"] = std::string(v.note);
    o["verified"] = std::string(v.verified);
    // Rows are appended in catalogue order, so the array order matches execution_venues().
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qel::sources
