/*
 * Builds VenueDecodeError values, one constructor per kind, each setting the kind and only the
 * members that kind reads, and turns a finished error back into a one-line text by switching on
 * its kind. json_error resolves the frame offset to a line and column at once, so the error needs
 * no reference to the frame afterwards. Texts are copied into owned strings, while field names are
 * kept as views.
 */
#include "ingest/decode_error.h"

#include "core/text.h"

namespace qel {

VenueDecodeError json_error(const frame::Error& error, std::string_view frame) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::Json;
  e.json = error;
  e.position = frame::error_position(error, frame);
  return e;
}

VenueDecodeError bad_field(std::string_view field, std::string_view text) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::BadField;
  // Only the view is kept, so the field name must outlive the error, as static names do.
  e.field = field;
  // The text is copied, so it may point into a frame that goes away after the call.
  e.text = std::string(text);
  return e;
}

VenueDecodeError bad_decimal(std::string_view field, DecimalError error) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::BadDecimal;
  e.field = field;
  e.decimal = std::move(error);
  return e;
}

VenueDecodeError time_out_of_range(std::string_view field, std::int64_t value) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::TimeOutOfRange;
  e.field = field;
  e.time_value = value;
  return e;
}

VenueDecodeError bad_symbol(SymbolError error) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::BadSymbol;
  e.symbol = std::move(error);
  return e;
}

VenueDecodeError rejected(std::string_view text) {
  VenueDecodeError e;
  e.kind = VenueDecodeErrorKind::Rejected;
  e.text = std::string(text);
  return e;
}

std::string venue_decode_error_text(const VenueDecodeError& e) {
  std::string out;
  // Each case prints only the members its constructor filled; texts and symbol texts go through
  // debug_quote.
  switch (e.kind) {
    case VenueDecodeErrorKind::Json:
      out = "Json: " + frame::error_message(e.json) + " at line " + std::to_string(e.position.line) +
            " column " + std::to_string(e.position.column);
      break;
    case VenueDecodeErrorKind::BadSymbol:
      out = "BadSymbol: " + debug_quote(e.symbol.text);
      break;
    case VenueDecodeErrorKind::TimeOutOfRange:
      out = "TimeOutOfRange: " + std::string(e.field) + " " + std::to_string(e.time_value);
      break;
    case VenueDecodeErrorKind::BadField:
      out = "BadField: " + std::string(e.field) + " " + debug_quote(e.text);
      break;
    case VenueDecodeErrorKind::BadDecimal:
      out = "BadDecimal: " + std::string(e.field) + ": " + decimal_error_text(e.decimal);
      break;
    case VenueDecodeErrorKind::Rejected:
      out = "Rejected: " + debug_quote(e.text);
      break;
  }
  return out;
}

}  // namespace qel
