#pragma once
// Why one venue frame did not decode. Never shown or logged: the decoder callbacks drop it, and a
// failed frame yields no trades. The frame decoders give it to tests and tools.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/decimal.h"
#include "core/identity.h"
#include "ingest/frame/reader.h"

namespace qel {

enum class VenueDecodeErrorKind : std::uint8_t {
  Json,            // the frame breaks a reading rule
  BadSymbol,       // make_instrument refused the symbol
  TimeOutOfRange,  // a time did not convert
  BadField,        // a size, side or time text did not convert
  BadDecimal,      // parse_decimal_1e9 refused a price or size
  Rejected,        // a row that read correctly but is refused (binance-usdm "X")
};

struct VenueDecodeError {
  VenueDecodeErrorKind kind = VenueDecodeErrorKind::Json;
  frame::Error json;                 // Json
  frame::Position position;          // Json: where in the frame
  std::string_view field;            // field name (static text)
  std::string text;                  // BadField / Rejected: copy of the text
  std::int64_t time_value = 0;       // TimeOutOfRange: the value that did not convert
  DecimalError decimal;              // BadDecimal
  SymbolError symbol;                // BadSymbol
};

VenueDecodeError json_error(const frame::Error& error, std::string_view frame);
VenueDecodeError bad_field(std::string_view field, std::string_view text);
VenueDecodeError bad_decimal(std::string_view field, DecimalError error);
VenueDecodeError time_out_of_range(std::string_view field, std::int64_t value);
VenueDecodeError bad_symbol(SymbolError error);
VenueDecodeError rejected(std::string_view text);

// A one-line description ("Json: missing field `T` at line 1 column 20", "BadField: side \"x\"").
std::string venue_decode_error_text(const VenueDecodeError& error);

}  // namespace qel
