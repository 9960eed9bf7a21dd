#pragma once
// Identity types: tenant ids, the fixed venue table, inline instrument symbols.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace qel {

// ---- Tenant ids: 1..64 bytes of [a-z0-9-], not starting or ending with '-'.

inline constexpr std::size_t kTenantIdMaxBytes = 64;
inline constexpr std::string_view kLocalTenantId = "local";
inline constexpr std::string_view kAnonymousTenantId = "anonymous";

enum class TenantIdErrorKind : std::uint8_t { Empty, TooLong, EdgeHyphen, BadChar };

struct TenantIdError {
  TenantIdErrorKind kind = TenantIdErrorKind::Empty;
  std::size_t length = 0;  // TooLong: the length in bytes
  char32_t bad_char = 0;   // BadChar: the first offending character (U+FFFD for a bad byte)
  friend bool operator==(const TenantIdError&, const TenantIdError&) = default;
};

// "tenant id is empty", "tenant id is 65 bytes; the limit is 64",
// "tenant id must not start or end with '-'", "tenant id contains 'A'; only [a-z0-9-] is allowed".
std::string tenant_id_error_text(const TenantIdError& error);

// The id itself (owned, unchanged) or why it is refused; checks in the order above.
Expected<std::string, TenantIdError> validate_tenant_id(std::string_view text);

// Who a request or a store acts for.
struct CurrentTenant {
  std::string id;
  bool is_local() const { return id == kLocalTenantId; }
  bool is_anonymous() const { return id == kAnonymousTenantId; }
  friend bool operator==(const CurrentTenant&, const CurrentTenant&) = default;
};

std::string_view display_tenant(const CurrentTenant& tenant);
CurrentTenant anonymous_identity();
CurrentTenant local_identity();

// ---- Venues: one byte, 0..29, named by a fixed table.

enum class Venue : std::uint8_t {
  BinanceSpot = 0,
  BinanceUsdm = 1,
  BinanceCoinm = 2,
  BybitSpot = 3,
  BybitLinear = 4,
  BybitInverse = 5,
  CoinbaseExchange = 6,
  KrakenSpot = 7,
  KrakenFutures = 8,
  Okx = 9,
  Deribit = 10,
  Blofin = 11,
  Bitunix = 12,
  Mexc = 13,
  Bitget = 14,
  Bitfinex = 15,
  Bingx = 16,
  CryptoCom = 17,
  Hyperliquid = 18,
  GateFutures = 19,
  HtxSwap = 20,
  Phemex = 21,
  OkxSpot = 22,
  BitgetSpot = 23,
  Bitstamp = 24,
  Cboe = 25,
  Cftc = 26,
  Coinalyze = 27,
  Coingecko = 28,
  CmeGlobex = 29,
};

inline constexpr std::size_t kVenueCount = 30;
extern const std::array<std::string_view, kVenueCount> kVenueNames;

std::string_view display_venue(Venue venue);
// The venue with this id (0..29), else nullopt.
std::optional<Venue> venue_from_id(std::uint8_t id);
// The venue with exactly this table name ("binance-usdm"), else nullopt.
std::optional<Venue> venue_from_name(std::string_view name);

// ---- Symbols: 1..32 visible ASCII bytes ('!'..'~'), held inline.

inline constexpr std::size_t kSymbolMaxBytes = 32;

enum class SymbolErrorKind : std::uint8_t { Empty, TooLong, NotPrintable };

struct SymbolError {
  SymbolErrorKind kind = SymbolErrorKind::Empty;
  std::string text;        // copy of the refused text (empty for Empty)
  std::size_t length = 0;  // TooLong: the length in bytes
  friend bool operator==(const SymbolError&, const SymbolError&) = default;
};

class Symbol {
 public:
  Symbol() = default;  // the empty symbol; never produced by make_symbol
  std::string_view view() const { return {bytes_.data(), len_}; }
  std::size_t size() const { return len_; }
  friend bool operator==(const Symbol& a, const Symbol& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }
  friend std::strong_ordering operator<=>(const Symbol& a, const Symbol& b) {
    return a.view() <=> b.view();
  }

 private:
  friend Expected<Symbol, SymbolError> make_symbol(std::string_view text);
  std::array<char, kSymbolMaxBytes> bytes_{};  // the bytes, then zero bytes
  std::uint8_t len_ = 0;
};

Expected<Symbol, SymbolError> make_symbol(std::string_view text);
std::string_view display_symbol(const Symbol& symbol);

struct Instrument {
  Venue venue = Venue::BinanceSpot;
  Symbol symbol;
  friend bool operator==(const Instrument&, const Instrument&) = default;
  friend auto operator<=>(const Instrument&, const Instrument&) = default;
};

// No trimming, no change of case; checks Empty, then TooLong (bytes not examined), then
// NotPrintable.
Expected<Instrument, SymbolError> make_instrument(Venue venue, std::string_view symbol);

}  // namespace qel

template <>
struct std::hash<qel::Symbol> {
  std::size_t operator()(const qel::Symbol& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

template <>
struct std::hash<qel::Instrument> {
  std::size_t operator()(const qel::Instrument& i) const noexcept {
    return std::hash<qel::Symbol>{}(i.symbol) * 31 + static_cast<std::size_t>(i.venue);
  }
};
