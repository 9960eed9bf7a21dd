#pragma once
// The properties the fuzz targets check on any input, shared with the plain test that replays
// the checked-in corpus and every finding. Each returns an empty text when the input passes,
// else what went wrong.
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "ingest/feeds.h"
#include "ingest/frame/reader.h"

namespace qel::fuzz {

using AppendFn = bool (*)(std::string_view, std::int64_t, std::vector<Trade>&, VenueDecodeError*) noexcept;

struct NamedAppend {
  Venue venue;
  AppendFn append;
};

inline constexpr std::array<NamedAppend, 16> kAppends = {{
    {Venue::BinanceUsdm, &append_binance_usdm_trades}, {Venue::GateFutures, &append_gate_futures_trades},
    {Venue::BybitLinear, &append_bybit_linear_trades}, {Venue::Hyperliquid, &append_hyperliquid_trades},
    {Venue::Okx, &append_okx_trades},                   {Venue::HtxSwap, &append_htx_swap_trades},
    {Venue::Phemex, &append_phemex_trades},             {Venue::Deribit, &append_deribit_trades},
    {Venue::KrakenFutures, &append_kraken_futures_trades}, {Venue::Blofin, &append_blofin_trades},
    {Venue::Bitunix, &append_bitunix_trades},           {Venue::Mexc, &append_mexc_trades},
    {Venue::Bitget, &append_bitget_trades},             {Venue::Bingx, &append_bingx_trades},
    {Venue::CryptoCom, &append_crypto_com_trades},      {Venue::Bitfinex, &append_bitfinex_trades},
}};

// Every decoder on the input: no trade with a negative size or an invalid symbol, a failure
// leaves the output as it was, and the callback gives a subset of the decoded trades.
inline std::string check_decoders(std::string_view frame) {
  std::vector<Trade> out;
  for (std::size_t i = 0; i < kAppends.size(); ++i) {
    const NamedAppend& d = kAppends[i];
    out.assign(2, Trade{});
    VenueDecodeError error;
    bool ok = d.append(frame, 1'700'000'000'000'000'000, out, &error);
    if (!ok && out.size() != 2) return std::string(display_venue(d.venue)) + ": failure left trades";
    if (!ok) (void)venue_decode_error_text(error);
    for (std::size_t j = 2; j < out.size(); ++j) {
      const Trade& t = out[j];
      if (t.size.units < 0) return std::string(display_venue(d.venue)) + ": negative size";
      if (t.instrument.venue != d.venue) return std::string(display_venue(d.venue)) + ": wrong venue";
      if (!make_symbol(t.instrument.symbol.view())) return std::string(display_venue(d.venue)) + ": bad symbol";
      if (t.side == Side::Unknown) return std::string(display_venue(d.venue)) + ": unknown side";
    }
    std::size_t decoded = out.size() - 2;
    std::vector<Trade> cb;
    VENUE_FEEDS[i].decoder(frame, 1'700'000'000'000'000'000, cb);
    if (VENUE_FEEDS[i].venue != d.venue) return "feed table order differs";
    if (cb.size() > decoded) return std::string(display_venue(d.venue)) + ": callback gave more trades";
  }
  return {};
}

// Deepest bracket nesting outside strings (what decides whether the 128 limit applies).
inline int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The reader's verdict on one whole value equals nlohmann's on valid UTF-8 at most 128 deep.
inline std::string check_reader(std::string_view text) {
  frame::Reader r(text);
  bool ours = r.skip_value() && r.finish();
  if (!ours && r.error().code == frame::ErrorCode::None) return "failure without a cause";
  if (!is_utf8(text) || nesting_depth(text) > frame::kMaxDepth) return {};
  // nlohmann skips a byte order mark and takes a NUL byte for the end of the input.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos) return {};
  bool theirs = nlohmann::json::accept(text);
  if (ours != theirs) {
    return std::string("reader says ") + (ours ? "valid" : "invalid (" + frame::error_text(r.error(), text) + ")") +
           ", nlohmann says " + (theirs ? "valid" : "invalid");
  }
  return {};
}

}  // namespace qel::fuzz
