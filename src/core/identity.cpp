/*
 * Validates and displays the identity values the program passes around: tenant ids, checked
 * character by character against [a-z0-9-]; venues, mapped to and from a fixed name table indexed
 * by the enum's value; and symbols, copied into an inline fixed-size buffer. The constructors
 * return Expected, so a caller gets either the checked value or a structured error.
 * tenant_id_error_text turns the tenant error into a message, and make_instrument pairs a venue
 * with a symbol checked by make_symbol.
 */
#include "core/identity.h"

#include "core/text.h"

namespace qel {

// Entry i is the name of Venue i, so display_venue and venue_from_name depend on this order
// matching the enum's values; reordering either one swaps names.
const std::array<std::string_view, kVenueCount> kVenueNames = {
    "binance-spot",  "binance-usdm", "binance-coinm", "bybit-spot",   "bybit-linear",
    "bybit-inverse", "coinbase-exchange", "kraken-spot", "kraken-futures", "okx",
    "deribit",       "blofin",       "bitunix",       "mexc",         "bitget",
    "bitfinex",      "bingx",        "crypto-com",    "hyperliquid",  "gate-futures",
    "htx-swap",      "phemex",       "okx-spot",      "bitget-spot",  "bitstamp",
    "cboe",          "cftc",         "coinalyze",     "coingecko",    "cme-globex",
};

namespace {
bool tenant_char_ok(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace

std::string tenant_id_error_text(const TenantIdError& error) {
  switch (error.kind) {
    case TenantIdErrorKind::Empty:
      return "tenant id is empty";
    case TenantIdErrorKind::TooLong:
      return "tenant id is " + std::to_string(error.length) + " bytes; the limit is " +
             std::to_string(kTenantIdMaxBytes);
    case TenantIdErrorKind::EdgeHyphen:
      return "tenant id must not start or end with '-'";
    case TenantIdErrorKind::BadChar:
      return "tenant id contains " + debug_quote_char(error.bad_char) + "; only [a-z0-9-] is allowed";
  }
  // Reached only when kind holds a value outside the enum; it falls back to the Empty text.
  return "tenant id is empty";
}

Expected<std::string, TenantIdError> validate_tenant_id(std::string_view text) {
  // The checks run in a fixed order, so an over-long id that also ends in '-' reports TooLong, not
  // EdgeHyphen.
  if (text.empty()) return unexpected(TenantIdError{TenantIdErrorKind::Empty, 0, 0});
  if (text.size() > kTenantIdMaxBytes) {
    return unexpected(TenantIdError{TenantIdErrorKind::TooLong, text.size(), 0});
  }
  // front() and back() are valid here because empty text has already returned.
  if (text.front() == '-' || text.back() == '-') {
    return unexpected(TenantIdError{TenantIdErrorKind::EdgeHyphen, 0, 0});
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding as UTF-8 lets the error carry a whole character such as U+00E9 instead of its first
    // byte. A byte that cannot be decoded is reported as U+FFFD. Each successful decode advances
    // pos past the character.
    auto c = decode_utf8(text, pos);
    if (!c) return unexpected(TenantIdError{TenantIdErrorKind::BadChar, 0, U'\uFFFD'});
    if (!tenant_char_ok(*c)) return unexpected(TenantIdError{TenantIdErrorKind::BadChar, 0, *c});
  }
  return std::string(text);
}

std::string_view display_tenant(const CurrentTenant& tenant) { return tenant.id; }
CurrentTenant anonymous_identity() { return CurrentTenant{std::string(kAnonymousTenantId)}; }
CurrentTenant local_identity() { return CurrentTenant{std::string(kLocalTenantId)}; }

std::string_view display_venue(Venue venue) {
  // Converting back to an index lets a value outside the table, such as one cast from 30, print as
  // "unknown" instead of reading past the array.
  auto i = static_cast<std::size_t>(venue);
  return i < kVenueCount ? kVenueNames[i] : std::string_view("unknown");
}

// Ids 0..29 map straight onto the enum because its values run contiguously from 0; 30 and above
// give nullopt.
std::optional<Venue> venue_from_id(std::uint8_t id) {
  if (id >= kVenueCount) return std::nullopt;
  return static_cast<Venue>(id);
}

// This is a linear scan over the 30 names. The match is exact and case-sensitive, so "OKX" gives
// nullopt.
std::optional<Venue> venue_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kVenueCount; ++i) {
    if (kVenueNames[i] == name) return static_cast<Venue>(i);
  }
  return std::nullopt;
}

Expected<Symbol, SymbolError> make_symbol(std::string_view text) {
  if (text.empty()) return unexpected(SymbolError{SymbolErrorKind::Empty, {}, 0});
  // The length is checked before any byte is examined, so a 40-byte text containing spaces reports
  // TooLong with length 40.
  if (text.size() > kSymbolMaxBytes) {
    return unexpected(SymbolError{SymbolErrorKind::TooLong, std::string(text), text.size()});
  }
  Symbol s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Only bytes 0x21..0x7E pass; space, control bytes and every byte of a multi-byte UTF-8
    // character are refused.
    if (b < '!' || b > '~') return unexpected(SymbolError{SymbolErrorKind::NotPrintable, std::string(text), 0});
    // Bytes past the text stay zero from the buffer's value-initialisation. operator== compares
    // the whole array, so equal texts give equal symbols.
    s.bytes_[i] = static_cast<char>(b);
  }
  // The cast to uint8_t cannot truncate, because the length here is at most 32.
  s.len_ = static_cast<std::uint8_t>(text.size());
  return s;
}

std::string_view display_symbol(const Symbol& symbol) { return symbol.view(); }

Expected<Instrument, SymbolError> make_instrument(Venue venue, std::string_view symbol) {
  auto s = make_symbol(symbol);
  // The symbol's error is forwarded unchanged; the venue itself is not checked.
  if (!s) return unexpected(std::move(s).error());
  return Instrument{venue, *s};
}

}  // namespace qel
